/*
 * Checks the defaults of BurnOptions, the length limit on its text keys, and the matching of names
 * in a list of supported media.
 */
#include <gtest/gtest.h>

#include <string>

#include "burn/BurnOptions.h"
#include "protocol/SupportedMedia.h"

namespace {

TEST(BurnOptions, ConstructionAndResetDependOnTheProtocol) {
    BurnOptions o;
    // A new object starts with protocol 1, under which the three switches below are on.
    EXPECT_EQ(o.protocol, 1);
    EXPECT_EQ(o.closeCD, 1);
    EXPECT_EQ(o.Joliet, 1);
    EXPECT_EQ(o.RockRidge, 1);
    EXPECT_EQ(o.copies, 1);
    EXPECT_TRUE(o.projectFrom.equals("-"));
    EXPECT_TRUE(o.medium.equals(""));

    o.protocol = 6;
    o.haveTrackInfo = 1;
    o.copies = 3;
    o.speed = 8;
    o.medium.set("DVD+R");
    // reset() keeps protocol and haveTrackInfo and sets the rest by that protocol: under 6 the
    // three switches are off, while copies goes back to 1, not 0.
    o.reset();
    EXPECT_EQ(o.protocol, 6);
    EXPECT_EQ(o.haveTrackInfo, 1);
    EXPECT_EQ(o.closeCD, 0);
    EXPECT_EQ(o.Joliet, 0);
    EXPECT_EQ(o.RockRidge, 0);
    EXPECT_EQ(o.copies, 1);
    EXPECT_EQ(o.speed, 0);
    EXPECT_TRUE(o.medium.equals(""));
}

TEST(BurnOptions, KeysAreCutTo32Characters) {
    BurnOptions o;
    std::string longId(40, 'v');
    BurnOptions::setCut(o.volumeID, longId.c_str());
    EXPECT_EQ(o.volumeID.str(), std::string(32, 'v'));
    BurnOptions::setCut(o.acceptKey, "short");
    EXPECT_EQ(o.acceptKey.str(), "short");
}

TEST(SupportedMedia, OnlyWholeEntriesMatch) {
    // "DVD+R" is merely the start of an entry and "VD-R" lies inside one, so a plain substring
    // search would wrongly accept both.
    std::string list = "DVD-R, DVD-RW, DVD+R_DL";
    EXPECT_TRUE(SupportedMedia::contains(list, "DVD-R"));
    EXPECT_TRUE(SupportedMedia::contains(list, "DVD-RW"));
    EXPECT_TRUE(SupportedMedia::contains(list, "DVD+R_DL"));
    EXPECT_FALSE(SupportedMedia::contains(list, "DVD+R"));
    EXPECT_FALSE(SupportedMedia::contains(list, "VD-R"));
    EXPECT_FALSE(SupportedMedia::contains(list, ""));
    EXPECT_FALSE(SupportedMedia::contains("", "DVD-R"));
}

}  // namespace
