// The version tests of the reload: each runs a tool with its version or help
// option, records the version text for the about page, and refuses versions
// the daemon cannot work with.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "burn/ImageCharset.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "sys/ToolOutput.h"

namespace {

// Words separated by blanks (and tabs when withTabs).
std::vector<std::string> words(const std::string& line, bool withTabs) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || (withTabs && c == '\t')) {
            // Runs of separators, and those at the start or end of the line, give no empty words:
            // "a  b " yields "a" and "b".
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Splits at blanks only, so a tab stays part of a word. A line with a single word gives that word,
// and a line without words gives "".
std::string firstTwoWords(const std::string& line) {
    std::vector<std::string> w = words(line, false);
    if (w.empty()) return "";
    return w.size() == 1 ? w[0] : w[0] + " " + w[1];
}

}  // namespace

// Accepts growisofs from 5.10 on. No output at all counts as a tool that cannot be run; the exit
// status is not looked at.
void Config::testGrowisofs() {
    const char* path = getToolPath("growisofs");
    const char* help = "/config/error/dvd+rw-tools.html";
    ToolOutput out = runTool(path, {"-version"});
    if (out.lines.empty())
        throw new Exception(String::tmp->append("Cannot run growisofs (")->append(path)->append(")"),
                            String::tmp->append(help));
    const std::string& line = out.lines[0];
    std::string version;
    size_t at;
    // The version is taken from one of two forms of the first line: right behind a leading
    // "growisofs " (10 characters), or behind "version " (8 characters) in a line that holds
    // "growisofs by". With neither form it stays empty, and the sscanf below refuses it.
    if (line.rfind("growisofs ", 0) == 0)
        version = line.substr(10);
    else if (line.find("growisofs by") != std::string::npos && (at = line.find("version ")) != std::string::npos)
        version = line.substr(at + 8);
    // Recorded before the checks, so the text is set even when the version is refused.
    dvdToolsVersion.set(version.c_str());
    int major = 0, minor = 0;
    if (sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
        throw new Exception(String::tmp->append("Unexpected output of \"growisofs -version\""),
                            String::tmp->append(help));
    // Major and minor are compared as whole numbers, not as a decimal fraction: "5.9" gives 5 and
    // 9 and is refused, "5.10" gives 5 and 10 and passes.
    if (major < 5 || (major == 5 && minor < 10))
        throw new Exception(
            String::tmp->append("growisofs ")->append(major)->append(".")->append(minor)->append(" is to old"),
            String::tmp->append(help));
    // Drops whatever follows the number once it has passed: "5.10, more" is stored as "5.10".
    size_t comma = version.find(',');
    if (comma != std::string::npos && comma > 0) dvdToolsVersion.set(version.substr(0, comma).c_str());
}

void Config::testMkisofs() {
    ToolOutput out = runTool(getToolPath("mkisofs"), {"-version"});
    // The line count stands for "no usable line". Lines that mention .mkisofsrc are about the
    // tool's settings file, so output made up of nothing else is treated like no output.
    size_t index = out.lines.size();
    for (size_t i = 0; i < out.lines.size(); ++i) {
        if (out.lines[i].find(".mkisofsrc") == std::string::npos) {
            index = i;
            break;
        }
    }
    if (index == out.lines.size()) throw new Exception("Cannot run mkisofs");
    if (out.result != 0) throw new Exception("Error running mkisofs -version");
    std::string line = out.lines[index];
    // cdrkit's genisoimage, run as mkisofs, starts with a made-up mkisofs
    // line and names itself after "this program is:".
    if (line.find("is not what you see here") != std::string::npos) {
        // The real name stands behind the marker (16 characters long) or, when only blanks follow
        // it there, on the next line. Without a marker, line keeps the text chosen above.
        for (size_t i = index; i < out.lines.size(); ++i) {
            size_t at = out.lines[i].find("this program is:");
            if (at == std::string::npos) continue;
            std::string rest = out.lines[i].substr(at + 16);
            if (rest.find_first_not_of(" \t") != std::string::npos)
                line = rest;
            else if (i + 1 < out.lines.size())
                line = out.lines[i + 1];
            break;
        }
    }
    processLog()->log(3, String::tmp->append("Config::testMkisofs(): ")->append(line));
    std::vector<std::string> w = words(line, true);
    // The second word is used twice: as part of the recorded version and, further down, in the
    // search for "UTF-8". A line with fewer words gives empty strings here instead of an access
    // past the end.
    std::string second = w.size() > 1 ? w[1] : "";
    std::string version = w.empty() ? "" : (second.empty() ? w[0] : w[0] + " " + second);
    mkisofsVersion.set(version.c_str());
    // Some tools take UTF-8 names without saying so in their version line.
    useUTF8 = second.find("UTF-8") != std::string::npos || ImageCharset::acceptsUtf8(getToolPath("mkisofs"));
}

// The version is logged and stored before anything can refuse the tool. The tests then run in this
// order: the resmgr search, the exit status, the DVD check.
void Config::checkCdrecordVersion() {
    ToolOutput out = runTool(getToolPath("cdrecord"), {"-version"});
    std::string version;
    // cdrkit's cdrecord (wodim) prints its name and version on a line of its
    // own, just before a line that starts with the copyright; its later
    // "Based on works ... Copyright" line names no program.
    for (size_t i = 1; version.empty() && i < out.lines.size(); ++i) {
        // Looks back at the previous line, which is why the loop starts at 1. That line counts
        // only with exactly two words, and the loop stops at the first hit.
        if (out.lines[i].rfind("Copyright", 0) == 0 && words(out.lines[i - 1], false).size() == 2)
            version = firstTwoWords(out.lines[i - 1]);
    }
    for (const std::string& l : out.lines) {
        size_t at = l.find("Copyright");
        if (version.empty() && at != std::string::npos && at > 0) version = firstTwoWords(l);
    }
    if (!version.empty()) processLog()->log(3, String::tmp->append("cdrecord: ")->append(version));
    if (version.empty()) version = "unknown cdrecord";
    cdrecordVersion.set(version.c_str());
    if (!getActiveBoolean("simulation")) checkForResMgrPatch("cdrecord");
    if (out.result != 0) throw new Exception("Error running \"cdrecord -version\"");
    // With tryPatchedCdrecord set, a version that names DVD in its first two words is accepted;
    // otherwise it throws.
    if (!getActiveBoolean("tryPatchedCdrecord")) {
        std::vector<std::string> w = words(version, false);
        std::string first = w.empty() ? "" : w[0];
        std::string second = w.size() > 1 ? w[1] : "";
        if (first.find("DVD") != std::string::npos || first.find("dvd") != std::string::npos ||
            second.find("dvd") != std::string::npos)
            throw new Exception(String::tmp->append("no original cdrecord"),
                                String::tmp->append("/config/error/noOriginalCdrecord.html"));
    }
}

void Config::checkForResMgrPatch(const char* tool) {
    const char* path = getToolPath(tool);
    processLog()->log(3, String::tmp->append("Config::checkForResMgrPatch ")->append(path));
    FILE* raw = fopen(path, "re");
    if (!raw)
        throw new Exception(String::tmp->append("Cannot read ")->append(tool)->append(" (")->append(path)->append(")"),
                            String::tmp->append("/config/error/")->append(tool)->append(".html"));
    // Closes the file on each way out, including the throw inside the loop.
    std::unique_ptr<FILE, int (*)(FILE*)> f(raw, fclose);
    static const char key[] = "resmgr";
    const size_t keyLength = sizeof key - 1;
    // Read in pieces, keeping the last few bytes so that a match across two
    // pieces is found too.
    std::string window;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        window.append(buffer, n);
        if (window.find(key) != std::string::npos)
            throw new Exception(String::tmp->append(tool)->append(" with resmgr patch"),
                                String::tmp->append("/config/error/resmgrPatch.html"));
        // Keeps five bytes, one less than the key: "resmg" at the end of one piece and "r" at the
        // start of the next are still joined. A whole key cannot be left over, since the search
        // above has just looked for it. The window thus never grows much beyond one piece.
        if (window.size() > keyLength) window.erase(0, window.size() - (keyLength - 1));
    }
}

