/*
 * Exercises ApiRouter's static functions directly, without a socket: which targets it claims, how
 * errors look, how escapes are decoded and which methods a path allows. The longest test reads the
 * OpenAPI document back from the router and uses it as a list of requests, so that description and
 * routing cannot drift apart unnoticed. No test sets up state of its own, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "web/ApiRouter.h"

namespace {

using nlohmann::json;

// The prefix has to end at a slash, a question mark or the end of the target. "/api/v10" begins
// with the same characters but is another name, and a prefix further inside the target does not
// count.
TEST(ApiRouter, TargetsItHandles) {
    struct Case {
        const char* target;
        bool handled;
    } cases[] = {
        {"/api/v1", true},   {"/api/v1/", true},      {"/api/v1/writers", true},
        {"/api/v1?x", true}, {"/api/v10", false},     {"/api/v2/writers", false},
        {"/api", false},     {"/status.html", false}, {"/x/api/v1/writers", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ApiRouter::handles(c.target), c.handled) << c.target;
}

// The path is judged before the method: POST to an unknown path is 404, POST to a known path that
// only reads is 405. A trailing slash makes a different, unknown path, and a query does not take
// part in the match.
TEST(ApiRouter, ErrorsAreJsonObjectsWithStatusAndCode) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* code;
    } cases[] = {
        {"GET", "/api/v1/nothing", 404, "not_found"},
        {"GET", "/api/v1", 404, "not_found"},
        {"GET", "/api/v1/writers/", 404, "not_found"},
        {"GET", "/api/v1/openapi.json/x", 404, "not_found"},
        {"POST", "/api/v1/writers", 405, "method_not_allowed"},
        {"POST", "/api/v1/openapi.json?a=b", 405, "method_not_allowed"},
        {"POST", "/api/v1/nothing", 404, "not_found"},
    };
    for (const Case& c : cases) {
        ApiRouter::Answer a = ApiRouter::route(c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        json body = json::parse(a.body);
        // Exactly two members, "code" for programs and "error" for people; a further one would
        // fail here.
        EXPECT_EQ(body.size(), 2u) << a.body;
        EXPECT_EQ(body["code"], c.code) << a.body;
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        // The allowed methods are named only with a 405 and stay empty with a 404.
        EXPECT_EQ(a.allow, c.status == 405 ? "GET, HEAD" : "") << c.target;
    }
}

TEST(ApiRouter, BytesOfAnyRequestStayValidJson) {
    // The explicit length 13 covers the 8 bytes of the prefix, two bytes that are not UTF-8, a
    // quote, a backslash and a line feed. The NUL is added as a string of its own, because an
    // appended literal would end at it.
    std::string target = std::string("/api/v1/\xff\xfe\"\\\n", 13) + std::string(1, '\0') + "x";
    ApiRouter::Answer a = ApiRouter::route("GET", target);
    EXPECT_EQ(a.status, 404);
    json body = json::parse(a.body);  // throws on invalid JSON
    EXPECT_EQ(body["code"], "not_found");
}

TEST(ApiRouter, DescriptionIsServedAndEveryReferenceResolves) {
    ApiRouter::Answer a = ApiRouter::route("GET", "/api/v1/openapi.json");
    ASSERT_EQ(a.status, 200);
    json doc = json::parse(a.body);
    EXPECT_EQ(doc["openapi"].get<std::string>().substr(0, 2), "3.");
    EXPECT_EQ(a.body, ApiRouter::openapi());
    // Every documented path is routed, each with a GET or, for the paths
    // that only take data, an operation of its own, and every documented
    // operation is routed as it is documented (neither 404 nor 405).
    ASSERT_FALSE(doc["paths"].empty());
    for (auto& [path, item] : doc["paths"].items()) {
        EXPECT_TRUE(item.contains("get") || item.contains("post") || item.contains("put")) << path;
        // POST serves as a probe: 405 is fine, as it shows that the path is known, while 404 means
        // it is documented but not routed. The path is sent as written, so "{id}" itself stands in
        // for an id.
        EXPECT_NE(ApiRouter::route("POST", path).status, 404) << path;
        // Each key of a path item is taken for a method. A "parameters" entry shared by the
        // operations would be sent as the method PARAMETERS, so parameters belong inside the
        // operations.
        for (auto& [method, operation] : item.items()) {
            std::string upper = method;
            // OpenAPI writes methods in lower case, the router takes them in upper case. The cast
            // matters because toupper is undefined for negative values.
            for (char& c : upper) c = (char)toupper((unsigned char)c);
            // A route's own 404 (no job of that id) is an answer of the route.
            ApiRouter::Answer answer = ApiRouter::route(upper, path);
            EXPECT_EQ(answer.body.find("no such resource"), std::string::npos) << upper << " " << path;
            EXPECT_NE(answer.status, 405) << upper << " " << path;
        }
    }
    int refs = 0;
    // A std::function, since the lambda calls itself by name. The ASSERT inside leaves only the
    // current call, so the walk goes on with the siblings.
    std::function<void(const json&)> walk = [&](const json& v) {
        if (v.is_object()) {
            if (v.contains("$ref")) {
                std::string ref = v["$ref"];
                const std::string prefix = "#/components/schemas/";
                // rfind with position 0 can match only at the start, which makes it a prefix test.
                ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
                EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(prefix.size()))) << ref;
                refs++;
            }
            for (auto& [k, child] : v.items()) walk(child);
        } else if (v.is_array()) {
            for (const json& child : v) walk(child);
        }
    };
    walk(doc);
    // Guards against a walk that finds nothing and so passes without checking a reference.
    EXPECT_GT(refs, 3);
    // The jobs' paths and the schemas of their answers.
    for (const char* path :
         {"/api/v1/jobs", "/api/v1/jobs/{id}", "/api/v1/jobs/{id}/events", "/api/v1/jobs/{id}/report"})
        EXPECT_TRUE(doc["paths"].contains(path)) << path;
    EXPECT_TRUE(doc["paths"]["/api/v1/jobs/{id}"].contains("delete"));
    for (const char* schema : {"Job", "JobList", "JobEvent"})
        EXPECT_TRUE(doc["components"]["schemas"].contains(schema)) << schema;
    EXPECT_TRUE(doc["components"]["schemas"]["WriterJob"]["properties"].contains("id"));
}

}  // namespace

namespace {

// A plus sign means a blank in a query only; in a path it stays a plus. Cut-off or non-hexadecimal
// escapes are refused, and so is %00, which would put a NUL into the decoded text.
TEST(ApiRouter, PercentDecodingOfPathsAndQueries) {
    struct Case {
        const char* text;
        bool query;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"a%20b", false, true, "a b"},   {"a+b", false, true, "a+b"},
        {"a+b", true, true, "a b"},      {"%C3%A4%25", false, true, "\xc3\xa4%"},
        {"%2Fetc", false, true, "/etc"}, {"%", false, false, ""},
        {"%4", false, false, ""},        {"%zz", false, false, ""},
        {"a%00b", false, false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ApiRouter::decode(c.text, out, c.query), c.ok) << c.text;
        // After a refusal the content of out is left open, so it is compared on success only.
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.text;
        }
    }
}

TEST(ApiRouter, HeadIsAnsweredWhereGetIs) {
    EXPECT_EQ(ApiRouter::route("HEAD", "/api/v1/openapi.json").status, 200);
    ApiRouter::Answer a = ApiRouter::route("DELETE", "/api/v1/writers");
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.allow, "GET, HEAD");
}

}  // namespace
