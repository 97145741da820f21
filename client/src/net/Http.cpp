/*
 * Turns lines and bytes received from the server into checked structures, and encodes values for
 * use in requests. parseHttpResponse cuts a complete answer into head lines, passes them to
 * parseHttpHead and then measures the body against contentLength. parseHttpHead applies the line
 * limits itself too, so they also hold for a caller that collected the lines another way.
 * SseParser keeps a half-built event between calls, so it must be given the lines in stream order,
 * blank ones included.
 */
#include "net/Http.h"

#include "protocol/Errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace discloom {

namespace {

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Accepts printable ASCII without blanks or colons. An empty name fails, which is how
// parseHttpHead rejects a line without a colon; one that starts with a blank fails too.
bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || c == ':') return false;
    return true;
}

}  // namespace

std::string HttpHead::header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return "";
}

std::optional<long long> HttpHead::contentLength() const {
    std::optional<long long> found;
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        // Eighteen digits always fit a long long, so strtoll below cannot overflow, and the digit
        // test keeps out signs and blanks. Repeated headers with the same number are accepted.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
            throw ProtocolError("the server sent a bad Content-Length: \"" + printable(value) + "\"");
        long long n = std::strtoll(value.c_str(), nullptr, 10);
        // Two different lengths leave the body's end unknown.
        if (found && *found != n) throw ProtocolError("the server sent two different Content-Length headers");
        found = n;
    }
    return found;
}

HttpHead parseHttpHead(const std::vector<std::string>& lines) {
    if (lines.empty()) throw ProtocolError("the server sent no answer");
    if (lines.size() > kMaxHeadLines) throw ProtocolError("the server's answer has too many header lines");
    HttpHead head;
    // The shortest accepted line, "HTTP/1.0 200", has exactly 12 characters, so the size test must
    // come before the indexed reads up to first[11]. first[12] is read only when the line is
    // longer.
    const std::string& first = lines[0];
    // "HTTP/1.0 200 OK": the version, three digits, an optional reason.
    if (first.size() < 12 || first.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit((unsigned char)first[7]) ||
        first[8] != ' ' || !std::isdigit((unsigned char)first[9]) || !std::isdigit((unsigned char)first[10]) ||
        !std::isdigit((unsigned char)first[11]) || (first.size() > 12 && first[12] != ' '))
        throw ProtocolError("the server's answer is no HTTP answer: \"" + printable(first) + "\"");
    head.status = std::atoi(first.substr(9, 3).c_str());
    if (head.status < 100) throw ProtocolError("the server sent the status " + std::to_string(head.status));
    // The reason starts behind the blank at index 12; a line of 12 or 13 characters has none.
    head.reason = first.size() > 13 ? first.substr(13) : "";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.size() > kMaxHeadLine) throw ProtocolError("the server sent a header line that is too long");
        auto colon = l.find(':');
        std::string name = colon == std::string::npos ? "" : l.substr(0, colon);
        if (!isToken(name)) throw ProtocolError("the server sent a malformed header line: \"" + printable(l) + "\"");
        // Names are lowered here because header() and contentLength() compare them exactly.
        head.headers.emplace_back(lower(name), trim(l.substr(colon + 1)));
    }
    return head;
}

HttpResponse parseHttpResponse(std::string_view bytes, std::size_t maxBody) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) throw ProtocolError("the server's answer ended inside its head");
        std::string l(bytes.substr(pos, nl - pos));
        // Lines may end in CR LF or in a bare LF; both give the same text.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        pos = nl + 1;
        if (l.empty()) break;
        // Both limits are tested while splitting, so an endless head is refused before all of it
        // has been copied.
        if (l.size() > kMaxHeadLine) throw ProtocolError("the server sent a header line that is too long");
        lines.push_back(std::move(l));
        if (lines.size() > kMaxHeadLines) throw ProtocolError("the server's answer has too many header lines");
    }
    HttpResponse r;
    r.head = parseHttpHead(lines);
    std::string_view body = bytes.substr(pos);
    // The announced length is compared with maxBody first, then with the bytes present. With a
    // Content-Length of 5, a body of 3 bytes throws, while one of 8 is cut to its first 5.
    if (auto length = r.head.contentLength()) {
        if (static_cast<unsigned long long>(*length) > maxBody)
            throw ProtocolError("the server's answer is larger than " + std::to_string(maxBody) + " bytes");
        if (body.size() < static_cast<std::size_t>(*length))
            throw ProtocolError("the server's answer was cut off (" + std::to_string(body.size()) + " of " +
                                std::to_string(*length) + " bytes)");
        body = body.substr(0, static_cast<std::size_t>(*length));
    } else if (body.size() > maxBody) {
        // Without a Content-Length the body is everything up to the end of the bytes, so only its
        // size can be tested.
        throw ProtocolError("the server's answer is larger than " + std::to_string(maxBody) + " bytes");
    }
    r.body = std::string(body);
    return r;
}

bool SseParser::line(const std::string& text, SseEvent& out) {
    if (text.empty()) {
        // A blank line ends an event; one without data is none.
        bool complete = hasData_;
        if (complete) out = std::move(current_);
        // The reset also runs for a block without data, so its id and event name do not leak into
        // the next event, which starts again as "message".
        current_ = SseEvent{};
        hasData_ = false;
        return complete;
    }
    if (text[0] == ':') return false;  // a comment (keeps the connection alive)
    auto colon = text.find(':');
    // A line without a colon is a field name with an empty value: a lone "data" still counts as a
    // data line.
    std::string field = text.substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
        value = text.substr(colon + 1);
        // Just one blank belongs to the separator; "data:  x" keeps the second one as part of the
        // value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
    if (field == "data") {
        // The extra 1 is the line feed that joins this line to earlier data. After "data: a", the
        // line "data: b" gives 1 + 1 + 1 = 3 bytes. Testing before the append keeps the buffer
        // within the limit.
        std::size_t size = current_.data.size() + value.size() + (hasData_ ? 1 : 0);
        if (size > kMaxEventData) throw ProtocolError("the server sent an event larger than 1 MiB");
        if (hasData_) current_.data += '\n';
        current_.data += value;
        hasData_ = true;
    } else if (field == "event") {
        current_.event = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string::npos) current_.id = value;
    }
    // "retry" and unknown fields are ignored, as an event stream's reader does.
    return false;
}

// Base64 of the joined pair: each three bytes become four characters of six bits. User "a" and
// password "b" give "a:b", the bytes 61 3A 62, and so "Basic YTpi".
std::string basicAuthorization(const std::string& user, const std::string& password) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over: its 8 bits are filled up with zeros to 12, giving two characters and
    // "==". Two bytes left over fill 18 bits, giving three characters and one "=".
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return "Basic " + out;
}

// Works on bytes, so a UTF-8 character gives one escape per byte: C3 A9 becomes "%C3%A9". A slash
// is escaped as well, which is why encodePathParts splits the path before calling this.
std::string encodeUrlPart(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string encodePathParts(const std::string& path) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        // Empty parts stay empty, so leading, doubled and trailing slashes survive: "/a b//c"
        // becomes "/a%20b//c".
        out += encodeUrlPart(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        out += '/';
        pos = slash + 1;
    }
    return out;
}

}  // namespace discloom
