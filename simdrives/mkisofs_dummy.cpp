// mkisofs-dummy: runs the real mkisofs, but lets "-M" name a virtual drive
// (its address or device file, as the daemon passes it for a second CD
// session) by putting the medium's image file in its place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SimStore.h"

using namespace sim;

namespace {

std::string realMkisofs() {
    if (const char* e = getenv("BURNERD_MKISOFS"); e && *e) return e;
    for (const char* p : {"/usr/bin/genisoimage", "/usr/bin/mkisofs", "/usr/local/bin/mkisofs"})
        if (access(p, X_OK) == 0) return p;
    return "genisoimage";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args{realMkisofs()};
    try {
        SimStore store;
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
            if (std::strcmp(argv[i], "-M") != 0 || i + 1 >= argc) continue;
            std::string dev = argv[++i];
            struct stat st {};
            if (stat(dev.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                auto lk = store.lock();
                if (auto d = store.resolve(dev); d && !d->medium.empty()) dev = store.imagePath(d->medium);
            }
            args.push_back(dev);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "mkisofs-dummy: %s\n", e.what());
        return 1;
    }
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    fprintf(stderr, "mkisofs-dummy: cannot run %s: %s\n", av[0], strerror(errno));
    return 127;
}
