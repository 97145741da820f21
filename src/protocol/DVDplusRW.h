#pragma once
// The command session with DVD writing. The DVD writing, verification,
// disc reading and disc copy steps are those of the burn job
// (src/burn/DvdWriting.cpp, Verification.cpp, DiscCopy.cpp).
#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket);
    ~DVDplusRW() override;
};
