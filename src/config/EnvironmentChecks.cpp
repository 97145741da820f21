// The environment checks of the reload: tools that must exist and may need
// the set-user-id bit, files and directories the daemon must read and write,
// and the raw devices of the writers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "sys/Process.h"

namespace {

using Text::withoutTrailingSlash;

// Any stat failure counts as missing, including a dangling link or a parent directory that may not
// be searched.
bool pathExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

// internal demands a readable file at the item named tool plus "InternalPath"; root demands that
// the tool can run as root. For ("cdrecord", true, false) the item is cdrecordInternalPath, and
// the root test follows only if setuid is set. Simulation skips both tests, but the path from
// getToolPath must exist in either mode.
void Config::checkTool(const char* tool, bool internal, bool root) {
    bool simulation = getActiveBoolean("simulation");
    std::string t(tool);
    if (!simulation && internal) {
        const char* internalPath = getActiveValue((t + "InternalPath").c_str())->c_str();
        // The "e" flag sets close-on-exec, so a program started by another thread meanwhile does
        // not inherit the file.
        FILE* f = fopen(internalPath, "re");
        if (!f)
            throw new Exception(String::tmp->append("Cannot read the required tool ")->append(internalPath),
                                String::tmp->append("/config/error/")->append(tool)->append(".html"));
        fclose(f);
    }
    std::string path = withoutTrailingSlash(getToolPath(tool));
    if (!pathExists(path.c_str())) {
        // The search starts at index 1, so a match at the very start of the path does not count. A
        // path with a later match gets the tool's own error page, other paths an anchor on the
        // tools page.
        String* help = path.find("sox", 1) != std::string::npos
                           ? String::tmp->append("/config/error/")->append(tool)->append(".html")
                           : String::tmp->append("/config/tools.html#")->append(tool);
        throw new Exception(
            String::tmp->append("The tool ")->append(tool)->append(" (")->append(path)->append(") does not exist"),
            help);
    }
    if (!simulation && (root || (internal && setuid))) checkRootTool(path.c_str());
    processLog()->log(2, String::tmp->append(tool)->append(" = ")->append(path));
}

void Config::checkRootTool(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) throw new Exception(String::tmp->append("Cannot find ")->append(path));
    // A daemon running as root needs no set-user-id bit, but the file must still exist, which is
    // why stat comes first.
    if (uid == 0) return;
    // A root-owned file of mode 4750 in the daemon's group passes through S_ISUID and S_IXGRP. The
    // same file with mode 0750 fails for want of the set-user-id bit, and with 4755 the group no
    // longer matters because S_IXOTH is set.
    bool rootSetuid = st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
    bool runnable = ((st.st_mode & S_IXGRP) != 0 && (int)st.st_gid == gid) || (st.st_mode & S_IXOTH) != 0;
    if (rootSetuid && runnable) return;
    throw new Exception(String::tmp->append("Cannot run ")->append(path)->append(" as root"),
                        String::tmp->append("Try\n<ul>\n<li>run<br>[chown root.")
                            ->append(group.c_str())
                            ->append(" ")
                            ->append(path)
                            ->append("<br>\nchmod 4750 ")
                            ->append(path)
                            ->append("]</li></ul>"));
}

void Config::checkFileAccess(const char* what, String* path) {
    // Permission bits do not hold root back, so there is nothing to test.
    if (uid == 0) return;
    std::string p = withoutTrailingSlash(path ? path->c_str() : "");
    if (canReadWrite(p.c_str(), uid, gid, 1024) == 0) return;
    throw new Exception(String::tmp->append("The user \"")
                            ->append(user.c_str())
                            ->append("\" cannot read and/or write the ")
                            ->append(what)
                            ->append(" \"")
                            ->append(p)
                            ->append("\""),
                        String::tmp->append("Try\n<ul>\n<li>run<br>[chown ")
                            ->append(user.c_str())
                            ->append(" ")
                            ->append(p)
                            ->append("]</li></ul>"));
}

