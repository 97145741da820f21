/*
 * Keeps a browser's language wishes as a list sorted by quality and uses it to choose localized
 * files and to translate page text. The add calls have to come first; the other methods walk the
 * entries from the most wanted down and take the first match. readLocalized picks a whole file and
 * notes its modification time in translationTime, while translate replaces the <i18n> elements
 * inside a text from dictionaries read anew on each call. chooseLanguage remembers its choice, so
 * entries added after a successful one do not change it.
 */
#include "web/AcceptLanguage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"

namespace {

// Plain ASCII ranges, independent of the process locale; a byte above 127 is no letter here.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// True for whatever exists and is not a directory; stat follows symbolic links.
bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Where a language suffix goes: the last '.' of the file name (a '.' in a
// directory name does not count), or the end of the path.
size_t extensionStart(const std::string& path) {
    // "/x/page.html" gives 7, the place of the '.'; "/a.b/page" gives 9, its length.
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path.size();
    return dot;
}

// Gives "de" or "de_AT", the form used in the file names below.
std::string entryCode(const AcceptLanguage::Entry& e) {
    std::string code(e.language, 2);
    if (e.hasCountry()) {
        code += '_';
        code.append(e.country, 2);
    }
    return code;
}

}  // namespace

AcceptLanguage::AcceptLanguage() { memset(entries, 0, sizeof entries); }

// "de-AT;q=0.8" becomes language de, country AT, quality 80. A token that does not begin with two
// letters, such as "*", is dropped silently, and so is any token once the list is full, whatever
// its quality.
void AcceptLanguage::add(const char* token) {
    if (count >= MAX_ENTRIES || token == nullptr) return;
    size_t n = strlen(token);
    if (n < 2) return;
    Entry e;
    e.language[0] = lower(token[0]);
    e.language[1] = lower(token[1]);
    e.language[2] = 0;
    if (!isLower(e.language[0]) || !isLower(e.language[1])) return;
    size_t pos = 2;
    e.country[0] = e.country[1] = ' ';
    e.country[2] = 0;
    // n > 4 guarantees that both country characters exist. A region that does not start with two
    // letters, as in "es-419", discards the whole token.
    if (n > 4 && (token[2] == '-' || token[2] == '_')) {
        e.country[0] = upper(token[3]);
        e.country[1] = upper(token[4]);
        if (!isUpper(e.country[0]) || !isUpper(e.country[1])) return;
        pos = 5;
    }
    e.quality = 100;
    if (pos + 2 < n && token[pos] == ';' && token[pos + 1] == 'q' && token[pos + 2] == '=') {
        // Leading zeros are skipped and up to two decimals count: "0.8" gives 80, "0.75" and
        // "0.755" both give 75. "1.0" stops at the 1 and keeps 100.
        size_t p = pos + 3;
        while (p < n && token[p] == '0') p++;
        if (p + 1 < n && token[p] == '.' && isDigit(token[p + 1])) {
            e.quality = (token[p + 1] - '0') * 10;
            if (p + 2 < n && isDigit(token[p + 2])) e.quality += token[p + 2] - '0';
        }
    }
    // Passing entries of equal quality keeps the order in which the browser named them: with 100
    // and 80 in the list, another 80 goes to index 2.
    int at = 0;
    while (at < count && entries[at].quality >= e.quality) at++;
    // Moves from the end backwards, so no entry is overwritten before it has been copied.
    for (int i = count; i > at; i--) entries[i] = entries[i - 1];
    entries[at] = e;
    count++;
    processLog()->debug("AcceptLanguage", "%c%c%c%c %d", e.language[0], e.language[1], e.country[0], e.country[1],
                        e.quality);
}

// Returns false when the file cannot be opened, and text then keeps its old content. mtime may be
// null.
bool AcceptLanguage::readFile(const std::string& path, std::string& text, time_t* mtime) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) return false;
    struct stat st;
    // Taken from the open descriptor, so the time belongs to the file being read even if the path
    // is replaced meanwhile.
    if (mtime) *mtime = fstat(fileno(f.get()), &st) == 0 ? st.st_mtime : 0;
    text.clear();
    char piece[4094];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, f.get())) > 0) text.append(piece, got);
    return true;
}

