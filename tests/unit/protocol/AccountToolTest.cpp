/*
 * Runs the account tool inside the test process, with its input and output held in memory, and
 * compares exit status, output and the accounts file. The program name in argv[0] decides whether
 * an account is added or its password changed. Each test has its own ScratchConfig, and the
 * results are checked through an Accounts object or the raw file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/AccountTool.h"
#include "protocol/Accounts.h"

namespace {

struct ToolResult {
    int status;
    std::string output;
};

// A null id leaves the argument out, so argc is 1 and the tool prints its usage.
ToolResult runTool(const char* name, const char* id, const std::string& input) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    char* outText = nullptr;
    size_t outSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    char* argv[3] = {const_cast<char*>(name), const_cast<char*>(id), nullptr};
    int status = AccountTool::run(id ? 2 : 1, argv, in, out);
    // Closing the stream brings outText and outSize up to date, so it must come before they are
    // read. The buffer then has to be freed here.
    fclose(out);
    fclose(in);
    ToolResult r{status, std::string(outText, outSize)};
    free(outText);
    return r;
}

TEST(AccountTool, AddsAndChangesAccountsWithLongPasswords) {
    prototest::ScratchConfig config;
    std::string longPassword = "a password far longer than nineteen characters";
    ToolResult r = runTool("/usr/sbin/Brnuseradd", "tina", longPassword + "\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Enter password for tina: ");
    // The same object is used after the later tool runs, so it must see changes that others make
    // to the file.
    Accounts accounts(AccountTool::accountsFile().c_str());
    EXPECT_NO_THROW(accounts.checkPassword("tina", longPassword.c_str()));
    try {
        // Fails if the tool or the check cuts passwords to 19 characters.
        accounts.checkPassword("tina", longPassword.substr(0, 19).c_str());
        ADD_FAILURE() << "the first 19 characters alone must not log in";
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        EXPECT_STREQ(e->getMessage(), "Invalid password.");
    }

    r = runTool("Brnuseradd", "tina", "again\n");
    EXPECT_EQ(r.status, 1);
    // The prompt comes first, so a taken ID is reported after the password has been asked for.
    EXPECT_EQ(r.output, "Enter password for tina: ID already in use.\n");

    r = runTool("./Brnpasswd", "tina", "changed and also quite long\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Enter new password for tina: ");
    EXPECT_NO_THROW(accounts.checkPassword("tina", "changed and also quite long"));
    EXPECT_EQ(prototest::readFile(AccountTool::accountsFile()).find("changed"), std::string::npos);
}

TEST(AccountTool, UsageUnknownUsersAndMissingInput) {
    prototest::ScratchConfig config;
    ToolResult r = runTool("/usr/sbin/Brnpasswd", nullptr, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Usage: /usr/sbin/Brnpasswd <userid>\n");
    // A record for somebody else, which the failed change must leave byte for byte as it was.
    prototest::writeFile(AccountTool::accountsFile(), "other:h:\n");
    r = runTool("Brnpasswd", "ghost", "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Enter new password for ghost: Unknown user.\n");
    EXPECT_EQ(prototest::readFile(AccountTool::accountsFile()), "other:h:\n");
    // Input that ends before a line is read counts as no password, and status 1 results.
    r = runTool("Brnuseradd", "someone", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Enter password for someone: No password given.\n");
    EXPECT_TRUE(AccountTool::isAccountTool("/usr/sbin/Brnuseradd"));
    EXPECT_FALSE(AccountTool::isAccountTool("/usr/sbin/Burnerd"));
}

}  // namespace
