#pragma once
// The command session the connection handler creates: adds the capability
// lines of this edition after those of Server.
#include "protocol/DVDplusRW.h"

class ServerPro : public DVDplusRW {
public:
    explicit ServerPro(Socket* socket);
    ~ServerPro() override;

protected:
    void sendCapabilities() override;
};
