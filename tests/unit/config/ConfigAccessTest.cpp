// Item accessors, the item table, tool paths and the environment defaults.
#include "ConfigTestSupport.h"

// Two failures are kept apart: a name that is not in the table, and an item whose type does not
// fit the accessor. The second message names the accessor instead of the item.
TEST_F(ScratchConfig, AccessorsThrowForMissingAndMistypedItems) {
    Config* c = load();
    // A built-in item that is added or removed has to change this number too.
    EXPECT_EQ(c->itemCount,
              100);  // with maxSessionsPerUser, the connection limits, three simulation paths, metricsAddresses,
                     // adminAccounts, defaultPriority, priorityAgingMinutes, jobRetentionMinutes and
                     // jobRetentionCount
    EXPECT_EQ(thrownMessage([&] { c->getActiveValue("noSuchItem"); }), "noSuchItem does not exist");
    EXPECT_EQ(thrownMessage([&] { c->getActiveInt("noSuchItem"); }), "noSuchItem does not exist");
    EXPECT_EQ(thrownMessage([&] { c->getActiveBoolean("noSuchItem"); }), "noSuchItem does not exist");
    // portNo holds an integer, so asking for its text has to throw rather than hand out an object
    // of the wrong type.
    EXPECT_EQ(thrownMessage([&] { c->getActiveValue("portNo"); }), "invalid item in getActiveValue");
    EXPECT_EQ(thrownMessage([&] { c->getActiveInt("simulation"); }), "invalid item in getActiveInt");
    EXPECT_EQ(thrownMessage([&] { c->getActiveBoolean("logDir"); }), "invalid item in getActiveBoolean");
    EXPECT_EQ(thrownMessage([&] { c->getEditorBoolean("logDir"); }), "invalid item in getEditorBoolean");
    EXPECT_EQ(thrownMessage([&] { c->getDefaultValue("portNo"); }), "invalid item in getDefaultValue");
    // Names ignore case.
    EXPECT_EQ(c->getActiveValue("HttpDir"), c->getActiveValue("httpDir"));
    EXPECT_EQ(c->getActiveInt("PORTNO"), 12411);
    // Adding ignores case as well, so PortNo collides with the built-in portNo.
    EXPECT_EQ(thrownMessage([&] { c->addItem(new ConfigItem("PortNo", 1)); }), "PortNo already exists");
}

TEST_F(ScratchConfig, TableStaysSortedAndRefusesToOverflow) {
    Config* c = load();
    // Strictly less, without regard to case, rules out duplicates as well as disorder: portNo
    // beside PortNo would compare as 0 and fail.
    for (int i = 1; i < c->itemCount; ++i)
        EXPECT_LT(strcasecmp(c->items[i - 1]->name.c_str(), c->items[i]->name.c_str()), 0);
    // The built-in items already take up part of the table, so only the remaining places are
    // filled. With the 100 items of a plain load that is MAX_ITEMS - 100.
    int room = Config::MAX_ITEMS - c->itemCount;
    for (int i = 0; i < room; ++i) {
        std::string n = "device.T-" + std::to_string(i) + ".CD";
        c->addItem(new ConfigItem(n.c_str(), 1));
    }
    EXPECT_EQ(c->itemCount, Config::MAX_ITEMS);
    // The wording of the message is left open here. The count checked next shows that the refused
    // item did not change the table.
    EXPECT_NE(thrownMessage([&] { c->addItem(new ConfigItem("device.one-more.CD", 1)); }), "");
    EXPECT_EQ(c->itemCount, Config::MAX_ITEMS);
    // Each insertion into the sorted table can move others, so an early one is looked up again
    // once the table is full.
    EXPECT_EQ(c->findItem("device.T-7.CD") >= 0, true);
}

