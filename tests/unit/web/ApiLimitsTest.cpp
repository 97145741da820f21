/*
 * Checks the answer to GET /api/v1/limits and its entry in the API description. Before a test,
 * SetUp points the environment at a scratch directory, loads a Config there and installs it as
 * theConfig. The test can then change fields of that object and see them in what ApiRouter::route
 * returns, with no server running. TearDown puts the former global back and removes the directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/Config.h"
#include "web/ApiRouter.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ApiLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/burnerd-limits-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir + "/etc");
        fs::create_directories(dir + "/log");
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        unsetenv("BurnerdConfig");
        previous = theConfig;
        config = std::make_unique<Config>();
        // An empty String is passed instead of a path, and the captured output keeps what the load
        // prints out of the test log.
        String none("");
        ::testing::internal::CaptureStdout();
        config->load(&none);
        ::testing::internal::GetCapturedStdout();
        theConfig = config.get();
    }
    void TearDown() override {
        // The global goes back before the object is destroyed, otherwise theConfig would dangle.
        theConfig = previous;
        config.reset();
        for (const char* v : {"CONFIGDIR", "LOGDIR"}) unsetenv(v);
        fs::remove_all(dir);
    }
    std::string dir;
    Config* previous = nullptr;
    std::unique_ptr<Config> config;
};

TEST_F(ApiLimits, CapacitiesAndTheStoreLimitsOfTheConfiguration) {
    config->maxMBytesPerSession = 650;
    config->maxMBytesInSpoolDir = 5000;  // above 2 GiB in bytes: no 32-bit figure
    config->maxCopies = 3;
    ApiAnswer a = ApiRouter::route("GET", "/api/v1/limits");
    ASSERT_EQ(a.status, 200) << a.body;
    json j = json::parse(a.body);
    // The configuration counts in units of 1024 * 1024 bytes and the answer in bytes: 650 becomes
    // 681574400. The LL suffix keeps the products in 64 bits, which 5000 needs, as it gives
    // 5242880000.
    EXPECT_EQ(j["maxSessionBytes"], 650LL * 1024 * 1024);
    EXPECT_EQ(j["maxSpoolBytes"], 5000LL * 1024 * 1024);
    EXPECT_EQ(j["maxCopies"], 3);
    EXPECT_EQ(j["anonymousUse"], config->getActiveBoolean("anonymousUse"));
    struct Case {
        const char* medium;
        long long bytes;
    } cases[] = {{"CD-R", 360000LL * 2048},      {"CD-RW", 360000LL * 2048},    {"DVD-R", 2295104LL * 2048},
                 {"DVD+R DL", 4173824LL * 2048}, {"DVD-RAM", 2236704LL * 2048}, {"BD-R", 12219392LL * 2048},
                 {"BD-R DL", 24438784LL * 2048}};
    // A medium absent from the answer reads as null here and fails the comparison with its name
    // shown, without throwing.
    for (const Case& c : cases) EXPECT_EQ(j["media"][c.medium], c.bytes) << c.medium;
    // Names as the client's setMedium takes them; no reading types.
    EXPECT_FALSE(j["media"].contains("BD-R_DL"));
    EXPECT_FALSE(j["media"].contains("CD"));
    EXPECT_FALSE(j["media"].contains("DVD"));
}

TEST_F(ApiLimits, DocumentedAndOpenToEveryCaller) {
    json doc = json::parse(ApiRouter::openapi());
    ASSERT_TRUE(doc["paths"].contains("/api/v1/limits"));
    // In OpenAPI an empty security list on an operation lifts the document's default requirement.
    EXPECT_TRUE(doc["paths"]["/api/v1/limits"]["get"]["security"].empty());
    EXPECT_TRUE(doc["components"]["schemas"].contains("Limits"));
    EXPECT_EQ(ApiRouter::route("POST", "/api/v1/limits").status, 405);
}

}  // namespace
