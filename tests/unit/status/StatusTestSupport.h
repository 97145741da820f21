/*
 * Gives a test a known starting state and puts the shared state back afterwards. Scratch loads a
 * configuration from the given settings, then empties the process-wide history ring and writer
 * table, and its destructor empties them again. The free functions take text apart for comparison.
 */
#pragma once
// Helpers of the history and status tests: a loaded scratch configuration,
// local time pinned to UTC, and an empty history ring and writer table.
#include <stdlib.h>
#include <time.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "../protocol/ProtocolTestSupport.h"
#include "burn/History.h"
#include "burn/WriterSlot.h"

namespace statustest {

using prototest::readFile;
using prototest::writeFile;

class Scratch {
public:
    using Settings = std::initializer_list<std::pair<const std::string, std::string>>;
    // The config member is built before this body runs. tzset makes the changed TZ take effect.
    explicit Scratch(Settings settings = {}) : config(std::map<std::string, std::string>(settings)) {
        setenv("TZ", "UTC", 1);
        tzset();
        History::ring().clear();
        WriterTable::resetAll();
    }
    // The body runs before config is destroyed, so theConfig can still be written here.
    ~Scratch() {
        History::ring().clear();
        WriterTable::resetAll();
        theConfig->writerCount = 0;
    }
    std::string logDir() const { return config.dir + "/log"; }
    std::string dir() const { return config.dir; }
    std::string logText() const { return config.logText(); }

    prototest::ScratchConfig config;
};

// Blank-separated tokens of a line.
inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) i++;
        size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\n') i++;
        if (i > s) out.push_back(line.substr(s, i - s));
    }
    return out;
}

// Overlapping matches count, as the search resumes one character on: "aa" is found twice in "aaa".
inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

}  // namespace statustest
