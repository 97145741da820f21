#include "web/ApiRouter.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"

using nlohmann::json;

namespace {

constexpr const char* kPrefix = "/api/v1";

struct Route {
    const char* path;
    std::string (*get)();
};

std::string openapiCopy() { return ApiRouter::openapi(); }

const Route kRoutes[] = {
    {"/api/v1/writers", &ApiRouter::writers},
    {"/api/v1/openapi.json", &openapiCopy},
};

// The media text of a writer ("CD-R, CD-RW" or "-") as a list.
json mediaList(const std::string& text) {
    json list = json::array();
    size_t at = 0;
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

}  // namespace

bool ApiRouter::handles(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    return path == kPrefix || path.rfind(std::string(kPrefix) + "/", 0) == 0;
}

std::string ApiRouter::error(const std::string& text, const std::string& code) {
    // Texts from the request may hold any bytes: never let them break the JSON.
    return json{{"error", text}, {"code", code}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiRouter::Answer ApiRouter::route(const std::string& method, const std::string& target) {
    Answer answer;
    std::string path = target.substr(0, target.find('?'));
    const Route* found = nullptr;
    for (const Route& r : kRoutes)
        if (path == r.path) found = &r;
    if (!found) {
        answer.status = 404;
        answer.body = error("no such resource: " + path, "not_found");
        return answer;
    }
    if (method != "GET" && method != "HEAD") {
        answer.status = 405;
        answer.allow = "GET, HEAD";
        answer.body = error("method " + method + " not allowed on " + path, "method_not_allowed");
        return answer;
    }
    try {
        answer.body = found->get();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        answer.status = 500;
        answer.body = error(e->getMessage(), "internal");
    } catch (const std::exception& e) {
        answer.status = 500;
        answer.body = error(e.what(), "internal");
    }
    return answer;
}

std::string ApiRouter::writers() {
    json list = json::array();
    Config* c = theConfig;
    if (!c) throw new Exception("%s", "no configuration");
    int count = c->writerCount;
    if (count > WriterTable::kSize) count = WriterTable::kSize;
    bool showUsers = c->getActiveBoolean("showUsers");
    time_t now = time(nullptr);
    for (int i = 0; i < count; i++) {
        WriterSlot& slot = WriterTable::entry(i);
        int state = slot.state.load();
        const WriterRecord& w = c->writers[i];
        json one = {{"number", i + 1}, {"name", w.name.str()}, {"media", mediaList(w.media.str())}};
        if (state == WriterSlot::kFree) {
            one["state"] = "free";
            one["job"] = nullptr;
        } else {
            const char* name = WriterTable::stateName(state);
            one["state"] = name[0] ? name : "busy";
            json job = {{"activity", one["state"]}};
            if (state == WriterSlot::kReserved) {
                long left = static_cast<long>(slot.reservedUntil.load() - now);
                job["secondsLeft"] = left < 0 ? 0 : left;
            } else {
                job["percentDone"] = slot.percentDone.load();
                time_t start = slot.jobStart.load();
                if (start > 0) job["startedAt"] = static_cast<long long>(start);
            }
            // Who holds a writer is shown only where the status lines show it.
            if (showUsers) job["user"] = slot.getOwnerText();
            one["job"] = job;
        }
        list.push_back(one);
    }
    return json{{"writers", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::string& ApiRouter::openapi() {
    static const std::string text = [] {
        json error = {{"type", "object"},
                      {"required", {"error", "code"}},
                      {"additionalProperties", false},
                      {"properties", {{"error", {{"type", "string"}}}, {"code", {{"type", "string"}}}}}};
        json job = {{"type", "object"},
                    {"required", {"activity"}},
                    {"additionalProperties", false},
                    {"properties",
                     {{"activity", {{"type", "string"}}},
                      {"percentDone", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100}}},
                      {"secondsLeft", {{"type", "integer"}, {"minimum", 0}}},
                      {"startedAt", {{"type", "integer"}, {"description", "seconds since 1970 (UTC)"}}},
                      {"user", {{"type", "string"}}}}}};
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
        auto content = [](const char* schema) {
            return json{{"application/json", {{"schema", {{"$ref", std::string("#/components/schemas/") + schema}}}}}};
        };
        auto errors = [&](json responses) {
            responses["405"] = {{"description", "method not allowed"}, {"content", content("Error")}};
            responses["500"] = {{"description", "internal error"}, {"content", content("Error")}};
            return responses;
        };
        json doc = {
            {"openapi", "3.1.0"},
            {"info", {{"title", "Burnerd API"}, {"version", BURNERD_VERSION}}},
            {"paths",
             {{"/api/v1/writers",
               {{"get",
                 {{"summary", "The writers and what each is doing"},
                  {"responses",
                   errors({{"200", {{"description", "the writers"}, {"content", content("WriterList")}}}})}}}}},
              {"/api/v1/openapi.json",
               {{"get",
                 {{"summary", "This description"},
                  {"responses",
                   errors({{"200",
                            {{"description", "the OpenAPI document"},
                             {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}})}}}}}}},
            {"components",
             {{"schemas", {{"Error", error}, {"WriterJob", job}, {"Writer", writer}, {"WriterList", writers}}}}}};
        return doc.dump(1);
    }();
    return text;
}
