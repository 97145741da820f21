// The files a first start creates and what a second start reads back.
#include "ConfigTestSupport.h"

// The first load writes the four files. The second must accept them without an error, without
// telling another password and without changing a byte.
TEST_F(ScratchConfig, EmptyDirectoryGetsDefaultFilesThatReadBackUnchanged) {
    Config* c = load();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();

    std::string cfg = readFile(path("config"));
    // Searching backwards from position 0 can match only at the very start, so this checks what
    // the file begins with.
    EXPECT_EQ(cfg.rfind("# Configuration of Burnerd\n# See config.html for details\n\n\n# 1. Features\n\n", 0), 0u)
        << cfg;
    // The line feeds on both sides make each entry a whole line, so "logLevel=1" is not satisfied
    // by "logLevel=10". The eMailOnError entry is expected commented out, with its value left
    // open.
    for (const char* line :
         {"\naudioCDSupport=on\n", "\nportNo=12411\n", "\nstatusPortNo=0\n", "\nmaxMBytesInSpoolDir=4000\n",
          "\nlogLevel=1\n", "\n#eMailOnError=", "\n# 7. Options\n\n", "\norganization=unknown\n", "\nwaitForCD=10\n"})
        EXPECT_NE(cfg.find(line), std::string::npos) << line;
    const std::string tail = "\nshowUsers=on\nwaitForCD=10\n";
    // Comparing the end of the file shows that nothing is written after the last option.
    EXPECT_EQ(cfg.substr(cfg.size() - tail.size()), tail);

    EXPECT_EQ(readFile(path("greeting")), "Welcome to Burnerd.\n\nThis is the contents of " + path("greeting") + ".\n");
    // The names with a dollar sign are stored as they are; the file is a template and not a
    // finished message.
    EXPECT_EQ(readFile(path("waitForCD")),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
              "Please insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " +
                  path("waitForCD") + ".\n");

    struct stat st;
    ASSERT_EQ(stat(path("password").c_str(), &st), 0);
    // The password file may be read and written by its owner alone, even though it holds only a
    // hash.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The new password is told once, on standard output, and stored as a hash.
    const std::string prefix = "New password for the configuration editor: ";
    ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    // The password has 8 characters. The next check catches another length: a shorter one would
    // pull the line feed into pw, and a longer one would leave characters over.
    std::string pw = printed.substr(prefix.size(), 8);
    EXPECT_EQ(printed, prefix + pw + "\n");
    for (char ch : pw) EXPECT_TRUE(ch >= '0' && ch <= 'z') << pw;
    std::string stored = readFile(path("password"));
    EXPECT_EQ(stored.find(pw), std::string::npos);
    // The crypt format begins a hash with a dollar sign, which tells it from a password written as
    // plain text.
    EXPECT_EQ(stored[0], '$');
    EXPECT_TRUE(c->checkPassword(pw.c_str()));
    EXPECT_FALSE(c->checkPassword((pw + "x").c_str()));
    EXPECT_FALSE(c->checkPassword(""));

    // The contents are kept before the second load, as that load is what could rewrite the files.
    std::string before[] = {readFile(path("config")), readFile(path("greeting")), readFile(path("waitForCD")),
                            readFile(path("password"))};
    Config* again = load();
    EXPECT_EQ(again->errorLevel, 0) << again->errorText.c_str();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(before[0], readFile(path("config")));
    EXPECT_EQ(before[1], readFile(path("greeting")));
    EXPECT_EQ(before[2], readFile(path("waitForCD")));
    EXPECT_EQ(before[3], readFile(path("password")));
    EXPECT_TRUE(again->checkPassword(pw.c_str()));
}

// A file with the placeholder word counts as having no password: a new one is made and told, and
// the word itself is not accepted.
TEST_F(ScratchConfig, PlaceholderPasswordIsReplacedAtStart) {
    writeFile(path("password"), "lotusgem\n");
    Config* c = load();
    EXPECT_NE(printed.find("New password for the configuration editor: "), std::string::npos);
    EXPECT_NE(readFile(path("password")), "lotusgem\n");
    EXPECT_FALSE(c->checkPassword("lotusgem"));
}

