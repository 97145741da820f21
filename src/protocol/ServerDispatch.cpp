// The dispatcher of the command loop: splitting and decoding a line, the log
// line, the anonymous check, project recording and the command table.
#include <strings.h>

#include <cstring>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "protocol/TokenStore.h"

namespace {

bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool oneOf(const char* w, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (is(w, n)) return true;
    return false;
}

}  // namespace

// Unused arguments are reset to empty strings, so a handler may read any of them. Words after the
// fifth argument are dropped: a line of eight words gives argCount 5. A handler that needs the
// rest must read line, which stays as received.
void Server::splitLine() {
    word[0] = '\0';
    for (auto& a : args) a[0] = '\0';
    argCount = 0;
    int words = 0;
    const char* p = line;
    while (*p && words < 1 + kMaxArgs) {
        while (*p == ' ' || *p == '\t') p++;
        // Blanks at the end of the line must not count as one more, empty word.
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        size_t len = static_cast<size_t>(p - start);
        if (len > static_cast<size_t>(kArgSize - 1)) len = kArgSize - 1;
        char* target = words == 0 ? word : args[words - 1];
        memcpy(target, start, len);
        target[len] = '\0';
        words++;
    }
    argCount = words > 0 ? words - 1 : 0;
    // Decoding waits until the line is split, so a blank it produces stays inside its argument.
    // The command word itself is not decoded.
    for (int i = 0; i < argCount; i++) decodeArgument(args[i]);
}

// Needs the words from splitLine and runs before the login check, so refused commands are logged
// too. For password commands it also sets secretArg.
void Server::logCommand() {
    Log* log = processLog();
    if (is(word, "login") || is(word, "changePassword")) {
        // The password never reaches the log: only the word (and for login the
        // user name) is written, with " xxxx" in its place.
        String text(word);
        // With any other number of arguments it is unclear which one is the password, so not even
        // the name is logged.
        if (is(word, "login") && argCount == 2) {
            text.append(' ');
            text.append(args[0]);
            secretArg = args[1];
        } else if (is(word, "changePassword") && argCount >= 1) {
            secretArg = args[0];
        } else {
            secretArg = argCount > 0 ? args[0] : line;
        }
        text.append(" xxxx");
        log->log(2, text);
        return;
    }
    if (oneOf(word, {"newToken", "listTokens", "revokeToken"})) {
        // A token typed where its name belongs must not reach the log.
        String text("command: <");
        text.append(word);
        for (int i = 0; i < argCount; i++) {
            text.append(' ');
            // Only an argument that begins with the token prefix is masked; an ordinary token name
            // stays readable in the log.
            text.append(strncmp(args[i], TokenStore::kPrefix, strlen(TokenStore::kPrefix)) == 0 ? "xxxx" : args[i]);
        }
        text.append('>');
        log->log(3, text);
        return;
    }
    int level = (strncasecmp(word, "putFile", 7) == 0 || is(word, "mkdir")) ? 4 : 3;
    log->log(level, String::tmp->append("command: <")->append(line)->append(">"));
}

// True means the line was stored and answered here, and execute must not dispatch it. Without an
// open recording every line passes through.
bool Server::recordProjectLine() {
    if (projectFile == nullptr) return false;
    if (oneOf(word, {"add", "boot", "medium", "mkdir", "mv", "rm", "type"})) {
        // The line is stored as it was received, not rebuilt from the decoded arguments, so
        // encoded blanks survive.
        std::string recorded = std::string(line) + "\n";
        projectFile->append(recorded.data(), recorded.size());
        replyOk("%s", "");
        return true;
    }
    // Listing leaves the recording open. Any other word, even an empty line, first ends it and is
    // then handled as usual.
    if (is(word, "list")) return false;
    endProject();
    return false;
}

// A word missing here may still belong to optionCommand or sessionCommand, but it counts as not
// allowed before a login. That is why setProtocol has an entry without a handler.
const Server::Command Server::commands[] = {
    // Lines for a writer and plain cancels only mean something during a burn.
    {"cancel", nullptr, -1, -1, false, true},
    {"vm", nullptr, -1, -1, true, true},
    {"setAcceptEmptyCD", nullptr, -1, -1, false, true},
    {"setAcceptKey2", nullptr, -1, -1, false, true},
    {"setAcceptMedium", nullptr, -1, -1, false, true},
    {"setAcceptWithoutUserID", nullptr, -1, -1, false, true},
    {"client", &Server::cmdEmptyReply, -1, -1, true, false},
    {"noop", &Server::cmdEmptyReply, -1, -1, false, false},
    {"quit", &Server::cmdQuit, -1, -1, false, false},
    {"system", &Server::cmdSystem, 0, 2, true, false},
    {"user", &Server::cmdUser, 0, 2, true, false},
    {"login", &Server::cmdLogin, -1, -1, true, false},
    {"changePassword", &Server::cmdChangePassword, -1, -1, false, false},
    {"newAccount", &Server::cmdNewAccount, -1, -1, true, false},
    {"newToken", &Server::cmdNewToken, 1, 1, false, false},
    {"listTokens", &Server::cmdListTokens, 0, 0, false, false},
    {"revokeToken", &Server::cmdRevokeToken, 1, 1, false, false},
    {"blank", &Server::blank, -1, -1, false, false},
    {"burnCopy", &Server::cmdBurnCopy, 0, 0, false, false},
    {"burnSession", &Server::cmdBurnSession, -1, -1, false, false},
    {"createImage", &Server::cmdCreateImage, 0, 0, false, false},
    {"verifySession", &Server::cmdVerifySession, 0, 0, false, false},
    {"getReport", &Server::cmdGetReport, 1, 1, false, false},
    {"readImage", &Server::cmdReadImage, 0, 0, false, false},
    // An option command, allowed before a login.
    {"setProtocol", nullptr, -1, -1, true, false},
};

