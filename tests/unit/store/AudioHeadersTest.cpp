/*
 * Builds small WAV, MP3 and Ogg files byte by byte and checks what AudioToWAV reads from them. The
 * helpers assemble headers, a test writes them below the fixture's root, and the readers return
 * the parsed fields or throw. The text for a thrown error is compared directly, with an empty text
 * meaning that nothing was thrown. audioSuffix is then expected to give the format and the playing
 * time in seconds.
 */
#include <string>

#include "StoreTestSupport.h"
#include "store/AudioToWAV.h"

using AudioHeaders = StoreScratch;

namespace {

// Lowest byte first, as WAV and Ogg store numbers: le(1036, 4) gives 0C 04 00 00.
std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s += static_cast<char>(v >> (8 * i));
    return s;
}

// The 36 added to the data size are the header bytes after the size field: 4 for WAVE, 24 for the
// fmt chunk and 8 for the data chunk's head. No samples follow, and the sample width is fixed at
// 16 bits.
std::string wavHeader(int format, int channels, int rate, int align, uint32_t data) {
    return "RIFF" + le(data + 36, 4) + "WAVEfmt " + le(16, 4) + le(static_cast<uint64_t>(format), 2) +
           le(static_cast<uint64_t>(channels), 2) + le(static_cast<uint64_t>(rate), 4) +
           le(static_cast<uint64_t>(rate * align), 4) + le(static_cast<uint64_t>(align), 2) + le(16, 2) + "data" +
           le(data, 4);
}

// Type 2 marks the first page of a stream and 4 the last. The 12 bytes after the granule are
// filler for serial number, sequence number and checksum.
std::string oggPage(unsigned char type, uint64_t granule) {
    return std::string("OggS") + '\0' + static_cast<char>(type) + le(granule, 8) + std::string(12, '\x01');
}

}  // namespace

TEST_F(AudioHeaders, WAVHeaders) {
    struct Case {
        std::string bytes, error;
        bool cd;
    } cases[] = {
        {"RIFF", "is not a WAV", false},
        {std::string(44, 'x'), "is not a WAV", false},
        {wavHeader(3, 2, 44100, 8, 800), "has an invalid format", false},
        {wavHeader(1, 2, 44100, 4, 176400 * 3), "", true},
        {wavHeader(1, 1, 44100, 2, 88200), "", false},
        {wavHeader(1, 2, 48000, 4, 192000), "", false},
    };
    std::string path = root + "/a.wav";
    for (const Case& c : cases) {
        writeFile(path, c.bytes);
        AudioToWAV::WAVInfo info;
        EXPECT_EQ(thrown([&] { info = AudioToWAV::readWAVHeader(path.c_str()); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(info.isCDAudio(), c.cd);
        }
    }
    // 529200 data bytes at 176400 a second make 3 seconds. The file holds just the header, so the
    // time must come from the announced size.
    writeFile(path, wavHeader(1, 2, 44100, 4, 176400 * 3));
    EXPECT_EQ(AudioToWAV::audioSuffix("a.wav", path.c_str()), " WAV 3");
    // The name decides on the format, not the file's content: the same WAV file under a .txt name
    // gets no suffix.
    EXPECT_EQ(AudioToWAV::audioSuffix("a.txt", path.c_str()), "");
    EXPECT_EQ(thrown([&] { AudioToWAV::readWAVHeader((root + "/none.wav").c_str()); }),
              "Cannot open " + root + "/none.wav");
}

TEST_F(AudioHeaders, MP3FrameHeaderGivesThePlayingTime) {
    std::string path = root + "/a.mp3";
    // An ID3-like lead-in with a false sync, then MPEG-1 layer III, 160 kbit/s, 44100 Hz, joint stereo.
    std::string data = std::string("ID3\xff\x10", 5) + "\xff\xfb\xa0\x40";
    // Pads the file to 100000 bytes; at 160 kbit/s, which is 20000 bytes a second, that plays for
    // 5 seconds.
    data.resize(100000, '\0');
    writeFile(path, data);
    AudioToWAV::MP3Info info = AudioToWAV::readMP3Info(path.c_str());
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.layer, 3);
    EXPECT_EQ(info.bitRate, 160);
    EXPECT_EQ(info.samplesPerSecond, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.bytesPerSecond, 20000);
    EXPECT_EQ(info.firstFrame, 5);
    EXPECT_EQ(AudioToWAV::audioSuffix("a.MP3", path.c_str()), " MP3 5");

    writeFile(path, std::string(1000, '\x11'));
    EXPECT_EQ(thrown([&] { AudioToWAV::readMP3Info(path.c_str()); }), "is not a MP3");
    // MPEG-2 layer III, index 9 (80 kbit/s), 22050 Hz, mono.
    writeFile(path, std::string("\xff\xf3\x90\xc0", 4) + std::string(40000, '\0'));
    info = AudioToWAV::readMP3Info(path.c_str());
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.bitRate, 80);
    EXPECT_EQ(info.samplesPerSecond, 22050);
    EXPECT_EQ(info.channels, 1);
}

// The playing time comes from the last page's granule: 882000 samples at 44100 Hz are 20 seconds.
// The earlier granules 1000 and 4000 must not be used.
TEST_F(AudioHeaders, OggIdentificationAndLastGranule) {
    std::string path = root + "/a.ogg";
    std::string id = std::string("\x01vorbis", 7) + le(0, 4) + '\x02' + le(44100, 4) + std::string(20, '\0');
    std::string data =
        oggPage(2, 0) + id + oggPage(0, 1000) + std::string(30000, 'z') + oggPage(0, 4000) + oggPage(4, 441000 * 2);
    writeFile(path, data);
    AudioToWAV::OggInfo info = AudioToWAV::readOggInfo(path.c_str());
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplesPerSecond, 44100);
    EXPECT_EQ(info.totalSamples, 882000);
    EXPECT_EQ(AudioToWAV::audioSuffix("a.ogg", path.c_str()), " OGG 20");

    writeFile(path, "no header here");
    EXPECT_EQ(thrown([&] { AudioToWAV::readOggInfo(path.c_str()); }), "no Vorbis identification header");
    writeFile(path, std::string("\x01vorbis", 7) + le(3, 4) + '\x02' + le(44100, 4));
    EXPECT_EQ(thrown([&] { AudioToWAV::readOggInfo(path.c_str()); }), "unknown vorbis_version 3");
}

// The size field is 1000 + 36, and 44100 frames of 4 bytes give 176400 bytes a second.
TEST(WAVHeader, FinishedTrackHeader) {
    unsigned char h[44];
    AudioToWAV::fillHeader(h, 1000);
    std::string s(reinterpret_cast<char*>(h), 44);
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(s.substr(4, 4), le(1036, 4));
    EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(s.substr(20, 16), le(1, 2) + le(2, 2) + le(44100, 4) + le(176400, 4) + le(4, 2) + le(16, 2));
    EXPECT_EQ(s.substr(36, 8), "data" + le(1000, 4));
}
