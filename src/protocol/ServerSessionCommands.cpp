// Session, upload and project commands: the command loop hands them to
// SessionCommands (src/protocol/SessionCommands.cpp), which acts on the
// spool store and the open session.
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "protocol/Server.h"
#include "protocol/SessionCommands.h"

void Server::needSession() {
    if (session == nullptr) throw new Exception("no open session");
}

void Server::skipUpload(long long size) {
    if (size <= 0) return;
    long long total = static_cast<long long>(transferredBytes) + size;
    transferredBytes = total > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(total);
    inStream->skip(static_cast<long>(size));
}

void Server::closeSessions() { SessionCommands::closeSessions(*this); }

bool Server::sessionCommand() { return SessionCommands::dispatch(*this, word, args, argCount); }