TEST_F(ScratchConfig, EnvironmentGivesTheDirectoryDefaults) {
    setenv("LOGDIR", "/srv/log", 1);
    setenv("SPOOLDIR", "/srv/spool", 1);
    setenv("EXPORTDIR", "/srv/export", 1);
    setenv("PROJECTSDIR", "/srv/projects", 1);
    setenv("HTTPDIR", "/srv/http", 1);
    // The slash at the end is not removed before "/cdrecord" is added, hence the double slash
    // expected below. The system treats it like a single one.
    setenv("TOOLSDIR", "/srv/tools/", 1);
    setenv("BINDIR", dir.c_str(), 1);
    writeFile(dir + "/cdrecord-dummy", "");
    Config* c = load();
    EXPECT_STREQ(c->getActiveValue("logDir")->c_str(), "/srv/log");
    EXPECT_STREQ(c->getActiveValue("spoolDir")->c_str(), "/srv/spool");
    EXPECT_STREQ(c->getActiveValue("exportDir")->c_str(), "/srv/export");
    EXPECT_STREQ(c->getActiveValue("projectsDir")->c_str(), "/srv/projects");
    EXPECT_STREQ(c->getActiveValue("httpDir")->c_str(), "/srv/http");
    EXPECT_STREQ(c->getActiveValue("binDir")->c_str(), dir.c_str());
    EXPECT_STREQ(c->getActiveValue("cdrecordInternalPath")->c_str(), "/srv/tools//cdrecord");
    EXPECT_STREQ(c->getActiveValue("cdrecordSimulationPath")->c_str(), (dir + "/cdrecord-dummy").c_str());
    // A tool missing from BINDIR is looked for in the system's directories,
    // and keeps the BINDIR path when it is nowhere.
    EXPECT_STREQ(c->getActiveValue("rootGatePath")->c_str(), exists("/usr/bin/BrnrootGate") ? "/usr/bin/BrnrootGate"
                                                             : exists("/usr/local/bin/BrnrootGate")
                                                                 ? "/usr/local/bin/BrnrootGate"
                                                                 : (dir + "/BrnrootGate").c_str());
    // A stand-in missing from BINDIR is the one the build made with the
    // running program (this test runs from a folder of the build tree).
    for (const char* tool : {"readcd-dummy", "dvd+rw-mediainfo-dummy", "mkisofs-dummy", "Didazedez-dummy"}) {
        // The fallback can only be found if the build made these programs. Stopping here tells a
        // missing build product from a wrong search.
        std::string built = std::string(BURNERD_BINARY_DIR) + "/simdrives/" + tool;
        ASSERT_TRUE(exists(built.c_str())) << built;
    }
    EXPECT_EQ(c->getActiveValue("readcdSimulationPath")->str(),
              std::string(BURNERD_BINARY_DIR) + "/simdrives/readcd-dummy");
    EXPECT_EQ(c->getActiveValue("dvd+rw-mediainfoSimulationPath")->str(),
              std::string(BURNERD_BINARY_DIR) + "/simdrives/dvd+rw-mediainfo-dummy");
    EXPECT_EQ(c->getActiveValue("mkisofsSimulationPath")->str(),
              std::string(BURNERD_BINARY_DIR) + "/simdrives/mkisofs-dummy");
    EXPECT_EQ(c->getActiveValue("verifySimulationPath")->str(),
              std::string(BURNERD_BINARY_DIR) + "/simdrives/Didazedez-dummy");
    // A real tool is never looked for there.
    EXPECT_EQ(c->getActiveValue("readcdPath")->str().find(std::string(BURNERD_BINARY_DIR) + "/simdrives"),
              std::string::npos);
    EXPECT_STREQ(c->getActiveValue("defaultFilesDir")->c_str(), (dir + "/default_files").c_str());
    EXPECT_STREQ(c->accountsFile.c_str(), (dir + "/accounts").c_str());
    // The environment belongs to the whole process, so variables left set would change the
    // defaults that later tests load.
    for (const char* v : {"LOGDIR", "SPOOLDIR", "EXPORTDIR", "PROJECTSDIR", "HTTPDIR", "TOOLSDIR", "BINDIR"})
        unsetenv(v);
}

