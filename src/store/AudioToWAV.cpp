#include "store/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "sys/Process.h"

namespace {

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The CD audio form of sox's raw output, whatever the input was.
void addCDAudioOutput(Process& sox) {
    for (const char* a : {"-t", ".raw", "-r", "44100", "-b", "16", "-c", "2", "-e", "signed-integer", "-L", "-"})
        sox.addArg(a);
}

// Error text is read only when poll says there is some, and never waited for.
void setNonBlocking(int fd) {
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits (bounded) until the child has ended, without reaping it.
bool endedWithin(pid_t pid, int seconds) {
    // A decoder whose output has ended is usually gone within a millisecond
    // or two: look often at first, then every 20 ms.
    long long waitedUs = 0;
    for (int step = 0; waitedUs < seconds * 1000000LL; step++) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
        if (info.si_pid == pid) return true;
        int pause = step < 100 ? 1000 : 20000;
        usleep(static_cast<useconds_t>(pause));
        waitedUs += pause;
    }
    return false;
}

bool hasEnded(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

bool pipeEmpty(int fd) {
    int pending = 0;
    return fd < 0 || (ioctl(fd, FIONREAD, &pending) == 0 && pending == 0);
}

// 'S' for a child asleep (blocked on a pipe), '?' when it cannot be read.
char runState(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr) return '?';
    char text[512];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // The name in parentheses may hold anything: the state follows the last ')'.
    const char* close = strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] != '\0' ? close[2] : '?';
}

}  // namespace

AudioToWAV::AudioToWAV() {
    memset(inBuffer, 0, sizeof inBuffer);
    memset(outBuffer, 0, sizeof outBuffer);
}

AudioToWAV::~AudioToWAV() {
    // A decoder still running is stopped; Process reaps it.
    if (feeder) feeder->terminate();
    if (producer) producer->terminate();
}

