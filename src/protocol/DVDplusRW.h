#pragma once
// The command session with DVD writing: overrides the burn operations that
// belong to DVD media (the DVD writing task fills them in).
#include "protocol/Server.h"

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(Socket* socket);
  ~DVDplusRW() override;
};
