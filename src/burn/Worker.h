#pragma once
// One writer of a multi-writer burn: a thread that runs the job of one
// writer for its connection and then marks itself done.
#include "foundation/Thread.h"
#include "protocol/Server.h"

class Server::Worker : public Thread {
public:
    Worker(Server* server, int key) : server(server), key(key) {}
    ~Worker() override = default;
    void run() override;

private:
    Server* server;
    int key;
};
