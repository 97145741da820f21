#pragma once
// Conversion of uploaded audio into CD audio (16-bit stereo samples at
// 44100 Hz in a WAV file): the bytes are streamed through an external
// decoder run as a child process, and the WAV header is written when the
// track is finished. Also the small header readers that give the playing
// time and format of an audio file.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class InputStream;
class Process;

class AudioToWAV {
public:
    static constexpr int kBlock = 4096;
    static constexpr int kHeaderSize = 44;
    // Longest silence of the decoder (no output, no input taken) accepted.
    static constexpr int kSilenceSeconds = 300;
    // Rounds (1 ms, then 20 ms) an upload waits for the decoders to take its
    // bytes: about 30 s, then it is answered as it stands.
    static constexpr int kSettleRounds = 100 + 1500;

    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    void setInput(InputStream* in) { input = in; }
    void addInput(long long n) { remaining += n; }
    void finishInput() {
        if (state == 0) state = 1;
    }
    // The next block of output (at most kBlock bytes); 0 when nothing more
    // can be produced now. data points into the converter.
    int nextBlock(const char** data);
    // The 44-byte header at the start of the file behind fd.
    void writeHeader(int fd);
    // After the output ended: throws when the decoder failed or gave no audio.
    void checkResult();
    // Skips the input still announced (the stream stays in step).
    void skipRemainingInput();
    // Skips that input and ends the decoders: no more output comes.
    void stop();

    long long getDataBytes() const { return dataBytes; }
    int getState() const { return state; }

    static void fillHeader(unsigned char header[kHeaderSize], long long dataBytes);

    struct WAVInfo {
        int formatTag = 0, channels = 0, samplesPerSecond = 0, bytesPerSecond = 0, blockAlign = 0;
        long long dataLength = 0;
        // 16-bit stereo 44100 Hz: a CD track as it stands.
        bool isCDAudio() const { return channels == 2 && blockAlign * 8 / channels == 16 && samplesPerSecond == 44100; }
    };
    struct MP3Info {
        int version = 0, layer = 0, bitRate = 0, samplesPerSecond = 0, channels = 0, bytesPerSecond = 0;
        long long fileSize = 0, firstFrame = 0;
    };
    struct OggInfo {
        int channels = 0, samplesPerSecond = 0;
        long long totalSamples = 0, fileSize = 0;
    };
    static WAVInfo readWAVHeader(const char* path);
    static MP3Info readMP3Info(const char* path);
    static OggInfo readOggInfo(const char* path);
    // " MP3 ", " OGG " or " WAV " and the playing time in seconds for a name
    // ending in an audio extension, "" for other names; throws when the
    // header cannot be read.
    static std::string audioSuffix(const char* name, const char* path);

protected:
    AudioToWAV();
    // feeder reads the audio on its input; producer (the same process, or
    // the last of a chain) writes the samples. Both are started here.
    void start(std::unique_ptr<Process> feeder, std::unique_ptr<Process> producer);

private:
    bool waitIo();
    // All input written has been taken, no output is pending and every
    // decoder is asleep waiting for more.
    bool decodersWaiting();
    // Logs the error text of the decoders whose error pipe has some.
    void drainErrors(const bool ready[2]);
    Process* out() const { return producer ? producer.get() : feeder.get(); }

    InputStream* input = nullptr;
    std::unique_ptr<Process> feeder;
    std::unique_ptr<Process> producer;
    long long remaining = 0;
    int inPos = 0, inLen = 0;
    int outFill = kHeaderSize;
    long long dataBytes = 0;
    int state = 0;
    int silentSeconds = 0;
    int settleRounds = 0;
    // The last round read output or wrote input.
    bool moved = false;
    bool errorEnded[2] = {false, false};
    char inBuffer[kBlock];
    char outBuffer[kBlock];
};

// sox: any WAV into CD audio.
class WAVToWAV : public AudioToWAV {
public:
    WAVToWAV();
};

// mpg123 with the configured arguments (which resample to 44100 Hz stereo).
class MP3ToWAV : public AudioToWAV {
public:
    MP3ToWAV();
};

// ogg123 writes the file's own rate and channels; sox makes CD audio of it.
class OggToWAV : public AudioToWAV {
public:
    OggToWAV();
};
