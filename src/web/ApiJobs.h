#pragma once
// The jobs API (GET/DELETE /api/v1/jobs..., the events stream, the report):
// what of it is logic of its own, for the routes and the unit tests.
#include <string>

#include <nlohmann/json_fwd.hpp>

struct ApiCaller;
struct JobEvent;
struct JobRecord;

namespace ApiJobs {

// Keep-alive comment lines of an events stream come this often while the
// job is quiet, so that proxies keep the connection open.
inline constexpr int kKeepAliveSeconds = 15;

// Whether caller (at address peer) may see and cancel job: admins every
// job, a user their own, an anonymous caller the anonymous jobs started
// from its own address.
bool visible(const ApiCaller& caller, const std::string& peer, const JobRecord& job);
// The job object of the API.
nlohmann::json jobJson(const JobRecord& job);
// The data of one event.
nlohmann::json eventJson(const JobEvent& event);
// One event of the stream: id, event and data lines, and the blank line.
std::string sseFrame(const JobEvent& event);

}  // namespace ApiJobs
