#include "web/ApiJobJson.h"

#include <nlohmann/json.hpp>

#include "burn/JobRegistry.h"

using nlohmann::json;

namespace {

json timeOrNull(time_t t) { return t > 0 ? json(static_cast<long long>(t)) : json(nullptr); }

json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

json nullable(const json& schema) { return {{"oneOf", {{{"type", "null"}}, schema}}}; }

}  // namespace

json jobJson(const JobRecord& r) {
    return {{"id", r.id},
            {"kind", r.kind},
            {"state", r.state},
            {"progress", r.progress >= 0 ? json(r.progress) : json(nullptr)},
            {"writer", r.writer > 0 ? json(r.writer) : json(nullptr)},
            {"user", r.user},
            {"priority", r.priority},
            {"created", static_cast<long long>(r.created)},
            {"started", timeOrNull(r.started)},
            {"ended", timeOrNull(r.ended)},
            // A job that has not ended has no result yet.
            {"result", r.finished() ? json(r.result) : json(nullptr)},
            {"session", textOrNull(r.session)},
            {"report", textOrNull(r.report)}};
}

json jobSchema() {
    json time = {{"type", "integer"}, {"description", "seconds since 1970 (UTC)"}};
    return {{"type", "object"},
            {"required",
             {"id", "kind", "state", "progress", "writer", "user", "priority", "created", "started", "ended", "result",
              "session", "report"}},
            {"additionalProperties", false},
            {"properties",
             {{"id", {{"type", "string"}}},
              {"kind", {{"type", "string"}, {"enum", {"burn", "blank", "copy", "createImage", "readImage"}}}},
              {"state",
               {{"type", "string"},
                {"enum",
                 {"queued", "waiting for medium", "making image", "writing", "fixating", "verifying", "done", "failed",
                  "cancelled"}}}},
              {"progress", nullable({{"type", "integer"}, {"minimum", 0}, {"maximum", 100}})},
              {"writer", nullable({{"type", "integer"}, {"minimum", 1}})},
              {"user", {{"type", "string"}}},
              {"priority", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9}}},
              {"created", time},
              {"started", nullable(time)},
              {"ended", nullable(time)},
              {"result", nullable({{"type", "string"}})},
              {"session", nullable({{"type", "string"}})},
              {"report", nullable({{"type", "string"}})}}}};
}
