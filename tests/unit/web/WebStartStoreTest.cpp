/*
 * Tests WebStartStore on a made-up clock, so that expiry and waiting take no real time. The
 * fixture hands the store clockNow and fakeSleep, which share the globals fakeNow and sleeps: each
 * sleep moves the clock on by one second, so a wait inside the store comes to an end. SetUp resets
 * both globals, since they outlive a single test.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/WebStartStore.h"

namespace {

time_t fakeNow = 1000000;
int sleeps = 0;
time_t clockNow() { return fakeNow; }
void fakeSleep() {
    sleeps++;
    fakeNow += 1;
}

class WebStart : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000000;
        sleeps = 0;
        store.setClock(clockNow);
        store.setSleep(fakeSleep);
    }
    WebStartStore store;
    const std::string page = "<jnlp>\n\t\t<argument>-x</argument>\n\t\t<argument>-y</argument>\n</jnlp>";
};

}  // namespace

TEST_F(WebStart, PostIsInsertedForTheSameClientOnly) {
    store.storePost("server=a\nuser=b", "10.0.0.5");
    std::string mine = page, other = page;
    EXPECT_TRUE(store.insertInto(mine, "10.0.0.5"));
    EXPECT_EQ(mine,
              "<jnlp>\n\t\t<argument>server=a\nuser=b</argument>\n\t\t<argument>-x</argument>\n\t\t"
              "<argument>-y</argument>\n</jnlp>");
    EXPECT_FALSE(store.insertInto(other, "10.0.0.6"));
    EXPECT_EQ(other, page);
}

TEST_F(WebStart, ArgumentsExpireAfter120Seconds) {
    store.storePost("a=1", "p");
    fakeNow += 119;
    std::string t = page;
    EXPECT_TRUE(store.insertInto(t, "p"));
    // Exactly 120 seconds after the post, which is too old; the insertion at 119 did not renew the
    // arguments.
    fakeNow += 1;
    std::string u = page;
    EXPECT_FALSE(store.insertInto(u, "p"));
}

TEST_F(WebStart, QueryWaitsForFreshArgumentsAndSplitsFields) {
    store.storePost("first", "p1");
    fakeNow += 4;
    store.storeQuery("a=1&b=%20&c", "p2");
    // The arguments are 4 seconds old at the call and each sleep adds one, so 7 sleeps make 11,
    // the first age above 10.
    EXPECT_EQ(sleeps, 7);  // until the stored arguments were older than 10 seconds
    EXPECT_EQ(store.getArguments(),
              "<argument>a=1</argument>\n\t\t<argument>b=%20</argument>\n\t\t"
              "<argument>c</argument>\n\t\t");
    sleeps = 0;
    fakeNow += 30;
    store.storeQuery("d", "p3");
    EXPECT_EQ(sleeps, 0);
}

TEST_F(WebStart, ValuesStayText) {
    store.storePost("x=</argument><jar href=\"evil.jar\"/>&", "p");
    // The post stays one argument, its & included, where storeQuery splits at each &. Quotes need
    // no escaping in element text.
    EXPECT_EQ(store.getArguments(),
              "<argument>x=&lt;/argument&gt;&lt;jar href=\"evil.jar\"/&gt;&amp;</argument>\n\t\t");
}

TEST_F(WebStart, SecretsAreMaskedForTheLog) {
    EXPECT_EQ(WebStartStore::maskSecrets("<argument>user=a\nPassword=geheim\nx=1</argument>"),
              "<argument>user=a\nPassword=***\nx=1</argument>");
}
