// The editor's form operation: the password check, new passwords, which
// lines are applied, when the configuration file is written, and the
// pending-reload warning.
#include "ReloadTestSupport.h"

#include <signal.h>
#include <sys/resource.h>

#include "config/EditorForm.h"

using reloadtest::slurp;
using reloadtest::thrown;

class Editor : public ReloadScratch {
protected:
    Config* ready() {
        Config* c = load(simulationSettings("DVDSupport=off\n"));
        String pw("right-one");
        c->setPassword(&pw);
        configBefore = slurp(root + "/etc/config");
        return c;
    }

    // Applies the form as one post; answer holds what its page shows.
    std::string apply(const std::string& form) {
        answer = EditorForm();
        String text(form.c_str());
        return thrown([&] { config->applyForm(&text, &answer); }).first;
    }

    std::string passwordNote() { return answer.note(config->getItem("password")); }
    int shownInt(const char* name) { return answer.integerValue(config->getItem(name)); }
    EditorForm answer;
    std::string configBefore;
};

TEST_F(Editor, RightPasswordAndTwoItemLinesChangeTheFileValueOnly) {
    Config* c = ready();
    EXPECT_EQ(apply("password=right-one\nmaxOpenSessions=5\n"), "");
    EXPECT_EQ(intItem("maxOpenSessions", 2), 5);
    EXPECT_EQ(intItem("maxOpenSessions", 3), 3);  // active only after the reload
    EXPECT_EQ(slurp(root + "/etc/config"), configBefore);
    EXPECT_STREQ(c->errorText.c_str(), "Reload config pending");
    EXPECT_STREQ(c->errorHelp.c_str(), "Close all connections to Burnerd!");
    EXPECT_EQ(c->errorLevel, 95);
    // The typed password never reaches a file value.
    EXPECT_STREQ(static_cast<String*>(c->getItem("password")->fileValue)->c_str(), "");
}