std::string AcceptLanguage::readAndStamp(const std::string& path) {
    struct stat st;
    // Stamped before the file is opened: if it is replaced in between, the new text carries the
    // older time, not the old text a newer one. When opening fails, the stamp has already changed.
    translationTime = stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    std::string text;
    if (!readFile(path, text, nullptr)) throw new Exception(String::tmp->append("Cannot open ")->append(path));
    return text;
}

std::string AcceptLanguage::readLocalized(const FilePath* path) { return readLocalized(path->str()); }

std::string AcceptLanguage::readLocalized(const std::string& path) {
    size_t ext = extensionStart(path);
    // A name that already carries a language suffix is read as it is; the
    // English variant name falls back to the base page.
    if (ext >= 3 && path[ext - 3] == '_') {
        if (isFile(path)) return readAndStamp(path);
        // "/x/page_en.html" becomes "/x/page.html": three characters go and the '.' stays.
        size_t en = path.find("_en.");
        if (en != std::string::npos && en > 0) {
            std::string base = path;
            base.erase(en, 3);
            return readAndStamp(base);
        }
        return readAndStamp(path);
    }
    for (int i = 0; i < count; i++) {
        // For "/x/page.html" and de_AT this is "/x/page_de_AT.html". The plain "_de" file is tried
        // only if the list also holds de without a country.
        std::string candidate = path.substr(0, ext) + "_" + entryCode(entries[i]) + path.substr(ext);
        if (isFile(candidate)) return readAndStamp(candidate);
        // The base page satisfies plain English, so languages ranked below it are not tried. An
        // entry such as en_US does not stop the search here.
        if (strcmp(entries[i].language, "en") == 0 && !entries[i].hasCountry() && isFile(path))
            return readAndStamp(path);
    }
    // Nothing matched: the base page is served, or the exception names it if it cannot be opened.
    return readAndStamp(path);
}

const String* AcceptLanguage::chooseLanguage(const std::string& httpDir) {
    // The search runs until it once succeeds; with no matching file the result stays empty and the
    // next call searches again. The returned pointer leads to a member and lasts as long as this
    // object.
    if (language.length() == 0) {
        for (int i = 0; i < count; i++) {
            std::string file = httpDir + "/Discloom/i18n/Messages_" + entryCode(entries[i]) + ".properties";
            if (isFile(file)) {
                language.set(std::string(entries[i].language, 2).c_str());
                if (entries[i].hasCountry()) country.set(std::string(entries[i].country, 2).c_str());
                break;
            }
        }
    }
    return &language;
}

// The texts come back in order of preference, with the general "messages" file last. For de, en,
// fr these are messages_de, messages_en and messages, and fr is left out; files that cannot be
// opened are skipped.
std::vector<std::string> AcceptLanguage::dictionaries(const std::string& httpDir) const {
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
        std::string name = "messages_" + entryCode(entries[i]);
        std::string text;
        if (readFile(httpDir + "/" + name, text, nullptr)) texts.push_back(std::move(text));
        // English is the language of the pages themselves: languages the
        // browser likes less than English are not consulted.
        if (name == "messages_en") break;
    }
    std::string text;
    if (readFile(httpDir + "/messages", text, nullptr)) texts.push_back(std::move(text));
    return texts;
}

