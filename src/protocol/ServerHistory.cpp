// The connection's line in the connects history and the copy of an unknown
// command line kept for diagnosis; the formats and files are those of the
// history (src/burn/History.h).
#include <cstdio>
#include <mutex>
#include <string>

#include "burn/History.h"
#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

void Server::logConnection() {
    std::string dir = theConfig->getActiveValue("logDir")->str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::lock_guard<std::mutex> guard(History::connectsLock());
    History::appendToFile(dir + "/connects", History::connectsLine(startTime, user, time(nullptr),
                                                                   static_cast<unsigned>(transferredBytes)));
}

void Server::saveLineStr() {
    // The first lines of a connection tell what it was after; a client that
    // sends thousands must not fill the disk with them.
    int perClient = theConfig->getActiveInt("maxLineStrPerClient");
    if (lineStrSaved >= perClient) {
        if (lineStrSaved++ == perClient)
            processLog()->log(3, String::tmp->append("saveLineStr(): ")
                                     ->append(perClient)
                                     ->append(" lines of this connection saved, no more"));
        return;
    }
    lineStrSaved++;
    std::string dir = theConfig->getActiveValue("logDir")->str();
    int total = theConfig->getActiveInt("maxLineStrFiles");
    // Only the line itself, never what an earlier line left in the buffer.
    History::saveLine(dir, line, sizeof line, total < 0 ? 0 : total);
}
