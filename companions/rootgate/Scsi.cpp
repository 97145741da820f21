// "-scsi": asks the kernel to rescan every SCSI host, so that a drive that
// dropped off the bus (after a failed command) is found again.
#include "RootGate.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace rootgate {

int rescanScsi(const Caller&) {
    static const char hosts[] = "/sys/class/scsi_host";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(hosts), closedir);
    if (!dir) {
        complain("-scsi: no SCSI host found (%s: %s)", hosts, strerror(errno));
        return kFailed;
    }
    int scanned = 0, failed = 0;
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::string path = std::string(hosts) + "/" + entry->d_name + "/scan";
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // "- - -": every channel, target and logical unit.
        bool ok = fd >= 0 && write(fd, "- - -\n", 6) == 6;
        int err = errno;
        if (fd >= 0) close(fd);
        if (ok) {
            ++scanned;
            printf("-scsi: rescanned %s\n", entry->d_name);
        } else {
            ++failed;
            complain("-scsi: cannot rescan %s: %s", entry->d_name, strerror(err));
        }
    }
    fflush(stdout);
    if (scanned == 0) {
        if (failed == 0) complain("-scsi: no SCSI host found");
        return kFailed;
    }
    return failed == 0 ? kOk : kFailed;
}

}  // namespace rootgate