const Server::Command* Server::findCommand(const char* word) {
    for (const Command& c : commands)
        if (is(word, c.word)) return &c;
    return nullptr;
}

// Does nothing when no recording is open. A failed commit is logged and not thrown, so the command
// that ended the recording still runs.
void Server::endProject() {
    if (projectFile == nullptr) return;
    std::string reason;
    // A recording the disk refused leaves the project saved before.
    if (!projectFile->commit(&reason))
        processLog()->log(1, String::tmp->append("project not saved: ")->append(reason.c_str()));
    projectFile.reset();
}

// The order matters: the login check comes before recording, so a refused client cannot add
// project lines, and recording comes before the empty check. Errors leave as thrown Exception
// pointers.
void Server::execute() {
    openCommands++;
    splitLine();
    logCommand();
    const Command* command = findCommand(word);
    // This compares pointers, not texts: any hash that was set differs from the shared
    // unknownText, even the "-" stored by startAs.
    if (passwordHash == unknownText && !theConfig->getActiveBoolean("anonymousUse") &&
        (command == nullptr || !command->beforeLogin))
        throw new Exception("Anonymous use is not permitted.");
    if (recordProjectLine()) return;
    if (word[0] == '\0') throw new Exception("empty command");
    dispatch();
}

void Server::dispatch() {
    const Command* command = findCommand(word);
    // The W test is case-sensitive and covers every word with that first letter, so "W2" is
    // dropped here while "w2" goes on to the lookups below.
    if (word[0] == 'W' || (command != nullptr && command->silent)) {
        // Takes back the count made in execute, because a silent line gets no reply.
        openCommands--;
        return;
    }
    if (command != nullptr && command->handler != nullptr) {
        // A minimum of -1 turns off the check of both limits; such handlers look at argCount
        // themselves where it matters, as cmdLogin does.
        if (command->minArgs >= 0 && (argCount < command->minArgs || argCount > command->maxArgs))
            throw new Exception("error in command");
        (this->*command->handler)();
    } else if (optionCommand()) {
        // handled
    } else if (sessionCommand()) {
        // handled
    } else {
        saveLineStr();
        throw new Exception("unknown command");
    }
}

void Server::cmdEmptyReply() { replyOk("%s", ""); }

void Server::cmdQuit() {
    processLog()->log(3, "connection terminated by client");
    replyOk("%s", "");
    // Only a flag is set, after the reply has been sent; the session is not torn down inside the
    // handler.
    endOfSession = 1;
}

void Server::cmdBurnCopy() {
    if (!theConfig->getActiveBoolean("copySupport") || !theConfig->detection) throw new Exception("not supported");
    burnCopy();
}

void Server::cmdCreateImage() {
    needSession();
    createImage();
}

void Server::cmdVerifySession() {
    needSession();
    std::unique_ptr<BurnJob> job = newJob();
    // No kind is passed, so a verify run is not entered in the job registry.
    runJob(*job, [](BurnJob& j) { j.verifyOnlyCommand(); });
}

void Server::cmdReadImage() {
    if (!theConfig->getActiveBoolean("importImageSupport")) throw new Exception("error in command");
    needSession();
    readImage();
}

void Server::cmdSystem() {
    // A missing argument leaves the earlier value in place.
    if (argCount >= 1) setText(clientSystem, args[0]);
    if (argCount >= 2) setText(clientSystemDetail, args[1]);
    replyOk("%s", "");
}

void Server::cmdUser() {
    if (argCount >= 1 && !is(args[0], "noID")) setText(userID, args[0]);
    if (argCount >= 2) setText(clientUser, args[1]);
    // The name is made up only once, and never replaces that of a login. System "Linux", ID "ab1"
    // and user "joe" give "Linux-ab1-joe", or "Linux-joe" without an ID. A system command sent
    // later no longer changes it.
    if (user == unknownText) {
        std::string name = clientSystem;
        if (userID != unknownText) {
            name += "-";
            name += userID;
        }
        name += "-";
        name += clientUser;
        if (name.size() > 1023) name.resize(1023);
        setText(user, name.c_str());
    }
    replyOk("%s", "");
}

void Server::cmdBurnSession() {
    needSession();
    // Both words are searched in the whole raw line, in exact case, so they count at any position.
    if (strstr(line, "multi") != nullptr) options.closeCD = 0;
    if (strstr(line, "offline") != nullptr) options.burnOffline = 1;
    if (argCount == 1 && is(args[0], "--reserveWriterOffline")) {
        // The client gets its answer before the burn starts. The option is set again below because
        // "--reserveWriterOffline", with its capital O, does not match the search for "offline".
        replyOk("reserving and burning offline");
        offline = 1;
        options.burnOffline = 1;
    }
    burnSession();
}
