// The sessions history file read back at start-up: damaged or hand-edited
// lines become rows of the status page, every text escaped.
#include <cstdint>
#include <string>

#include "DaemonSupport.h"
#include "burn/History.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::daemonEnvironment(), fuzzsupport::quietLog(), true);
    (void)once;
    static const std::string path = fuzzsupport::scratchDir() + "/sessions";
    fuzzsupport::writeFile(path, data, size);
    History::Ring ring;
    if (!ring.readSessionsFile(path)) __builtin_trap();
    if (ring.used() < 0 || ring.used() > History::Ring::kSize) __builtin_trap();
    for (const std::string& row : ring.newest(History::Ring::kSize)) {
        // Six cells (ten with the project texts): markup in a field would add some.
        size_t cells = count(row, "<td");
        if (cells != 6 && cells != 10) __builtin_trap();
        if (count(row, "</td>") != cells) __builtin_trap();
    }
    return 0;
}
