// The cdrecord argument rules of writing and blanking: options,
// configuration and medium figures in, argument list out.
#include "burn/CdrecordArgs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CdBurnTestSupport.h"
#include "foundation/Exception.h"

using Args = std::vector<std::string>;

namespace {

// The flag tells a directory tree, which first has to become an image, from finished files that
// cdrecord gets by name. Among those the suffix decides: .wav tracks get -pad, .iso tracks get
// -data and a fixed padsize.
const CdrecordArgs::Tracks kTree{true, {"/s/track001"}};
const CdrecordArgs::Tracks kAudio{false, {"/s/track001.wav", "/s/track002.wav"}};
const CdrecordArgs::Tracks kImages{false, {"/s/track001.iso", "/s/track002.iso"}};

// One row of the rule table: settings go into the configuration file, set changes the base options
// and medium record, and expected is the complete list, order included.
struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::function<void(BurnOptions&, MediumRecord&)> set;
    CdrecordArgs::Tracks tracks;
    Args expected;
    // What write() must report through its last parameter, which is separate from the overburn
    // option.
    bool overburn = false;
};

// Options as a client that sent nothing would have them, but closing the
// disc and with a speed of its own, so each case shows only its change.
BurnOptions baseOptions() {
    BurnOptions o;
    // Keeps -multi out of the lists, which appears when closeCD is 0.
    o.closeCD = 1;
    o.DAO = 0;
    // A speed of 0 would fall back to the defaultSpeed setting.
    o.speed = 4;
    o.overburn = 0;
    o.laserOff = 0;
    o.haveTrackInfo = 0;
    return o;
}

}  // namespace

