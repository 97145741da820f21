// What the command loop needs from the burn jobs and the writer table. The
// writer queues and the burn, blank, copy, image and read jobs are later
// tasks; they override these operations. Until then a burn command answers
// "not available" and no thread owns a writer.
#include "foundation/Exception.h"
#include "protocol/Server.h"

void Server::blank() { throw new Exception("not available"); }
void Server::burnCopy() { throw new Exception("not available"); }
void Server::burnSession() { throw new Exception("not available"); }
void Server::createImage() { throw new Exception("not available"); }
void Server::readImage() { throw new Exception("not available"); }

int Server::ownWriterEntry() { return -1; }
void Server::handLineToWriter(int, const char*) {}
bool Server::takeLineForOwnWriter(char*, int) { return false; }
void Server::sendCancelledStatus() {}
void Server::acceptInsertedMedium() {}
void Server::reexamineMedium() {}
