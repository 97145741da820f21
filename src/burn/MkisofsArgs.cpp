/*
 * Builds the argument list that turns a session's data tree into an ISO image and starts the tool
 * with it. buildMkisofsArgs() gathers job, writer and configuration values into an MkisofsInput,
 * and Mkisofs::arguments() turns them into options. The process runs with the tree as its working
 * directory, because the list ends in ".". Building the list has side effects: isolinuxArguments()
 * may replace the boot loader in the tree and change its mode. imageOnStdout() and the "-o" choice
 * in arguments() test the same setting and medium type, so they have to be changed together.
 */
#include "burn/MkisofsArgs.h"

#include "burn/CdrecordArgs.h"
#include "burn/ChecksumReport.h"
#include "burn/DataTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "burn/BurnJob.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "store/Session.h"
#include "sys/Process.h"

namespace {

constexpr const char* kSyslinuxIsolinux = "/usr/lib/syslinux/isolinux.bin";
constexpr off_t kMaxBootLoaderBytes = 16 * 1024 * 1024;

// The root itself stays: "/data//" becomes "/data", while "/" and an empty string come back
// unchanged.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A plain prefix test, so the "CD-R" asked for below also matches "CD-RW".
bool startsWith(const String& s, const char* prefix) { return strncmp(s.c_str(), prefix, strlen(prefix)) == 0; }

std::string localTime(time_t t, const char* format) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, format, &tmv);
    return buf;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// Reads a whole file; false when it cannot be examined or opened.
bool readWhole(const std::string& path, std::string& out) {
    FdCloser f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    struct stat st;
    // A boot loader is small; a link to anything else is not copied whole
    // into memory.
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBootLoaderBytes) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, (size_t)n);
        // Checked again while reading, because the file may grow after fstat(). A false result can
        // leave part of the data in out.
        if ((off_t)out.size() > kMaxBootLoaderBytes) return false;
    }
    return true;
}

