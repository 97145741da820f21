/*
 * Extends the greeting of the command session: the hints of Server go out first, then those of
 * this class, each tied to its configuration setting except the closing line, which is sent
 * regardless.
 */
#include "protocol/ServerPro.h"

#include <string>

#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/SupportedMedia.h"

ServerPro::ServerPro(Socket* socket) : DVDplusRW(socket) {}

ServerPro::~ServerPro() { processLog()->log(5, "~ServerPro()"); }

void ServerPro::sendCapabilities() {
    Server::sendCapabilities();
    Config* c = theConfig;
    if (c->getActiveBoolean("importImageSupport")) sendMessage("HINT", "importImageSupport");
    if (c->getActiveBoolean("DVDSupport")) {
        std::string media = SupportedMedia::list();
        // Undoes the list's spelling for display: an entry "DVD+R_DL" is announced as "DVD+R DL".
        for (char& ch : media)
            if (ch == '_') ch = ' ';
        if (!media.empty()) sendMessage("HINT", "media %s", media.c_str());
    }
    if (c->getActiveBoolean("managedAccounts")) sendMessage("HINT", "managedAccounts");
    if (c->getActiveBoolean("saveImageAs")) sendMessage("HINT", "saveImageAs");
    if (c->getActiveBoolean("writeProtection")) sendMessage("HINT", "writeProtection");
    sendMessage("HINT", "DnD, writerSelection");
}
