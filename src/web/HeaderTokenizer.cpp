#include "web/HeaderTokenizer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <cstdlib>

#include "foundation/MarkableInputStream.h"

ReadDeadline::ReadDeadline(int fd, int seconds)
    : fd(fd), deadline(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}

bool ReadDeadline::beforeWait() {
    using namespace std::chrono;
    long left = (long)duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    // Only tighten the limit in whole-second steps: one system call per
    // second of waiting at most, and a wait never outlasts the deadline by
    // more than a second.
    if (lastLimitMillis < 0 || lastLimitMillis - left >= 1000) {
        struct timeval tv;
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        lastLimitMillis = left;
    }
    return true;
}

int ReadDeadline::headSeconds() {
    const char* text = getenv("BURNERD_HEAD_TIMEOUT");
    if (text) {
        int v = atoi(text);
        if (v > 0) return v;
    }
    return 60;
}

void ReadDeadline::limitEachWait(int fd, int seconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HeaderTokenizer::HeaderTokenizer(MarkableInputStream* in, ReadDeadline* deadline)
    : in(in), deadline(deadline) {}

int HeaderTokenizer::readByte() {
    if (deadline && in->available() == 0 && !deadline->beforeWait()) return -1;
    return in->read();
}

int HeaderTokenizer::next() {
    token.set("");
    for (;;) {
        in->mark(1);
        int c = readByte();
        if (c < 0) return state = END_OF_STREAM;
        if (c == '\r') {
            in->mark(1);
            int d = readByte();
            if (d >= 0 && d != '\n') in->reset();
            return state = END_OF_LINE;
        }
        if (c == '\n') return state = END_OF_LINE;
        if (c > 0x20) {
            in->reset();
            for (;;) {
                if (token.length() >= MAX_TOKEN) return state = TOKEN;
                in->mark(1);
                int b = readByte();
                if (b < 0) return state = END_OF_STREAM;
                if (b == ':' || b == ',') {
                    if (token.length() == 0) {
                        token.append((char)b);
                    } else {
                        in->reset();
                    }
                    return state = TOKEN;
                }
                if (b <= 0x20) {
                    in->reset();
                    return state = TOKEN;
                }
                token.append((char)b);
            }
        }
        // blanks and other control bytes separate tokens
    }
}

int HeaderTokenizer::skipLine() {
    for (;;) {
        int s = next();
        if (s != TOKEN) return s;
    }
}