// mkisofs writes its boot information table into isolinux.bin, so the file
// must be a real file of the session: a link is replaced by a copy of what
// it points to, a missing file by the system's isolinux.bin.
void makeRealIsolinuxBin(const std::string& bin) {
    struct stat st;
    // lstat() looks at the name itself, so a dangling link counts as existing and is handled as a
    // link.
    bool exists = lstat(bin.c_str(), &st) == 0;
    bool isLink = exists && S_ISLNK(st.st_mode);
    if (exists && !isLink) return;
    std::string source = kSyslinuxIsolinux;
    if (isLink) {
        char target[4096];
        ssize_t n = readlink(bin.c_str(), target, sizeof target - 1);
        if (n > 0) {
            // readlink() does not terminate the text; the byte held back in its size argument
            // leaves room for this.
            target[n] = '\0';
            source = target;
            // A relative link points from the link's own directory.
            if (source[0] != '/') source = bin.substr(0, bin.rfind('/') + 1) + source;
        }
    }
    std::string data;
    // The source is read before the link is removed, so an unreadable source leaves the tree as it
    // was.
    if (!readWhole(source, data)) return;
    if (isLink) unlink(bin.c_str());
    // O_EXCL makes the open fail if the name exists again by now, so nothing is written through a
    // new link or over another file.
    FdCloser f{open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (f.fd < 0) return;
    size_t written = 0;
    // write() may take fewer bytes than offered, so each round goes on from the count reached.
    while (written < data.size()) {
        ssize_t n = write(f.fd, data.data() + written, data.size() - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    processLog()->log(5, String::tmp->append("boot: ")
                             ->append(bin)
                             ->append(' ')
                             ->append((long long)written)
                             ->append(" of ")
                             ->append((long long)data.size())
                             ->append(" bytes"));
}

}  // namespace

namespace Mkisofs {

const char* preparerBase() { return "Burnerd Pro 2.7.3"; }

const char* defaultInputCharset() {
    // A tool that takes UTF-8 names gets the names as the daemon stored them.
    return theConfig != nullptr && theConfig->useUTF8 ? "utf-8" : "iso8859-1";
}

std::vector<std::string> bootImageArguments(const std::string& rootDir, const std::string& bootImage) {
    std::vector<std::string> out{"-eltorito-boot", bootImage};
    // The catalog goes beside the boot image: "boot/grub/eltorito.img" gives "boot/grub/boot.cat".
    size_t slash = bootImage.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : bootImage.substr(0, slash);
    out.push_back("-eltorito-catalog");
    out.push_back(dir + "/boot.cat");
    struct stat st;
    std::string file = withoutTrailingSlashes(rootDir + "/" + bootImage);
    // The size picks the emulation: 1474560 bytes (1440 * 1024) adds no option, 20971520 bytes
    // adds "-hard-disk-boot", and 2048 bytes adds "-no-emul-boot", as does a file that stat()
    // cannot find.
    if (stat(file.c_str(), &st) != 0) {
        out.push_back("-no-emul-boot");
    } else if (st.st_size == 1228800 || st.st_size == 1474560 || st.st_size == 2949120) {
        // a floppy image: mkisofs's default emulation
    } else if (st.st_size >= 10485760) {
        out.push_back("-hard-disk-boot");
    } else {
        out.push_back("-no-emul-boot");
    }
    return out;
}

// Looks for isolinux at the root first, then under boot. dir is the path on this machine, prefix
// the matching start of the path inside the image. An empty list means the image is built without
// boot options.
std::vector<std::string> isolinuxArguments(const std::string& rootDir) {
    std::string prefix;
    std::string dir = rootDir + "/isolinux";
    if (!isDirectory(dir)) {
        prefix = "boot/";
        dir = rootDir + "/boot/isolinux";
        if (!isDirectory(dir)) return {};
    }
    std::string cfg = dir + "/isolinux.cfg";
    struct stat st;
    if (stat(cfg.c_str(), &st) != 0) return {};
    processLog()->log(5, String::tmp->append("boot: ")->append(cfg)->append(" found"));
    std::string bin = dir + "/isolinux.bin";
    makeRealIsolinuxBin(bin);
    // A link that is still here could not be replaced by a copy, and patching through it would
    // change a file outside the session.
    if (lstat(bin.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    // The boot information table is written into this file, so it needs write permission; access()
    // then confirms it, for instance when chmod() failed because another user owns the file.
    chmod(bin.c_str(), 0644);
    if (access(bin.c_str(), W_OK) != 0) return {};
    processLog()->log(5, String::tmp->append("boot: ")->append(bin)->append(" OK"));
    return {"-b",
            prefix + "isolinux/isolinux.bin",
            "-c",
            prefix + "isolinux/boot.cat",
            "-no-emul-boot",
            "-boot-load-size",
            "4",
            "-boot-info-table"};
}

std::string volumeId(const BurnOptions& options, time_t now) {
    std::string id = options.volumeID.str();
    if (id.empty()) id = localTime(now, "%Y-%m-%d %H:%M");
    // Applies to a client's ID as well as to the time, where "10:45" becomes "10_45".
    if (options.HFS)
        for (char& c : id)
            if (c == ':') c = '_';
    if (id.size() > 32) id.resize(32);
    return id;
}

std::string publisher(time_t jobStart, const std::string& user) {
    const char* org = theConfig->organization.c_str();
    std::string text = localTime(jobStart, "%Y%m%d %H:%M:%S") + ", User: " + user +
                       ", Org: " + (org != nullptr && *org ? org : "unknown");
    // The cut falls on the end of the text, so a long organization loses characters before the
    // time and user do.
    if (text.size() > 128) text.resize(128);
    return text;
}

// A null medium answers true before the configuration is asked. A DVD with a writer answers false.
bool imageOnStdout(const MediumRecord* medium) {
    return medium == nullptr ||
           (theConfig->getActiveBoolean("imageOnTheFly") && startsWith(medium->mediumType, "CD-R"));
}

std::vector<std::string> arguments(const MkisofsInput& in) {
    const BurnOptions& o = *in.options;
    Config* c = theConfig;
    std::string extra = c->getActiveValue("mkisofsArgs")->str();
    std::vector<std::string> out = CdrecordArgs::pieces(extra.c_str());

    // A boot image named by the client replaces the search for isolinux, so the tree is left
    // untouched in that case.
    std::vector<std::string> boot =
        o.bootImage.isEmpty() ? isolinuxArguments(in.rootDir) : bootImageArguments(in.rootDir, o.bootImage.str());
    out.insert(out.end(), boot.begin(), boot.end());

    if (o.HFS) out.push_back("-hfs");
    if (o.Joliet) out.push_back("-joliet");
    out.push_back("-follow-links");
    out.push_back("-full-iso9660-filenames");
    // A file over 4 GiB: genisoimage records its true size only in UDF and
    // must be told to shorten it in the other directories; level 3 lets
    // ISO 9660 take such a file at all.
    const bool huge = DataTree::survey(in.rootDir).largest > DataTree::kIsoFileLimit;
    if (huge) {
        out.push_back("-iso-level");
        out.push_back("3");
    }
    if (huge || o.UDF) out.push_back("-udf");
    if (huge) out.push_back("-allow-limited-size");
    if (o.RockRidge) out.push_back("-rational-rock");
    // A charset among the configured arguments wins; adding the default as well would give the
    // option twice.
    if (extra.find("-input-charset") == std::string::npos) {
        out.push_back("-input-charset");
        out.push_back(defaultInputCharset());
    }
    out.push_back("-verbose");
    out.push_back("-gui");
    // The counterpart of imageOnStdout(): a CD not written on the fly gets a file name. A DVD with
    // a writer gets neither "-o" nor standard output.
    if (in.medium != nullptr && !c->getActiveBoolean("imageOnTheFly") && startsWith(in.medium->mediumType, "CD-R")) {
        out.push_back("-o");
        out.push_back(in.imageFile);
    }
    out.push_back("-volid");
    out.push_back(volumeId(o, in.now));
    std::string prep = in.preparer.size() > 128 ? in.preparer.substr(0, 128) : in.preparer;
    out.push_back("-preparer");
    out.push_back(prep);
    out.push_back("-publisher");
    out.push_back(publisher(in.jobStart, in.user));
    // Continues a multisession CD. With lastSessionStart 0 and nextWritable 11702 the value is
    // "0,11702"; a nextWritable of 0 or -1 leaves the option out.
    if (in.medium != nullptr && in.medium->nextWritable > 0 && startsWith(in.medium->mediumType, "CD-R")) {
        out.push_back("-C");
        out.push_back(std::to_string(in.medium->lastSessionStart) + "," + std::to_string(in.medium->nextWritable));
        // "-M" merges the directory of the previous session into the new one. Without it the new
        // session shows only its own files, as blankTOC and hideContents require.
        if (!o.blankTOC && !o.hideContents) {
            out.push_back("-M");
            out.push_back(in.device);
        }
    }
    std::string defaults = withoutTrailingSlashes(c->getActiveValue("defaultFilesDir")->str());
    struct stat st;
    // A configured directory that does not exist is left out, because mkisofs fails on a missing
    // path.
    if (!defaults.empty() && stat(defaults.c_str(), &st) == 0) out.push_back(defaults);
    if (!in.extraRoot.empty()) out.push_back(in.extraRoot);
    out.push_back(".");
    return out;
}

}  // namespace Mkisofs

void buildMkisofsArgs(BurnJob* job, Process* process) {
    int writer = WriterTable::ownedIndex();
    WriterSlot* slot = writer >= 0 ? &WriterTable::entry(writer) : nullptr;
    if (slot != nullptr) {
        MediumRecord& m = slot->medium;
        // An isBlank of -1 (unknown) still leads to a query; only a disc known to be blank is
        // spared it, having no session to continue.
        if ((m.lastSessionStart < 0 || m.nextWritable < 0) && m.isBlank != 1 && startsWith(m.mediumType, "CD-R")) {
            try {
                job->readMsinfo();
            } catch (Exception* raw) {
                // The query may fail without ending the job: while nextWritable is not above 0,
                // arguments() leaves out "-C" and "-M".
                ExceptionPtr e(raw);
                processLog()->log(3, String::tmp->append("msinfo ignored: ")->append(e->getMessage()));
            }
        }
    }
    process->setOutputLog(job->nextToolLogName().c_str());

    MkisofsInput in;
    {
        if (job->session == nullptr) throw new Exception("no data track in the session");
        // The lock covers only the copy of the path. Once rootDir holds its own string, the track
        // list may change.
        std::lock_guard<std::recursive_mutex> walk(job->session->trackLock());
        const FilePath* track = job->session->firstTrack();
        if (track == nullptr) throw new Exception("no data track in the session");
        in.rootDir = track->str();
    }
    // in only points to the options, and further down to the medium record, so it must not outlive
    // job or slot.
    in.options = &job->options;
    in.user = job->user.c_str();
    in.now = time(nullptr);
    // The publisher text keeps the burn's start time even when the list is built later; a
    // burnStartTime of 0 means none is set.
    in.jobStart = job->burnStartTime != 0 ? job->burnStartTime : in.now;
    in.preparer = job->decoratePreparer(Mkisofs::preparerBase());
    in.extraRoot = ChecksumReport::extraImageRoot();
    if (slot != nullptr) {
        in.medium = &slot->medium;
        in.imageFile = theConfig->writers[writer].imageFile.str();
        in.device = theConfig->writers[writer].device.str();
    }
    for (const std::string& a : Mkisofs::arguments(in)) process->addArg(a.c_str());
    process->logArgs();
    process->start(in.rootDir.c_str(), Mkisofs::imageOnStdout(in.medium));
}
