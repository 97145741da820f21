/*
 * Exercises the simulator's store of drives and media, along with the fault, image and ISO header
 * helpers used beside it. Store tests run on a fresh temporary directory; they save drives first
 * and then usually hold the store's lock while they resolve names, settle trays or create media.
 * Settling changes the drive record passed in, so those tests read the result from that record.
 * The last three tests cover the locks themselves: which ones may be held together, when they are
 * released, and which must wait, shown with a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "IsoHeader.h"
#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Gives each test its own directory and store, so no drive, medium or setting carries over from
// one test to the next.
class SimStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/simstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        store_ = std::make_unique<SimStore>(dir_ + "/state");
        // A value inherited from the calling shell would override whatever a test passes to
        // `setTimeScale`.
        unsetenv("BURNERD_SIM_TIMESCALE");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Takes the store's lock itself and drops it on return. Call it before the test takes its own
    // lock, since a second lock on the store waits for the first.
    Drive addDrive(int index, const std::string& address, const std::string& device) {
        Drive d;
        d.index = index;
        d.address = address;
        d.device = device;
        d.writeSpeeds = {{"CD-R", 48}};
        auto lk = store_->lock();
        store_->save(d);
        return d;
    }

    std::string dir_;
    std::unique_ptr<SimStore> store_;
};

}  // namespace

TEST_F(SimStoreTest, ResolvesEveryNameTheToolsGet) {
    addDrive(0, "0,3,0", "/dev/hdc");
    addDrive(1, "0,1,0", "/dev/scd5");
    auto lk = store_->lock();
    // Bus order here is 0,1,0 (drive 1) and then 0,3,0 (drive 0), the reverse of the indexes. So
    // `/dev/sr1`, the second position, is drive 0, while `/dev/scd9` lies past the end. A
    // transport prefix or a trailing slash makes no difference, and an omitted bus number counts
    // as 0.
    struct Row {
        const char* name;
        int index;  // -1: no drive
    } rows[] = {
        {"0,3,0", 0},     {"ATA:0,3,0", 0}, {"ATAPI:0,1,0", 1}, {"/dev/hdc", 0},   {"/dev/hdc/", 0},
        {"/dev/scd5", 1},  // its own device file
        {"/dev/scd0", 1},  // first in bus order is 0,1,0
        {"/dev/sr1", 0},  {",3,0", 0},      {"0,2,0", -1},      {"/dev/scd9", -1}, {"", -1},
    };
    for (const auto& r : rows) {
        auto d = store_->resolve(r.name);
        if (r.index < 0)
            EXPECT_FALSE(d.has_value()) << r.name;
        else {
            // Must be an ASSERT: the next line dereferences the optional.
            ASSERT_TRUE(d.has_value()) << r.name;
            EXPECT_EQ(d->index, r.index) << r.name;
        }
    }
}

TEST_F(SimStoreTest, DrivesWithoutDeviceFileAreNamedInBusOrder) {
    // Created out of bus order: the names follow the bus, as "-scanbus" lists them.
    addDrive(0, "0,5,0", "");
    addDrive(1, "0,2,0", "");
    addDrive(2, "1,0,0", "/dev/hdc");
    auto lk = store_->lock();
    EXPECT_EQ(store_->deviceFile(*store_->drive(0)), "/dev/scd1");
    EXPECT_EQ(store_->deviceFile(*store_->drive(1)), "/dev/scd0");
    EXPECT_EQ(store_->deviceFile(*store_->drive(2)), "/dev/hdc");
    EXPECT_EQ(store_->resolve("/dev/scd0")->index, 1);
    EXPECT_EQ(store_->resolve("/dev/scd1")->index, 0);
    // Position names also reach a drive that has its own device file: 1,0,0 is third on the bus,
    // so number 2 finds it.
    EXPECT_EQ(store_->resolve("/dev/sr2")->index, 2);
    // Two drives here have an empty device field, and an empty name must not match them.
    EXPECT_FALSE(store_->resolve("").has_value());
}

TEST_F(SimStoreTest, MediumNamesCannotLeaveTheDirectory) {
    auto lk = store_->lock();
    EXPECT_THROW(store_->medium("../x"), std::runtime_error);
    EXPECT_THROW(store_->imagePath("a/b"), std::runtime_error);
    // A blank consists of a record and an image file; both have to appear together and be gone
    // together after `removeMedium`.
    Medium m = store_->createBlank("DVD+R");
    EXPECT_EQ(m.capacity, 2295104);
    ASSERT_TRUE(store_->medium(m.name).has_value());
    EXPECT_TRUE(std::filesystem::exists(store_->imagePath(m.name)));
    store_->removeMedium(m.name);
    EXPECT_FALSE(store_->medium(m.name).has_value());
    EXPECT_FALSE(std::filesystem::exists(store_->imagePath(m.name)));
}

TEST_F(SimStoreTest, AutoloaderSwapsOnlyWrittenMediaWhenTheTrayWasLeftOpen) {
    Drive d = addDrive(0, "0,0,0", "/dev/scd0");
    auto lk = store_->lock();
    // At scale 0 the close time has passed at once, so the tray can settle although it was opened
    // only just now.
    store_->setTimeScale(0);
    Medium written = store_->createBlank("CD-R");
    written.status = "complete";
    Track t;
    t.blocks = 100;
    written.tracks = {t};
    // Saved again because `createBlank` stored the disc as blank; the drive refers to it only by
    // name, so the store must know it is written.
    store_->save(written);
    d.autoloader = true;
    d.stack = {"CD-RW", "CD-R"};
    d.medium = written.name;
    d.trayOpen = true;
    d.trayOpenedAt = wallClock();

    // A load right after an eject (the reload before verifying) keeps the written disc.
    Drive reload = d;
    // `settle` changes the record it gets. Working on a copy leaves `d` with its tray open and
    // both blanks stacked for the next step.
    EXPECT_TRUE(store_->settle(reload, true));
    EXPECT_FALSE(reload.trayOpen);
    EXPECT_EQ(reload.medium, written.name);
    EXPECT_EQ(reload.stack.size(), 2u);

    // Left open: the written disc goes out and the next blank comes in.
    EXPECT_TRUE(store_->settle(d, false));
    EXPECT_FALSE(d.trayOpen);
    ASSERT_EQ(d.output.size(), 1u);
    EXPECT_EQ(d.output[0], written.name);
    auto fresh = store_->medium(d.medium);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->type, "CD-RW");
    EXPECT_TRUE(fresh->blank());
    // The stack is used from the front: CD-RW went into the drive and CD-R is left.
    EXPECT_EQ(d.stack, std::vector<std::string>{"CD-R"});

    // A blank disc ejected unused is closed in again, not thrown away.
    d.trayOpen = true;
    EXPECT_TRUE(store_->settle(d, false));
    EXPECT_EQ(d.medium, fresh->name);
    EXPECT_EQ(d.stack.size(), 1u);

    // Nothing left on the stack: an emptied tray stays open.
    d.medium.clear();
    d.stack.clear();
    d.trayOpen = true;
    EXPECT_FALSE(store_->settle(d, false));
    EXPECT_TRUE(d.trayOpen);
}

TEST_F(SimStoreTest, AutoloaderWaitsForItsCloseTime) {
    Drive d = addDrive(0, "0,0,0", "/dev/scd0");
    auto lk = store_->lock();
    store_->setTimeScale(1);
    d.autoloader = true;
    // At scale 1 this is a full hour after the opening time set below, so `settle` must return
    // false and leave tray, medium and stack alone.
    d.autocloseSeconds = 3600;
    d.stack = {"CD-R"};
    d.trayOpen = true;
    d.trayOpenedAt = wallClock();
    EXPECT_FALSE(store_->settle(d, false));
    EXPECT_TRUE(d.trayOpen);
    EXPECT_TRUE(d.medium.empty());
}

TEST_F(SimStoreTest, TimeScaleFromEnvironmentBeatsSettings) {
    auto lk = store_->lock();
    EXPECT_DOUBLE_EQ(store_->timeScale(), 1.0);
    store_->setTimeScale(0.5);
    EXPECT_DOUBLE_EQ(store_->timeScale(), 0.5);
    setenv("BURNERD_SIM_TIMESCALE", "0.01", 1);
    EXPECT_DOUBLE_EQ(store_->timeScale(), 0.01);
    // The environment belongs to the whole process, and the plain TEST cases below have no SetUp
    // to clear it.
    unsetenv("BURNERD_SIM_TIMESCALE");
    EXPECT_THROW(store_->setTimeScale(-1), std::runtime_error);
}

TEST(SimFaults, CountsDownPerToolAndRemovesSpentFaults) {
    Drive d;
    // An empty tool name applies to any tool, and a count of -1 never runs out. For cdrecord the
    // first pca entry is passed over and the second is used twice, going from 2 to 1 and then
    // being removed, so the third try finds nothing. The growisofs entry still has its single use
    // at that point.
    d.faults = {{"pca", "growisofs", 1, 0}, {"pca", "", 2, 7}, {"hang", "cdrecord", -1, 5}};
    EXPECT_FALSE(takeFault(d, "nomedium", "cdrecord"));
    auto f = takeFault(d, "pca", "cdrecord");  // the growisofs one does not apply
    ASSERT_TRUE(f);
    EXPECT_EQ(f->param, 7);
    EXPECT_TRUE(takeFault(d, "pca", "cdrecord"));
    EXPECT_FALSE(takeFault(d, "pca", "cdrecord"));
    EXPECT_TRUE(takeFault(d, "pca", "growisofs"));
    EXPECT_FALSE(faultArmed(d, "pca", "growisofs"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(takeFault(d, "hang", "cdrecord"));
    // Both pca entries are used up and removed; the endless hang fault is still there after five
    // uses.
    EXPECT_EQ(d.faults.size(), 1u);
    EXPECT_FALSE(peekFault(d, "hang", "growisofs"));
}

TEST(SimFaults, TestUnitReadyFollowsTrayMediumAndFaults) {
    Medium m;
    Drive d;
    // The answer is a pointer to one of the shared sense constants, compared by address; a null
    // pointer means the unit is ready.
    EXPECT_EQ(testUnitReady(d, nullptr, "cdrecord"), &sense::notPresentClosed);
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), nullptr);
    d.trayOpen = true;
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), &sense::notPresentOpen);
    d.trayOpen = false;
    // Each call uses up one count. The nomedium fault answers first although it is listed second,
    // then becomingready answers twice, and the fourth call finds the drive ready. The order of
    // the checks below therefore matters.
    d.faults = {{"becomingready", "", 2, 0}, {"nomedium", "", 1, 0}};
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), &sense::notPresentClosed);
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), &sense::becomingReady);
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), &sense::becomingReady);
    EXPECT_EQ(testUnitReady(d, &m, "cdrecord"), nullptr);
}

TEST(SimImage, UnwrittenBlocksReadAsZeros) {
    char tmpl[] = "/tmp/simimage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/x.img";
    {
        // Lives in an inner scope so that the image object is gone before its directory is
        // removed.
        ImageFile img(path, true);
        std::string block(2048, 'a');
        img.write(3, block.data(), block.size());
        // Filled with a letter first, so the zeros checked below must come from the read. It
        // covers blocks 3 and 4, and block 4 lies past the end of the file.
        std::string back(4096, 'z');
        img.read(3, back.data(), back.size());
        EXPECT_EQ(back.substr(0, 2048), block);
        EXPECT_EQ(back.substr(2048), std::string(2048, '\0'));
        img.read(0, back.data(), 2048);
        EXPECT_EQ(back.substr(0, 2048), std::string(2048, '\0'));
        // Writing block 3 alone makes the file four blocks long; blocks 0 to 2 were skipped and
        // read as zeros.
        EXPECT_EQ(img.sizeBytes(), 4 * 2048);
    }
    std::filesystem::remove_all(tmpl);
}

TEST(SimIso, PrimaryDescriptorFields) {
    unsigned char s[2048] = {};
    s[0] = 1;
    memcpy(s + 1, "CD001", 5);
    memcpy(s + 40, "MYDISC                          ", 32);
    memcpy(s + 446, "Key: abc, Burnerd Pro 2.7.3", 27);
    // Pads the preparer to its 128 characters (27 + 101). As with the volume name, the parser has
    // to drop the trailing spaces.
    memset(s + 473, ' ', 101);
    // Low byte first: 0xE8 and 0x03 give 0x03E8.
    s[80] = 0xE8;  // 1000 blocks
    s[81] = 0x03;
    s[128] = 0x00;
    s[129] = 0x08;  // 2048
    auto h = parsePrimaryDescriptor(s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->volumeId, "MYDISC");
    EXPECT_EQ(h->preparer, "Key: abc, Burnerd Pro 2.7.3");
    EXPECT_EQ(h->volumeBlocks, 1000);
    // Only type 1 is a primary descriptor; with the rest of the sector unchanged, type 2 must be
    // refused.
    s[0] = 2;
    EXPECT_FALSE(parsePrimaryDescriptor(s));
}

TEST_F(SimStoreTest, ToolsOfDifferentDrivesHoldTheirLocksAtOnce) {
    addDrive(0, "0,1,0", "");
    addDrive(1, "0,2,0", "");
    // A second lock that waited for the first would give up after its limit and throw.
    std::optional<Drive> first, second;
    auto a = store_->lockDrive("0,1,0", first);
    // The second drive is locked by its position on the bus, 0,2,0, so finding a drive by name
    // must also work while another drive is locked.
    auto b = store_->lockDrive("/dev/scd1", second);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(second->index, 1);
}

// Each braced line takes a lock and drops it at the closing brace. A lock that outlived its holder
// would block a later step, whether that asks by index, by name or for the whole store.
TEST_F(SimStoreTest, DriveLockIsReleasedWithItsHolder) {
    addDrive(0, "0,1,0", "");
    std::optional<Drive> found;
    { auto byIndex = store_->lockDrive(0, found); }
    { auto byName = store_->lockDrive("0,1,0", found); }
    { auto whole = store_->lock(); }
    {
        auto again = store_->lockDrive(0, found);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->index, 0);
    }
    // A name no drive has: the whole store's lock, which no one else holds now.
    std::optional<Drive> unknown;
    auto none = store_->lockDrive("0,7,0", unknown);
    EXPECT_FALSE(unknown);
}

TEST_F(SimStoreTest, LocksThatShareRecordsWaitForEachOther) {
    addDrive(0, "0,1,0", "");
    addDrive(1, "0,2,0", "");
    Drive loader = addDrive(2, "0,3,0", "");
    loader.autoloader = true;  // takes blank media from the shelf: the whole store's lock
    {
        // Saved in a block of its own, so this lock is gone before the cases start taking theirs.
        auto lk = store_->lock();
        store_->save(loader);
    }
    using Take = std::function<StoreLock(std::optional<Drive>&)>;
    Take whole = [&](std::optional<Drive>&) { return store_->lock(); };
    Take drive0 = [&](std::optional<Drive>& found) { return store_->lockDrive("0,1,0", found); };
    Take drive1 = [&](std::optional<Drive>& found) { return store_->lockDrive(1, found); };
    Take loaderDrive = [&](std::optional<Drive>& found) { return store_->lockDrive("0,3,0", found); };
    struct Case {
        const char* what;
        Take holder;
        Take waiter;
    } cases[] = {
        {"the whole store behind a drive's tool", drive0, whole},
        {"a drive's tool behind the whole store", whole, drive1},
        {"a drive's tool behind another tool of the same drive", drive0, drive0},
        {"a drive's tool behind an autoloader's tool", loaderDrive, drive1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Drive> holderFound;
        std::optional<StoreLock> held;
        // Kept in an optional so that `reset` can release the lock at a chosen moment, while the
        // waiter is still running.
        held.emplace(c.holder(holderFound));
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            std::optional<Drive> mine;
            auto lk = c.waiter(mine);
            got = true;
        });
        // Long enough for the waiter to have taken a lock that did not exclude it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been
        // joined, which ends the process.
        EXPECT_FALSE(got.load());
        // Release before joining. The other way round, the join would wait for a thread that is
        // itself waiting for this lock.
        held.reset();
        waiter.join();
        EXPECT_TRUE(got.load());
    }
}
