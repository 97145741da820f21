// Translation dictionaries and the <i18n> texts of pages: the input is split
// at the first NUL byte into a dictionary and a page text; the dictionary is
// both looked up directly and installed as the web tree's "messages" file.
#include <sys/stat.h>
#include <cstdint>

#include <string>

#include "FuzzSupport.h"
#include "web/AcceptLanguage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\0');
    std::string dictionary = input.substr(0, cut);
    std::string page = cut == std::string::npos ? std::string("<i18n>x</i18n>") : input.substr(cut + 1);

    // Keys taken from the page itself, and from the dictionary's own lines.
    std::string value;
    size_t at = 0;
    for (int n = 0; n < 50; n++) {
        size_t open = page.find("<i18n>", at);
        if (open == std::string::npos) break;
        size_t close = page.find("</i18n>", open);
        if (close == std::string::npos) break;
        (void)AcceptLanguage::lookup(dictionary, page.substr(open + 6, close - open - 6), value);
        at = close;
    }
    (void)AcceptLanguage::lookup(dictionary, dictionary.substr(0, dictionary.find('=')), value);
    (void)AcceptLanguage::lookup(dictionary, "", value);

    static const std::string httpDir = fuzzsupport::scratchDir() + "/http";
    static bool made = [] { return mkdir(httpDir.c_str(), 0700) == 0; }();
    (void)made;
    fuzzsupport::writeFile(httpDir + "/messages", dictionary);
    AcceptLanguage languages;
    languages.add("de-de");
    languages.add("en;q=0.5");
    std::string text = page;
    languages.translate(text, httpDir);
    return 0;
}
