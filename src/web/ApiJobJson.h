#pragma once
// A job of the registry as the API shows it (the job object of the API's
// description), and one of its events.
#include <nlohmann/json.hpp>

#include "burn/JobRegistry.h"

nlohmann::json jobJson(const JobRecord& job);
// {"seq", "time", "type", "state", "progress", "kind", "text"}
nlohmann::json jobEventJson(const JobEvent& event);
