/*
 * Splits one line from the server into writer, kind, status code and text. A "W<n>" prefix is
 * taken off first, then the next word decides the kind; a word that fits none throws
 * ProtocolError. The string views point into the caller's buffer during parsing, while the result
 * holds copies and may outlive it.
 */
#include "protocol/ServerLine.h"

#include "protocol/Errors.h"

#include <cctype>

namespace discloom {

namespace {

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Splits "WORD rest" at the first blank.
std::string_view firstWord(std::string_view s, std::string_view& rest) {
    auto blank = s.find(' ');
    if (blank == std::string_view::npos) {
        rest = {};
        return s;
    }
    rest = s.substr(blank + 1);
    return s.substr(0, blank);
}

// Expects digits only, so callers run allDigits first. Stops with -1 above 1000000, long before
// the sum could overflow, and both kinds of writer number treat -1 as invalid.
int toInt(std::string_view digits) {
    long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > 1000000) return -1;
    }
    return static_cast<int>(v);
}

}  // namespace

ServerLine parseServerLine(std::string_view line, int protocol) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Kept for the error messages, because line loses its prefix further down.
    const std::string whole(line);
    if (line.empty()) throw ProtocolError("the server sent an empty line");

    ServerLine out;
    std::string_view rest;
    std::string_view word = firstWord(line, rest);

    // Lines of a worker in a multi-writer burn carry "W<n> " in front.
    if (word.size() >= 2 && word[0] == 'W' && allDigits(word.substr(1))) {
        // "W2 701 sector 5" gives writer 2, word "701" and text "sector 5". Numbers count from 1,
        // so "W0" is refused along with numbers that are too large.
        out.writer = toInt(word.substr(1));
        if (out.writer <= 0) throw ProtocolError("invalid writer prefix in server line \"" + printable(whole) + "\"");
        if (rest.empty()) throw ProtocolError("server line holds only a writer prefix: \"" + printable(whole) + "\"");
        line = rest;
        word = firstWord(line, rest);
    }

    out.word = std::string(word);
    out.text = std::string(rest);
    if (word == "OK") {
        out.kind = ServerLine::Kind::Ok;
    } else if (word == "ERR") {
        out.kind = ServerLine::Kind::Err;
    } else if (word == "HINT") {
        out.kind = ServerLine::Kind::Hint;
    } else if (word == "INFO") {
        out.kind = ServerLine::Kind::Info;
    } else if (word == "MKISOFS" || word == "CDRECORD" || word == "Didazedez") {
        out.kind = ServerLine::Kind::ToolOutput;
    } else if (word.size() == 3 && allDigits(word)) {
        out.kind = ServerLine::Kind::Status;
        out.code = toInt(word);
        // Protocol 5 puts " W<index from 0>" after the code.
        std::string_view after;
        std::string_view w = firstWord(rest, after);
        // Here the index counts from 0: "701 W0 sector 5" gives writer 1 and text "sector 5". A
        // writer prefix in front of the line takes precedence, and an index that is too large
        // stays in the text.
        if (protocol == 5 && out.writer == 0 && w.size() >= 2 && w[0] == 'W' && allDigits(w.substr(1))) {
            int idx = toInt(w.substr(1));
            if (idx >= 0) {
                out.writer = idx + 1;
                out.text = std::string(after);
            }
        }
    } else {
        throw ProtocolError("unexpected line from the server: \"" + printable(whole) + "\"");
    }
    return out;
}

}  // namespace discloom
