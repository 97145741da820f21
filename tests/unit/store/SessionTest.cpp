/*
 * Exercises Session on a real spool directory: uploads, audio tracks, links, limits, removal and
 * reopening. Each fixture test gets a Store and a fresh session named joe-disc, feeds it from
 * memory streams, and compares the files on disk with the session's counters. Ending the session
 * writes its info file, so tests that look at that file or reopen the session reset it first.
 * After refused uploads the tests also check that the input stands exactly behind the announced
 * data, since the next command would follow there.
 */
#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <set>
#include <vector>

#include "StoreTestSupport.h"
#include "foundation/InputStream.h"
#include "store/AudioToWAV.h"
#include "store/Store.h"
#include "store/StoredSums.h"

namespace {

// A 16-bit PCM WAV file: frames of channels samples at rate.
std::string wavBytes(int channels, int rate, int frames) {
    // Header numbers are written lowest byte first. For one second of mono at 22050 Hz the data
    // size is 22050 * 1 * 2 = 44100 bytes.
    std::string d;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) d += static_cast<char>(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        d += static_cast<char>(v);
        d += static_cast<char>(v >> 8);
    };
    uint32_t data = static_cast<uint32_t>(frames * channels * 2);
    d += "RIFF";
    u32(data + 36);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    d += "data";
    u32(data);
    // The samples vary from one to the next and stay within 0 to 16383, so blocks lost or swapped
    // show up in a comparison.
    for (int i = 0; i < frames * channels; i++) u16(static_cast<uint16_t>((i * 37) & 0x3fff));
    return d;
}

}  // namespace

class SessionTest : public StoreScratch {
protected:
    void SetUp() override {
        StoreScratch::SetUp();
        store = std::make_unique<Store>();
        // createSession is called with the store's lock held, here and when a session is reopened.
        // Its last argument is true for a new session and false for an existing one.
        std::lock_guard<std::mutex> g(store->lock);
        session.reset(store->createSession(nullptr, "joe-disc", true));
        dir = spool + "/joe-disc";
    }
    // The session goes first: its end writes the info file, so the directory must still be there.
    void TearDown() override {
        session.reset();
        store.reset();
        StoreScratch::TearDown();
    }
    // The stream holds data followed by "NEXT": what a refused upload must
    // leave for the command loop.
    static std::unique_ptr<BufferInputStream> stream(const std::string& data) {
        std::string all = data + "NEXT";
        return std::make_unique<BufferInputStream>(all.data(), static_cast<int>(all.size()));
    }
    // A result of NEXT means that the upload took its announced bytes and no more. A shorter text
    // means it read into what follows, a longer one that it left data behind.
    static std::string rest(InputStream& in) {
        // A memory stream starts over once consumed: only what is left counts.
        std::string out;
        while (in.available() > 0) out += static_cast<char>(in.read());
        return out;
    }
    // Names that begin with a dot are left out, and the set sorts the rest, so the order of the
    // directory does not matter.
    std::set<std::string> entries() {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
        return names;
    }
    std::unique_ptr<Store> store;
    std::unique_ptr<Session> session;
    std::string dir;
};

