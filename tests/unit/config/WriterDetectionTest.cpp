// Writer detection: item bases and numbers, detected speeds against the
// configuration file, sorting, the IDE hint, the explicit list, and the
// writer settings table of the configuration pages.
#include "ReloadTestSupport.h"

#include <vector>

using reloadtest::slurp;
using reloadtest::spill;
using reloadtest::thrown;

class Detection : public ReloadScratch {
protected:
    void SetUp() override {
        ReloadScratch::SetUp();
        // GTEST_SKIP() returns from SetUp and keeps the test body from running, so a build without
        // the virtual drives reports skipped tests, not failures.
        if (!simulatedDrivesBuilt()) GTEST_SKIP() << "the virtual drives are not built";
    }

    // Loads the settings and runs detection; returns its failure message.
    std::string detect(const std::string& settings = "") {
        // load() also leaves the fixture's config set, which is what the tests inspect after this
        // returns.
        Config* c = load(simulationSettings(settings));
        // Yields an empty string when nothing is thrown, so comparing the result with "" asserts
        // success. Only detectWriters() runs inside the lambda; an exception from load() is not
        // caught here.
        return thrown([&] { c->detectWriters(); }).first;
    }

    // A stand-in cdrecord that answers -inq with the given fields and
    // -prcap with the given lines and result.
    void fakeCdrecord(const std::string& inquiry, const std::string& prcap, int prcapResult = 0) {
        // The answers go into files that the script prints with cat, so quotes and blanks in them
        // reach the caller unchanged, with no shell quoting.
        spill(root + "/inquiry.txt", inquiry + "\n");
        spill(root + "/prcap.txt", prcap + "\n");
        // The script looks for the option anywhere in its joined arguments. For -prcap it prints
        // the lines before it exits with the given result, so a non-zero result means complete
        // output together with a failed command.
        tool("cdrecord",
             "case \"$*\" in\n"
             "*-inq*) echo \"scsidev: '$1'\"; cat '" +
                 root +
                 "/inquiry.txt' ;;\n"
                 "*-prcap*) cat '" +
                 root + "/prcap.txt'; exit " + std::to_string(prcapResult) +
                 " ;;\n"
                 "*-scanbus*) exit 0 ;;\n"
                 "esac\n");
    }

    static const char* const CD_BASE;
    static const char* const DVD_BASE;
};

// The base is "device.", then vendor and product without their blanks, then a counter: "BURNERD"
// and "SIM CD-RW 48X" give BURNERDSIMCD-RW48X and "-1". The revision is not part of it.
const char* const Detection::CD_BASE = "device.BURNERDSIMCD-RW48X-1";
const char* const Detection::DVD_BASE = "device.BURNERDSIMDVD+-RW16X-1";

// Both drives reduce to the same vendor and product text, so the counter alone keeps their items
// apart: the first gets "-1", the second "-2". The revision survives only in the display name.
TEST_F(Detection, DrivesThatDifferOnlyInRevisionGetCountedBases) {
    simdrive("create --kind cd --revision 1.00");
    simdrive("create --kind cd --revision 2.00");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config->writerCount, 2);
    EXPECT_STREQ(config->writers[0].itemBase.c_str(), "device.BURNERDSIMCD-RW48X-1");
    EXPECT_STREQ(config->writers[0].name.c_str(), "BURNERD SIM CD-RW 48X 1.00");
    EXPECT_STREQ(config->writers[1].itemBase.c_str(), "device.BURNERDSIMCD-RW48X-2");
    EXPECT_STREQ(config->writers[1].name.c_str(), "BURNERD SIM CD-RW 48X 2.00");
    EXPECT_EQ(config->writers[1].number, 2);
}

