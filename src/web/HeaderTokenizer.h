#pragma once

#include <chrono>
#include "foundation/String.h"

class MarkableInputStream;

// Bounds the time a peer may take to deliver what is being read from its
// socket. Before the stream has to go back to the descriptor, it waits for
// the descriptor for at most the time left, so a silent or trickling client
// gives up its thread when the limit has passed (the stream then ends).
class ReadDeadline {
public:
    // fd: the socket the stream reads; seconds: the whole allowance.
    ReadDeadline(int fd, int seconds);
    // Called before a read that may have to wait; false when the time is up.
    bool beforeWait();
    // The caller has just seen bytes waiting on fd: the next beforeWait
    // need not wait for them.
    void sawBytes() { bytesSeen = true; }
    // The allowance for the head of a request (60 s, or the number of
    // seconds in BURNERD_HEAD_TIMEOUT when that is set to a positive number).
    static int headSeconds();
    // Every single wait on fd may last this long (0: without limit).
    static void limitEachWait(int fd, int seconds);

private:
    int fd;
    std::chrono::steady_clock::time_point deadline;
    bool bytesSeen = false;
};

// Splits a request head into tokens: runs of bytes above 0x20 other than
// ':' and ',', the single characters ':' and ',', and line ends.
class HeaderTokenizer {
public:
    static constexpr int END_OF_STREAM = 0;
    static constexpr int END_OF_LINE = 1;
    static constexpr int TOKEN = 3;
    static constexpr int MAX_TOKEN = 1024;

    // The stream is not owned; the deadline (may be null) is consulted
    // before every byte that would make the stream wait for the peer.
    explicit HeaderTokenizer(MarkableInputStream* in, ReadDeadline* deadline = nullptr);

    // 0 end of stream, 1 end of line, 3 a token (in token).
    int next();
    // Reads and drops everything up to the end of the line (or stream);
    // returns 0 at the end of the stream, else 1.
    int skipLine();

    MarkableInputStream* in;
    String token;
    int state = END_OF_LINE;

private:
    int readByte();
    ReadDeadline* deadline;
};