void Config::detectCdrecordOptions() {
    // Reset first, so that a "true" from an earlier run does not outlive a change of the tool. The
    // gracetime item has no such reset: it keeps its value when the help text does not list the
    // option.
    getItem("cdrecordWantsTAO")->setFileValueFromText("false");
    ToolOutput out = runTool(getToolPath("cdrecord"), {"-help"});
    for (const std::string& l : out.lines) {
        if (l.find("gracetime=#") != std::string::npos)
            getItem("gracetime")->setFileValueFromText("2");
        else if (l.find("-tao") != std::string::npos)
            getItem("cdrecordWantsTAO")->setFileValueFromText("true");
    }
}

void Config::testMpg123() {
    const char* path = getActiveValue("mpg123Path")->c_str();
    ToolOutput out = runTool(path, {"--longhelp"});
    if (out.lines.empty())
        throw new Exception(String::tmp->append("Cannot run mpg123 (")->append(path)->append(")"),
                            String::tmp->append("/config/error/mpg123.html"));
    char word[256];
    bool found = false;
    for (const std::string& l : out.lines) {
        // There is no break, so the last matching line wins. The width 255 leaves room for the
        // terminating zero in word.
        if (sscanf(l.c_str(), "Version %255s", word) == 1) {
            mpg123Version.set(word);
            found = true;
        }
    }
    // Newer mpg123 releases write the word in lower case on an indented
    // line: "\tversion 1.31.2; written and copyright by ...".
    for (size_t i = 0; !found && i < out.lines.size(); ++i) {
        // The blank at the start of the format skips any indentation, tabs included. The set ends
        // the word at a semicolon, blank or tab, so "1.31.2;" is stored as "1.31.2".
        if (sscanf(out.lines[i].c_str(), " version %255[^; \t]", word) == 1) {
            mpg123Version.set(word);
            found = true;
        }
    }
}