// Compares whole argument lists, so a moved option fails as well as a missing one. The two
// on-the-fly rows show the padding up to 512 sectors: 300 blocks need 512 - 300 = 212, while 600
// are already above it and get no padsize.
TEST(CdrecordArgsTest, WritingRules) {
    const std::vector<Case> cases = {
        {"on the fly, small image is padded",
         {},
         [](BurnOptions&, MediumRecord& m) { m.imageBlocks = 300; },
         kTree,
         {"driveropts=burnfree", "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
        {"on the fly, 600 blocks need no pad",
         {},
         [](BurnOptions&, MediumRecord& m) { m.imageBlocks = 600; },
         kTree,
         {"driveropts=burnfree", "speed=4", "-v", "tsize=600s", "-waiti", "-data", "-"}},
        {"image file",
         {{"imageOnTheFly", "off"}},
         [](BurnOptions&, MediumRecord&) {},
         kTree,
         {"driveropts=burnfree", "speed=4", "-v", "-data", "/spool/cdimage0.iso"}},
        {"audio with DAO and track information",
         {{"useBurnFree", "off"}},
         [](BurnOptions& o, MediumRecord&) {
             // For audio DAO gives -dao. The row for a data tree further down sets it too and
             // expects neither -dao nor -tao.
             o.DAO = 1;
             o.haveTrackInfo = 1;
         },
         kAudio,
         {"speed=4", "-v", "-pad", "-dao", "-text", "-useinfo", "/s/track001.wav", "/s/track002.wav"}},
        {"audio, plain",
         {{"useBurnFree", "off"}},
         [](BurnOptions&, MediumRecord&) {},
         kAudio,
         {"speed=4", "-v", "-pad", "/s/track001.wav", "/s/track002.wav"}},
        {"disc images",
         {{"useBurnFree", "off"}},
         [](BurnOptions&, MediumRecord&) {},
         kImages,
         {"speed=4", "-v", "-data", "padsize=64s", "/s/track001.iso", "/s/track002.iso"}},
        {"DAO with a TAO drive: neither for data",
         {{"cdrecordWantsTAO", "on"}, {"imageOnTheFly", "off"}},
         [](BurnOptions& o, MediumRecord&) { o.DAO = 1; },
         kTree,
         {"driveropts=burnfree", "speed=4", "-v", "-data", "/spool/cdimage0.iso"}},
        {"TAO drive without DAO",
         {{"cdrecordWantsTAO", "on"}, {"imageOnTheFly", "off"}},
         [](BurnOptions&, MediumRecord&) {},
         kTree,
         {"-tao", "driveropts=burnfree", "speed=4", "-v", "-data", "/spool/cdimage0.iso"}},
        {"drive without burnfree",
         {{"imageOnTheFly", "off"}},
         [](BurnOptions&, MediumRecord& m) { m.burnFree = false; },
         kTree,
         {"speed=4", "-v", "-data", "/spool/cdimage0.iso"}},
        {"everything before the tracks",
         {{"imageOnTheFly", "off"},
          {"cdrecordArgs", "-eject  fs=8m"},
          {"gracetime", "3"},
          {"defaultSpeed", "12"},
          {"overburnSupportArgs", "-dao\t-overburn"},
          {"cdrecordWantsTAO", "on"}},
         [](BurnOptions& o, MediumRecord&) {
             // Brings in overburnSupportArgs, split at the tab just as cdrecordArgs is split at
             // its blanks. The -dao in the list comes from that setting; the DAO option is still
             // 0, so -tao appears as well.
             o.overburn = 1;
             o.laserOff = 1;
             o.closeCD = 0;
             // With no speed requested, the list takes 12 from defaultSpeed.
             o.speed = 0;
         },
         kTree,
         {"-eject", "fs=8m", "-dao", "-overburn", "-tao", "driveropts=burnfree", "-dummy", "gracetime=3", "-multi",
          "speed=12", "-v", "-data", "/spool/cdimage0.iso"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before write() is called, which takes its settings from the global
        // configuration. The destructor restores the previous one before the next row.
        cdburntest::ScratchSettings config(c.settings);
        BurnOptions o = baseOptions();
        MediumRecord m;
        c.set(o, m);
        // Starts as the opposite of the expected value, so the check below fails unless write()
        // assigns it.
        bool overburn = !c.overburn;
        EXPECT_EQ(CdrecordArgs::write(o, m, c.tracks, "/spool/cdimage0.iso", overburn), c.expected);
        EXPECT_EQ(overburn, c.overburn);
    }
}

TEST(CdrecordArgsTest, GracetimeOnlyWhenTheFileChangesIt) {
    {
        cdburntest::ScratchSettings config;
        EXPECT_EQ(CdrecordArgs::graceTime(), "");
    }
    {
        // The file repeats the default: nothing to tell cdrecord.
        cdburntest::ScratchSettings config(cdburntest::Settings{{"gracetime", "9"}});
        EXPECT_EQ(CdrecordArgs::graceTime(), "");
    }
    cdburntest::ScratchSettings config(cdburntest::Settings{{"gracetime", "2"}, {"defaultSpeed", "6"}});
    BurnOptions o = baseOptions();
    // Blanking uses the requested speed of 4, although defaultSpeed is 6. The default takes over
    // in the next call, where the speed is 0.
    EXPECT_EQ(CdrecordArgs::blank(o, "fast"), Args({"blank=fast", "gracetime=2", "speed=4", "-v"}));
    o.speed = 0;
    EXPECT_EQ(CdrecordArgs::blank(o, "all"), Args({"blank=all", "gracetime=2", "speed=6", "-v"}));
}

TEST(CdrecordArgsTest, NoTrackIsAnError) {
    cdburntest::ScratchSettings config;
    BurnOptions o = baseOptions();
    MediumRecord m;
    bool overburn = false;
    try {
        CdrecordArgs::write(o, m, CdrecordArgs::Tracks{}, "/x", overburn);
        // Reached when write() returns normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (Exception* raw) {
        // Exceptions are thrown as pointers here, so a catch by reference would miss them. The
        // pointer is handed to an ExceptionPtr before its text is read.
        ExceptionPtr e(raw);
        EXPECT_STREQ(e->getMessage(), "no track to write");
    }
}
