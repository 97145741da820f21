#pragma once
// Helpers shared by the foundation tests: a scratch directory and a view of
// what the process log wrote.

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "foundation/Log.h"

namespace testsupport {

inline std::string makeScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/burnerd-foundation-XXXXXX";
    char* dir = mkdtemp(pattern.data());
    return dir != nullptr ? std::string(dir) : std::string();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void removeTree(const std::string& dir) {
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// Points the process log at a fresh file so a test can see the warnings that
// the string classes write there.
class ProcessLogCapture {
public:
    ProcessLogCapture() : dir(makeScratchDir()) {
        Log* log = processLog();
        oldLevel = log->getLogLevel();
        log->setLogDir(dir.c_str());
        log->setLogLevel(1);
        log->open(false);
    }
    ~ProcessLogCapture() {
        processLog()->close();
        processLog()->setLogLevel(oldLevel);
        removeTree(dir);
    }
    std::string text() const { return readFile(dir + "/log"); }

private:
    std::string dir;
    int oldLevel;
};

}  // namespace testsupport
