// The mkisofs argument list: options, configuration and medium figures in,
// argument list out; boot images and isolinux trees on disk.
#include "burn/MkisofsArgs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CdBurnTestSupport.h"
#include "burn/ImageCharset.h"

using Args = std::vector<std::string>;

namespace {

// 2026-03-04 05:06:07 local time.
time_t fixedTime() {
    // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. With tm_isdst at
    // -1, mktime finds out itself whether summer time applies, and the local clock time stays the
    // same in whatever zone the test runs.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Gives the arguments from the first match to the end. An empty result means the option is absent,
// and at(1) is the option's value, or an exception rather than a stray read if there is none.
Args tail(const Args& all, const std::string& from) {
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == from) return Args(all.begin() + static_cast<long>(i), all.end());
    return {};
}

// Compares whole arguments, so an option glued to its value, such as "-a\t-b", does not count as
// "-a".
bool contains(const Args& all, const std::string& a) {
    for (const std::string& s : all)
        if (s == a) return true;
    return false;
}

// A test calls load first: it makes the configuration, the empty tree and the input. load leaves
// options and medium as they are, so a test that loads once per case has to set or reset these
// itself.
struct ArgsFixture : ::testing::Test {
    void load(const std::map<std::string, std::string>& settings = {}) {
        config.reset();  // gives back the configuration before the next is made
        config = std::make_unique<cdburntest::ScratchSettings>(settings);
        root = config->dir + "/tree";
        mkdir(root.c_str(), 0700);
        // The input holds a pointer to the fixture's own options, so changes made after load, even
        // assigning a fresh BurnOptions, are seen by the next call.
        in.options = &options;
        in.rootDir = root;
        in.user = "alice";
        // Both times are the same fixed one, so the volume ID and publisher texts can be compared
        // word for word.
        in.jobStart = fixedTime();
        in.now = fixedTime();
        in.preparer = Mkisofs::preparerBase();
    }
    std::unique_ptr<cdburntest::ScratchSettings> config;
    std::string root;
    BurnOptions options;
    MkisofsInput in;
    MediumRecord medium;
};

}  // namespace

// Pins the complete list and its order. With no medium set there is no -o, -C or -M, and with HFS
// off the default volume ID keeps the colon of its time.
TEST_F(ArgsFixture, PlainTreeWithoutWriter) {
    load();
    options.Joliet = 1;
    options.RockRidge = 1;
    options.HFS = 0;
    Args expected = {"-disable-deep-relocation",
                     "-joliet",
                     "-follow-links",
                     "-full-iso9660-filenames",
                     "-rational-rock",
                     "-input-charset",
                     "iso8859-1",
                     "-verbose",
                     "-gui",
                     "-volid",
                     "2026-03-04 05:06",
                     "-preparer",
                     "Burnerd Pro 2.7.3",
                     "-publisher",
                     "20260304 05:06:07, User: alice, Org: unknown",
                     "."};
    EXPECT_EQ(Mkisofs::arguments(in), expected);
}

TEST_F(ArgsFixture, OptionsAndConfigurationTable) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::function<void(BurnOptions&)> set;
        Args present;
        Args absent;
    };
    // An -input-charset given in mkisofsArgs takes the place of the default one instead of
    // standing beside it, so iso8859-1 must be gone. mkisofsArgs is split at tabs as well as at
    // spaces.
    std::vector<Case> cases = {
        {"hfs and no extensions",
         {},
         [](BurnOptions& o) {
             o.HFS = 1;
             o.Joliet = 0;
             o.RockRidge = 0;
         },
         {"-hfs"},
         {"-joliet", "-rational-rock"}},
        {"charset in mkisofsArgs",
         {{"mkisofsArgs", "-input-charset cp437 -l"}},
         [](BurnOptions&) {},
         {"-input-charset", "cp437", "-l"},
         {"iso8859-1"}},
        {"tabs split mkisofsArgs", {{"mkisofsArgs", "-a\t-b"}}, [](BurnOptions&) {}, {"-a", "-b"}, {"-a\t-b"}},
        {"organization",
         {{"organization", "Acme"}},
         [](BurnOptions&) {},
         {"20260304 05:06:07, User: alice, Org: Acme"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.settings);
        // Without this the HFS setting of the first case would carry over into the later ones.
        options = BurnOptions();
        c.set(options);
        Args got = Mkisofs::arguments(in);
        for (const std::string& a : c.present) EXPECT_TRUE(contains(got, a)) << a;
        for (const std::string& a : c.absent) EXPECT_FALSE(contains(got, a)) << a;
        // The tree stays the last argument, whatever the configuration adds.
        EXPECT_EQ(got.back(), ".");
    }
}

