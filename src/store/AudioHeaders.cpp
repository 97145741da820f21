// The header readers of the audio converter: format and playing time of WAV,
// MP3 and Ogg Vorbis files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Exception.h"
#include "store/AudioToWAV.h"

namespace {

// Lets the readers below throw at any point without leaving the file open.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The "e" in the mode sets close-on-exec, so a child process that executes a decoder does not
// inherit the file. Failure throws, so callers never get a null pointer.
FilePtr openAudio(const char* path) {
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) throw new Exception(String::tmp->append("Cannot open ")->append(path));
    return FilePtr(f);
}

// Gives 0 when the size cannot be found, which leads to a playing time of 0 for an MP3.
long long fileSize(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a signed
// int. The bytes 44 AC 00 00 give 44100.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// kbit/s by table (MPEG-1 layer I, II, III; MPEG-2 layer I, II/III) and index.
const int kBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

// The length is compared first, so a short name never makes the pointer start before the text.
// Case matters.
bool endsWith(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

}  // namespace

// Takes the fields from fixed offsets, the same ones fillHeader writes. A file shorter than the
// header is refused like one with the wrong marks.
AudioToWAV::WAVInfo AudioToWAV::readWAVHeader(const char* path) {
    FilePtr f = openAudio(path);
    unsigned char h[kHeaderSize];
    if (fread(h, 1, sizeof h, f.get()) != sizeof h || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    WAVInfo info;
    info.formatTag = le16(h + 20);
    // Format tag 1 is uncompressed PCM.
    if (info.formatTag != 1) throw new Exception("has an invalid format");
    info.channels = le16(h + 22);
    info.samplesPerSecond = static_cast<int>(le32(h + 24));
    info.bytesPerSecond = static_cast<int>(le32(h + 28));
    info.blockAlign = le16(h + 32);
    info.dataLength = le32(h + 40);
    return info;
}

// Scans for the first bytes that look like a frame header and describes the whole file by that one
// frame, so the playing time derived from it assumes a constant bit rate.
AudioToWAV::MP3Info AudioToWAV::readMP3Info(const char* path) {
    FilePtr f = openAudio(path);
    MP3Info info;
    info.fileSize = fileSize(f.get());
    long long pos = 0;
    auto next = [&]() {
        int c = getc(f.get());
        if (c == EOF) throw new Exception("is not a MP3");
        pos++;
        return c;
    };
    for (;;) {
        if (next() != 0xFF) continue;
        int b1 = next();
        if (b1 < 0xF0) continue;
        // In an array: GCC warns falsely about plain locals here when sanitizing.
        int b23[2] = {0, 0};
        b23[0] = next();
        // A bit rate index of 15 is not valid in a frame header, so the search goes on.
        if (b23[0] >= 0xF0) continue;
        b23[1] = next();
        const int b2 = b23[0], b3 = b23[1];
        // Four header bytes have been consumed, so the frame began four bytes back.
        info.firstFrame = pos - 4;
        bool mpeg1 = (b1 & 0x08) != 0;
        info.version = mpeg1 ? 1 : 2;
        int layerBits = (b1 >> 1) & 3;
        // The layer bits count backwards: 3 is layer I, 2 is layer II, 1 is layer III, and 0 is
        // reserved. The reserved value is then looked up as layer III.
        info.layer = layerBits == 0 ? 0 : 4 - layerBits;
        int layerIndex = info.layer >= 1 ? info.layer - 1 : 2;
        int table = mpeg1 ? layerIndex : (layerIndex == 0 ? 3 : 4);
        // For the bytes FF FB 90, the second gives MPEG-1 layer III and so table 2; index 9 there
        // is 128 kbit/s, and the rate index 0 is 44100.
        int rate = kBitRates[table][(b2 >> 4) & 0x0F];
        // A zero from the table becomes 1, which keeps bytesPerSecond above zero for later
        // division.
        info.bitRate = rate == 0 ? 1 : rate;
        static const int kRates1[4] = {44100, 48000, 32000, -1};
        static const int kRates2[4] = {22050, 24000, 16000, -1};
        info.samplesPerSecond = (mpeg1 ? kRates1 : kRates2)[(b2 >> 2) & 3];
        info.channels = ((b3 >> 6) & 3) == 3 ? 1 : 2;
        // One kbit/s is 125 bytes per second, so 128 gives 16000.
        info.bytesPerSecond = info.bitRate * 125;
        return info;
    }
}

AudioToWAV::OggInfo AudioToWAV::readOggInfo(const char* path) {
    FilePtr f = openAudio(path);
    OggInfo info;
    info.fileSize = fileSize(f.get());
    static const unsigned char kId[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    size_t matched = 0;
    while (matched < sizeof kId) {
        int c = getc(f.get());
        if (c == EOF) throw new Exception("no Vorbis identification header");
        if (c == kId[matched]) {
            matched++;
        } else {
            // No rewinding is needed after a mismatch: the byte 1 occurs only at the start of the
            // pattern, so a new match can begin only at the current byte.
            matched = c == kId[0] ? 1 : 0;
        }
    }
    // Nine bytes: four of version, one of channels and four of sample rate.
    unsigned char fields[9];
    if (fread(fields, 1, sizeof fields, f.get()) != sizeof fields)
        throw new Exception("no Vorbis identification header");
    int32_t version = static_cast<int32_t>(le32(fields));
    if (version > 0) throw new Exception("unknown vorbis_version %d", static_cast<int>(version));
    info.channels = fields[4];
    info.samplesPerSecond = static_cast<int>(le32(fields + 5));

    long long here = ftello(f.get());
    // Only the last 16384 bytes are searched, but never from before the header just read: a file
    // of 100000 bytes is read from 83616.
    long long from = info.fileSize - 16384 > here ? info.fileSize - 16384 : here;
    if (fseeko(f.get(), from, SEEK_SET) != 0) return info;
    std::vector<unsigned char> tail;
    unsigned char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) tail.insert(tail.end(), buf, buf + n);
    for (size_t i = 0; i + 5 < tail.size(); i++) {
        if (memcmp(&tail[i], "OggS", 4) != 0 || tail[i + 4] != 0) continue;
        unsigned char type = tail[i + 5];
        // Only pages flagged as first (0x02) or last (0x04) of a stream count, and the eight
        // position bytes must lie within the buffer. Later matches overwrite earlier ones, so the
        // last one wins.
        if ((type & 0x06) == 0 || i + 14 > tail.size()) continue;
        uint64_t granule = 0;
        // The position is stored lowest byte first, so it is assembled from the top byte down. In
        // Vorbis it counts samples per channel.
        for (int b = 7; b >= 0; b--) granule = granule << 8 | tail[i + 6 + static_cast<size_t>(b)];
        info.totalSamples = static_cast<long long>(granule);
    }
    return info;
}

// The name selects the reader and path is what gets opened. An MP3 of 4800000 bytes at 128 kbit/s
// gives " MP3 300"; an unknown ending gives an empty string without opening the file. Reader
// exceptions pass to the caller.
std::string AudioToWAV::audioSuffix(const char* name, const char* path) {
    long long seconds = 0;
    const char* kind;
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) {
        MP3Info i = readMP3Info(path);
        kind = " MP3 ";
        seconds = i.bytesPerSecond < 1 ? 0 : i.fileSize / i.bytesPerSecond;
    } else if (endsWith(name, ".ogg") || endsWith(name, ".OGG")) {
        OggInfo i = readOggInfo(path);
        kind = " OGG ";
        seconds = i.samplesPerSecond < 1 ? 0 : i.totalSamples / i.samplesPerSecond;
    } else if (endsWith(name, ".wav") || endsWith(name, ".WAV")) {
        WAVInfo i = readWAVHeader(path);
        kind = " WAV ";
        seconds = i.bytesPerSecond < 1 ? 0 : i.dataLength / i.bytesPerSecond;
    } else {
        return "";
    }
    return kind + std::to_string(seconds);
}
