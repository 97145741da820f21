/*
 * Finds out by trial whether an image tool handles UTF-8 file names: it creates a scratch
 * directory with one such file, runs the tool there to measure the image size, and judges its
 * output and exit status. ScratchTree owns the directory and outlives the process object, so
 * cleanup comes last on each way out.
 */
#include "burn/ImageCharset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "sys/Process.h"

namespace {

// A scratch directory removed with everything in it when the check ends.
class ScratchTree {
public:
    ScratchTree() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/Burnerd-charset-XXXXXX";
        // mkdtemp fills in the X's in place. On failure dir stays empty, which acceptsUtf8 tests
        // and which makes the destructor do nothing.
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~ScratchTree() {
        if (dir.empty()) return;
        // rmdir removes only an empty directory, so the file goes first. Just one path is
        // remembered, hence one addFile per tree.
        if (!file.empty()) unlink(file.c_str());
        rmdir(dir.c_str());
    }
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    bool addFile(const char* name) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // Noted before the write, so that a file left incomplete is removed too.
        file = path;
        bool ok = write(fd, "x\n", 2) == 2;
        close(fd);
        return ok;
    }

    std::string dir;
    std::string file;
};

}  // namespace

namespace ImageCharset {

bool acceptsUtf8(const char* toolPath) {
    if (toolPath == nullptr || *toolPath == '\0') return false;
    ScratchTree tree;
    // Cyrillic and a snowman: neither exists in Latin-1.
    if (tree.dir.empty() || !tree.addFile("\xd0\x96\xd1\x83\xd0\xba \xe2\x98\x83.txt")) return false;
    try {
        Process p(toolPath);
        p.addArg("-print-size");
        p.addArg("-input-charset");
        p.addArg("utf-8");
        p.addArg("-joliet");
        p.addArg("-rational-rock");
        p.addArg(".");
        // The tool runs inside the scratch directory, which is what the argument "." refers to.
        p.start(tree.dir.c_str(), false);
        p.closeStdin();
        // Only a tool that measured the tree has read the name; one that
        // ignores its arguments proves nothing.
        bool refused = false;
        bool measured = false;
        int blocks = 0;
        while (char* line = p.readLine(30)) {
            if (strstr(line, "Unknown charset") != nullptr) refused = true;
            if (sscanf(line, "Total extents scheduled to be written = %d", &blocks) == 1 && blocks > 0) measured = true;
        }
        int result = p.getResult();
        processLog()->log(3, String::tmp->append("mkisofs -input-charset utf-8: ")->append(result));
        // All three are needed: a tool may print the complaint and still exit with 0.
        return result == 0 && measured && !refused;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(3, String::tmp->append("mkisofs UTF-8 check: ")->append(e->getMessage()));
        return false;
    }
}

}  // namespace ImageCharset