TEST_F(ArgsFixture, VolumeIdRules) {
    load();
    struct Case {
        const char* id;
        int hfs;
        const char* expected;
    };
    // The colon is replaced only for HFS. IDs are cut to 32 characters: of the 40 digits the first
    // 32 remain. An empty ID becomes the date and time, which then passes through the same HFS
    // rule, so 05:06 turns into 05_06.
    const Case cases[] = {
        {"My:Disc", 1, "My_Disc"},
        {"My:Disc", 0, "My:Disc"},
        {"0123456789012345678901234567890123456789", 0, "01234567890123456789012345678901"},
        {"", 1, "2026-03-04 05_06"},
    };
    for (const Case& c : cases) {
        BurnOptions o;
        o.volumeID.set(c.id);
        o.HFS = c.hfs;
        EXPECT_EQ(Mkisofs::volumeId(o, fixedTime()), c.expected) << c.id;
    }
}

TEST_F(ArgsFixture, PreparerAndPublisherAreCut) {
    load();
    in.preparer = std::string(200, 'p');
    in.user = std::string(200, 'u');
    Args got = Mkisofs::arguments(in);
    EXPECT_EQ(tail(got, "-preparer").at(1), std::string(128, 'p'));
    // The limit covers the whole publisher text, with the date and the label before the user name,
    // not just the name.
    EXPECT_EQ(tail(got, "-publisher").at(1).size(), 128u);
}

TEST_F(ArgsFixture, WriterImageFileAndMultisession) {
    struct Case {
        const char* name;
        const char* type;
        bool onTheFly;
        int blankTOC, hide;
        int start, next;
        bool hasO, hasC, hasM;
    };
    // -C takes the start of the last session and the next writable address, here "0,800", and
    // appears only for a CD that has a session. -M names the device whose old contents are merged
    // in; a blank TOC or hidden contents drops it but keeps -C. A DVD gets neither, and no -o even
    // with imageOnTheFly off.
    const Case cases[] = {
        {"second CD session", "CD-R", true, 0, 0, 0, 800, false, true, true},
        {"blank TOC keeps the old contents out", "CD-R", true, 1, 0, 0, 800, false, true, false},
        {"hidden contents", "CD-RW", true, 0, 1, 0, 800, false, true, false},
        {"first session", "CD-R", true, 0, 0, -1, -1, false, false, false},
        {"image file", "CD-R", false, 0, 0, -1, 0, true, false, false},
        {"DVD: neither", "DVD+R", false, 0, 0, 0, 800, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load({{"imageOnTheFly", c.onTheFly ? "on" : "off"}});
        options.blankTOC = c.blankTOC;
        options.hideContents = c.hide;
        medium.mediumType.set(c.type);
        medium.lastSessionStart = c.start;
        medium.nextWritable = c.next;
        in.medium = &medium;
        // File and device are set in every case, so it is the settings and the medium that decide
        // whether they are used.
        in.imageFile = "/spool/cdimage0.iso";
        in.device = "0,1,0";
        Args got = Mkisofs::arguments(in);
        Args fromO = tail(got, "-o");
        EXPECT_EQ(!fromO.empty(), c.hasO);
        if (c.hasO) {
            EXPECT_EQ(fromO.at(1), "/spool/cdimage0.iso");
        }
        Args fromC = tail(got, "-C");
        EXPECT_EQ(!fromC.empty(), c.hasC);
        if (c.hasC) {
            EXPECT_EQ(fromC.at(1), "0,800");
        }
        Args fromM = tail(got, "-M");
        EXPECT_EQ(!fromM.empty(), c.hasM);
        if (c.hasM) {
            // tail runs to the end of the list, so this also checks that nothing stands between
            // the device and the tree.
            EXPECT_EQ(fromM, Args({"-M", "0,1,0", "."}));
        }
        // rfind from position 0 is a test for a prefix, so CD-RW counts as well as CD-R.
        EXPECT_EQ(Mkisofs::imageOnStdout(&medium), c.onTheFly && std::string(c.type).rfind("CD-R", 0) == 0);
    }
    // The last case left imageOnTheFly off, and still the answer without a medium is stdout.
    EXPECT_TRUE(Mkisofs::imageOnStdout(nullptr));
}

TEST_F(ArgsFixture, DefaultFilesDirOnlyWhenItExists) {
    std::string base = prototest::scratchDir();
    std::string extra = base + "/defaults";
    load({{"defaultFilesDir", extra + "//"}});
    // 16 is the length of the plain list in PlainTreeWithoutWriter: a configured directory that
    // does not exist adds nothing.
    EXPECT_EQ(Mkisofs::arguments(in).size(), 16u);
    mkdir(extra.c_str(), 0700);
    // No new load is needed, as the directory is looked for at each call. It comes just before the
    // tree, without the trailing slashes of the setting.
    Args got = Mkisofs::arguments(in);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], extra);
    prototest::removeTree(base);
}

