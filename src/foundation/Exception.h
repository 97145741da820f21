#pragma once
// Failures are thrown as heap Exception pointers; whoever catches one deletes
// it. Use ExceptionPtr in catch blocks so every path frees it:
//     catch (Exception* raw) { ExceptionPtr e(raw); log->log(1, ...e->getMessage()...); }

#include <memory>
#include <utility>
#include "foundation/String.h"

class Exception {
public:
    // printf-style message into a 4096-byte area (at most 4095 characters):
    //     new Exception("cannot open %s: %s", path, strerror(errno))
    template <class... Args>
    requires(sizeof...(Args) > 0) Exception(const char* format, Args&&... args) {
        static_assert((isFormatArgument<Args> && ...), "pass a String to a format as c_str()");
        formatMessage(format, std::forward<Args>(args)...);
    }
    // A single text is taken literally (never used as a format), so outside
    // text can be passed safely.
    explicit Exception(const char* text);
    // Message (and help) copied from temporaries, which are then released
    // with String::free.
    explicit Exception(String* tmpMessage);
    Exception(String* tmpMessage, String* tmpHelp);
    virtual ~Exception() = default;

    Exception(const Exception&) = delete;
    Exception& operator=(const Exception&) = delete;

    const char* getMessage() const { return message.c_str(); }
    const char* getHelp() const { return help.c_str(); }
    const String* getMessageString() const { return &message; }
    const String* getHelpString() const { return &help; }
    void setHelp(const char* text) { help.set(text); }

    String message;
    String help;

private:
    void formatMessage(const char* format, ...)
        __attribute__((format(printf, 2, 3)));  // site-relative link to a page explaining the problem, or empty
};

using ExceptionPtr = std::unique_ptr<Exception>;

// A wait for a peer or a tool that passed its limit; the message stays
// "timeout" (or says which wait it was).
class TimeoutException : public Exception {
public:
    explicit TimeoutException(const char* text = "timeout") : Exception(text) {}
};

// A wait that the client cancelled ("reservation cancelled", "waiting for
// writer cancelled").
class CancelledException : public Exception {
public:
    explicit CancelledException(const char* text) : Exception(text) {}
    explicit CancelledException(String* tmpText) : Exception(tmpText) {}
};

// The peer closed or broke its end (a TLS connection shut down): a stream
// read ends there as at the end of a plain socket.
class ConnectionEndedException : public Exception {
public:
    explicit ConnectionEndedException(String* tmpText) : Exception(tmpText) {}
};

// A tool could not open its device ("unable to open /dev/..."): the drive
// may be busy for a moment, so another run may succeed.
class DeviceOpenException : public Exception {
public:
    explicit DeviceOpenException(String* tmpText) : Exception(tmpText) {}
};

// A password check failed ("Invalid password"); the caller counts it as a
// guess.
class WrongPasswordException : public Exception {
public:
    explicit WrongPasswordException(const char* text) : Exception(text) {}
};

// A check refused before it ran: its address has failed too often lately
// ("Too many failed logins; try again later.").
class ThrottledException : public Exception {
public:
    explicit ThrottledException(const char* text) : Exception(text) {}
};

inline bool isTimeout(const Exception* e) { return dynamic_cast<const TimeoutException*>(e) != nullptr; }
inline bool isCancelled(const Exception* e) { return dynamic_cast<const CancelledException*>(e) != nullptr; }

// Thrown by StringTokenizer::nextToken when no token is left.
class NoSuchElementException : public Exception {
public:
    NoSuchElementException() : Exception("NoSuchElementException") {}
};