// Finds the first line of the form "key = value". An empty value still returns true, which sets it
// apart from a missing key.
bool AcceptLanguage::lookup(const std::string& dict, const std::string& key, std::string& value) {
    size_t lineStart = 0;
    while (lineStart < dict.size()) {
        size_t lineEnd = dict.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = dict.size();
        // The second condition keeps a key that contains a line break from matching across two
        // lines.
        if (dict.compare(lineStart, key.size(), key) == 0 && lineStart + key.size() <= lineEnd) {
            size_t p = lineStart + key.size();
            while (p < lineEnd && (dict[p] == ' ' || dict[p] == '\t')) p++;
            // Demanding '=' after the blanks rejects longer keys: "Disc" does not match the line
            // "Disc name = x".
            if (p < lineEnd && dict[p] == '=') {
                p++;
                while (p < lineEnd && (dict[p] == ' ' || dict[p] == '\t')) p++;
                value.clear();
                // A backslash at the end of a line continues the value on the next one.
                for (;;) {
                    size_t end = dict.find('\n', p);
                    if (end == std::string::npos) end = dict.size();
                    if (end < dict.size() && end > p && dict[end - 1] == '\\') {
                        // Backslash and line break are both dropped, while blanks at the start of
                        // the next line stay: "one \" followed by "two" gives "one two".
                        value.append(dict, p, end - 1 - p);
                        p = end + 1;
                        continue;
                    }
                    value.append(dict, p, end - p);
                    break;
                }
                return true;
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

namespace {

// True when text ends with the first 1 to 5 characters of "<i18n>": an
// element could then start there once more text is joined on.
bool endsWithOpenPrefix(const std::string& text, const std::string& open) {
    // For "a<i1" the match comes at k = 3. The full element is left out, since callers search for
    // it separately.
    for (size_t k = 1; k < open.size() && k <= text.size(); k++)
        if (text.compare(text.size() - k, k, open, 0, k) == 0) return true;
    return false;
}

}  // namespace

void AcceptLanguage::translate(std::string& text, const std::string& httpDir) {
    std::vector<std::string> dicts = dictionaries(httpDir);
    static const std::string open = "<i18n>", close = "</i18n>";
    // A status page carries hundreds of elements with few distinct keys:
    // each key is looked up once, and the page is copied once into out.
    // Each round handles the first element of out + src[pos..], as if the
    // whole text were searched from its start again.
    std::unordered_map<std::string, std::optional<std::string>> found;
    std::string out, src;
    src.swap(text);
    out.reserve(src.size());
    size_t pos = 0;
    // The limit ends the work when a translation contains its own element, which would otherwise
    // expand forever. Elements left after 1000 rounds stay in the text as they are.
    for (int round = 0; round < 1000; round++) {
        size_t start = src.find(open, pos);
        if (start == std::string::npos) break;
        out.append(src, pos, start - pos);
        size_t end = src.find(close, start + open.size());
        if (end == std::string::npos) {
            // Without a closing tag the opening tag is dropped and the text after it is kept.
            pos = start + open.size();
            break;
        }
        std::string key = src.substr(start + open.size(), end - start - open.size());
        auto hit = found.find(key);
        if (hit == found.end()) {
            std::optional<std::string> value;
            // The first dictionary that has the key wins. A key found in none is remembered as
            // well, as an empty optional, so it is not searched for again.
            for (const std::string& d : dicts) {
                std::string v;
                if (lookup(d, key, v)) {
                    value = std::move(v);
                    break;
                }
            }
            hit = found.emplace(key, std::move(value)).first;
        }
        // An unknown key is shown as its own translation.
        const std::string& piece = hit->second ? *hit->second : key;
        pos = end + close.size();
        // The quick path needs all three tests: an element could begin in the text before the
        // piece, lie inside it, or start at its end and be completed by what follows.
        if (!endsWithOpenPrefix(out, open) && piece.find(open) == std::string::npos &&
            !endsWithOpenPrefix(piece, open)) {
            out += piece;
            continue;
        }
        // The splice may form a new element: search again from the few
        // characters before it, over the replacement and the rest.
        size_t keep = std::min(out.size(), open.size() - 1);
        std::string rest = out.substr(out.size() - keep) + piece + src.substr(pos);
        out.resize(out.size() - keep);
        src.swap(rest);
        pos = 0;
    }
    // Adds what was not searched or not replaced, whichever way the loop ended.
    out.append(src, pos, std::string::npos);
    text.swap(out);
}

// Lists the codes from most to least wanted, such as "de_AT, en"; empty without entries.
std::string AcceptLanguage::locales() const {
    std::string out;
    for (int i = 0; i < count; i++) {
        if (i > 0) out += ", ";
        out += entryCode(entries[i]);
    }
    return out;
}