TEST_F(Detection, ConfiguredSpeedStaysAndTheDetectedOneBecomesTheDefault) {
    simdrive("create --kind cd");
    // The file sets 4 where detection finds 8. The record and the value in force must keep 4,
    // while 8 is stored as the item's default, read below with index 0.
    ASSERT_EQ(detect(std::string(CD_BASE) + ".CD-R=4\n"), "");
    std::string item = std::string(CD_BASE) + ".CD-R";
    EXPECT_EQ(config->writers[0].speeds[1], 4);
    EXPECT_EQ(intItem(item, 3), 4);
    EXPECT_EQ(intItem(item, 0), 8);
    // The overall maximum is taken from the speeds in force; if it used the detected ones it would
    // be 8.
    EXPECT_EQ(config->maxSpeed, 4);
    config->save();
    // Only the item's name is searched for, so this proves that save() writes the item out, not
    // which value it writes.
    EXPECT_NE(slurp(root + "/etc/config").find(item), std::string::npos);
}

TEST_F(Detection, NewDriveGetsTheNextFreeNumber) {
    simdrive("create --kind cd");
    // Neither named drive is attached, yet their numbers 1 and 2 stay taken, so the new drive gets
    // 3. A drive that comes back later would thus not clash with it.
    ASSERT_EQ(detect("device.GONE-1.no=1\ndevice.OTHER-1.no=2\n"), "");
    std::string no = std::string(CD_BASE) + ".no";
    EXPECT_EQ(config->writers[0].number, 3);
    EXPECT_EQ(intItem(no, 2), 3);
    EXPECT_EQ(intItem(no, 3), 3);
    // The default is 99, not the assigned 3, so the assigned number differs from the default.
    EXPECT_EQ(intItem(no, 0), 99);
    EXPECT_EQ(config->maxDeviceNo, 3);
}

TEST_F(Detection, DisabledDriveSortsLastWithoutMediaOrSpeeds) {
    simdrive("create --kind cd");
    simdrive("create --kind dvd");
    // Number 0 disables a drive. The CD drive is found first but must end up behind the DVD drive,
    // which as a new drive gets number 1.
    ASSERT_EQ(detect(std::string(CD_BASE) + ".no=0\n"), "");
    ASSERT_EQ(config->writerCount, 2);
    EXPECT_STREQ(config->writers[0].itemBase.c_str(), DVD_BASE);
    EXPECT_EQ(config->writers[0].number, 1);
    // Image files follow the position in the sorted table, not the device number: the drive at
    // index 0 has number 1 and uses cdimage0.iso, the disabled one at index 1 uses cdimage1.iso.
    EXPECT_EQ(config->writers[0].imageFile.str(), root + "/spool/cdimage0.iso");
    const WriterRecord& off = config->writers[1];
    EXPECT_STREQ(off.itemBase.c_str(), CD_BASE);
    EXPECT_EQ(off.number, 0);
    EXPECT_STREQ(off.media.c_str(), "-");
    for (int k = 0; k < 10; ++k) EXPECT_EQ(off.speeds[k], 0) << k;
    EXPECT_EQ(off.imageFile.str(), root + "/spool/cdimage1.iso");
}

