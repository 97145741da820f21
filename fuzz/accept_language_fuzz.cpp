// Accept-Language ranges: every comma-separated piece of the input is one
// range, as the request reader hands them over.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "web/AcceptLanguage.h"

// Splits the input at commas, adds each piece to one list, then traps if the list breaks its rules
// on count, quality, code length or order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    AcceptLanguage languages;
    size_t start = 0;
    // The <= keeps an empty last piece: "de," yields "de" and "", and empty input yields one empty
    // range.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        languages.add(token.c_str());
        start = end + 1;
    }
    // Checked first, since the loop below indexes entries by count.
    if (languages.count < 0 || languages.count > AcceptLanguage::MAX_ENTRIES) __builtin_trap();
    for (int i = 0; i < languages.count; i++) {
        const AcceptLanguage::Entry& e = languages.entries[i];
        if (e.quality < 0 || e.quality > 100) __builtin_trap();
        if (strlen(e.language) != 2 || strlen(e.country) != 2) __builtin_trap();
        // Qualities may repeat but not rise: 80, 80, 50 passes, 50, 80 traps.
        if (i > 0 && languages.entries[i - 1].quality < e.quality) __builtin_trap();
    }
    (void)languages.locales();
    return 0;
}
