// What discloom reads from the server's JSON API: a whole HTTP answer, the
// lines of an events stream, and each event as the job follower shows it.
// The input is split at its first NUL byte: before it the answer, after it
// the stream.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "api/JobFollower.h"
#include "net/Http.h"
#include "protocol/Errors.h"
#include "ui/Reporter.h"

using namespace discloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view answer = input.substr(0, split);
    std::string_view stream = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    try {
        HttpResponse r = parseHttpResponse(answer, 4096);
        // The body never runs past what its length or the limit allow.
        if (r.body.size() > 4096 || r.body.size() > answer.size()) __builtin_trap();
        (void)r.head.header("content-type");
    } catch (const ProtocolError&) {
    }

    static std::FILE* sink = std::fopen("/dev/null", "w");
    for (OutputMode mode : {OutputMode::Plain, OutputMode::Json}) {
        Reporter reporter(mode, true, sink, sink);
        JobFollower follower(reporter);
        SseParser parser;
        size_t pos = 0;
        try {
            while (pos <= stream.size() && !follower.ended()) {
                size_t nl = stream.find('\n', pos);
                std::string line(stream.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
                if (!line.empty() && line.back() == '\r') line.pop_back();
                SseEvent ev;
                if (parser.line(line, ev)) {
                    if (ev.data.size() > SseParser::kMaxEventData) __builtin_trap();
                    try {
                        follower.onEvent(ev);
                    } catch (const ProtocolError&) {
                    }
                }
                if (nl == std::string_view::npos) break;
                pos = nl + 1;
            }
        } catch (const ProtocolError&) {
        }
        reporter.clearProgress();
    }
    return 0;
}
