#pragma once

#include <string>

// The daemon's figures at /metrics in the Prometheus text format: build,
// uptime, connections, each writer's state, progress and queue, the session
// queue and the spool's use and limit.
class Metrics {
public:
    // The whole text (format version 0.0.4).
    static std::string text();
    // Whether peer (a dotted address) is one of the addresses in list,
    // separated by blanks or commas.
    static bool allowed(const std::string& peer, const std::string& list);
    // A label value with backslash, double quote and line feed escaped.
    static std::string labelValue(const std::string& value);
};
