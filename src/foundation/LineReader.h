#pragma once
// Reads a child process's output as lines. A line ends at a line feed, a
// carriage return or a backspace; a progress line that the tool redraws with
// backspaces is returned each time it is redrawn, the erased characters
// being overwritten by the next call.

class LineReader {
public:
    static constexpr int AREA = 4096;

    explicit LineReader(int fd);  // fd is not owned
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // True when readLine will not wait: a line end is held or the area is full.
    bool hasLine() const;
    // The next line (valid until the next call), or null at the end of the
    // output. timeoutSeconds > 0 limits each wait for data; a wait that runs
    // out throws an Exception pointer "timeout".
    char* readLine(int timeoutSeconds);

    int getFd() const { return fd; }
    bool isAtEnd() const { return atEnd; }

private:
    int lineLength = 0;
    int length = 0;
    int atEnd = 0;
    int scan = 0;
    int fd;
    char input[AREA];
    char line[AREA + 1];
};
