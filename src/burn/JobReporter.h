#pragma once
// What a burn job tells its client and asks of it. The job only reports
// through this; the command session implements it (reply, message and
// status lines on its connection, the client's answers while the job
// waits, the cancel), so burn/ knows nothing of the protocol.
#include <string>

class String;

class JobReporter {
public:
    virtual ~JobReporter() = default;

    // The reply that ends the command, "OK " and the text.
    virtual void replyOkText(const char* text) = 0;
    // A message line: the kind ("HINT", "INFO", "CDRECORD", ...), a blank
    // and the text (a temporary text is released).
    virtual void sendMessage(const char* kind, String* tmpText) = 0;
    // A job status line: the code, the text (released) and the writer part
    // the client's protocol asks for.
    virtual void sendStatus(int code, String* tmpText, int level) = 0;
    // Whether the calling thread's lines go out at all, and the prefix in
    // front of them ("W2 " or nothing).
    virtual bool messagePrefix(std::string& prefix) = 0;
    // Bytes straight to the client, in one write under the send lock; what
    // the write returned.
    virtual int writeRaw(const char* bytes, int count) = 0;
    // The client connection's descriptor (-1 when there is none).
    virtual int clientFd() = 0;

    // Reads the client's lines for up to seconds: its answers to the job's
    // questions change the job's options; true when the wait should end
    // (a cancel, a client that has gone).
    virtual bool wasCancelled(int seconds) = 0;
    // A job that goes on without its client sends no more lines.
    virtual bool isOffline() = 0;
    virtual void goOffline() = 0;
};
