#pragma once

#include <string>

// The JSON API under /api/v1/: one request per connection, every answer
// application/json, errors as {"error": TEXT, "code": WORD}.
class ApiRouter {
public:
    struct Answer {
        int status = 200;
        std::string body;   // JSON text
        std::string allow;  // the methods a 405 answer names
    };

    // Whether the request target belongs to the API ("/api/v1" and below).
    static bool handles(const std::string& target);
    // The answer to a request; the query part of the target is ignored.
    static Answer route(const std::string& method, const std::string& target);

    // The configured writers with what the writer table says of each.
    static std::string writers();
    // The OpenAPI 3 description of the API.
    static const std::string& openapi();
    // An error answer's body.
    static std::string error(const std::string& text, const std::string& code);
};