TEST_F(ArgsFixture, BootImageEmulationBySize) {
    load();
    struct Case {
        const char* path;
        long long size;
        Args expected;
    };
    // The size picks the emulation. 1200, 1440 and 2880 KiB are the floppy sizes and need no
    // further option, the 10 MiB image boots as a hard disk, and a small or missing file gets no
    // emulation. The catalog goes into the image's directory; an image at the top has an empty or
    // "/" directory, hence "//boot.cat".
    const std::vector<Case> cases = {
        {"floppy.img", 1474560, {"-eltorito-boot", "floppy.img", "-eltorito-catalog", "//boot.cat"}},
        {"boot/f12.img", 1228800, {"-eltorito-boot", "boot/f12.img", "-eltorito-catalog", "boot/boot.cat"}},
        {"boot/f28.img", 2949120, {"-eltorito-boot", "boot/f28.img", "-eltorito-catalog", "boot/boot.cat"}},
        {"boot/hd.img",
         10485760,
         {"-eltorito-boot", "boot/hd.img", "-eltorito-catalog", "boot/boot.cat", "-hard-disk-boot"}},
        {"/small.img", 2048, {"-eltorito-boot", "/small.img", "-eltorito-catalog", "//boot.cat", "-no-emul-boot"}},
        {"boot/missing.img",
         -1,
         {"-eltorito-boot", "boot/missing.img", "-eltorito-catalog", "boot/boot.cat", "-no-emul-boot"}},
    };
    for (const Case& c : cases) {
        // A size of -1 leaves the file out. truncate sets the length without writing data, which
        // is enough as only the size matters.
        if (c.size >= 0) {
            std::string path = root + "/" + c.path;
            cdburntest::makeDirs(path.substr(0, path.rfind('/')));
            prototest::writeFile(path, "");
            ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        }
        EXPECT_EQ(Mkisofs::bootImageArguments(root, c.path), c.expected) << c.path;
    }
    options.bootImage.set("floppy.img");
    Args got = Mkisofs::arguments(in);
    // The boot options come right after the first argument. -b belongs to the isolinux form, and
    // this tree has no isolinux directory.
    EXPECT_EQ(got[1], "-eltorito-boot");
    EXPECT_FALSE(contains(got, "-b"));
}

