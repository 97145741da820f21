/*
 * Splits a typed server address into host and port, and joins the two again for display. The form
 * is decided in order: a leading bracket, then two or more colons as a bare IPv6 address, and
 * otherwise a host with an optional port. Text that fits none of these ends in a UsageError.
 */
#include "net/Endpoint.h"

#include "protocol/Errors.h"

#include <cctype>

namespace discloom {

namespace {

int parsePort(const std::string& text, const std::string& whole) {
    // At most five digits keep v at 99999 or below, so the sum cannot overflow before the range
    // test.
    if (text.empty() || text.size() > 5) throw UsageError("invalid port in \"" + printable(whole) + "\"");
    int v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            throw UsageError("invalid port in \"" + printable(whole) + "\"");
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) throw UsageError("port out of range in \"" + printable(whole) + "\"");
    return v;
}

}  // namespace

std::string Endpoint::display() const {
    // A host with colons needs brackets for parseEndpoint to find the port again: "::1" with 80
    // becomes "[::1]:80".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Endpoint parseEndpoint(const std::string& text, int defaultPort) {
    Endpoint ep;
    ep.port = defaultPort;
    if (text.empty()) throw UsageError("empty server address");
    if (text[0] == '[') {
        // A bracket closing at index 1 means "[]", an empty host.
        auto close = text.find(']');
        if (close == std::string::npos || close == 1)
            throw UsageError("invalid server address \"" + printable(text) + "\"");
        ep.host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw UsageError("invalid server address \"" + printable(text) + "\"");
            ep.port = parsePort(rest.substr(1), text);
        }
        return ep;
    }
    auto colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
        ep.host = text;  // a bare IPv6 address
        return ep;
    }
    // Without a colon the position is npos, and substr takes the whole text.
    ep.host = text.substr(0, colon);
    if (ep.host.empty()) throw UsageError("invalid server address \"" + printable(text) + "\"");
    for (unsigned char c : ep.host)
        if (c <= ' ' || c == '/' || c == '@') throw UsageError("invalid server address \"" + printable(text) + "\"");
    if (colon != std::string::npos) ep.port = parsePort(text.substr(colon + 1), text);
    return ep;
}

}  // namespace discloom
