// GET /api/v1/writers: the configured writers and what each is doing.
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "burn/JobRegistry.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "web/ApiRouter.h"

using nlohmann::json;

namespace {

// The media text of a writer ("CD-R, CD-RW" or "-") as a list.
json mediaList(const std::string& text) {
    // Starting from json::array() makes an empty text answer [] rather than null. "CD-R, CD-RW"
    // becomes ["CD-R", "CD-RW"], and "-" becomes [].
    json list = json::array();
    size_t at = 0;
    // The test is <= because at equals the size after a closing comma. substr allows that position
    // and yields an empty piece, which is then dropped.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t first = one.find_first_not_of(' '), last = one.find_last_not_of(' ');
        if (first != std::string::npos)
            one = one.substr(first, last - first + 1);
        else
            one.clear();
        if (!one.empty() && one != "-") list.push_back(one);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return list;
}

// Joins three sources on the writer's place: record i of the configuration, slot i of the table,
// and the registry's job for number i + 1. Clients see the number counted from 1, so the shift
// must stay the same in the "number" field and in the jobOn lookup.
ApiAnswer writers(ApiRequest&) {
    json list = json::array();
    Config* c = theConfig;
    if (!c) throw new Exception("%s", "no configuration");
    int count = c->writerCount;
    // The configuration may name more writers than the table has slots; the cap keeps entry(i)
    // within the table.
    if (count > WriterTable::kSize) count = WriterTable::kSize;
    bool showUsers = c->getActiveBoolean("showUsers");
    time_t now = time(nullptr);
    // The registry's job on each writer: the running one that holds it.
    std::map<int, std::string> jobOn;
    // A queued job may already name a writer without holding it, so it is passed over, as are
    // finished jobs and those with no writer number. Should two jobs remain for one writer, the
    // later one in the list wins.
    for (const JobRecord& j : JobRegistry::instance().list("", ""))
        if (!j.finished() && j.writer > 0 && j.state != "queued") jobOn[j.writer] = j.id;
    for (int i = 0; i < count; i++) {
        WriterSlot& slot = WriterTable::entry(i);
        // The state is loaded once, so that the name, the branch taken and the fields sent all
        // follow from the same value even if the slot changes meanwhile.
        int state = slot.state.load();
        const WriterRecord& w = c->writers[i];
        json one = {{"number", i + 1}, {"name", w.name.str()}, {"media", mediaList(w.media.str())}};
        if (state == WriterSlot::kFree) {
            one["state"] = "free";
            one["job"] = nullptr;
        } else {
            const char* name = WriterTable::stateName(state);
            // A state without a name of its own is reported as "busy", so the field is not left
            // empty.
            one["state"] = name[0] ? name : "busy";
            json job = {{"activity", one["state"]}};
            if (auto on = jobOn.find(i + 1); on != jobOn.end()) job["id"] = on->second;
            if (state == WriterSlot::kReserved) {
                // A reservation may have run out while the slot still says reserved: an end 5
                // seconds ago gives -5, which is sent as 0 to keep the schema's minimum.
                long left = static_cast<long>(slot.reservedUntil.load() - now);
                job["secondsLeft"] = left < 0 ? 0 : left;
            } else {
                job["percentDone"] = slot.percentDone.load();
                time_t start = slot.jobStart.load();
                // With no start time in the slot the key is left out, so a client does not read 0
                // as a start in 1970.
                if (start > 0) job["startedAt"] = static_cast<long long>(start);
            }
            // Who holds a writer is shown only where the status lines show it.
            if (showUsers) job["user"] = slot.getOwnerText();
            one["job"] = job;
        }
        list.push_back(one);
    }
    return ApiAnswer::json(200, json{{"writers", list}});
}

// Describes by hand what writers() builds. As additionalProperties is false, a key added there
// must be added here too. In these nested braces a list of pairs that begin with a string becomes
// an object, and other lists become arrays, so a missing or extra pair of braces changes the
// schema's shape.
json writerSchemas() {
    json job = {{"type", "object"},
                {"required", {"activity"}},
                {"additionalProperties", false},
                {"properties",
                 {{"activity", {{"type", "string"}}},
                  {"id", {{"type", "string"}, {"description", "the job's id in /api/v1/jobs"}}},
                  {"percentDone", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100}}},
                  {"secondsLeft", {{"type", "integer"}, {"minimum", 0}}},
                  {"startedAt", {{"type", "integer"}, {"description", "seconds since 1970 (UTC)"}}},
                  {"user", {{"type", "string"}}}}}};
    // "job" is required although it can be null: a free writer still carries the key. The enum has
    // to hold each name stateName() can give for a taken slot, besides "free" and the fallback
    // "busy".
    json writer = {{"type", "object"},
                   {"required", {"number", "name", "media", "state", "job"}},
                   {"additionalProperties", false},
                   {"properties",
                    {{"number", {{"type", "integer"}, {"minimum", 1}}},
                     {"name", {{"type", "string"}}},
                     {"media", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"state",
                      {{"type", "string"},
                       {"enum",
                        {"free", "reserved", "blanking", "creating image", "writing", "fixating", "verifying",
                         "reading", "busy"}}}},
                     {"job", {{"oneOf", {{{"type", "null"}}, {{"$ref", "#/components/schemas/WriterJob"}}}}}}}}};
    json writers = {
        {"type", "object"},
        {"required", {"writers"}},
        {"additionalProperties", false},
        {"properties", {{"writers", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/Writer"}}}}}}}};
    return {{"WriterJob", job}, {"Writer", writer}, {"WriterList", writers}};
}

}  // namespace

void addWriterRoutes(ApiRouter::Routes& routes) {
    routes.add("GET", "/api/v1/writers", &writers, true);
    // In OpenAPI an empty security list on an operation overrides a document-wide requirement, so
    // the route is described as usable without credentials.
    routes.paths()["/api/v1/writers"]["get"] = {
        {"summary", "The writers and what each is doing"},
        {"security", json::array()},
        {"responses",
         {{"200",
           {{"description", "the writers"},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/WriterList"}}}}}}}}}}}};
    // The keys of this object become the component names, so they must match the $ref paths used
    // in the schemas and in the route above.
    json schemas = writerSchemas();
    for (auto& [name, schema] : schemas.items()) routes.schemas()[name] = schema;
}
