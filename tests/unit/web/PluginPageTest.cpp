/*
 * Checks how HTTPServer::pluginPage maps a requested URI to the page to serve, judged by which
 * files exist below a document root. The fixture makes an empty temporary directory, touch() adds
 * files to it and page() asks for a URI against it. The test adds and removes files step by step,
 * so each expectation rests on all the steps before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/HTTPServer.h"

namespace {

namespace fs = std::filesystem;

class PluginPages : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/burnerd-plugin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
    void touch(const std::string& name) {
        fs::path p = fs::path(root) / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    std::string page(const std::string& uri) { return HTTPServer::pluginPage(uri, root); }
    std::string root;
};

}  // namespace

TEST_F(PluginPages, ClientArchiveMustBePresentAndCurrent) {
    const std::string info = "/Discloom/4pluginRSA/info.html";
    EXPECT_EQ(page("/index.html"), "/index.html");
    EXPECT_EQ(page("/Discloom/4pluginIE.html"), info);  // nothing installed
    touch("Discloom/4pluginRSA/Discloom.jar");
    EXPECT_EQ(page("/Discloom/4MJR.html"), info);  // archive without version marker
    touch("Discloom/4pluginRSA/version-2.6.7");
    EXPECT_EQ(page("/Discloom/4pluginRSA.html"), info);  // an older version
    // The marker of 2.6.7 is still there: an older one beside the right one does no harm.
    touch("Discloom/4pluginRSA/version-2.6.8c");
    EXPECT_EQ(page("/Discloom/4pluginRSA.html"), "/Discloom/4pluginRSA.html");
    EXPECT_EQ(page("/Discloom/4netscape.html"), "/Discloom/4netscape.html");  // no swing archive
    touch("Discloom/4netscape/swing.jar");
    EXPECT_EQ(page("/Discloom/4netscape.html"), "/Discloom/4netscape/swing.html");
    fs::remove(fs::path(root) / "Discloom/4pluginRSA/Discloom.jar");
    EXPECT_EQ(page("/Discloom/4netscape.html"), info);  // the swing page needs the archive too
}
