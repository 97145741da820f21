// What the command loop needs from the burn jobs. The blank, copy and
// read jobs are later tasks; they override these operations. Until then such
// a command answers "not available". The burnSession job and the writer
// table's side of the listener live with the writer queues
// (src/burn/WriterQueuesServer.cpp).
#include "foundation/Exception.h"
#include "protocol/Server.h"

void Server::blank() { throw new Exception("not available"); }
void Server::burnCopy() { throw new Exception("not available"); }
void Server::readImage() { throw new Exception("not available"); }

void Server::acceptInsertedMedium() {}
void Server::reexamineMedium() {}
