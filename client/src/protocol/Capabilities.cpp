/*
 * Collects the server's greeting hints into one record of flags, numbers and media names. apply
 * takes one hint per call: its first word selects the capability, and the rest supplies the
 * values. Results add up over the calls, and a repeated hint with values replaces the earlier
 * ones. supportsMedium consults the media list gathered this way, so the greeting has to be
 * applied before it is asked.
 */
#include "protocol/Capabilities.h"

#include "protocol/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace discloom {

namespace {

long parseNumber(const std::string& word, const std::string& line) {
    if (word.empty()) throw ProtocolError("capability line without its number: \"" + printable(line) + "\"");
    // strtol sets errno only on failure, so an old value has to be cleared to make the test below
    // meaningful.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    // The whole word must be one number: "12x" leaves end at the "x" and is refused, and an
    // overflow shows in errno. Negative numbers pass.
    if (errno != 0 || end == word.c_str() || *end != '\0')
        throw ProtocolError("capability line with a malformed number: \"" + printable(line) + "\"");
    return v;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Applied to both sides of a comparison, so "DVD+R_DL" and "DVD+R DL" count as the same medium.
// Upper and lower case still differ.
std::string normaliseMedium(std::string m) {
    for (auto& c : m)
        if (c == '_') c = ' ';
    return m;
}

}  // namespace

bool Capabilities::apply(const std::string& text) {
    auto w = words(text);
    if (w.empty()) return false;
    const std::string& head = w[0];
    // A missing word becomes "", which parseNumber turns into a ProtocolError instead of a read
    // past the end of w.
    auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };

    if (head == "anonymousUse")
        anonymousUse = true;
    else if (head == "askForProjectInfo")
        askForProjectInfo = true;
    else if (head == "audioCDSupport")
        audioCD = true;
    else if (head == "cdrdao")
        cdrdao = true;
    else if (head == "copySupport")
        copySupport = true;
    else if (head == "defaultSpeed") {
        // The values are stored one by one: "defaultSpeed 8" sets the first field to 8 and then
        // throws for the missing second number.
        defaultSpeed = static_cast<int>(parseNumber(arg(1), text));
        defaultSpeedAudio = static_cast<int>(parseNumber(arg(2), text));
        defaultSpeedCDRW = static_cast<int>(parseNumber(arg(3), text));
    } else if (head == "exportOnly")
        exportOnly = true;
    else if (head.rfind("md5=", 0) == 0)
        md5 = static_cast<int>(parseNumber(head.substr(4), text));
    else if (head == "managedAccounts")
        managedAccounts = true;
    else if (head == "maxCopies")
        maxCopies = static_cast<int>(parseNumber(arg(1), text));
    else if (head == "maxSpeed")
        maxSpeed = static_cast<int>(parseNumber(arg(1), text));
    else if (head == "maxMBTransferPerProject")
        maxMBPerProject = parseNumber(arg(1), text);
    else if (head == "mp3")
        mp3 = true;
    else if (head == "ogg")
        ogg = true;
    else if (head == "overburnSupport")
        overburn = true;
    else if (head.rfind("verify=", 0) == 0)
        verify = static_cast<int>(parseNumber(head.substr(7), text));
    else if (head == "importImageSupport")
        importImage = true;
    else if (head == "media") {
        // The list is comma-separated; "DVD+R DL" arrives with its blank.
        media.clear();
        // Taken from the raw text, since the split words would tear "DVD+R DL" apart. "media CD-R,
        // DVD+R DL" gives two entries, and a bare "media" gives an empty list.
        std::string list = text.substr(text.find(' ') == std::string::npos ? text.size() : text.find(' ') + 1);
        std::string item;
        std::istringstream in(list);
        while (std::getline(in, item, ',')) {
            auto b = item.find_first_not_of(' ');
            auto e = item.find_last_not_of(' ');
            // Items of blanks only, as between two commas, are left out.
            if (b != std::string::npos) media.push_back(item.substr(b, e - b + 1));
        }
    } else if (head == "saveImageAs")
        saveImageAs = true;
    else if (head == "writeProtection")
        writeProtection = true;
    else if (head == "DnD," || head == "DnD") {
        // The hint counts as known even when writerSelection is not among its words.
        for (auto& x : w)
            if (x == "writerSelection") writerSelection = true;
    } else
        return false;
    return true;
}

bool Capabilities::supportsMedium(const std::string& medium) const {
    std::string m = normaliseMedium(medium);
    // CD-R, CD-RW and an unnamed medium are accepted whatever the server listed; other names must
    // appear in media.
    if (m == "CD-R" || m == "CD-RW" || m.empty()) return true;
    for (const auto& x : media)
        if (normaliseMedium(x) == m) return true;
    return false;
}

}  // namespace discloom
