// Writing the configuration back (save) and rendering it (dump, dumpHTML).
#include "ConfigTestSupport.h"

namespace {

// ASSERT_NE returns only from this helper, so a missing item fails the test without a null
// dereference, but the calling test carries on with its next line.
void setFile(Config* c, const char* name, const char* text) {
    ConfigItem* it = c->getItem(name);
    ASSERT_NE(it, nullptr) << name;
    it->setFileValueFromText(text);
}

}  // namespace

TEST_F(ScratchConfig, SaveReplacesLinesInPlaceAndAddsOnlyChangedItems) {
    // The last line has no newline at its end, so the save must add one before it appends
    // anything; otherwise the first new item would run into "tail=line".
    writeFile(path("config"),
              "# head\nlogDir=/old/log\n#cdrdaoArgs=--x\n#cdrdao=off\nportNo = 7000\nkeep=me\n"
              "device.ACME-1.no=2\ndevice.ACME-1.CD=0\ntail=line");
    Config* c = load();
    setFile(c, "logDir", "/new/log");
    setFile(c, "cdrdao", "on");
    setFile(c, "defaultSpeed", "12");
    setFile(c, "password", "typed-secret");
    c->save();
    std::string text = readFile(path("config"));
    // The expected text shows the matching rules. "#cdrdao=off" is replaced by the active setting,
    // while "#cdrdaoArgs" stays, because the whole name has to match and not just its start.
    // "portNo = 7000", with blanks around the sign, is not replaced in place: the line stays and
    // "portNo=7000" is appended. The old device lines are taken out, and only the one with the
    // number returns at the end.
    EXPECT_EQ(text,
              "# head\nlogDir=/new/log\n#cdrdaoArgs=--x\ncdrdao=on\nportNo = 7000\nkeep=me\n"
              "tail=line\n"
              "defaultSpeed=12\n"
              "device.ACME-1.no=2\n"
              "portNo=7000\n");
    EXPECT_EQ(text.find("typed-secret"), std::string::npos);
}

TEST_F(ScratchConfig, SaveOfAnUnchangedNewFileChangesNothing) {
    // No configuration file exists yet, so this load has to create one; the save further down
    // would throw on a missing file.
    Config* c = load();
    std::string before = readFile(path("config"));
    c->save();
    EXPECT_EQ(readFile(path("config")), before);
    Config* again = load();
    EXPECT_EQ(again->errorLevel, 0) << again->errorText.c_str();
}

TEST_F(ScratchConfig, SaveReportsMissingAndUnwritableFiles) {
    Config* c = load();
    unlink(path("config").c_str());
    // A save never creates the file anew, so a file deleted after the load is an error.
    EXPECT_EQ(thrownMessage([&] { c->save(); }), "Cannot open " + path("config"));
    // Root may write a file of mode 0444, so the refusal can only be seen as another user.
    if (geteuid() != 0) {
        writeFile(path("config"), "portNo=1\n");
        chmod(path("config").c_str(), 0444);
        EXPECT_EQ(thrownMessage([&] { c->save(); }), "Cannot write " + path("config"));
    }
}

TEST_F(ScratchConfig, DumpHtmlRendersSectionsAndEscapesValues) {
    writeFile(path("config"), "mkisofsArgs=-V <a&b>\norganization=Org\n");
    Config* c = load();
    std::unique_ptr<String> html(c->dumpHTMLCopy());
    std::string h = html->str();
    // rfind with start position 0 can only match at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(h.rfind("<html>\n<head><title>Configuration of Burnerd</title></head><body>\n\n"
                      "<h1># Configuration of Burnerd</h1>\n\n<h2># 1. Features</h2>\n"
                      "audioCDSupport = on<br>\n",
                      0),
              0u)
        << h;
    EXPECT_NE(h.find("<h2># 2. Server</h2>\n"), std::string::npos);
    EXPECT_NE(h.find("portNo = 12411<br>\n"), std::string::npos);
    EXPECT_NE(h.find("mkisofsArgs = -V &lt;a&amp;b&gt;<br>\n"), std::string::npos);
    EXPECT_NE(h.find("organization = Org<br>\n"), std::string::npos);
    EXPECT_EQ(h.substr(h.size() - 16), "</body>\n</html>\n");
    // The mode has to be switched back after rendering, or a later plain dump would come out as
    // HTML.
    EXPECT_FALSE(c->htmlMode);
}

TEST_F(ScratchConfig, DumpWritesToolPathsAndTheDvdToolsOnlyWithDvdSupport) {
    setenv("TOOLSDIR", "/opt/tools", 1);
    writeFile(path("config"), "DVDSupport=off\neMailOnError=ops@example.invalid\n");
    Config* c = load();
    c->dumpBuffer.set("");
    c->dump();
    std::string d = c->dumpBuffer.str();
    // The leading newline ties the match to the start of a line, and the path is TOOLSDIR, a slash
    // and the tool's name.
    EXPECT_NE(d.find("\ncdrecordPath=/opt/tools/cdrecord\n"), std::string::npos) << d;
    EXPECT_NE(d.find("\nmkisofsPath=/opt/tools/mkisofs\n"), std::string::npos);
    EXPECT_EQ(d.find("growisofsPath"), std::string::npos);
    EXPECT_NE(d.find("\neMailOnError=ops@example.invalid\n"), std::string::npos);
    unsetenv("TOOLSDIR");
}

TEST_F(ScratchConfig, SavedValuesStayOnTheirLine) {
    writeFile(path("config"), "mkisofsArgs=-r\n");
    Config* c = load();
    // Written as typed, this value would become three lines, and the next load would read
    // "user=root" and "portNo=1" as settings of their own.
    String typed("-J\nuser=root\nportNo=1");
    c->getItem("mkisofsArgs")->setEditorValueFromText(&typed);
    c->getItem("mkisofsArgs")->copyEditorToFile();
    c->save();
    EXPECT_EQ(readFile(path("config")), "mkisofsArgs=-J user=root portNo=1\n");
    Config* again = load();
    EXPECT_EQ(again->errorLevel, 0) << again->errorText.c_str();
    // 12411 is the port used when the file sets none, so the typed "portNo=1" remained part of the
    // arguments.
    EXPECT_EQ(again->getActiveInt("portNo"), 12411);
}
