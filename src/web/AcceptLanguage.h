#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "foundation/String.h"

class FilePath;

// The languages a browser accepts (best first), and the choices the page
// renderer makes from them: which variant of a file to read, which
// dictionaries translate a page, which client language to announce.
class AcceptLanguage {
public:
    static constexpr int MAX_ENTRIES = 20;

    struct Entry {
        char language[3];  // two lower-case letters
        char country[3];   // two upper-case letters, or two blanks
        int quality;       // 0 to 100
        bool hasCountry() const { return country[0] != ' '; }
    };

    AcceptLanguage();

    // Adds one language range such as "de-de" or "en;q=0.5"; malformed
    // ranges are ignored. Entries stay sorted by quality, best first.
    void add(const char* token);

    // Text of the best variant of a file (see the .cpp); sets translationTime.
    // Throws "Cannot open <path>" when the chosen file cannot be read.
    std::string readLocalized(const FilePath* path);
    std::string readLocalized(const std::string& path);

    // The language (and country) whose client message file exists below
    // httpDir; empty when none does. Chosen once.
    const String* chooseLanguage(const std::string& httpDir);

    // Replaces the <i18n>key</i18n> elements of text from the dictionaries
    // "messages_<lang>[_<COUNTRY>]" and "messages" in httpDir.
    void translate(std::string& text, const std::string& httpDir);

    // "de_DE, en" style list of the entries.
    std::string locales() const;

    // Value of key in a dictionary text; false when no line has the key.
    static bool lookup(const std::string& dictionary, const std::string& key, std::string& value);

    // Whole file into text; false when it cannot be opened.
    static bool readFile(const std::string& path, std::string& text, time_t* mtime);

    Entry entries[MAX_ENTRIES];
    int count = 0;
    String language;
    String country;
    time_t translationTime = 0;

private:
    std::string readAndStamp(const std::string& path);
    std::vector<std::string> dictionaries(const std::string& httpDir) const;
};
