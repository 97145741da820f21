// GET /api/v1/whoami: who the API takes the caller for, so a client (the
// browser page, a script with a token) can check its credentials.
#include <nlohmann/json.hpp>

#include "web/ApiRouter.h"

using nlohmann::json;

namespace {

ApiAnswer whoami(ApiRequest& request) {
    const ApiCaller& c = request.caller;
    json user = c.anonymous ? json(nullptr) : json(c.user);
    return ApiAnswer::json(200, json{{"user", user}, {"anonymous", c.anonymous}, {"admin", c.admin}});
}

}  // namespace

void addWhoamiRoutes(ApiRouter::Routes& routes) {
    routes.add("GET", "/api/v1/whoami", &whoami);
    routes.paths()["/api/v1/whoami"]["get"] = {
        {"summary", "Who the credentials of the request make the caller"},
        {"responses",
         {{"200",
           {{"description", "the caller"},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Caller"}}}}}}}}}}}};
    routes.schemas()["Caller"] = {
        {"type", "object"},
        {"required", {"user", "anonymous", "admin"}},
        {"additionalProperties", false},
        {"properties",
         {{"user", {{"type", {"string", "null"}}, {"description", "the account; null for an anonymous caller"}}},
          {"anonymous", {{"type", "boolean"}}},
          {"admin", {{"type", "boolean"}, {"description", "one of the accounts of the item adminAccounts"}}}}}};
}