TEST_F(ArgsFixture, IsolinuxBelowBootAndLinkReplaced) {
    load();
    std::string dir = root + "/boot/isolinux";
    cdburntest::makeDirs(dir);
    EXPECT_TRUE(Mkisofs::isolinuxArguments(root).empty()) << "no isolinux.cfg";
    prototest::writeFile(dir + "/isolinux.cfg", "default linux\n");
    std::string outside = config->dir + "/system-isolinux.bin";
    prototest::writeFile(outside, "LOADER-BYTES", 0644);
    // With -boot-info-table mkisofs writes into the loader file itself. Through a link it would
    // change the file outside the tree, so the link has to become a copy first.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/isolinux.bin").c_str()), 0);

    Args expected = {"-b",
                     "boot/isolinux/isolinux.bin",
                     "-c",
                     "boot/isolinux/boot.cat",
                     "-no-emul-boot",
                     "-boot-load-size",
                     "4",
                     "-boot-info-table"};
    EXPECT_EQ(Mkisofs::isolinuxArguments(root), expected);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link that was left and report a regular
    // file all the same.
    ASSERT_EQ(lstat((dir + "/isolinux.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link became a file of its own";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(prototest::readFile(dir + "/isolinux.bin"), "LOADER-BYTES");
    EXPECT_EQ(prototest::readFile(outside), "LOADER-BYTES") << "the link's target is left alone";

    // A root isolinux directory wins and gets no prefix.
    cdburntest::makeDirs(root + "/isolinux");
    prototest::writeFile(root + "/isolinux/isolinux.cfg", "x");
    prototest::writeFile(root + "/isolinux/isolinux.bin", "y", 0600);
    Args rootArgs = Mkisofs::isolinuxArguments(root);
    ASSERT_EQ(rootArgs.size(), 8u);
    EXPECT_EQ(rootArgs[1], "isolinux/isolinux.bin");
    EXPECT_EQ(rootArgs[3], "isolinux/boot.cat");
}

TEST_F(ArgsFixture, IsolinuxLinkToSomethingElseGivesNoBootArguments) {
    load();
    cdburntest::makeDirs(root + "/isolinux");
    prototest::writeFile(root + "/isolinux/isolinux.cfg", "x");
    // The target exists but is no regular file, and reading /dev/zero never comes to an end, so a
    // copy of it must not even be started.
    ASSERT_EQ(symlink("/dev/zero", (root + "/isolinux/isolinux.bin").c_str()), 0);
    EXPECT_TRUE(Mkisofs::isolinuxArguments(root).empty());
    struct stat st;
    ASSERT_EQ(lstat((root + "/isolinux/isolinux.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "nothing was copied";
}

TEST(ImageCharsetTest, GenisoimageTakesUtf8ButAToolThatIgnoresItsArgumentsDoesNot) {
    cdburntest::ScratchSettings config;
    EXPECT_TRUE(ImageCharset::acceptsUtf8("/usr/bin/genisoimage"));
    std::string fake = config.dir + "/fake-mkisofs";
    // Exits with success and prints a genisoimage version whatever it is asked, so neither the
    // exit status nor the name in the output may count as proof.
    prototest::writeFile(fake, "#!/bin/sh\necho 'genisoimage 1.1.11 (Linux)'\n", 0755);
    EXPECT_FALSE(ImageCharset::acceptsUtf8(fake.c_str()));
    std::string refusing = config.dir + "/old-mkisofs";
    // Prints an extents line like that of a good run, but also the complaint about the charset,
    // and exits with 1.
    prototest::writeFile(
        refusing, "#!/bin/sh\necho 'Total extents scheduled to be written = 20'\necho 'Unknown charset'\nexit 1\n",
        0755);
    EXPECT_FALSE(ImageCharset::acceptsUtf8(refusing.c_str()));
    // A tool that cannot be run is a plain no, not an error.
    EXPECT_FALSE(ImageCharset::acceptsUtf8((config.dir + "/none").c_str()));
}

TEST_F(ArgsFixture, Utf8ToolGetsTheMatchingInputCharset) {
    load();
    // Set directly on the global configuration, so no tool has to be tried out, and put back at
    // the end because other tests expect iso8859-1.
    theConfig->useUTF8 = true;
    Args got = Mkisofs::arguments(in);
    EXPECT_EQ(tail(got, "-input-charset").at(1), "utf-8");
    theConfig->useUTF8 = false;
}

// A file over 4 GiB (a sparse one here; a link to it counts, as mkisofs
// follows links) brings ISO level 3 and the UDF bridge that keeps its size;
// setUDF alone brings the bridge; a file of exactly 4 GiB - 1 needs neither.
TEST_F(ArgsFixture, HugeFilesAndUdf) {
    struct Case {
        const char* name;
        long long size;  // of the file in the tree's subdirectory, 0: none
        bool linked;     // the tree holds a link to the file instead
        int udf;
        Args expected;  // the arguments between -full-iso9660-filenames and -rational-rock
    };
    // 2^32 - 1, the largest size that fits the 32-bit length field of ISO 9660.
    const long long limit = 4294967295LL;
    const Case cases[] = {
        {"no huge file", 1000, false, 0, {}},
        {"largest ISO 9660 file", limit, false, 0, {}},
        {"one byte more", limit + 1, false, 0, {"-iso-level", "3", "-udf", "-allow-limited-size"}},
        {"linked 5 GiB", 5LL << 30, true, 0, {"-iso-level", "3", "-udf", "-allow-limited-size"}},
        {"UDF asked for", 1000, false, 1, {"-udf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load();
        options = BurnOptions();
        // Rock Ridge must be on, as its option marks the end of the stretch compared below.
        options.RockRidge = 1;
        options.UDF = c.udf;
        std::string outside = config->dir + "/big.bin";
        prototest::writeFile(outside, "");
        ASSERT_EQ(truncate(outside.c_str(), c.size), 0);
        mkdir((root + "/sub").c_str(), 0700);
        // The file is made outside the tree and then either linked or moved in. In the linked case
        // the tree holds only the short link, so the size is found only by following it.
        if (c.linked)
            ASSERT_EQ(symlink(outside.c_str(), (root + "/sub/big.bin").c_str()), 0);
        else
            ASSERT_EQ(rename(outside.c_str(), (root + "/sub/big.bin").c_str()), 0);
        Args got = Mkisofs::arguments(in);
        Args from = tail(got, "-full-iso9660-filenames");
        ASSERT_FALSE(from.empty());
        // Takes just as many arguments as are expected; the check that -rational-rock comes next
        // catches any extra ones. With nothing expected, it must follow -full-iso9660-filenames
        // directly.
        Args between(from.begin() + 1, from.begin() + 1 + static_cast<long>(c.expected.size()));
        EXPECT_EQ(between, c.expected);
        EXPECT_EQ(from[1 + c.expected.size()], "-rational-rock");
    }
}
