// The configuration file as an administrator (or the web editor) leaves it,
// read by a full load; the settings are then shown as the pages show them.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "config/Config.h"

namespace {

const std::string& etcDir() {
    static const std::string dir = [] {
        std::string d = fuzzsupport::scratchDir() + "/etc";
        mkdir(d.c_str(), 0700);
        setenv("CONFIGDIR", d.c_str(), 1);
        unsetenv("BurnerdConfig");
        fuzzsupport::writeFile(d + "/greeting", "Hello\n");
        fuzzsupport::writeFile(d + "/waitForCD", "Insert a disc\n");
        // A first load writes the editor password file, so later loads are quiet.
        fuzzsupport::writeFile(d + "/config", "# fuzz\n");
        Config first;
        String none("");
        first.load(&none);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;
    const std::string& etc = etcDir();
    // An empty file would be replaced by the default one.
    if (size == 0) return 0;
    fuzzsupport::writeFile(etc + "/config", data, size);
    auto config = std::make_unique<Config>();
    Config* saved = theConfig;
    theConfig = config.get();
    String none("");
    config->load(&none);
    std::unique_ptr<String> page(config->dumpHTMLCopy());
    theConfig = saved;
    return 0;
}
