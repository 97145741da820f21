// Didazedez: reads the ISO header of a disc and compares a written disc with
// its source (a data tree, an ISO image file, or another drive's disc).
//
//   Didazedez -readISOHeader <start block> <device file>
//   Didazedez [maxSpeed=N] <source> <device file>
//
// Exit status: 0 equal, 1 differences found, 2 bad arguments, 3 a disc or
// source that cannot be read, 4 cancelled.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "DiscSource.h"
#include "IsoVolume.h"
#include "Verifier.h"
#ifdef DIDAZEDEZ_SIMULATED
#include "VirtualSource.h"
#endif

using namespace didazedez;

namespace {

#ifdef DIDAZEDEZ_SIMULATED
const char* const kProgram = "Didazedez-dummy";
#else
const char* const kProgram = "Didazedez";
#endif

int usage(const std::string& msg) {
    fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    fprintf(stderr,
            "usage: %s -readISOHeader <start block> <device file>\n"
            "       %s [maxSpeed=N] <source directory, image file or device> <device file>\n",
            kProgram, kProgram);
    return 2;
}

bool parseNumber(const char* s, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (!*s || *end || errno || v < 0 || v > max) return false;
    out = v;
    return true;
}

// The disc under test. When the program runs with more rights than its caller
// (installed set-user-id to reach the drives), only a block device is opened
// with them; everything after that runs with the caller's rights.
std::unique_ptr<DiscSource> openDisc(const std::string& device, int maxSpeed) {
#ifdef DIDAZEDEZ_SIMULATED
    if (auto v = openVirtualSource(device, maxSpeed)) return v;
    throw OpenError{"Cannot open " + device + ": No such device or address"};
#else
    if (geteuid() != getuid()) {
        struct stat st {};
        if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) throw OpenError{device + " is not a drive"};
    }
    return openFileSource(device, maxSpeed);
#endif
}

void dropRights() {
    if (getegid() != getgid() && setgid(getgid()) != 0) _exit(3);
    if (geteuid() != getuid() && setuid(getuid()) != 0) _exit(3);
}

std::unique_ptr<DiscSource> openSource(const std::string& path) {
#ifdef DIDAZEDEZ_SIMULATED
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        if (auto v = openVirtualSource(path, 0)) return v;
#endif
    return openFileSource(path, 0);
}

int readHeader(const std::string& startText, const std::string& device) {
    long start = 0;
    if (!parseNumber(startText.c_str(), 0x7fffffffL, start)) return usage("bad start block '" + startText + "'");
    auto disc = openDisc(device, 0);
    dropRights();
    IsoVolume vol(*disc, static_cast<uint32_t>(start));
    printf("volume ID = %s\n", vol.volumeId().c_str());
    printf("preparer ID = %s\n", vol.preparer().c_str());
    return 0;
}

int verify(int maxSpeed, const std::string& source, const std::string& device) {
    auto disc = openDisc(device, maxSpeed);
    dropRights();
    struct stat st {};
    Verifier v(stdout);
    VerifyResult r;
    if (stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        IsoVolume vol(*disc, disc->lastSessionStart());
        r = v.compareTree(source, vol);
    } else {
        auto src = openSource(source);
        r = v.compareImage(*src, src->lastSessionStart(), *disc, disc->lastSessionStart());
    }
    if (r.cancelled) return 4;
    if (r.errors > 0) {
        printf("%ld differences\n", r.errors);
        return 1;
    }
    printf("verify OK\n");
    return 0;
}

int run(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "-readISOHeader") == 0) {
        if (argc != 4) return usage("-readISOHeader needs a start block and a device file");
        return readHeader(argv[2], argv[3]);
    }
    int i = 1;
    long maxSpeed = 0;
    if (i < argc && std::strncmp(argv[i], "maxSpeed=", 9) == 0) {
        if (!parseNumber(argv[i] + 9, 1000, maxSpeed)) return usage(std::string("bad ") + argv[i]);
        ++i;
    }
    if (argc - i != 2) return usage("expected a source and a device file");
    return verify(static_cast<int>(maxSpeed), argv[i], argv[i + 1]);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const OpenError& e) {
        bool cancelled = e.text == "cancelled";
        printf("%s\n", cancelled ? "cancelled" : e.text.c_str());
        return cancelled ? 4 : 3;
    } catch (const std::exception& e) {
        printf("%s: %s\n", kProgram, e.what());
        return 3;
    }
}
