#pragma once
// A job of the registry as the API shows it, and the schema of that object
// in the OpenAPI description.
#include <nlohmann/json_fwd.hpp>

struct JobRecord;

nlohmann::json jobJson(const JobRecord& record);
nlohmann::json jobSchema();
