/*
 * Reads the JSON body of a burn job into an ApiJobOptions and writes those options out as protocol
 * commands. parse hands each member to a helper for its type and stops at the first error. Rules
 * that join several options are tested after the loop, because members may come in any order. A
 * failed parse leaves the defaults behind, never a half-read set, and commands formats what it
 * finds without checking it again.
 */
#include "web/ApiJobOptions.h"

#include <strings.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "protocol/Server.h"

using nlohmann::json;

namespace {

// Counted in bytes, so a UTF-8 text of two-byte letters may have 32 of them.
constexpr int kMaxTextBytes = 64;

// The array from encodeName is owned here and freed on return, after its text has been copied into
// the result.
std::string encoded(const std::string& text) {
    std::unique_ptr<char[]> e(Server::encodeName(text.c_str()));
    return e.get();
}

// A text without control characters, of 1 to kMaxTextBytes bytes.
bool usableText(const std::string& text) {
    if (text.empty() || text.size() > kMaxTextBytes) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Carries the first error from a helper back to parse, which copies it to its own output
// parameters.
struct Failure {
    std::string code, text;
};

// A number written as 2.0 is a floating-point value to the JSON library and fails as bad_type. On
// failure out keeps its old value.
bool integer(const json& value, const char* name, int low, int high, int& out, Failure& f) {
    if (!value.is_number_integer()) {
        f = {"bad_type", std::string(name) + " must be an integer"};
        return false;
    }
    // Large unsigned values are capped before the conversion to signed: 18446744073709551615 would
    // otherwise turn into -1. The cap of 2 to the power of 40 lies above any int limit, so such a
    // value still fails the range test.
    long long v = value.is_number_unsigned()
                      ? (long long)std::min<unsigned long long>(value.get<unsigned long long>(), 1ULL << 40)
                      : value.get<long long>();
    if (v < low || v > high) {
        f = {"bad_value", std::string(name) + " must be from " + std::to_string(low) + " to " + std::to_string(high)};
        return false;
    }
    out = (int)v;
    return true;
}

bool boolean(const json& value, const char* name, bool& out, Failure& f) {
    if (!value.is_boolean()) {
        f = {"bad_type", std::string(name) + " must be true or false"};
        return false;
    }
    out = value.get<bool>();
    return true;
}

bool text(const json& value, const char* name, std::optional<std::string>& out, Failure& f) {
    if (!value.is_string()) {
        f = {"bad_type", std::string(name) + " must be a string"};
        return false;
    }
    std::string s = value.get<std::string>();
    if (!usableText(s)) {
        f = {"bad_value", std::string(name) + " must have 1 to " + std::to_string(kMaxTextBytes) +
                              " bytes and no control characters"};
        return false;
    }
    // Assigned only after the checks, so the option stays unset when the text is refused.
    out = s;
    return true;
}

}  // namespace

bool ApiJobOptions::parse(const std::string& body, ApiJobOptions& options, std::string& code, std::string& message) {
    options = ApiJobOptions{};
    size_t first = body.find_first_not_of(" \t\r\n");
    // A blank body means all defaults. Without this exit the JSON parser would reject it as
    // bad_json.
    if (first == std::string::npos) return true;
    // The last argument turns off exceptions, so a syntax error comes back as a discarded value.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        code = "bad_json";
        message = "the body is no JSON";
        return false;
    }
    if (!doc.is_object()) {
        code = "bad_type";
        message = "the body must be a JSON object";
        return false;
    }
    Failure f;
    bool ok = true;
    for (auto& [name, value] : doc.items()) {
        // Leaving at once keeps f at the first error, as a later member could set ok back to true.
        if (!ok) break;
        if (name == "medium") {
            ok = text(value, "medium", options.medium, f);
        } else if (name == "copies") {
            int n = 0;
            ok = integer(value, "copies", 1, 99, n, f);
            if (ok) options.copies = n;
        } else if (name == "verify") {
            ok = boolean(value, "verify", options.verify, f);
        } else if (name == "writer") {
            int n = 0;
            // An explicit null means the same as leaving the writer out.
            if (value.is_null())
                options.writer.reset();
            else if ((ok = integer(value, "writer", 1, 99, n, f)))
                options.writer = n;
        } else if (name == "volume") {
            ok = text(value, "volume", options.volume, f);
        } else if (name == "close") {
            ok = boolean(value, "close", options.close, f);
        } else if (name == "audio") {
            ok = boolean(value, "audio", options.audio, f);
        } else if (name == "priority") {
            int n = 0;
            ok = integer(value, "priority", 0, 9, n, f);
            if (ok) options.priority = n;
        } else {
            f = {"unknown_field", "unknown field: " + name};
            ok = false;
        }
    }
    // The medium is compared without regard to case, so "cd-rw" passes and "DVD-R" fails. Audio
    // without a medium is accepted.
    if (ok && options.audio && options.medium && strcasecmp(options.medium->c_str(), "CD-R") != 0 &&
        strcasecmp(options.medium->c_str(), "CD-RW") != 0) {
        f = {"bad_value", "audio: an audio CD is written on a CD-R or CD-RW"};
        ok = false;
    }
    if (ok && options.audio && options.volume) {
        f = {"bad_value", "audio: an audio CD has no volume label"};
        ok = false;
    }
    if (!ok) {
        code = f.code;
        message = f.text;
        options = ApiJobOptions{};
    }
    return ok;
}

std::vector<std::string> ApiJobOptions::commands() const {
    // The names and the extensions of the files, as discloom burns them.
    // An audio CD has no file system to name.
    std::vector<std::string> list;
    if (!audio) list = {"setJoliet", "setRockRidge"};
    if (medium) list.push_back("setMedium " + encoded(*medium));
    if (copies) list.push_back("setCopies " + std::to_string(*copies));
    if (verify) list.push_back("setVerify");
    if (volume) list.push_back("setVolumeID " + encoded(*volume));
    if (close) list.push_back("setCloseCD");
    // This tests whether a priority was given, not its value, so an explicit 0 is sent as
    // "setPriority 0".
    if (priority) list.push_back("setPriority " + std::to_string(*priority));
    return list;
}