// Returns 0 when path, and for a directory what lies below it, has the read and write bits for the
// given uid and gid, else -1 at the first entry that fails. It goes by the mode bits and the ids
// passed in, except that opening a directory depends on the rights of the process itself.
int Config::canReadWrite(const char* path, int uid, int gid, int depth) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    // Only one class of bits applies, as in the kernel: a match on the owner rules out the group
    // and the others. A file of mode 0460 fails for its owner, who may only read, although its
    // group may read and write.
    mode_t need;
    if ((int)st.st_uid == uid)
        need = S_IRUSR | S_IWUSR;
    else if ((int)st.st_gid == gid)
        need = S_IRGRP | S_IWGRP;
    else
        need = S_IROTH | S_IWOTH;
    if ((st.st_mode & need) != need) return -1;
    // depth limits the recursion. At 0 a directory passes on its own bits and its entries are not
    // looked at.
    if (!S_ISDIR(st.st_mode) || depth < 1) return 0;
    std::unique_ptr<DIR, DirCloser> dir(opendir(path));
    if (!dir) return -1;
    while (struct dirent* e = readdir(dir.get())) {
        // These two entries name the directory itself and its parent; descending into them would
        // leave the tree or repeat it.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string child = std::string(path) + "/" + e->d_name;
        if (canReadWrite(child.c_str(), uid, gid, depth - 1) != 0) return -1;
    }
    return 0;
}

int Config::ownedBy(const char* path, int uid, int level) {
    struct stat st;
    // Links below the top are not followed: a link may point anywhere, and
    // only what lies in the directory itself must be ours.
    int rc = level <= 1 ? stat(path, &st) : lstat(path, &st);
    // One entry with another owner, or one that cannot be examined, fails the whole tree. The mode
    // bits play no part here, unlike in canReadWrite.
    if (rc != 0 || (int)st.st_uid != uid) return -1;
    if (!S_ISDIR(st.st_mode)) return 0;
    std::unique_ptr<DIR, DirCloser> dir(opendir(path));
    if (!dir) return -1;
    while (struct dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string child = std::string(path) + "/" + e->d_name;
        if (ownedBy(child.c_str(), uid, level + 1) != 0) return -1;
    }
    return 0;
}

void Config::checkRawDevices() {
    if (getActiveBoolean("simulation")) return;
    for (int i = 0; i < writerCount; ++i) {
        std::string path = withoutTrailingSlash(writers[i].deviceFile.c_str());
        if (!pathExists(path.c_str()))
            throw new Exception(String::tmp->append("The raw device ")->append(path)->append(" does not exist!"));
        // prepareDevice returns nothing and swallows an Exception from its helper, so the access
        // call after it decides whether the device is usable.
        prepareDevice(path.c_str());
        if (access(path.c_str(), R_OK | W_OK) != 0)
            throw new Exception(
                String::tmp->append("Cannot read and/or write the raw device ")->append(path)->append("!"),
                String::tmp->append("Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>")
                    ->append("$ chown ")
                    ->append(user.c_str())
                    ->append(" ")
                    ->append(path)
                    ->append("\n$ chmod u+rw")
                    ->append(" ")
                    ->append(path)
                    ->append("</pre></td></tr></table>"));
    }
}

// Tries to make a device usable through the rootGate program, which gets the command word, the
// path and the daemon's numeric uid. It does nothing in simulation, for a missing path, or when
// the device can already be read and written.
void Config::prepareDevice(const char* path) {
    if (getActiveBoolean("simulation")) return;
    if (!pathExists(path)) {
        processLog()->log(1, String::tmp->append("FIXME: ")->append(path)->append(" does not exist"));
        return;
    }
    // The helper is only asked when the device is not ours to use yet.
    if (access(path, R_OK | W_OK) == 0) return;
    processLog()->log(3, String::tmp->append("Owner of ")->append(path)->append(" changed"));
    Process helper(getActiveValue("rootGatePath")->c_str());
    helper.addArg("prepareDevice");
    helper.addArg(path);
    helper.addArg("%d", uid);
    helper.setOutputLog(nullptr);
    try {
        helper.start(nullptr, false);
        helper.closeStdin();
        // The output is read to its end and dropped before the result is fetched.
        while (helper.readLine(60) != nullptr) {
        }
        helper.getResult();
    } catch (Exception* raw) {
        // The access test of the caller reports the outcome.
        ExceptionPtr e(raw);
        processLog()->log(2, String::tmp->append("Config::prepareDevice(): ")->append(e->getMessage()));
    }
}
