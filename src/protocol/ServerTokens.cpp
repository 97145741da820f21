// The API token commands: newToken, listTokens and revokeToken, each for
// the logged-in user's own tokens only.
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/Exception.h"
#include "protocol/PasswordHash.h"
#include "protocol/Server.h"
#include "protocol/TokenStore.h"

void Server::cmdNewToken() {
    requireLogin();
    std::string token = TokenStore::current().create(user, args[0], time(nullptr));
    // The reply is the only place the token ever appears; no copy stays.
    replyOkText(token.c_str());
    PasswordHash::wipe(token);
}

void Server::cmdListTokens() {
    requireLogin();
    for (const TokenStore::Entry& e : TokenStore::current().list(user))
        sendMessage("INFO", "%s %lld", e.name.c_str(), e.created);
    replyOk("%s", "");
}

void Server::cmdRevokeToken() {
    requireLogin();
    TokenStore::current().revoke(user, args[0]);
    replyOk("%s", "");
}
