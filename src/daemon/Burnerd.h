#pragma once

#include "foundation/Thread.h"

class Socket;

// The thread of one accepted connection: hands its socket to the HTTP
// handler, which serves the whole connection. Deleting the thread deletes the
// socket, which closes the connection gently.
class Burnerd : public Thread {
public:
    explicit Burnerd(Socket* socket);  // takes the socket
    ~Burnerd() override;
    void run() override;

private:
    Socket* socket;
};
