#pragma once
// The server on the status port: whatever it is asked, it answers with a
// redirect to the status page on the main port.
#include <string>

#include "foundation/Thread.h"

class Socket;

class StatusServer : public Thread {
public:
    void run() override;

    // Answers one request on socket (read, redirect, sent); exceptions go
    // to the caller.
    static void serveOne(Socket* socket);
    // "http://" + host + ":" + port + "/status.html". host is the request's
    // Host name without a port; a missing or malformed one is replaced by
    // fallbackHost (the address the request came in on).
    static std::string redirectTarget(const std::string& host, const std::string& fallbackHost, int port);
};
