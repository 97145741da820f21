/*
 * Breaks the bytes of a request head into words, separators and line ends, and bounds the time
 * spent waiting for them. The tokenizer takes one byte at a time and uses mark and reset on the
 * stream to put back a byte that belongs to the next token. Before a byte the stream does not
 * already hold, it asks the deadline, which is fixed at construction and not extended by arriving
 * data. Running out of time looks to callers just like the end of the stream.
 */
#include "web/HeaderTokenizer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/MarkableInputStream.h"

ReadDeadline::ReadDeadline(int fd, int seconds)
    : fd(fd), deadline(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}

bool ReadDeadline::beforeWait() {
    using namespace std::chrono;
    // The flag spares one poll and is then cleared; past the deadline, the loop below still
    // returns false.
    if (bytesSeen) {
        bytesSeen = false;
        if (steady_clock::now() < deadline) return true;
    }
    for (;;) {
        long left = (long)duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        // One wait on the descriptor; when the peer's bytes are already
        // there (the usual case) it returns at once. The socket's own
        // settings stay untouched, so nothing needs undoing afterwards.
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(left > 0x7fffffff ? 0x7fffffff : left));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        return true;  // readable, closed, or an error the read will report
    }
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

HeaderTokenizer::HeaderTokenizer(MarkableInputStream* in, ReadDeadline* deadline) : in(in), deadline(deadline) {}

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
            // A CR ends the line with or without LF; any other byte after it is put back to begin
            // the next line.
            in->mark(1);
            int d = readByte();
            if (d >= 0 && d != '\n') in->reset();
            return state = END_OF_LINE;
        }
        if (c == '\n') return state = END_OF_LINE;
        if (c > 0x20) {
            in->reset();
            for (;;) {
                // A longer run is cut, not dropped: 1500 bytes come out as tokens of 1024 and 476.
                if (token.length() >= MAX_TOKEN) return state = TOKEN;
                in->mark(1);
                int b = readByte();
                if (b < 0) return state = END_OF_STREAM;
                if (b == ':' || b == ',') {
                    // A separator is a token only when it comes first, so "Host:" gives "Host",
                    // then ":".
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