void Config::testOgg123() {
    const char* path = getActiveValue("ogg123Path")->c_str();
    ToolOutput out = runTool(path, {"--version"});
    if (out.lines.empty())
        throw new Exception(String::tmp->append("Cannot run ogg123 (")->append(path)->append(")"),
                            String::tmp->append("/config/error/ogg123.html"));
    char first[256], rest[256];
    for (const std::string& l : out.lines) {
        // Takes what follows the first word, up to a colon or the end of the line. Each further
        // line with at least two words replaces the value.
        if (sscanf(l.c_str(), "%255s %255[^:]", first, rest) == 2) ogg123Version.set(rest);
    }
}

void Config::testSox() {
    const char* path = getActiveValue("soxPath")->c_str();
    ToolOutput out = runTool(path, {"-h"});
    if (out.lines.empty())
        throw new Exception(String::tmp->append("Cannot run sox (")->append(path)->append(")"),
                            String::tmp->append("/config/error/sox.html"));
    char name[256], word[256];
    bool found = false;
    for (const std::string& l : out.lines) {
        if (sscanf(l.c_str(), "%255[^:]: Version %255s", name, word) == 2) {
            soxVersion.set(word);
            found = true;
        }
    }
    // SoX 14 and later: "sox:      SoX v14.4.2".
    for (size_t i = 0; !found && i < out.lines.size(); ++i) {
        // A blank in a scanf format matches any run of white space, so the wide gap after "sox:"
        // is no obstacle. The "v" is matched by the format and not stored: "SoX v14.4.2" gives
        // "14.4.2".
        if (sscanf(out.lines[i].c_str(), "%255[^:]: SoX v%255s", name, word) == 2) {
            soxVersion.set(word);
            found = true;
        }
    }
}