TEST_F(Editor, ThreeItemLinesRewriteTheConfigurationFile) {
    Config* c = ready();
    EXPECT_EQ(apply("password=right-one\nmaxOpenSessions=5\ntransferLimitMB=77\n"), "");
    std::string saved = slurp(root + "/etc/config");
    EXPECT_NE(saved, configBefore);
    EXPECT_NE(saved.find("transferLimitMB"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("right-one"), std::string::npos);
    // The reload makes the values active and clears the warning.
    c->reload();
    EXPECT_EQ(c->getActiveInt("transferLimitMB"), 77);
    EXPECT_EQ(c->getActiveInt("maxOpenSessions"), 5);
    EXPECT_EQ(c->errorText.str().find("pending"), std::string::npos);
}

TEST_F(Editor, WrongPasswordChangesNothing) {
    Config* c = ready();
    EXPECT_EQ(apply("password=wrong\nmaxOpenSessions=5\ntransferLimitMB=77\nlogLevel=4\n"), "Invalid password");
    EXPECT_EQ(passwordNote(), "<font color=\"#FF0000\">Invalid password</font>");
    EXPECT_EQ(intItem("maxOpenSessions", 2), 3);
    // Not even the page answering the refused post shows the posted values,
    // and the editor values every other page shows are untouched.
    EXPECT_EQ(intItem("maxOpenSessions", 1), 3);
    EXPECT_EQ(shownInt("maxOpenSessions"), 3);
    EXPECT_FALSE(answer.posted(c->getItem("transferLimitMB")));
    EXPECT_EQ(slurp(root + "/etc/config"), configBefore);
    EXPECT_EQ(c->errorLevel, 0);
    // No password at all is wrong too.
    static_cast<String*>(c->getItem("password")->editorValue)->set("");
    EXPECT_EQ(apply("maxOpenSessions=5\n"), "Invalid password");
}

TEST_F(Editor, NewPasswords) {
    Config* c = ready();
    EXPECT_EQ(apply("password=right-one\nnewPassword=fresh-one\nnewPassword2=fresh-two\n"), "Do not match");
    EXPECT_EQ(passwordNote(), "<font color=\"#FF0000\">Do not match</font>");
    EXPECT_TRUE(c->checkPassword("right-one"));

    EXPECT_EQ(apply("password=right-one\nnewPassword=\nnewPassword2=\n"), "Empty password");
    EXPECT_TRUE(c->checkPassword("right-one"));

    // A name that differs only in case is no new password.
    EXPECT_EQ(apply("password=right-one\nNewPassword=x\nnewpassword2=y\n"), "");
    EXPECT_TRUE(c->checkPassword("right-one"));

    EXPECT_EQ(apply("password=right-one\nnewPassword=fresh-one\nnewPassword2=fresh-one\n"), "");
    EXPECT_TRUE(c->checkPassword("fresh-one"));
    EXPECT_FALSE(c->checkPassword("right-one"));
    // Stored as a hash, not as the text.
    EXPECT_EQ(slurp(root + "/etc/password").find("fresh-one"), std::string::npos);
}

TEST_F(Editor, FieldLayoutAndValues) {
    struct Case {
        const char* form;
        const char* error;
        int maxOpenSessions;  // shown on the answer page afterwards
        bool showUsers;
    };
    const Case cases[] = {
        {"=x\nmaxOpenSessions=6\npassword=right-one\n", "", 6, true},
        {"  maxOpenSessions  =7\n\n password=right-one", "", 7, true},
        {"maxOpenSessions\npassword=right-one\nshowUsers=off\n", "", 3, false},
        {"showUsers=off\nshowUsers=on\npassword=right-one\n", "", 3, true},
        {"noSuchItem=1\nMAXOPENSESSIONS=8\npassword=right-one\n", "", 8, true},
        {"maxOpenSessions=many\npassword=right-one\n", "invalid integer <many>", 3, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.form);
        Config* c = ready();
        EXPECT_EQ(apply(k.form), k.error);
        EXPECT_EQ(shownInt("maxOpenSessions"), k.maxOpenSessions);
        EXPECT_EQ(answer.booleanValue(c->getItem("showUsers")), k.showUsers);
        // Only this post's answer sees them: the process-wide editor values stay.
        EXPECT_EQ(intItem("maxOpenSessions", 1), 3);
        EXPECT_TRUE(c->getEditorBoolean("showUsers"));
    }
}

TEST_F(Editor, PendingWarningKeepsAnError) {
    Config* c = ready();
    c->setError(100, String::tmp->append("logDir /x does not exist"), "/config/directories.html#logDir");
    EXPECT_EQ(apply("password=right-one\nmaxOpenSessions=5\n"), "");
    EXPECT_EQ(c->errorLevel, 100);
    EXPECT_STREQ(c->errorText.c_str(), "logDir /x does not exist");
}

TEST_F(Editor, ARewriteTheDiskRefusesKeepsTheOldFileAndIsToldBesideThePassword) {
    struct Case {
        const char* form;
        const char* file;   // in etc/
        const char* error;  // without the path
    };
    const Case cases[] = {
        {"password=right-one\nmaxOpenSessions=5\ntransferLimitMB=77\nlogLevel=4\n", "config", "Cannot write "},
        {"password=right-one\nnewPassword=fresh-one\nnewPassword2=fresh-one\n", "password",
         "Cannot write password to "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.form);
        Config* c = ready();
        const std::string path = root + "/etc/" + k.file;
        const std::string before = slurp(path);
        std::string error;
        {
            // No file may grow past 20 bytes: the way a full disk refuses
            // the rewrite, for any user.
            struct rlimit saved {};
            getrlimit(RLIMIT_FSIZE, &saved);
            void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
            struct rlimit r = saved;
            r.rlim_cur = 20;
            setrlimit(RLIMIT_FSIZE, &r);
            error = apply(k.form);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, oldHandler);
        }
        EXPECT_EQ(error, k.error + path);
        EXPECT_EQ(passwordNote(), "<font color=\"#FF0000\">" + std::string(k.error) + path + "</font>");
        EXPECT_EQ(slurp(path), before);
        EXPECT_TRUE(c->checkPassword("right-one"));
        EXPECT_EQ(c->errorLevel, 0);  // nothing pending: nothing was saved
    }
}

TEST_F(Editor, TheWebhookSecretIsKeptByAnEmptyFieldAndReplacedByATypedOne) {
    Config* c = ready();
    auto fileSecret = [&] {
        return std::string(static_cast<String*>(c->getItem("webhookSecret")->fileValue)->c_str());
    };
    EXPECT_EQ(apply("password=right-one\nwebhookSecret=hook-secret-1\nwebhookURLs=http://h/\nlogLevel=9\n"), "");
    EXPECT_EQ(fileSecret(), "hook-secret-1");
    EXPECT_NE(slurp(root + "/etc/config").find("webhookSecret=hook-secret-1"), std::string::npos);
    c->reload();
    EXPECT_STREQ(c->getActiveValue("webhookSecret")->c_str(), "hook-secret-1");
    // The page never shows the secret, so its field comes back empty: that
    // keeps the saved one; a value typed in replaces it.
    EXPECT_EQ(apply("password=right-one\nwebhookSecret=\nwebhookURLs=http://h/\nlogLevel=9\n"), "");
    EXPECT_EQ(fileSecret(), "hook-secret-1");
    EXPECT_EQ(apply("password=right-one\nwebhookSecret=hook-secret-2\nwebhookURLs=http://h/\nlogLevel=9\n"), "");
    EXPECT_EQ(fileSecret(), "hook-secret-2");
}