TEST_F(SessionTest, FilesThenAudioTracksAndTheirInfoFile) {
    auto in = stream("hello");
    session->putFile(in.get(), "docs/a.txt", 5, 0644, 1234567);
    EXPECT_EQ(rest(*in), "NEXT");
    EXPECT_EQ(readFile(dir + "/track001/docs/a.txt"), "hello");
    struct stat st;
    ASSERT_EQ(stat((dir + "/track001/docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 1234567);

    std::string wav = wavBytes(2, 44100, 4410);
    for (int i = 0; i < 2; i++) {
        // Files went into track001, so the two rounds make track002 and track003. Starting a new
        // track also finishes the audio track before it.
        session->newTrack("wav", false);
        auto audio = stream(wav);
        session->putTrackData(audio.get(), static_cast<long long>(wav.size()));
        EXPECT_EQ(rest(*audio), "NEXT");
    }
    // An inf track does not take a number of its own: it is stored beside track003.wav under the
    // same number, and the count stays at 3.
    session->newTrack("inf", false);
    auto inf = stream("ISRC=x\n");
    session->putTrackData(inf.get(), 7);
    EXPECT_EQ(session->getTracks(), 3);
    session.reset();

    EXPECT_EQ(entries(),
              (std::set<std::string>{"Burnerd.info", "track001", "track002.wav", "track003.inf", "track003.wav"}));
    EXPECT_EQ(readFile(dir + "/track003.inf"), "ISRC=x\n");
    AudioToWAV::WAVInfo info = AudioToWAV::readWAVHeader((dir + "/track002.wav").c_str());
    EXPECT_TRUE(info.isCDAudio());
    // 4410 frames of 4 bytes are 17640 bytes, a tenth of a second.
    EXPECT_EQ(info.dataLength, 4410 * 4);
    std::string stored = readFile(dir + "/Burnerd.info");
    EXPECT_NE(stored.find("files=1\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("tracks=3\n"), std::string::npos) << stored;
    // Position 0 means that the file begins with this line.
    EXPECT_EQ(stored.find("sizeInKBytes="), 0u);
}

// One channel at 22050 Hz has to become two at 44100 Hz, so the 44100 data bytes grow to about
// 176400. The track type is given in capitals and must work all the same.
TEST_F(SessionTest, MonoWAVIsConvertedToCDAudio) {
    std::string wav = wavBytes(1, 22050, 22050);
    session->newTrack("WAV", false);
    auto audio = stream(wav);
    session->putTrackData(audio.get(), static_cast<long long>(wav.size()));
    // Finishing the track ends the conversion; only then are the file and the sizes in its header
    // complete.
    session->closeAudioTrack();
    std::string track = dir + "/track001.wav";
    AudioToWAV::WAVInfo info = AudioToWAV::readWAVHeader(track.c_str());
    EXPECT_TRUE(info.isCDAudio());
    // One second at 44100 Hz, stereo, 16 bits.
    EXPECT_NEAR(static_cast<double>(info.dataLength), 176400.0, 400.0);
    struct stat st;
    stat(track.c_str(), &st);
    EXPECT_EQ(static_cast<long long>(st.st_size), info.dataLength + 44);
    std::string head = readFile(track).substr(0, 8);
    // Bytes are widened as unsigned, since a char above 127 could otherwise be negative and spoil
    // the upper bits.
    uint32_t riff = static_cast<unsigned char>(head[4]) | static_cast<unsigned char>(head[5]) << 8 |
                    static_cast<unsigned char>(head[6]) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(head[7])) << 24;
    // The RIFF size leaves out its own 8 leading bytes, so it is the 44-byte header less 8, plus
    // the data.
    EXPECT_EQ(riff, info.dataLength + 36);
}

TEST_F(SessionTest, DecoderWithoutOutputIsAnErrorNotAnEmptyTrack) {
    set("soxPath", "/nonexistent/sox");
    session->newTrack("wav", false);
    std::string wav = wavBytes(2, 44100, 100);
    auto audio = stream(wav);
    std::string first = thrown([&] { session->putTrackData(audio.get(), static_cast<long long>(wav.size())); });
    EXPECT_EQ(rest(*audio), "NEXT");
    std::string second = thrown([&] { session->closeAudioTrack(); });
    // The upload itself waits for the decoder and answers with its end
    // (seen while writing, or once it has ended); finishing the track then
    // just takes it out. Never a silent empty track.
    EXPECT_TRUE(first == "unexpected end of converter" || first.rfind("audio conversion failed", 0) == 0) << first;
    EXPECT_EQ(second, "") << second;
    // The failed track leaves neither a file nor a counted track number behind.
    EXPECT_FALSE(exists(dir + "/track001.wav"));
    EXPECT_EQ(session->getTracks(), 0);
}

TEST_F(SessionTest, RefusedUploadsLeaveTheStreamInStep) {
    config->maxMBytesPerSession = 1;
    // One byte more than the limit of 1 MB.
    std::string big(1024 * 1024 + 1, 'b');
    auto in = stream(big);
    EXPECT_EQ(thrown([&] { session->putFile(in.get(), "big", static_cast<long long>(big.size()), 0644, 0); }),
              "session too big");
    EXPECT_EQ(rest(*in), "NEXT");
    // A refused upload must not use up any of the session's allowance.
    EXPECT_EQ(session->getTotalBytes(), 0);

    auto a = stream("x");
    session->putFile(a.get(), "plain", 1, 0644, 0);
    // "plain" is already a file, so it cannot serve as a directory for "below".
    auto b = stream("yy");
    EXPECT_EQ(thrown([&] { session->putFile(b.get(), "plain/below", 2, 0644, 0); }), "cannot open file");
    EXPECT_EQ(rest(*b), "NEXT");

    // Without putFileStart there is nothing to continue, but the 3 announced bytes must still be
    // taken from the stream.
    auto c = stream("zzz");
    EXPECT_EQ(thrown([&] { session->putFileContinue(c.get(), 3); }), "no open file");
    EXPECT_EQ(rest(*c), "NEXT");

    // A connection that ends before the announced size.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // Closing the write end lets the reader meet the end of input after 3 of the 10 announced
    // bytes.
    close(fds[1]);
    {
        InputStream cut(fds[0], 4096);
        EXPECT_EQ(thrown([&] { session->putFile(&cut, "cut", 10, 0644, 0); }), "unexpected end of inStream");
    }
    close(fds[0]);
}

// The link leads out of the spool into the exported directory. Writing, creating a directory and
// removing by way of it are all refused, so the shared directory stays as it was.
TEST_F(SessionTest, NothingIsWrittenThroughALinkedDirectory) {
    mkdir((exportDir + "/shared").c_str(), 0700);
    session->linkFile((exportDir + "/shared").c_str(), "linked");
    auto in = stream("evil");
    EXPECT_EQ(thrown([&] { session->putFile(in.get(), "linked/x", 4, 0644, 0); }), "file name contains link");
    EXPECT_EQ(rest(*in), "NEXT");
    EXPECT_FALSE(exists(exportDir + "/shared/x"));
    // The doubled slash must not hide the link from the check.
    EXPECT_EQ(thrown([&] { session->makeDirectory("linked//deeper", 0); }), "file name contains link");
    EXPECT_EQ(thrown([&] { session->removePath("linked"); }), "file name contains link");
    EXPECT_TRUE(exists(exportDir + "/shared"));
    // Neither the link to a directory nor the refused upload counts as a file.
    EXPECT_EQ(session->getFiles(), 0);
}

TEST_F(SessionTest, DirectoriesPlaceholdersAndRemoval) {
    session->makeDirectory("a/b", 777777);
    struct stat st;
    ASSERT_EQ(stat((dir + "/track001/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_mtime, 777777);

    const char* marker = "///... 100 big.iso *";
    // A placeholder has its full announced size: the marker comes first and zero bytes fill it up
    // to 100.
    session->putDummy("a/dummy", 100, 0600, 5, marker);
    std::string data = readFile(dir + "/track001/a/dummy");
    ASSERT_EQ(data.size(), 100u);
    EXPECT_EQ(data.substr(0, strlen(marker)), marker);
    EXPECT_EQ(data.find_first_not_of('\0', strlen(marker)), std::string::npos);

    // A file in the middle of the path and a file at its end both give the same error.
    EXPECT_EQ(thrown([&] { session->makeDirectory("a/dummy/sub", 0); }), "cannot create directory");
    EXPECT_EQ(thrown([&] { session->makeDirectory("a/dummy", 0); }), "cannot create directory");

    // Removing takes the tree from the disk but gives nothing back: the placeholder still counts
    // as one file, and the bytes stay the same.
    long long before = session->getTotalBytes();
    session->removePath("a");
    EXPECT_FALSE(exists(dir + "/track001/a"));
    EXPECT_EQ(session->getFiles(), 1);
    EXPECT_EQ(session->getTotalBytes(), before);
}

TEST_F(SessionTest, PiecewiseUploadAndTrackWalk) {
    // The order is start, any number of continues, then closeFile, which takes the mode and time.
    // The 4 and 2 bytes are each counted as 1024.
    session->putFileStart("p.bin");
    auto one = stream("1234");
    session->putFileContinue(one.get(), 4);
    auto two = stream("56");
    session->putFileContinue(two.get(), 2);
    session->closeFile(0640, 99);
    EXPECT_EQ(readFile(dir + "/track001/p.bin"), "123456");
    EXPECT_EQ(session->getTotalBytes(), 2048);  // whole KB per piece

    session->newTrack("iso", false);
    auto img = stream("ISO");
    session->putTrackData(img.get(), 3);
    session->newTrack("raw", false);  // track003 without extension
    std::vector<std::string> walk;
    for (const FilePath* t = session->firstTrack(); t != nullptr; t = session->nextTrack())
        walk.emplace_back(t->getName()->c_str());
    // The raw track has been started but has received no data, so the walk ends after the second
    // track.
    EXPECT_EQ(walk, (std::vector<std::string>{"track001", "track002.iso"}));
}

// The counters must survive the reopening: 1 file, 1 track, and 3 bytes counted as 1024. New files
// then go to track002, so the tree from the earlier session is not added to.
TEST_F(SessionTest, ReopenedSessionKeepsCountsAndStartsANewDataTree) {
    auto in = stream("abc");
    session->putFile(in.get(), "f", 3, 0644, 0);
    session.reset();
    {
        std::lock_guard<std::mutex> g(store->lock);
        session.reset(store->createSession(nullptr, "joe-disc", false));
    }
    EXPECT_EQ(session->getFiles(), 1);
    EXPECT_EQ(session->getTracks(), 1);
    EXPECT_EQ(session->getTotalBytes(), 1024);
    auto more = stream("d");
    session->putFile(more.get(), "g", 1, 0644, 0);
    EXPECT_TRUE(exists(dir + "/track002/g"));
}

// Key names match in any case, blanks and tabs around keys and values are ignored, and comments
// and unknown keys are skipped. A missing file gives false.
TEST(SessionInfo, ReadLikeConfigurationLines) {
    char tmpl[] = "/tmp/spoolinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    StoreScratch::writeFile(d + "/Burnerd.info",
                            "# comment\n  \tFILES = 7  \nsizeinkbytes=12\nother=3\ntracks\t=\t2\n");
    int files = 0, tracks = 0, size = 0;
    EXPECT_TRUE(Session::readInfo(d, files, tracks, size));
    EXPECT_EQ(files, 7);
    EXPECT_EQ(tracks, 2);
    EXPECT_EQ(size, 12);
    unlink((d + "/Burnerd.info").c_str());
    EXPECT_FALSE(Session::readInfo(d, files, tracks, size));
    rmdir(tmpl);
}

TEST_F(SessionTest, ConvertedAudioArrivesWholeAndInOrder) {
    // CD audio in, CD audio out: sox passes the samples through unchanged.
    std::string wav = wavBytes(2, 44100, 3 * 44100 + 123);
    session->newTrack("wav", false);
    // Announced in two parts, as a "continue" upload does.
    size_t half = wav.size() / 2 + 7;
    // The file has 529736 bytes, so half is 264875. Less the 44-byte header that is an odd offset,
    // so the split falls inside a 16-bit sample and the converter's input must carry on across it.
    auto first = stream(wav.substr(0, half));
    session->putTrackData(first.get(), static_cast<long long>(half));
    EXPECT_EQ(rest(*first), "NEXT");
    auto second = stream(wav.substr(half));
    session->putTrackData(second.get(), static_cast<long long>(wav.size() - half));
    EXPECT_EQ(rest(*second), "NEXT");
    session->closeAudioTrack();
    std::string track = readFile(dir + "/track001.wav");
    ASSERT_EQ(track.size(), wav.size());
    // Only the samples are compared. EXPECT_TRUE keeps a failure from printing half a megabyte of
    // binary data.
    EXPECT_TRUE(track.substr(44) == wav.substr(44));
    // The size is rounded up once for the whole track: 529736 bytes count as 518 KB, however many
    // pieces they arrived in. The store's total must agree.
    EXPECT_EQ(session->getTotalBytes(), ((static_cast<long long>(wav.size()) + 1023) / 1024) * 1024);
    EXPECT_EQ(store->getSizeInKBytes(), session->getTotalBytes() / 1024);
}

TEST_F(SessionTest, ConvertedAudioStopsAtTheSessionLimitBlockByBlock) {
    config->maxMBytesPerSession = 1;  // 1024 KB
    auto small = stream(std::string(5 * 1024, 's'));
    session->putFile(small.get(), "small", 5 * 1024, 0644, 0);
    std::string wav = wavBytes(2, 44100, 8 * 44100);  // about 1380 KB
    session->newTrack("wav", false);
    auto a = stream(wav);
    EXPECT_EQ(thrown([&] { session->putTrackData(a.get(), static_cast<long long>(wav.size())); }), "session too big");
    // The rest of the announced data is read and dropped even after the limit has been hit.
    EXPECT_EQ(rest(*a), "NEXT");
    // Every 4096-byte block that fitted is stored: the session is full to
    // within one block.
    EXPECT_LE(session->getTotalBytes(), 1024 * 1024);
    // The small file's 5 KB and 254 blocks of 4 KB make 1021 KB; one more block would reach 1025
    // KB.
    EXPECT_GT(session->getTotalBytes(), 1024 * 1024 - 4096);
    struct stat st;
    ASSERT_EQ(stat((dir + "/track002.wav").c_str(), &st), 0);
    EXPECT_EQ(static_cast<long long>(st.st_size) + 5 * 1024, session->getTotalBytes());
}

TEST_F(SessionTest, TracksThatCannotBeReadAreThatErrorNotAnEmptySession) {
    auto in = stream("abc");
    session->putFile(in.get(), "f", 3, 0644, 0);
    ASSERT_NE(session->firstTrack(), nullptr);
    // Every descriptor in use, as under a flood of connections.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // dup returns the lowest free descriptor, which shows how far the table is in use. The new
    // limit leaves a little room above it, so the loop below needs few opens to run out.
    int highest = dup(0);
    ::close(highest);
    low.rlim_cur = (rlim_t)highest + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // The messages are looked at once descriptors are free again (the
    // sanitizers' checks need one of their own).
    ExceptionPtr firstError, nextError;
    // Exceptions are thrown as pointers, so the catch hands each one to an ExceptionPtr, which
    // owns it until the messages are read.
    try {
        session->firstTrack();
    } catch (Exception* raw) {
        firstError.reset(raw);
    }
    try {
        session->nextTrack();
    } catch (Exception* raw) {
        nextError.reset(raw);
    }
    for (int fd : fillers) ::close(fd);
    // The limit is restored before the assertions, so a failure cannot leave later tests short of
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(firstError && nextError);
    std::string first = firstError->getMessage(), next = nextError->getMessage();
    EXPECT_EQ(first, "cannot read the session: Too many open files");
    EXPECT_EQ(next, first);
    EXPECT_NE(session->firstTrack(), nullptr);  // readable again
}

TEST_F(SessionTest, AClosedUploadGetsItsSumForTheReport) {
    auto in = stream("abc");
    session->putFile(in.get(), "docs/a.txt", 3, 0644, 1234567);
    // The sum is not ready when putFile returns; the queue has to be drained before the lookup.
    ASSERT_TRUE(StoredSums::drain(10000));
    struct stat st;
    // The lookup goes by the file's stat data, not its path, so it needs the state of the file as
    // stored.
    ASSERT_EQ(stat((dir + "/track001/docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(StoredSums::lookup(st), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