TEST_F(ScratchConfig, ToolPathsFollowSimulationMode) {
    setenv("TOOLSDIR", "/opt/tools", 1);
    setenv("BINDIR", "/opt/bin", 1);
    Config* c = load();
    // For each tool name, the item that must supply its path with simulation off and with it on.
    // The first four go through an InternalPath item when real, the others through a plain Path
    // item. sox names the same item twice, since simulation does not change its path.
    struct {
        const char* tool;
        const char* real;
        const char* simulated;
    } cases[] = {
        {"cdrecord", "cdrecordInternalPath", "cdrecordSimulationPath"},
        {"cdrdao", "cdrdaoInternalPath", "cdrdaoSimulationPath"},
        {"mkisofs", "mkisofsInternalPath", "mkisofsSimulationPath"},
        {"readcd", "readcdInternalPath", "readcdSimulationPath"},
        {"growisofs", "growisofsPath", "growisofsSimulationPath"},
        {"dvd+rw-mediainfo", "dvd+rw-mediainfoPath", "dvd+rw-mediainfoSimulationPath"},
        {"dvd+rw-format", "dvd+rw-formatPath", "dvd+rw-formatSimulationPath"},
        {"verify", "verifyPath", "verifySimulationPath"},
        {"sox", "soxPath", "soxPath"},
    };
    for (auto& k : cases) EXPECT_STREQ(c->getToolPath(k.tool), c->getActiveValue(k.real)->c_str()) << k.tool;
    // The loop only compares two answers of the same Config. This line ties one of them to a known
    // value: TOOLSDIR, a slash and the tool's name.
    EXPECT_STREQ(c->getToolPath("cdrecord"), "/opt/tools/cdrecord");
    writeFile(path("config"), "simulation=on\n");
    // The mode is read from the file, so it takes another load to switch it, and c is set to the
    // newly loaded configuration.
    c = load();
    for (auto& k : cases) EXPECT_STREQ(c->getToolPath(k.tool), c->getActiveValue(k.simulated)->c_str()) << k.tool;
    // Simulation is still on here, yet an unknown tool is reported under its plain item name,
    // "nonsensePath", and not under a simulation path.
    EXPECT_EQ(thrownMessage([&] { c->getToolPath("nonsense"); }), "nonsensePath does not exist");
    unsetenv("TOOLSDIR");
    unsetenv("BINDIR");
}

// Text, help and level belong together and are replaced only by a more severe report: 50 stands
// against 40 and then gives way to 100.
TEST_F(ScratchConfig, SetErrorKeepsTheMostSevere) {
    Config* c = load();
    c->setError(50, String::tmp->append("warning one"), "/help/one");
    c->setError(40, String::tmp->append("lesser"), "/help/two");
    EXPECT_STREQ(c->errorText.c_str(), "warning one");
    EXPECT_STREQ(c->errorHelp.c_str(), "/help/one");
    c->setError(100, String::tmp->append("error"), "");
    EXPECT_STREQ(c->errorText.c_str(), "error");
    EXPECT_EQ(c->errorLevel, 100);
}

TEST_F(ScratchConfig, UserAndGroupLookups) {
    Config* c = load();
    EXPECT_EQ(c->userId("svc"), 4321);
    EXPECT_EQ(c->groupId("svcgrp"), 4322);
    EXPECT_EQ(thrownMessage([&] { c->userId("nobody-here"); }), "Unknown user: nobody-here");
    EXPECT_EQ(thrownMessage([&] { c->groupId("nobody-here"); }), "Unknown group: nobody-here");
    // userName and groupName return an object that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<String> n(c->userName(4321));
    EXPECT_STREQ(n->c_str(), "svc");
    // An id without an entry is no error in this direction: it comes back as its decimal digits,
    // unlike an unknown name, which throws.
    n.reset(c->userName(777));
    EXPECT_STREQ(n->c_str(), "777");
    n.reset(c->groupName(4322));
    EXPECT_STREQ(n->c_str(), "svcgrp");
    // A prefix of a name is not the name.
    EXPECT_EQ(thrownMessage([&] { c->userId("sv"); }), "Unknown user: sv");
}

TEST_F(ScratchConfig, MimeTypesComeFromTheTable) {
    // Each line gives a type and then its extensions. The samples vary the layout: two tabs, a
    // single space, two extensions on a line, and a carriage return that must not become part of
    // "png".
    writeFile(path("mime.types"), "# comment\ntext/html\t\thtml htm\nimage/png png\r\ntext/css css\n");
    Config* c = load();
    c->reload();
    // The last three get the general type: "tml" is only the tail of "html", so an extension has
    // to match whole, and the other two have no dot or nothing after it.
    struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/a.htm", "text/html"},
        {"/p.png", "image/png"},
        {"/x.css", "text/css"},
        {"/x.tml", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/dot.", "application/octet-stream"},
    };
    for (auto& k : cases) {
        String p(k.path);
        std::unique_ptr<String> t(c->mimeType(&p));
        EXPECT_STREQ(t->c_str(), k.type) << k.path;
    }
}
