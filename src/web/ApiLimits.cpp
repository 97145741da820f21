// GET /api/v1/limits: what a client needs to know before it sends anything
// (the browser page checks a selection against it): the capacity of each
// medium type, the store's limits of a session and of the spool, the copies
// a job may ask for and whether anonymous use is allowed.
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "web/ApiRouter.h"

using nlohmann::json;

namespace {

// An 80-minute CD: the largest common CD medium. A CD's real size is known
// only once the disc is in (cdrecord reads its ATIP).
constexpr long long kCdBlocks = 360000;
constexpr long long kMiB = 1024 * 1024;

ApiAnswer limits(ApiRequest&) {
    Config* c = theConfig;
    if (!c) throw new Exception("%s", "no configuration");
    json media = json::object();
    for (const char* type : {"CD-R", "CD-RW"}) media[type] = kCdBlocks * 2048;
    for (int i = 0; i < MediaTypes::kCount; i++) {
        const char* type = MediaTypes::kSpeedTypes[i];
        long long blocks = MediaTypes::tableBlocks(type);
        if (blocks <= 0) continue;
        std::string name = type;
        // The client's name of the type: "BD-R DL", as setMedium takes it.
        for (char& ch : name)
            if (ch == '_') ch = ' ';
        media[name] = blocks * 2048;
    }
    return ApiAnswer::json(200, json{{"media", media},
                                     {"maxSessionBytes", static_cast<long long>(c->maxMBytesPerSession) * kMiB},
                                     {"maxSpoolBytes", static_cast<long long>(c->maxMBytesInSpoolDir) * kMiB},
                                     {"maxCopies", c->maxCopies},
                                     {"anonymousUse", c->getActiveBoolean("anonymousUse")}});
}

}  // namespace

void addLimitRoutes(ApiRouter::Routes& routes) {
    routes.add("GET", "/api/v1/limits", &limits, true);
    routes.paths()["/api/v1/limits"]["get"] = {
        {"summary", "Medium capacities and the store's limits, for a check before anything is sent"},
        {"security", json::array()},
        {"responses",
         {{"200",
           {{"description", "the limits"},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Limits"}}}}}}}}}}}};
    json bytes = {{"type", "integer"}, {"minimum", 0}};
    routes.schemas()["Limits"] = {
        {"type", "object"},
        {"required", {"media", "maxSessionBytes", "maxSpoolBytes", "maxCopies", "anonymousUse"}},
        {"additionalProperties", false},
        {"properties",
         {{"media",
           {{"type", "object"},
            {"description", "bytes a blank medium of each type holds (a CD: an 80-minute disc)"},
            {"additionalProperties", bytes}}},
          {"maxSessionBytes", {{"type", "integer"}, {"minimum", 0}, {"description", "maxMBytesPerSession"}}},
          {"maxSpoolBytes", {{"type", "integer"}, {"minimum", 0}, {"description", "maxMBytesInSpoolDir"}}},
          {"maxCopies", {{"type", "integer"}, {"minimum", 1}}},
          {"anonymousUse", {{"type", "boolean"}}}}}};
}