TEST_F(Detection, DvdTypesDependOnDvdSupportAndTheDriveName) {
    simdrive("create --kind dvd");
    // This product name contains "DVD-RW" but no "DVD+", which makes it the counterpart to the
    // default DVD drive, whose name has "DVD+-RW".
    simdrive("create --kind dvd --product \"PLAIN DVD-RW 8X\"");
    ASSERT_EQ(detect("DVDSupport=off\n"), "");
    EXPECT_STREQ(config->writers[0].media.c_str(), "CD-R, CD-RW");
    EXPECT_EQ(config->writers[0].speeds[3], 0);
    // The caller owns the returned String. CD types are not part of this list: it is empty here
    // although the drive's media are "CD-R, CD-RW".
    std::unique_ptr<String> none(config->getSupportedMedia());
    EXPECT_STREQ(none->c_str(), "");

    // A DVD speed from the file counts even so.
    ASSERT_EQ(detect("DVDSupport=off\n" + std::string(DVD_BASE) + ".DVD-R=4\n"), "");
    std::unique_ptr<String> fromFile(config->getSupportedMedia());
    EXPECT_STREQ(fromFile->c_str(), "DVD-R");

    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config->writerCount, 2);
    // Only a name with "DVD+" in it earns the DVD+ types.
    EXPECT_EQ(config->writers[0].speeds[6], 2);
    EXPECT_EQ(config->writers[0].speeds[7], 2);
    EXPECT_STREQ(config->writers[1].name.c_str(), "BURNERD PLAIN DVD-RW 8X 1.00");
    EXPECT_EQ(config->writers[1].speeds[6], 0);
    EXPECT_EQ(config->writers[1].speeds[7], 0);
    // Double layer comes from the drive's profile list (DVD+R/DL), whatever
    // the name.
    EXPECT_STREQ(config->writers[1].media.c_str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD-RAM, DVD+R DL");
    EXPECT_EQ(intItem(std::string(DVD_BASE) + ".DVD+R_DL"), 2);
    // A 0 in the file overrides the detected double layer speed of 2, and the type disappears from
    // the media text. The next detect() without the setting brings it back.
    ASSERT_EQ(detect(std::string(DVD_BASE) + ".DVD+R_DL=0\n"), "");
    EXPECT_STREQ(config->writers[0].media.c_str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM");
    ASSERT_EQ(detect(), "");
    EXPECT_STREQ(config->writers[0].media.c_str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R DL");
    // This list spells double layer as in the item names, "DVD+R_DL", while the media text of a
    // record has a blank, "DVD+R DL".
    std::unique_ptr<String> all(config->getSupportedMedia());
    EXPECT_STREQ(all->c_str(), "DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL");
    // A DVD writer lists no Blu-ray profile: the BD items are made with 0,
    // for the administrator to set.
    for (const char* suffix : {"BD-R", "BD-RE", "BD-R_DL"})
        EXPECT_EQ(intItem(std::string(DVD_BASE) + "." + suffix), 0) << suffix;
    // The three settings are given in another order than the speeds array uses, and with different
    // values, so a mix-up of the indexes 10 (BD-R), 11 (BD-RE) and 12 (BD-R_DL) would show.
    ASSERT_EQ(detect(std::string(DVD_BASE) + ".BD-R_DL=4\n" + DVD_BASE + ".BD-R=6\n" + DVD_BASE + ".BD-RE=2\n"), "");
    EXPECT_EQ(config->writers[0].speeds[10], 6);
    EXPECT_EQ(config->writers[0].speeds[11], 2);
    EXPECT_EQ(config->writers[0].speeds[12], 4);
    EXPECT_STREQ(config->writers[0].media.c_str(),
                 "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R DL, BD-R, BD-RE, BD-R DL");
    std::unique_ptr<String> withBD(config->getSupportedMedia());
    EXPECT_STREQ(withBD->c_str(), "DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, BD-R, BD-RE, BD-R_DL");
}

TEST_F(Detection, TheProfileListGivesBlurayAndDualLayerItems) {
    // Lines as wodim -v prints them while it identifies the drive; the
    // stand-in prints them only when asked with -v.
    const std::string bdWriter =
        "Current: 0x0043 (BD-RE)\n"
        "Profile: 0x0043 (BD-RE) (current)\n"
        "Profile: 0x0042 (BD-R random recording) \n"
        "Profile: 0x0041 (BD-R sequential recording) \n"
        "Profile: 0x0040 (BD-ROM) \n"
        "Profile: 0x002B (DVD+R/DL) \n"
        "Profile: 0x001B (DVD+R) \n"
        "Profile: 0x0009 (CD-R) \n"
        "Profile: 0x0002 (Removable disk) ";
    struct Case {
        const char* what;
        std::string profiles;
        std::string settings;
        int bdR, bdRE, bdRDL, dvdPlusRDL;
        const char* media;
    } cases[] = {
        {"BD writer", bdWriter, "", 2, 2, 0, 2, "CD-R, DVD+R DL, BD-R, BD-RE"},
        {"BD-R only, random recording", "Profile: 0x0042 (BD-R random recording) ", "", 2, 0, 0, 0, "CD-R, BD-R"},
        {"BD reader", "Current: 0x0041 (BD-R sequential recording)\nProfile: 0x0040 (BD-ROM) ", "", 0, 0, 0, 0, "CD-R"},
        {"DVD support off", bdWriter, "DVDSupport=off\n", 0, 0, 0, 0, "CD-R"},
        // The configuration file's values stay; the profile gives the default.
        {"configured", bdWriter, "device.ACMEW-1.BD-R=6\ndevice.ACMEW-1.BD-R_DL=4\ndevice.ACMEW-1.DVD+R_DL=0\n", 6, 2,
         4, 0, "CD-R, BD-R, BD-RE, BD-R DL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spill(root + "/profiles.txt", c.profiles + "\n");
        // The arguments are padded with blanks before the inner match, so -v is recognised as a
        // whole word even when it comes first or last. Without -v only the CD-R line is printed,
        // and the BD expectations would fail.
        tool("cdrecord",
             "case \"$*\" in\n"
             "*-inq*) echo \"Vendor_info    : 'ACME'\"; echo \"Identifikation : 'W'\"; echo \"Revision       : '1'\" "
             ";;\n"
             "*-prcap*) case \" $* \" in *' -v '*) cat '" +
                 root +
                 "/profiles.txt' ;; esac; echo '  Does write CD-R media' ;;\n"
                 "esac\n");
        ASSERT_EQ(detect("devices=0,0,0 /dev/scd0\ncdrecordSimulationPath=" + root + "/bin/cdrecord\n" + c.settings),
                  "");
        // Stops this test before writers[0] is read if no drive was added.
        ASSERT_EQ(config->writerCount, 1);
        EXPECT_EQ(intItem("device.ACMEW-1.BD-R"), c.bdR);
        EXPECT_EQ(intItem("device.ACMEW-1.BD-RE"), c.bdRE);
        EXPECT_EQ(intItem("device.ACMEW-1.BD-R_DL"), c.bdRDL);
        EXPECT_EQ(intItem("device.ACMEW-1.DVD+R_DL"), c.dvdPlusRDL);
        EXPECT_STREQ(config->writers[0].media.c_str(), c.media);
    }
}

TEST_F(Detection, MountedDriveIsLeftOut) {
    simdrive("create --kind cd");
    simdrive("create --kind dvd");
    // The device files are asked for, not written out, so that the mount entry below names exactly
    // the file that detection assigns to the first drive.
    std::unique_ptr<String> first(Config::scsiDeviceFile(String("0,0,0"), 0));
    std::unique_ptr<String> second(Config::scsiDeviceFile(String("0,1,0"), 1));
    // The hard disk entry matches neither drive and must have no effect; the second entry takes
    // the CD drive out.
    spill(root + "/proc/mounts",
          std::string("/dev/sda1 / ext4 rw 0 0\n") + first->c_str() + " /media/cdrom iso9660 ro 0 0\n");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config->writerCount, 1);
    EXPECT_STREQ(config->writers[0].itemBase.c_str(), DVD_BASE);
    EXPECT_STREQ(config->writers[0].deviceFile.c_str(), second->c_str());
    // A mounted drive is passed over before its items are made, so it leaves no trace in the
    // configuration.
    EXPECT_EQ(config->getItem((std::string(CD_BASE) + ".no").c_str()), nullptr);

    // A missing mount table is an error of its own. Detection must stop there and not go on as if
    // nothing were mounted.
    ASSERT_EQ(unlink((root + "/proc/mounts").c_str()), 0);
    EXPECT_EQ(detect(), "Cannot open " + root + "/proc/mounts");
}

TEST_F(Detection, NoWriterGivesTheKernelHintOrTheInstallHelp) {
    for (const char* hd : {"hda", "hdc", "hdd"})
        ASSERT_EQ(mkdir((root + "/proc/ide").c_str(), 0700) == 0 || errno == EEXIST, true) << hd;
    struct Ide {
        const char* name;
        const char* media;
        const char* driver;
    };
    // The disk hda must stay out of the hint. The other two are CD drives with different driver
    // texts, "ide-cdrom" and "ide-cd", and both must be named in it.
    for (const Ide& d : {Ide{"hda", "disk\n", "ide-disk version 1.17\n"},
                         Ide{"hdc", "cdrom\n", "ide-cdrom version 4.61\n"}, Ide{"hdd", "cdrom\n", "ide-cd\n"}}) {
        std::string dir = root + "/proc/ide/" + d.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        spill(dir + "/media", d.media);
        spill(dir + "/driver", d.driver);
    }
    // The IDE drives are in use, so in auto mode none is taken.
    spill(root + "/proc/mounts", "/dev/hdc /mnt/cdrom iso9660 ro 0 0\n/dev/hdd /mnt/dvd iso9660 ro 0 0\n");
    // With a 2.4 kernel the help suggests ide-scsi for the CD drives found under /proc/ide.
    spill(root + "/proc/version", "Linux version 2.4.20-8 (gcc version 3.2.2)\n");
    Config* c = load(simulationSettings());
    auto [message, help] = thrown([&] { c->detectWriters(); });
    EXPECT_EQ(message, "Cannot autodetect a writer.");
    EXPECT_EQ(help, "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");

    // The IDE entries and mounts stay as they were, so the kernel version alone switches the help
    // from the boot parameters to the install text.
    spill(root + "/proc/version", "Linux version 6.1.0-13-amd64\n");
    c = load(simulationSettings());
    auto [message2, help2] = thrown([&] { c->detectWriters(); });
    EXPECT_EQ(message2, "Cannot autodetect a writer.");
    EXPECT_EQ(help2,
              "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation mode</h3></a>!");

    // A failing bus scan must be reported as such and not be taken for a scan that found no
    // writer.
    tool("cdrecord", "exit 1");
    c = load(simulationSettings("cdrecordSimulationPath=" + root + "/bin/cdrecord\n"));
    EXPECT_EQ(thrown([&] { c->detectWriters(); }).first, "Error running \"cdrecord -scanbus\"");
}

TEST_F(Detection, ExplicitDeviceList) {
    simdrive("create --kind cd");
    simdrive("create --kind dvd");
    struct Case {
        const char* devices;
        std::vector<std::pair<std::string, std::string>> expected;  // device, device file
    };
    // Entries are separated by semicolons, and the device file may stand in parentheses. In the
    // last case "0,1,0" has no device file, so that entry is dropped without an error and one
    // writer remains.
    const Case cases[] = {
        {"0,0,0 /dev/scd0; 0,1,0 /dev/scd1", {{"0,0,0", "/dev/scd0"}, {"0,1,0", "/dev/scd1"}}},
        // New drives are numbered as they are found.
        {"0,1,0 (/dev/sr1); 0,0,0 (/dev/sr0)", {{"0,1,0", "/dev/sr1"}, {"0,0,0", "/dev/sr0"}}},
        {"0,0,0 /dev/scd0; 0,1,0", {{"0,0,0", "/dev/scd0"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.devices);
        ASSERT_EQ(detect(std::string("devices=") + k.devices + "\n"), "");
        // The count is checked first because the loop below indexes writers by the expected size.
        ASSERT_EQ(config->writerCount, (int)k.expected.size());
        for (size_t i = 0; i < k.expected.size(); ++i) {
            EXPECT_EQ(config->writers[i].device.str(), k.expected[i].first);
            EXPECT_EQ(config->writers[i].deviceFile.str(), k.expected[i].second);
        }
    }
    // An address where no drive answers fails the whole detection, unlike an entry without a
    // device file, which is just left out.
    EXPECT_EQ(detect("devices=5,5,5 /dev/scd5\n"), "Error running cdrecord dev=5,5,5 -inq");
}

TEST_F(Detection, IdentityBecomesTheItemBase) {
    struct Case {
        const char* inquiry;
        const char* name;
        const char* base;
    };
    // The name joins the trimmed fields with single blanks and keeps blanks inside a field: "Super
    // Writer" stays as it is. The base leaves out blanks, "=" and the non-ASCII byte, so "A=B\xe9"
    // and "X" give "ABX"; an "=" would otherwise end the item name in a settings line. Empty or
    // missing fields add no blank, and with no identity at all the base is "device.-1".
    const Case cases[] = {
        {"Vendor_info    : 'ACME    '\nIdentifikation : 'Super  Writer   '\nRevision       : '1.0 '",
         "ACME Super  Writer 1.0", "device.ACMESuperWriter-1"},
        {"Vendor_info    : 'A=B\xe9 '\nIdentifikation : 'X'\nRevision       : 'R'", "A=B\xe9 X R", "device.ABX-1"},
        {"Vendor_info    : ''\nIdentifikation : 'ONLY'\nRevision       : '", "ONLY", "device.ONLY-1"},
        {"Device type    : Removable CD-ROM", "", "device.-1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeCdrecord(k.inquiry, "  Does write CD-R media");
        ASSERT_EQ(detect("devices=0,0,0 /dev/scd0\ncdrecordSimulationPath=" + root + "/bin/cdrecord\n"), "");
        ASSERT_EQ(config->writerCount, 1);
        EXPECT_STREQ(config->writers[0].name.c_str(), k.name);
        EXPECT_STREQ(config->writers[0].itemBase.c_str(), k.base);
        EXPECT_STREQ(config->writers[0].media.c_str(), "CD-R");
    }
}

TEST_F(Detection, FailedCapabilityQueryKeepsTheItemsButNotTheDrive) {
    // The capability lines are valid, and only the exit status 2 tells that the query failed.
    fakeCdrecord("Vendor_info    : 'ACME'\nIdentifikation : 'W'\nRevision       : '1'", "  Does write CD-R media", 2);
    auto [message, help] = thrown([&] {
        Config* c =
            load(simulationSettings("devices=0,0,0 /dev/scd0\ncdrecordSimulationPath=" + root + "/bin/cdrecord\n"));
        c->detectWriters();
    });
    EXPECT_EQ(message, "\"cdrecord dev=0,0,0 -prcap\" failed");
    EXPECT_EQ(help, "/config/error/cdrecord_prcap.html");
    // The drive is not counted, yet its number and CD-R items already exist, so the settings for
    // it are there after the failure.
    EXPECT_EQ(config->writerCount, 0);
    EXPECT_EQ(intItem("device.ACMEW-1.no"), 1);
    EXPECT_EQ(intItem("device.ACMEW-1.CD-R"), 8);

    // The count is forced to the limit to check that addWriter() refuses with -1 when the table is
    // full. No records stand behind that count, hence the reset to 0 afterwards.
    config->writerCount = Config::MAX_WRITERS;
    EXPECT_EQ(config->addWriter(String("0,0,0"), String("/dev/scd0")), -1);
    config->writerCount = 0;
}

TEST_F(Detection, DeviceIntCreatesMissingItemsWithZero) {
    simdrive("create --kind cd");
    ASSERT_EQ(detect(), "");
    std::string base = CD_BASE;
    EXPECT_EQ(config->getItem((base + ".DVD+R_DL").c_str()) != nullptr, true);
    // This first read creates the item "odd" with 0; the next line finds it with that default.
    EXPECT_EQ(config->deviceInt(0, "odd"), 0);
    EXPECT_EQ(intItem(base + ".odd", 0), 0);
    // The casts below check nothing themselves, so the value's type is tested first.
    config->getItem((base + ".odd").c_str())->activeValue->instanceOf("Integer");
    static_cast<Integer*>(config->getItem((base + ".odd").c_str())->activeValue)->value = 6;
    // The active value was changed directly, without a new detection, so deviceInt() must read the
    // item anew and not a stored copy.
    EXPECT_EQ(config->deviceInt(0, "odd"), 6);
    // A disabled drive answers 0 for every value.
    static_cast<Integer*>(config->getItem((base + ".no").c_str())->activeValue)->value = 0;
    // "odd" still holds 6; the 0 comes from the drive's number, which is now 0.
    EXPECT_EQ(config->deviceInt(0, "odd"), 0);
}

namespace {

// The values a select offers after "-", and the one it marks.
std::vector<int> offeredValues(const std::string& select, int* selected) {
    std::vector<int> values;
    *selected = -1;
    for (size_t p = 0; (p = select.find("<option", p)) != std::string::npos; ++p) {
        size_t end = select.find('>', p);
        std::string tag = select.substr(p, end - p);
        size_t v = tag.find("value=\"");
        if (v == std::string::npos) continue;
        // Skips the 7 characters of value=" and lets stoi stop at the closing quote.
        int value = std::stoi(tag.substr(v + 7));
        if (tag.find(" selected") != std::string::npos) *selected = value;
        if (value != 0) values.push_back(value);
    }
    return values;
}

// Each pair is an upper limit and a step, and a later pair goes on one step of its own after the
// last value: {{4,1},{10,2}} would give 1, 2, 3, 4, 6, 8, 10. Steps must be positive, and the
// first limit must not be below from, since out.back() needs a value.
std::vector<int> range(std::initializer_list<std::pair<int, int>> steps, int from = 1) {
    std::vector<int> out;
    for (auto [to, step] : steps) {
        for (int v = from; v <= to; v += step)
            if (out.empty() || v > out.back()) out.push_back(v);
        from = out.back() + step;
    }
    return out;
}

}  // namespace

TEST_F(Detection, WriterSelectsOfferTheValuesOfTheirType) {
    simdrive("create --kind dvd");
    ASSERT_EQ(detect(), "");
    // As at the end of a reload, the editor shows the values in force.
    for (int i = 0; i < config->itemCount; ++i) config->items[i]->copyFileToEditor();
    // The reference points into config's table, so it holds only as long as this test runs no
    // further detection.
    const WriterRecord& w = config->writers[0];
    const std::vector<int> cd = {1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64};
    const std::vector<int> dvdRead = {1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32};
    const std::vector<int> dvdWrite = {1, 2, 4, 6, 8, 10, 12, 16};
    struct Case {
        const char* suffix;
        std::vector<int> offered;
        int selected;
        const char* label;
    };
    // BD items are 0 for this drive, and a value of 0 marks no option, not even "-", hence the
    // expected -1.
    const Case cases[] = {
        {"no", range({{19, 1}}), 1, ""},
        {"CD", cd, 32, "x"},
        {"CD-R", cd, 8, "x"},
        {"CD-RW", cd, 4, "x"},
        {"DVD", dvdRead, 4, "x"},
        {"DVD-R", dvdWrite, 2, "x"},
        {"DVD+R_DL", dvdWrite, 2, "x"},
        {"DVD-RAM", range({{8, 1}}), 2, "x"},
        {"BD-R", dvdWrite, -1, "x"},
        {"BD-RE", dvdWrite, -1, "x"},
        {"BD-R_DL", dvdWrite, -1, "x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.suffix);
        std::unique_ptr<String> s(config->deviceSelect(w, k.suffix));
        std::string text = s->str();
        std::string name = std::string(DVD_BASE) + "." + k.suffix;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(text.rfind("<select name=\"" + name + "\" size=\"1\"><option value=\"0\">-</option>", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 10), "</select>\n");
        int selected;
        EXPECT_EQ(offeredValues(text, &selected), k.offered);
        EXPECT_EQ(selected, k.selected);
        EXPECT_NE(text.find(">2" + std::string(k.label) + "</option>"), std::string::npos) << text;
    }
    // An editor value outside the offered set marks nothing.
    ConfigItem* cdr = config->getItem((std::string(DVD_BASE) + ".CD-R").c_str());
    // 3 is not among the CD speeds, which go from 2 to 4.
    static_cast<Integer*>(cdr->editorValue)->value = 3;
    std::unique_ptr<String> s(config->deviceSelect(w, "CD-R"));
    EXPECT_EQ(s->indexOf("selected"), -1);

    EXPECT_EQ(thrown([&] { config->deviceSelect(w, "HD-DVD"); }).first,
              std::string(DVD_BASE) + ".HD-DVD does not exist");
    // The item exists but holds text, which must give a different error from the missing item
    // above.
    config->addItem(new ConfigItem((std::string(DVD_BASE) + ".text").c_str(), "abc"));
    EXPECT_EQ(thrown([&] { config->deviceSelect(w, "text"); }).first, "Integer expected");
}

TEST_F(Detection, SettingsTableHasOneRowPerWriter) {
    std::unique_ptr<String> empty;
    // The vendor contains characters that are special in HTML, to show that the table escapes
    // them.
    simdrive("create --kind cd --vendor \"<b>&\"");
    simdrive("create --kind dvd");
    ASSERT_EQ(detect(), "");
    std::unique_ptr<String> table(config->writerSettingsTable());
    std::string t = table->str();
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    size_t rows = 0, cells = 0;
    for (size_t p = 0; (p = t.find("<tr>", p)) != std::string::npos; ++p) ++rows;
    for (size_t p = 0; (p = t.find(cell, p)) != std::string::npos; ++p) ++cells;
    EXPECT_EQ(rows, 2u);
    // Two writers with 16 cells each: name, device, and 14 selects.
    EXPECT_EQ(cells, 32u);
    // The drive's identity is shown as text, not as markup.
    EXPECT_NE(t.find(cell + "&lt;b&gt;&amp; SIM CD-RW 48X 1.00</td>" + cell + "0,0,0</td>"), std::string::npos) << t;
    EXPECT_EQ(t.find("<b>&"), std::string::npos);
    // The columns after the device: CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW,
    // DVD+R, DVD+R_DL, DVD+RW, DVD-RAM, BD-R, BD-R_DL, BD-RE.
    std::vector<std::string> order;
    const std::string selectStart = "<select name=\"";
    for (size_t p = 0; (p = t.find(selectStart, p)) != std::string::npos; ++p) {
        size_t from = p + selectStart.size();
        std::string name = t.substr(from, t.find('"', from) - from);
        // Takes what follows the counter, so "device.BURNERDSIMDVD+-RW16X-1.CD-R" gives "CD-R". It
        // relies on both bases ending in "-1", which holds because the two drives differ in name.
        order.push_back(name.substr(name.find("-1.") + 3));
    }
    std::vector<std::string> row = {"no",    "CD",       "CD-R",   "CD-RW",   "DVD",  "DVD-R",   "DVD-RW",
                                    "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM", "BD-R", "BD-R_DL", "BD-RE"};
    // Must hold before the iterator arithmetic below, which splits the list into two rows of 14.
    ASSERT_EQ(order.size(), 28u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 14), row);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 14, order.end()), row);
    EXPECT_EQ(t.substr(t.size() - 5), "</tr>");

    config->writerCount = 0;
    std::unique_ptr<String> none(config->writerSettingsTable());
    // Without writers the result is an empty string, not a table row without content.
    EXPECT_STREQ(none->c_str(), "");
}

TEST_F(Detection, AFullWriterTableFitsTheConfiguration) {
    // Every drive brings its number and speeds as items; a table of the
    // most writers the daemon serves must not run out of them.
    for (int i = 0; i < Config::MAX_WRITERS; ++i) simdrive(i % 2 == 0 ? "create --kind cd" : "create --kind dvd");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config->writerCount, Config::MAX_WRITERS);
    // Drives of the same kind share vendor and product, so their bases differ only in the counter,
    // while the device numbers run on across both kinds from 1.
    for (int i = 0; i < Config::MAX_WRITERS; ++i) {
        EXPECT_EQ(config->writers[i].number, i + 1) << i;
        EXPECT_GT(config->writers[i].speeds[1], 0) << i;  // CD-R
    }
    // The last index is odd, so it belongs to a DVD drive; this expectation therefore needs
    // MAX_WRITERS to be even. Its full media list shows that the last drive still got all its
    // items.
    EXPECT_STREQ(config->writers[Config::MAX_WRITERS - 1].media.c_str(),
                 "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R DL");
}
