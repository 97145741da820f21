// The session info file "Burnerd.info" of a spool session read back.
#include <sys/stat.h>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "store/Session.h"
#include "store/Store.h"

// Stores the input as the info file of one scratch session directory, made once and reused, then
// reads it back; readInfo must report success whatever the bytes, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzzsupport::scratchDir() + "/session";
    static bool made = mkdir(dir.c_str(), 0700) == 0;
    (void)made;
    fuzzsupport::writeFile(dir + "/" + Store::kInfoName, data, size);
    int files = -1, tracks = -1, sizeKB = -1;
    if (!Session::readInfo(dir, files, tracks, sizeKB)) __builtin_trap();
    return 0;
}
