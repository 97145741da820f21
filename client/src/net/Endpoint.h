#pragma once
#include <string>

namespace discloom {

// The daemon's default port (its portNo setting).
constexpr int kDefaultPort = 12411;

struct Endpoint {
    std::string host;
    int port = kDefaultPort;
    std::string display() const;
};

// "host", "host:port", "[v6addr]" or "[v6addr]:port". Throws UsageError.
Endpoint parseEndpoint(const std::string& text, int defaultPort = kDefaultPort);

}  // namespace discloom
