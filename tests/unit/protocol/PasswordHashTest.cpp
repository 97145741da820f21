/*
 * Checks how passwords are hashed and compared, both in the new salted form and in the older form
 * of eleven characters. Each test loads a scratch configuration first, because the old form does
 * not carry its salt and has to be checked with the installation's.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <string>

#include "ProtocolTestSupport.h"
#include "protocol/PasswordHash.h"

namespace {

TEST(PasswordHash, NewHashesAreSaltedPerAccountAndFitTheFile) {
    prototest::ScratchConfig config;
    std::string a = PasswordHash::make("secret");
    std::string b = PasswordHash::make("secret");
    EXPECT_EQ(a[0], '$');
    EXPECT_NE(a, b) << "each hash gets its own salt";
    // The accounts file separates fields with colons and accounts with line feeds, so a hash
    // containing either would break its line.
    EXPECT_EQ(a.find(':'), std::string::npos);
    EXPECT_EQ(a.find('\n'), std::string::npos);
    EXPECT_TRUE(PasswordHash::matches("secret", a.c_str()));
    EXPECT_TRUE(PasswordHash::matches("secret", b.c_str()));
    EXPECT_FALSE(PasswordHash::matches("Secret", a.c_str()));
    EXPECT_FALSE(PasswordHash::matches("", a.c_str()));
}

TEST(PasswordHash, EveryCharacterOfALongPasswordCounts) {
    prototest::ScratchConfig config;
    std::string pw = "correct horse battery staple, longer than nineteen";
    std::string h = PasswordHash::make(pw.c_str());
    EXPECT_TRUE(PasswordHash::matches(pw.c_str(), h.c_str()));
    // Differs only in the last letter, so a method that stops early would accept it; the next
    // check tries just the first eight characters.
    EXPECT_FALSE(PasswordHash::matches("correct horse battery staple, longer than nineteeN", h.c_str()));
    EXPECT_FALSE(PasswordHash::matches("correct ", h.c_str()));
}

TEST(PasswordHash, OldElevenCharacterFormIsStillAccepted) {
    prototest::ScratchConfig config;
    struct crypt_data data = {};
    std::string full = crypt_r("letmein1", "q7", &data);
    // The traditional crypt result has 13 characters, the salt in front; without those two, the 11
    // that are stored remain.
    std::string stored = full.substr(2);
    ASSERT_EQ(stored.size(), 11u);
    EXPECT_EQ(PasswordHash::legacy("letmein1", "q7"), stored);
    EXPECT_TRUE(PasswordHash::matches("letmein1", stored.c_str()));
    // The old method only looks at eight characters.
    EXPECT_TRUE(PasswordHash::matches("letmein1 and more", stored.c_str()));
    // Differs in the eighth character, the last one the old method looks at.
    EXPECT_FALSE(PasswordHash::matches("letmein2", stored.c_str()));
    // A form made with another salt is not the installation's.
    std::string other = PasswordHash::legacy("letmein1", "zz");
    EXPECT_FALSE(PasswordHash::matches("letmein1", other.c_str()));
}

TEST(PasswordHash, MalformedStoredFormsNeverMatch) {
    prototest::ScratchConfig config;
    const char* forms[] = {"", "*", "short", "$bogus$", "!locked", "xxxxxxxxxxxxx"};
    for (const char* f : forms) EXPECT_FALSE(PasswordHash::matches("secret", f)) << f;
}

}  // namespace