TEST_F(ScratchConfig, PasswordFileThatHoldsNothingCountsAsMissing) {
    // What a crash in the middle of a rewrite used to leave, and a file
    // nobody can type a password for: a new one is made and told once.
    struct Case {
        const char* name;
        const char* text;
        mode_t mode;
    };
    const Case cases[] = {
        {"empty", "", 0600},
        {"a line feed only", "\n", 0600},
        {"unreadable", "$6$x$y\n", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.mode == 0 && geteuid() == 0) continue;  // root reads any file
        // Each round begins with a new file instead of the one that the previous round's load left
        // behind.
        unlink(path("password").c_str());
        writeFile(path("password"), k.text);
        // The mode is set after the text, because an ordinary user could not open a file without
        // permissions to write it.
        chmod(path("password").c_str(), k.mode);
        Config* c = load();
        const std::string prefix = "New password for the configuration editor: ";
        ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        std::string pw = printed.substr(prefix.size(), 8);
        EXPECT_TRUE(c->checkPassword(pw.c_str()));
        struct stat st {};
        stat(path("password").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The password made by the load before is now a usable one, so this load has nothing to
        // tell.
        load();
        EXPECT_EQ(printed, "");  // once
    }
}

TEST_F(ScratchConfig, AConfigurationThatExistsButCannotBeReadIsNeverReplaced) {
    // A directory in its place, or a file without read permission: the start
    // fails with the reason instead of writing a default configuration.
    mkdir(path("config").c_str(), 0700);
    Config* c = load();
    EXPECT_TRUE(c->loadFailed);
    EXPECT_EQ(std::string(c->errorText.c_str()), "Cannot open the config file " + path("config"));
    struct stat st {};
    ASSERT_EQ(stat(path("config").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(path("config").c_str());

    if (geteuid() != 0) {
        writeFile(path("config"), "portNo=12999\n");
        chmod(path("config").c_str(), 0);
        c = load();
        EXPECT_TRUE(c->loadFailed);
        EXPECT_EQ(std::string(c->errorText.c_str()), "Cannot open the config file " + path("config"));
        // The permissions come back first, because the test itself has to read the file to see
        // that its text survived.
        chmod(path("config").c_str(), 0600);
        EXPECT_EQ(readFile(path("config")), "portNo=12999\n");
    }
    // An empty one is still written with the defaults (no crash can leave
    // one any more: the file is replaced whole).
    unlink(path("config").c_str());
    writeFile(path("config"), "");
    c = load();
    EXPECT_FALSE(c->loadFailed) << c->errorText.c_str();
    EXPECT_NE(readFile(path("config")).find("\nportNo=12411\n"), std::string::npos);
}

TEST_F(ScratchConfig, HandWrittenPlainPasswordWorksAndIsHashedOnFirstCheck) {
    writeFile(path("password"), "s3cret\n");
    Config* c = load();
    EXPECT_EQ(printed, "");
    // A wrong guess must leave the plain text alone. Only a successful check proves what the
    // password is and may replace it with a hash.
    EXPECT_FALSE(c->checkPassword("s3cre"));
    EXPECT_EQ(readFile(path("password")), "s3cret\n");
    EXPECT_TRUE(c->checkPassword("s3cret"));
    std::string stored = readFile(path("password"));
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_EQ(stored[0], '$');
    // The same word is checked again because this time it is compared with the hash and not with
    // the plain text.
    EXPECT_TRUE(c->checkPassword("s3cret"));
    EXPECT_FALSE(c->checkPassword("s3cret2"));
    // A missing file never accepts the placeholder word.
    unlink(path("password").c_str());
    EXPECT_FALSE(c->checkPassword("lotusgem"));
}

TEST_F(ScratchConfig, SetPasswordStoresOnlyAHashWithItsOwnSalt) {
    Config* c = load();
    // The line feed at the end is not part of the password: "same-word" is accepted below without
    // it.
    String a("same-word\n");
    c->setPassword(&a);
    std::string first = readFile(path("password"));
    c->setPassword(&a);
    std::string second = readFile(path("password"));
    EXPECT_NE(first, second);  // a new salt each time
    EXPECT_EQ(first.find("same-word"), std::string::npos);
    EXPECT_TRUE(c->checkPassword("same-word"));
}

TEST_F(ScratchConfig, UnwritableConfigurationIsALoadFailure) {
    // Neither directory of this path exists, and load() does not create them, so the default
    // configuration has nowhere to go.
    setenv("CONFIGDIR", (dir + "/missing/dir").c_str(), 1);
    Config* c = load();
    EXPECT_TRUE(c->loadFailed);
    EXPECT_EQ(c->errorLevel, 100);
    EXPECT_EQ(std::string(c->errorText.c_str()), "Cannot create configFile " + dir + "/missing/dir/config");
    // Defaults are still complete and typed.
    EXPECT_EQ(c->getActiveInt("portNo"), 12411);
}

TEST_F(ScratchConfig, ConfigOptionAndBurnerdConfigChooseTheFiles) {
    // The slash after the file name is dropped, and the directory part of what remains becomes
    // configDir, where the greeting is created too.
    setenv("BurnerdConfig", (dir + "/sub/main.cfg/").c_str(), 1);
    // The directory has to be there before the load, which creates the files but, as the test
    // above shows, not their directory.
    mkdir((dir + "/sub").c_str(), 0700);
    Config* c = load();
    EXPECT_STREQ(c->configFile.c_str(), (dir + "/sub/main.cfg").c_str());
    EXPECT_STREQ(c->configDir.c_str(), (dir + "/sub").c_str());
    EXPECT_TRUE(exists(dir + "/sub/main.cfg"));
    EXPECT_TRUE(exists(dir + "/sub/greeting"));
    unsetenv("BurnerdConfig");

    // The variable is gone by now, so this file can only come from the argument of load().
    c = load(dir + "/other.cfg");
    EXPECT_STREQ(c->configFile.c_str(), (dir + "/other.cfg").c_str());
    EXPECT_STREQ(c->configDir.c_str(), dir.c_str());
    EXPECT_TRUE(exists(dir + "/other.cfg"));
}
