/*
 * Splits a multipart/form-data body into its parts while the bytes arrive, holding back only what
 * cannot be judged yet. feed() appends to buffer and step() runs a state machine over it:
 * preamble, delimiter line, header block, content, then the next delimiter line, until "--" ends
 * the body. headers() turns a header block into a Part and opens it at the sink, and emit() passes
 * content on under the size limits. A refusal while reading goes through fail(), which is final
 * and aborts an open part. The caller feeds the pieces in order and then asks finish() whether the
 * closing delimiter came.
 */
#include "web/MultipartReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string s) {
    // tolower() does not accept negative values, so bytes above 127 have to be made unsigned
    // first.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The parameters of a header value after its first ';': name=value or
// name="quoted", names in lower case. False for a value that does not parse.
bool parameters(const std::string& value, std::string& first, std::string* names, std::string* values, int max,
                int& found) {
    // Without a ';' at is npos: substr() takes the whole value and the loop is skipped, so a bare
    // "form-data" gives true with found 0.
    size_t at = value.find(';');
    first = lower(trim(value.substr(0, at)));
    found = 0;
    while (at != std::string::npos && at < value.size()) {
        at++;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
        // A ';' at the very end, with nothing but blanks behind it, is accepted.
        if (at >= value.size()) break;
        size_t eq = value.find('=', at);
        if (eq == std::string::npos) return false;
        std::string name = lower(trim(value.substr(at, eq - at)));
        std::string v;
        at = eq + 1;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
        if (at < value.size() && value[at] == '"') {
            at++;
            bool closed = false;
            // Inside quotes ';' and '=' belong to the value, and a backslash takes the next
            // character literally: "a\"b;c" yields a"b;c.
            while (at < value.size()) {
                char c = value[at++];
                if (c == '\\' && at < value.size()) {
                    v += value[at++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    v += c;
                }
            }
            if (!closed) return false;
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
            if (at < value.size() && value[at] != ';') return false;
        } else {
            size_t end = value.find(';', at);
            v = trim(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        if (name.empty()) return false;
        // Parameters beyond max still have to parse but are dropped; both arrays must have room
        // for max entries.
        if (found < max) {
            names[found] = name;
            values[found] = v;
            found++;
        }
        // The loop steps over one character at its top, so at has to stand on a ';' or at the end
        // here.
        if (at != std::string::npos && at < value.size() && value[at] != ';') return false;
    }
    return true;
}

}  // namespace

// The first boundary parameter decides and later ones are not looked at. boundary is written only
// on success.
bool MultipartReader::boundaryOf(const std::string& contentType, std::string& boundary) {
    std::string type, names[8], values[8];
    int found = 0;
    if (!parameters(contentType, type, names, values, 8, found) || type != "multipart/form-data") return false;
    for (int i = 0; i < found; i++) {
        if (names[i] != "boundary") continue;
        const std::string& b = values[i];
        // RFC 2046: 1 to 70 characters of a small set, not ending in a blank.
        if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
        for (char c : b)
            if (!isalnum((unsigned char)c) && !strchr("'()+_,-./:=? ", c)) return false;
        boundary = b;
        return true;
    }
    return false;
}

// The sink is kept by reference and must outlive the reader, while the limits are copied. The
// delimiter includes the CRLF before the dashes, so that line break is not counted as content of
// the part it ends.
MultipartReader::MultipartReader(const std::string& boundary, const Limits& l, Sink& s)
    : delimiter("\r\n--" + boundary), limits(l), sink(s) {
    // The first delimiter may open the body without a line break before it.
    buffer = "\r\n";
}

// Returns false in every case, so callers can write "return fail(...)". The first reason is kept.
// inPart is cleared before abort(), so the sink hears of a broken part once.
bool MultipartReader::fail(const std::string& why) {
    if (state == State::Failed) return false;
    state = State::Failed;
    failure = why;
    buffer.clear();
    if (inPart) {
        inPart = false;
        sink.abort();
    }
    return false;
}

// Bytes are counted before they are handed on, so the sink does not get the piece that crosses the
// limit: a field with 65530 bytes so far and a piece of 10 comes to 65540, over 65536, and none of
// the ten is delivered.
bool MultipartReader::emit(const char* bytes, size_t n) {
    if (n == 0) return true;
    partBytes += (long long)n;
    if (partIsFile ? partBytes > limits.maxFileBytes : partBytes > (long long)limits.maxFieldBytes)
        return fail(partIsFile ? "file too large" : "field too large");
    if (!sink.data(bytes, n)) return fail("part refused");
    return true;
}

// Reads a header block without its closing blank line and opens the part at the sink. Lines with
// other names need a colon and are otherwise ignored. The checks come before sink.begin(), so a
// part refused by them was not begun and gets no abort().
bool MultipartReader::headers(const std::string& block) {
    Part part;
    bool disposition = false;
    // Folded lines are obsolete (RFC 7578 has none): refused before any line is read.
    if (block.find("\r\n ") != std::string::npos || block.find("\r\n\t") != std::string::npos)
        return fail("folded header line");
    size_t at = 0;
    while (at < block.size()) {
        size_t eol = block.find("\r\n", at);
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(at, eol - at);
        at = eol + 2;
        if (line.empty()) continue;
        // The search above needs a line break before the blank, so this catches a block whose very
        // first line starts with one.
        if (line[0] == ' ' || line[0] == '\t') return fail("folded header line");
        size_t colon = line.find(':');
        if (colon == std::string::npos) return fail("header line without a colon");
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (disposition) return fail("two Content-Disposition lines");
            disposition = true;
            std::string type, names[8], values[8];
            int found = 0;
            if (!parameters(value, type, names, values, 8, found) || type != "form-data")
                return fail("Content-Disposition is not form-data");
            bool named = false;
            for (int i = 0; i < found; i++) {
                if (names[i] == "name") {
                    part.name = values[i];
                    named = true;
                } else if (names[i] == "filename") {
                    part.filename = values[i];
                    // An empty filename="" sets this too, so the part falls under the file limit
                    // in emit() and not the field limit.
                    part.file = true;
                }
            }
            // name="" counts as named; only a missing parameter is refused.
            if (!named) return fail("part without a name");
        } else if (name == "content-type") {
            part.contentType = value;
        }
    }
    if (!disposition) return fail("part without Content-Disposition");
    if (part.name.size() > limits.maxNameLength || part.filename.size() > limits.maxNameLength)
        return fail("name too long");
    if (part.name.find('\0') != std::string::npos || part.filename.find('\0') != std::string::npos)
        return fail("NUL in a name");
    // With maxParts 64 the 65th part fails here. A part that begin() refuses is counted as well.
    if (count >= limits.maxParts) return fail("too many parts");
    count++;
    partBytes = 0;
    partIsFile = part.file;
    inPart = true;
    if (!sink.begin(part)) {
        // With inPart cleared, fail() sends no abort() for a part the sink did not take.
        inPart = false;
        return fail("part refused");
    }
    return true;
}

// Consumes what the buffer allows; false on a refusal.
bool MultipartReader::step() {
    // Each case either breaks, to look at the rest of the buffer in the new state, or returns:
    // true when the bytes at hand allow nothing more, false on a refusal.
    for (;;) {
        switch (state) {
        case State::Preamble: {
            size_t at = buffer.find(delimiter);
            if (at == std::string::npos) {
                // Keep what could still begin the delimiter.
                size_t keep = std::min(buffer.size(), delimiter.size() - 1);
                // The held-back tail is not counted: boundary "abc" makes a delimiter of 7 bytes,
                // so with the default limit 1030 buffered bytes pass and 1031 do not.
                if (buffer.size() - keep > limits.maxPreambleBytes) return fail("no boundary");
                if (buffer.size() > limits.maxPreambleBytes + delimiter.size()) return fail("no boundary");
                return true;
            }
            if (at > limits.maxPreambleBytes) return fail("no boundary");
            buffer.erase(0, at + delimiter.size());
            state = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            // "--" closes the body; else blanks and a line break open a part.
            if (buffer.size() >= 2 && buffer.compare(0, 2, "--") == 0) {
                state = State::Done;
                buffer.clear();
                return true;
            }
            size_t i = 0;
            while (i < buffer.size() && (buffer[i] == ' ' || buffer[i] == '\t')) i++;
            if (i > 64) return fail("malformed delimiter line");
            // The two bytes that decide may be split between pieces: with a lone '-' or '\r' in
            // the buffer the state stays until the next one arrives.
            if (buffer.size() < i + 2) return true;
            if (buffer.compare(i, 2, "\r\n") != 0) return fail("malformed delimiter line");
            buffer.erase(0, i + 2);
            state = State::Headers;
            break;
        }
        case State::Headers: {
            // An empty header block: the blank line comes at once.
            size_t end;
            std::string block;
            if (buffer.compare(0, 2, "\r\n") == 0) {
                // headers() refuses the empty block, as it has no Content-Disposition line.
                end = 0;
            } else {
                size_t found = buffer.find("\r\n\r\n");
                if (found == std::string::npos) {
                    // Refused once no blank line can start within the limit any more.
                    if (buffer.size() >= limits.maxHeaderBytes + 4) return fail("part header too long");
                    return true;
                }
                if (found > limits.maxHeaderBytes) return fail("part header too long");
                block = buffer.substr(0, found);
                // end is the start of the last CRLF, so erasing end + 2 bytes removes the block
                // with its blank line, or just the one CRLF of an empty block.
                end = found + 2;
            }
            if (buffer.size() < end + 2) return true;
            buffer.erase(0, end + 2);
            if (!headers(block)) return false;
            state = State::Body;
            break;
        }
        case State::Body: {
            size_t at = buffer.find(delimiter);
            if (at == std::string::npos) {
                // The tail may be the start of a delimiter whose rest is still to come, so it
                // waits: with a 7-byte delimiter and 100 buffered bytes, 94 go to the sink and 6
                // stay.
                size_t keep = std::min(buffer.size(), delimiter.size() - 1);
                size_t give = buffer.size() - keep;
                if (!emit(buffer.data(), give)) return false;
                buffer.erase(0, give);
                return true;
            }
            if (!emit(buffer.data(), at)) return false;
            buffer.erase(0, at + delimiter.size());
            // Cleared before end() is called, so a refusal by end() is not followed by abort().
            inPart = false;
            if (!sink.end()) return fail("part refused");
            state = State::AfterDelimiter;
            break;
        }
        case State::Done:
            // The epilogue is ignored.
            buffer.clear();
            return true;
        case State::Failed: return false;
        }
    }
}

bool MultipartReader::feed(const char* bytes, size_t n) {
    if (state == State::Failed) return false;
    if (state == State::Done) return true;
    buffer.append(bytes, n);
    return step();
}

// Any state but Done means that the closing delimiter is missing; fail() then aborts a part still
// open. Further calls return false and keep the first reason.
bool MultipartReader::finish() {
    if (state == State::Failed) return false;
    if (state != State::Done) return fail("body cut off");
    return true;
}
