/*
 * Hands the socket to Server and adds no state of its own.
 */
#include "protocol/DVDplusRW.h"

DVDplusRW::DVDplusRW(Socket* socket) : Server(socket) {}

DVDplusRW::~DVDplusRW() = default;