void AudioToWAV::start(std::unique_ptr<Process> first, std::unique_ptr<Process> last) {
    first->logArgs();
    first->start(nullptr, true);
    setNonBlocking(first->stderrFd());
    feeder = std::move(first);
    if (last) {
        int fd = fcntl(feeder->stdoutFd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw new Exception("cannot start the audio converter");
        last->setStdinFd(fd);
        last->logArgs();
        last->start(nullptr, true);
        setNonBlocking(last->stderrFd());
        producer = std::move(last);
    }
}

WAVToWAV::WAVToWAV() {
    auto sox = std::make_unique<Process>(theConfig->getActiveValue("soxPath")->c_str());
    for (const char* a : {"-t", ".wav", "-"}) sox->addArg(a);
    addCDAudioOutput(*sox);
    start(std::move(sox), nullptr);
}

MP3ToWAV::MP3ToWAV() {
    auto mpg = std::make_unique<Process>(theConfig->getActiveValue("mpg123Path")->c_str());
    mpg->addArgs(theConfig->getActiveValue("mpg123Args")->c_str());
    start(std::move(mpg), nullptr);
}

OggToWAV::OggToWAV() {
    auto ogg = std::make_unique<Process>(theConfig->getActiveValue("ogg123Path")->c_str());
    // A WAV stream carries the rate and channels of the file to sox.
    for (const char* a : {"-d", "wav", "-f", "-", "-q", "-"}) ogg->addArg(a);
    auto sox = std::make_unique<Process>(theConfig->getActiveValue("soxPath")->c_str());
    for (const char* a : {"-t", "wav", "-"}) sox->addArg(a);
    addCDAudioOutput(*sox);
    start(std::move(ogg), std::move(sox));
}

void AudioToWAV::drainErrors(const bool ready[2]) {
    Process* procs[2] = {feeder.get(), producer.get()};
    for (int i = 0; i < 2; i++) {
        Process* p = procs[i];
        if (!ready[i] || p == nullptr || p->stderrFd() < 0 || errorEnded[i]) continue;
        char text[1024];
        for (;;) {
            ssize_t n = read(p->stderrFd(), text, sizeof text - 1);
            if (n == 0) errorEnded[i] = true;
            if (n <= 0) break;
            text[n] = '\0';
            processLog()->log(5, String::tmp->append("converter: ")->append(text));
        }
    }
}

bool AudioToWAV::waitIo() {
    struct pollfd fds[4];
    int n = 0;
    bool wantWrite = state < 2 && inPos < inLen;
    if (out()->stdoutFd() >= 0) fds[n++] = {out()->stdoutFd(), POLLIN, 0};
    if (wantWrite && feeder->stdinFd() >= 0) fds[n++] = {feeder->stdinFd(), POLLOUT, 0};
    Process* procs[2] = {feeder.get(), producer.get()};
    int errorSlot[2] = {-1, -1};
    for (int i = 0; i < 2; i++)
        if (Process* p = procs[i]; p != nullptr && p->stderrFd() >= 0 && !errorEnded[i]) {
            errorSlot[i] = n;
            fds[n++] = {p->stderrFd(), POLLIN, 0};
        }
    // Input still to be read from the client: no reason to wait here.
    int timeoutMs = (inPos >= inLen && remaining > 0 && state == 0) ? 0 : 1000;
    int r;
    do {
        r = poll(fds, static_cast<nfds_t>(n), timeoutMs);
    } while (r < 0 && errno == EINTR);
    bool errorsReady[2] = {false, false};
    for (int i = 0; i < 2; i++) errorsReady[i] = r > 0 && errorSlot[i] >= 0 && fds[errorSlot[i]].revents != 0;
    drainErrors(errorsReady);
    return r > 0 || timeoutMs == 0;
}

int AudioToWAV::nextBlock(const char** data) {
    *data = outBuffer;
    if (state == 3 && outFill == 0) return 0;
    for (;;) {
        // While bytes move, the pipes are simply tried again; only a round
        // that moved nothing waits for one of them.
        if (moved) {
            silentSeconds = 0;
        } else if (!waitIo()) {
            if (++silentSeconds >= kSilenceSeconds) {
                skipRemainingInput();
                throw new Exception("audio converter does not respond");
            }
        } else {
            silentSeconds = 0;
        }
        moved = false;
        if (state != 3) {
            int got = out()->readRaw(outBuffer + outFill, kBlock - outFill);
            if (got == 0) {
                state = 3;
            } else if (got > 0) {
                outFill += got;
                dataBytes += got;
                moved = true;
            }
        }
        if (state == 3) {
            if (remaining == 0 && inPos >= inLen) {
                int n = outFill;
                outFill = 0;
                return n;
            }
            skipRemainingInput();
            throw new Exception("unexpected end of converter");
        }
        if (outFill == kBlock) {
            outFill = 0;
            return kBlock;
        }
        if (remaining == 0 && inPos >= inLen) {
            if (state == 0) {
                // The upload's bytes are all written; its answer waits until
                // the decoders have taken them, so that one refusing them
                // (a header sox does not accept) fails this upload.
                if (decodersWaiting() || ++settleRounds > kSettleRounds) {
                    settleRounds = 0;
                    return 0;
                }
                moved = true;
                usleep(settleRounds < 100 ? 1000 : 20000);
                continue;
            }
            if (state == 1) {
                feeder->closeStdin();
                state = 2;
            }
            continue;
        }
        if (inPos >= inLen && remaining > 0) {
            int want = static_cast<int>(remaining < kBlock ? remaining : kBlock);
            int got = input ? input->read(inBuffer, 0, want) : 0;
            if (got <= 0) {
                remaining = 0;
                throw new Exception("unexpected end of inStream");
            }
            remaining -= got;
            inPos = 0;
            inLen = got;
        }
        if (inPos < inLen) {
            int put = feeder->writeRaw(inBuffer + inPos, inLen - inPos);
            if (put > 0) {
                inPos += put;
                moved = true;
            }
        }
    }
}

bool AudioToWAV::decodersWaiting() {
    if (!pipeEmpty(out()->stdoutFd())) return false;
    Process* procs[2] = {feeder.get(), producer.get()};
    int inputs[2] = {feeder->stdinFd(), producer ? feeder->stdoutFd() : -1};
    for (int i = 0; i < 2; i++) {
        Process* p = procs[i];
        if (p == nullptr || p->getPid() <= 0) continue;
        // One that ended is looked at further: its output ends, and the
        // loop reads that end.
        if (hasEnded(p->getPid())) return false;
        if (!pipeEmpty(inputs[i])) return false;
        // Without a readable /proc the upload is answered as it stands.
        char run = runState(p->getPid());
        if (run != 'S' && run != '?') return false;
    }
    return true;
}

void AudioToWAV::skipRemainingInput() {
    if (remaining > 0 && input != nullptr) input->skip(static_cast<long>(remaining));
    remaining = 0;
    inPos = inLen = 0;
}

void AudioToWAV::stop() {
    skipRemainingInput();
    // A decoder blocked on a full output pipe may wait for it to drain
    // before it minds a signal: its pipes go first.
    for (Process* p : {feeder.get(), producer.get()}) {
        if (p == nullptr) continue;
        p->closeStdin();
        p->closeStdout();
    }
    if (feeder) feeder->terminate();
    if (producer) producer->terminate();
    state = 3;
    outFill = 0;
}

void AudioToWAV::checkResult() {
    for (Process* p : {feeder.get(), producer.get()}) {
        if (p == nullptr) continue;
        if (!endedWithin(p->getPid(), 30)) p->terminate();
        int result = p->getResult();
        if (result != 0) {
            processLog()->logf(3, "AudioToWAV: %s ended with %d", p->getArg(0), result);
            throw new Exception("audio conversion failed: the decoder ended with code %d", result);
        }
    }
    if (dataBytes == 0) throw new Exception("audio conversion failed: the decoder gave no audio");
}

void AudioToWAV::fillHeader(unsigned char h[kHeaderSize], long long dataBytes) {
    uint32_t len = static_cast<uint32_t>(dataBytes > 0xffffffd0LL ? 0xffffffd0LL : dataBytes);
    memcpy(h, "RIFF", 4);
    put32(h + 4, len + 36);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, 44100);
    put32(h + 28, 176400);
    put16(h + 32, 4);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, len);
}

void AudioToWAV::writeHeader(int fd) {
    unsigned char h[kHeaderSize];
    fillHeader(h, dataBytes);
    int done = 0;
    while (done < kHeaderSize) {
        ssize_t n = pwrite(fd, h + done, static_cast<size_t>(kHeaderSize - done), done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw new Exception("cannot store track");
        done += static_cast<int>(n);
    }
    fdatasync(fd);
}
