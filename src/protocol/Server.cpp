/*
 * Runs one client connection of the command protocol: it greets the client, then reads a line,
 * executes it and answers, until endOfSession is set. OK and ERR replies are counted against
 * openCommands, while message and status lines may come in between, also from worker threads; both
 * kinds go out through writeLine under sendLock. During a job wasCancelled reads the same input
 * for cancels and answers, and a line it does not use up stays marked by linePending, which
 * readAndExecute checks before it reads a new one.
 */
#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "protocol/ArgumentCoding.h"
#include "protocol/Connections.h"
#include "protocol/SSLSocket.h"
#include "sys/Queue.h"
#include "sys/Socket.h"

// The text fields point here while they have no value. The test is by address: freeText does not
// delete this array, and requireLogin takes a passwordHash that still points here as not logged
// in.
char Server::unknownText[] = "unknown";

namespace {

// Local time as "YYYYMMDD HH:MM:SS" for the start and end lines.
std::string timeText(time_t t) {
    struct tm tmv;
    // localtime_r fills a buffer of the caller's; the shared one of localtime could be overwritten
    // by another thread.
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tmv);
    return buf;
}

}  // namespace

// commandThread is the constructing thread, so the object must be built on the thread that will
// run its commands: messagePrefix and wasCancelled compare the calling thread with it.
Server::Server(Socket* s)
    : constructionFailed(false),
      commandThread(std::this_thread::get_id()),
      maxWorkers(10),
      connectionNumber(0),
      startTime(time(nullptr)),
      socket(s),
      inStream(s ? s->getRawInputStream() : nullptr),
      line{},
      transferredBytes(0),
      openCommands(0),
      offline(0),
      linePending(0),
      peerName("unknown"),
      clientSystem(unknownText),
      clientSystemDetail(unknownText),
      userID(unknownText),
      clientUser(unknownText),
      user(unknownText),
      passwordHash(unknownText),
      showCdrecord(0),
      showMkisofs(0),
      session(nullptr),
      tempSessionName(nullptr),
      endOfSession(0),
      word{},
      args{},
      argCount(0),
      secretArg(nullptr) {
    // Returns before admit and join. constructionFailed makes the destructor skip part and leave
    // in turn, so the connection counts stay balanced, and makes run return at once.
    if (socket == nullptr || socket->getFd() < 0) {
        constructionFailed = true;
        endOfSession = 1;
        return;
    }
    Log* log = processLog();
    log->log(2, String::tmp->append("Server::Server started ")->append(timeText(startTime)));
    connectionNumber = Connections::admit();

    int fd = socket->getFd();
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            peerName.set(text);
            log->log(2, String::tmp->append("peerName <")
                            ->append(text)
                            ->append("> port = ")
                            ->append(static_cast<int>(ntohs(in->sin_port))));
        }
    }
    // The destructor calls part with the same peerName, so the name must not change in between. It
    // is still "unknown" when no IPv4 address could be read.
    Connections::join(peerName.str());
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        log->log(1, String::tmp->append("setsockopt SO_KEEPALIVE: ")->append(strerror(errno)));
    // A client that stops reading must not hold the connection for ever: each
    // write waits at most 60 seconds.
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Server::~Server() {
    if (!constructionFailed) {
        if (socket->getFd() >= 0) {
            // An exception that left a destructor would end the whole process, so one from
            // logConnection is caught and logged here.
            try {
                logConnection();
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
                processLog()->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
            }
        }
        closeSessions();
        endProject();
        Connections::part(peerName.str());
        int left = Connections::leave();
        // A reload that was put off while clients were connected runs now, when
        // the last one has gone; requestReload checks the count again itself.
        if (left == 0 && theConfig != nullptr && theConfig->reloadPending) theConfig->requestReload();
        processLog()->log(2, String::tmp->append("Server::~Server terminated ")->append(timeText(time(nullptr))));
    }
    freeText(clientSystem);
    freeText(clientSystemDetail);
    freeText(userID);
    freeText(clientUser);
    freeText(user);
    // The hash is overwritten before its memory is given back. The test keeps the shared
    // placeholder, which other connections point to as well, from being wiped.
    if (passwordHash != unknownText) {
        explicit_bzero(passwordHash, strlen(passwordHash));
        freeText(passwordHash);
    }
    delete[] tempSessionName;
    explicit_bzero(line, sizeof line);
}

// The copy is made before the old text is freed, so text may be the field's own present value.
void Server::setText(char*& field, const char* text) {
    size_t n = strlen(text);
    char* copy = new char[n + 1];
    memcpy(copy, text, n + 1);
    freeText(field);
    field = copy;
}

// Puts the field back on the placeholder, so a second call deletes nothing and later readers still
// find a valid string.
void Server::freeText(char*& field) {
    if (field != unknownText && field != nullptr) delete[] field;
    field = unknownText;
}

void Server::run() {
    if (constructionFailed) return;
    greet();
    while (endOfSession == 0) readAndExecute();
}

void Server::greet() {
    sendMessage("INFO", "Burnerd Pro 2.7.3");
    sendCapabilities();
    {
        std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(theConfig->greetingFile.c_str(), "re"), fclose);
        if (f) {
            char buf[1024];
            while (fgets(buf, sizeof buf, f.get()) != nullptr) {
                // A greeting line of more than 1023 characters arrives in pieces, and each piece
                // becomes an INFO line of its own; only a piece that ends in a newline has one to
                // cut.
                size_t n = strlen(buf);
                if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
                sendMessage("INFO", "%s", buf);
            }
        }
    }
    // The greeting ends with an OK or ERR that answers no command. Without this count sendReply
    // would log an error and drop it.
    openCommands++;
    if (theConfig->errorLevel >= 100) {
        char host[256] = "localhost";
        // A host name that had to be cut may come back without a terminator, hence the byte held
        // back here and the terminator set by hand below.
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        host[sizeof host - 1] = '\0';
        int port = theConfig->getActiveInt("portNo");
        replyError("Server Configuration Error - see http://%s:%d/ for details", host, port);
        endOfSession = 1;
        return;
    }
    int max = theConfig->getActiveInt("maxOpenConnections");
    // One address must not take every place (0: no such limit).
    int perAddress = theConfig->getActiveInt("maxClientsPerAddress");
    bool placeFree = false;
    // Six tries with a second between them give other clients about five seconds to leave, and
    // both limits are read again before each new try. A count equal to the limit passes: with max
    // at 10, a count of 10 is accepted and 11 waits.
    for (int attempt = 0; attempt < 6; attempt++) {
        placeFree = max >= Connections::connected();
        if (placeFree && (perAddress <= 0 || perAddress >= Connections::fromAddress(peerName.str()))) {
            replyOk("connected");
            return;
        }
        if (attempt == 5) break;
        sleep(1);
        max = theConfig->getActiveInt("maxOpenConnections");
        perAddress = theConfig->getActiveInt("maxClientsPerAddress");
    }
    // placeFree comes from the last try. If it is true here, the total had room and the limit per
    // address was what refused the client.
    if (placeFree)
        replyError("%d users (the maximum) are already connected from %s", perAddress, peerName.c_str());
    else
        replyError("%d users (the maximum) are already connected", max);
    endOfSession = 1;
}

// Gives the seconds a client may stay silent, 0 for no limit. With 60 before login and 0 after it,
// a logged-in client has no limit, but gets 60 while a reload waits; if the value before login is
// 0, a waiting reload shortens nothing.
int Server::idleLimitSeconds() const {
    int before = theConfig->getActiveInt("idleSecondsBeforeLogin");
    int after = theConfig->getActiveInt("idleSecondsAfterLogin");
    int limit = isLoggedIn() ? after : before;
    // A changed configuration waits for every client to leave: while it
    // waits, the short limit holds for everybody.
    bool reloadWaits;
    {
        std::lock_guard<std::mutex> guard(Connections::mutex());  // requestReload sets it under this lock
        reloadWaits = theConfig->reloadPending;
    }
    if (reloadWaits && before > 0 && (limit <= 0 || before < limit)) limit = before;
    return limit > 0 ? limit : 0;
}

// True means that a read is worth trying, not that a whole line is there. Bytes already taken off
// the descriptor, into inStream or into the SSL library, are looked for first: poll does not see
// them and would wait for a client whose command has already arrived.
bool Server::waitForCommand(time_t since) {
    for (;;) {
        if (inStream->available() > 0) return true;
        if (auto* ssl = dynamic_cast<SSLSocket*>(socket); ssl != nullptr && ssl->hasPendingData()) return true;
        int limit = idleLimitSeconds();
        time_t now = time(nullptr);
        if (limit > 0 && now - since >= limit) {
            // Tells readAndExecute that the missing line comes from the limit and not from the end
            // of the connection.
            idleSeconds = limit;
            return false;
        }
        // Short waits: the limit may shorten meanwhile (a reload waiting).
        struct pollfd p = {socket->getFd(), POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno != EINTR) return true;  // the read reports the error
        // A hang-up or an error on the descriptor counts here too; the read that follows finds out
        // which it was.
        if (r > 0) return true;
    }
}

char* Server::readCommandLine() {
    // As InputStream::readLine, with the wait for every byte that is not
    // there yet bounded by the idle limit, counted from the line's start: a
    // client that sends half a line and then nothing is idle as well.
    time_t since = time(nullptr);
    int n = 0;
    bool any = false;
    // One place is kept for the terminator. A longer line is handed over in pieces, the next call
    // going on where this one stopped.
    while (n < kLineSize - 1) {
        if (!waitForCommand(since)) return nullptr;
        int c = inStream->read();
        if (c < 0) break;
        any = true;
        if (c == '\n') break;
        line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    // A newline alone also sets any, so an empty line gives an empty string. Only an end of input
    // before the first byte gives nullptr here, and that ends the session.
    return any || n > 0 ? line : nullptr;
}

void Server::readAndExecute() {
    if (linePending) {
        linePending = 0;
    } else {
        char* got = nullptr;
        // Cleared before each read, so a value above 0 next to a null line can only stem from this
        // read's idle limit.
        idleSeconds = 0;
        try {
            got = readCommandLine();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            processLog()->log(1, String::tmp->append("exception: ")->append(e->getMessage()));
            got = nullptr;
        }
        if (got == nullptr && idleSeconds > 0) {
            processLog()->log(
                2, String::tmp->append("no command for ")->append(idleSeconds)->append(" seconds: connection closed"));
            sendMessage("INFO", "no command for %d seconds: connection closed", idleSeconds);
            endOfSession = 1;
            return;
        }
        if (got == nullptr) {
            processLog()->log(3, "fgets(..., inStream) == NULL");
            endOfSession = 1;
            return;
        }
    }
    line[kLineSize - 1] = '\0';
    // The line end is cut before the test for control characters, which would otherwise refuse a
    // line ending in CR LF.
    line[strcspn(line, "\r\n")] = '\0';
    for (const unsigned char* p = reinterpret_cast<unsigned char*>(line); *p; p++) {
        // A tab is below 32 and is refused as well. The pointer is unsigned so that bytes from 128
        // up, as in UTF-8 names, do not count as negative and pass.
        if (*p < 32) {
            // The line has not reached execute, so it is counted here; with no command open,
            // sendReply would drop the error.
            openCommands++;
            replyError("command contains control-characters");
            endOfSession = 1;
            return;
        }
    }
    // The handlers turn an exception into an ERR reply and leave endOfSession alone, so a failed
    // command does not by itself end the session.
    try {
        execute();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        replyError("%s", e->getMessage());
        processLog()->log(1, String::tmp->append("exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        replyError("%s", text);
        processLog()->log(1, String::tmp->append("msg: ")->append(text));
    }
    // Stands after the handlers, so that the buffers are wiped for a command that threw, too.
    if (secretArg != nullptr) {
        // The line held a password: none of it may stay in the buffers, which
        // are copied to a file for unknown commands.
        explicit_bzero(line, sizeof line);
        explicit_bzero(args, sizeof args);
        secretArg = nullptr;
    }
}

void Server::vreply(const char* prefix, const char* format, va_list ap) {
    char text[8192];
    // Longer text is cut to 8191 characters, the bound that replyError for a String applies as
    // well.
    vsnprintf(text, sizeof text, format, ap);
    sendReply(prefix, text);
}

// Each reply written closes one open command, and with none open it is logged and dropped, which
// keeps replies and commands in step for the client. Offline it returns first and leaves the count
// as it is.
void Server::sendReply(const char* prefix, const char* text) {
    if (offline) return;
    if (openCommands == 0) {
        processLog()->log3f("error: openCommands = %d", openCommands);
        return;
    }
    String out(prefix);
    out.append(text);
    writeLine(out);
    openCommands--;
}

void Server::replyOk(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreply("OK ", format, ap);
    va_end(ap);
}

void Server::replyError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreply("ERR ", format, ap);
    va_end(ap);
}

// Takes over tmpText: the text is copied out and the String freed, so the caller must not use it
// afterwards. The text is not read as a format, so a percent sign in it does no harm.
void Server::replyError(String* tmpText) {
    std::string text = tmpText ? tmpText->str() : std::string();
    String::free(tmpText);
    if (text.size() > 8191) text.resize(8191);
    sendReply("ERR ", text.c_str());
}

void Server::sendMessage(const char* kind, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    String out(kind);
    out.append(' ');
    out.append(text);
    // The registry follows the job's writer on every line, shown or not, and
    // keeps the lines the client is shown.
    bool hidden = (out.startsWith("CDRECORD") && showCdrecord == 0) || (out.startsWith("MKISOFS") && showMkisofs == 0);
    tellRegistry(hidden ? "" : kind, text);
    if (hidden) return;
    // postLine logs levels up to 9, so 10 keeps these messages out of the log, while a status line
    // sent with level 3 is logged.
    postLine(out, 10);
}

void Server::sendMessage(const char* kind, String* tmpText) {
    String out(kind);
    out.append(' ');
    std::string text = tmpText ? tmpText->str() : std::string();
    if (tmpText) out.append(tmpText);
    String::free(tmpText);
    bool hidden = (out.startsWith("CDRECORD") && showCdrecord == 0) || (out.startsWith("MKISOFS") && showMkisofs == 0);
    tellRegistry(hidden ? "" : kind, text);
    if (hidden) return;
    postLine(out, 10);
}

void Server::replyOkText(const char* text) {
    // Offline, the reply goes nowhere, but the registry's result is it.
    rememberReply(text);
    sendReply("OK ", text);
}

// Decides whether a message line may go out, and with what in front. Up to protocol 5 only the
// command thread's lines are sent. From protocol 6 on, a job with several workers marks the lines
// of threads that own a writer, counted from 1: entry 0 gives "W1 ".
bool Server::messagePrefix(std::string& prefix) {
    prefix.clear();
    if (offline) return false;
    bool fromCommandThread = std::this_thread::get_id() == commandThread;
    if (!fromCommandThread && options.protocol <= 5) return false;
    int entry = -1;
    BurnJob* job = activeJob.load();
    if (job != nullptr && job->workerCount > 1 && options.protocol >= 6 && (entry = ownWriterEntry()) >= 0) {
        prefix += 'W';
        prefix += std::to_string(entry + 1);
        prefix += ' ';
    }
    return true;
}

void Server::postLine(const String& text, int level) {
    std::string prefix;
    if (!messagePrefix(prefix)) return;
    String out(prefix.c_str());
    out.append(text);
    if (level <= 9) {
        // Logs only the first line of the text, which is also all that writeLine sends.
        std::string first = out.str();
        first = first.substr(0, first.find('\n'));
        processLog()->log(level, String::tmp->append("-> ")->append(first));
    }
    writeLine(out);
}

// Sends exactly one line: a missing newline is added, and text after the first newline is dropped,
// so that the client cannot take the rest of a message for a further line.
void Server::writeLine(const String& text) {
    std::string out = text.str();
    size_t nl = out.find('\n');
    if (nl == std::string::npos)
        out += '\n';
    else
        out.resize(nl + 1);
    // The line goes out in one write under the lock that writeRaw takes too, so lines from several
    // threads do not mix with each other or with raw bytes.
    std::lock_guard<std::mutex> guard(sendLock);
    socket->write(out.data(), static_cast<int>(out.size()));
}

void Server::decodeArgument(char* text) {
    ArgumentCoding::decode(text, options.protocol, theConfig != nullptr && theConfig->useUTF8);
}

char* Server::encodeName(const char* text) { return ArgumentCoding::encodeName(text); }

void Server::requireLogin() {
    if (passwordHash == unknownText) throw new Exception("Not logged in.");
}

bool Server::waitReadable(int seconds) {
    if (inStream->available() > 0) return true;
    if (auto* ssl = dynamic_cast<SSLSocket*>(socket); ssl != nullptr && ssl->hasPendingData()) return true;
    // A thread waiting for its rank also wakes when a queue moves (the
    // answer is then "no line").
    struct pollfd p[2] = {{socket->getFd(), POLLIN, 0}, {QueueWaiter::currentFd(), POLLIN, 0}};
    nfds_t count = p[1].fd >= 0 ? 2 : 1;
    // With 0 or fewer seconds poll returns at once, which makes the call a mere check.
    long long waitMs = seconds > 0 ? seconds * 1000LL : 0;
    for (;;) {
        int r = poll(p, count, static_cast<int>(waitMs));
        if (r < 0 && errno == EINTR) continue;
        // A closed connection also sets revents, so a client that has gone counts as readable and
        // the caller's read then meets the end.
        return r > 0 && p[0].revents != 0;
    }
}

// Looks for one line from the client during a job and acts on it; true tells the caller to stop
// waiting. The command thread reads the connection, and other threads get only lines that
// handLineToWriter stored for their writer. Without such a line they return false at once,
// whatever seconds says.
bool Server::wasCancelled(int seconds) {
    // A cancel through the job registry (the API) ends the wait as the
    // client's own "cancel" does.
    if (registryCancelRequested()) {
        sendStatus(300, String::tmp->append("cancelled"), 3);
        return true;
    }
    char taken[kLineSize];
    bool fromOwnWriter = false;
    // The command thread may own a writer itself; if no line is stored for it, it goes on to the
    // connection.
    if (ownWriterEntry() >= 0 && takeLineForOwnWriter(taken, sizeof taken)) {
        fromOwnWriter = true;
    } else {
        if (std::this_thread::get_id() != commandThread) return false;
        if (!waitReadable(seconds)) return false;
        char* got = nullptr;
        try {
            got = inStream->readLine(line, kLineSize);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            processLog()->log(1, String::tmp->append("exception: ")->append(e->getMessage()));
        }
        if (got == nullptr) {
            // The client has gone: the job's workers must give their writers back
            // now, not when their reservations time out. A client that asked to
            // burn offline left on purpose.
            BurnJob* running = activeJob.load();
            if (running != nullptr && !offline && !options.burnOffline) {
                running->cancelAll = true;
                markRegistryCancelled();
            }
            return true;
        }
        line[kLineSize - 1] = '\0';
        line[strcspn(line, "\r\n")] = '\0';
        linePending = 1;
    }
    const char* text = fromOwnWriter ? taken : line;
    {
        // The acceptance key of an answer is not logged, not even here.
        const char* key = strcasestr(text, "setAcceptKey");
        // The search also finds setAcceptKey2, which begins with the same letters. Everything from
        // the command name on is replaced, so the key is left out wherever it stands behind it.
        std::string shown = key ? std::string(text, static_cast<size_t>(key - text)) + "setAcceptKey xxxx" : text;
        processLog()->debug("cancel", String::tmp->append("line = <")->append(shown)->append(">"));
    }

    // strtok_r writes into the text it splits. The original must stay whole, for the comparison
    // with "cancel" below and for a later execute.
    char copy[kLineSize];
    snprintf(copy, sizeof copy, "%s", text);
    const char* delims = " \t\n";
    char* save = nullptr;
    const char* parts[4] = {"", "", "", ""};
    int n = 0;
    for (char* tok = strtok_r(copy, delims, &save); tok && n < 4; tok = strtok_r(nullptr, delims, &save))
        parts[n++] = tok;
    const char* cmd = parts[0];
    const char* arg1 = parts[1];
    // A line may be addressed to one writer, as in "W3 cancel". From protocol 6 on writers count
    // from 1, so W3 is entry 2; before that the number is the entry itself, so W3 is entry 3.
    if (cmd[0] == 'W') {
        int number = atoi(cmd + 1);
        int entry = options.protocol >= 6 ? number - 1 : number;
        int own = ownWriterEntry();
        // A line for another writer is handed over and no longer pending, otherwise it would be
        // executed as a command as well. The thread that read it goes on with its own work.
        if (entry >= 0 && entry <= 19 && entry != own) {
            handLineToWriter(entry, text);
            if (!fromOwnWriter) linePending = 0;
            return false;
        }
        // The line is for this thread's own writer, or its number is outside 0 to 19: the first
        // word is skipped and the next one is taken as the command.
        cmd = parts[1];
        arg1 = parts[2];
    }
    auto clearPending = [&]() {
        if (!fromOwnWriter) linePending = 0;
    };
    // The answers change the options of the job that asked as well as the
    // session's own, which the next job starts from.
    BurnJob* job = activeJob.load();
    if (strcasecmp(cmd, "cancel") == 0) {
        // Compares the whole line: only a bare "cancel" in small letters stops all workers of the
        // job. "W3 cancel" just returns true to the thread that handles it.
        if (strcmp(text, "cancel") == 0) {
            if (job != nullptr) job->cancelAll = true;
            markRegistryCancelled();
        }
        clearPending();
        sendStatus(300, String::tmp->append("cancelled"), 3);
        return true;
    }
    // Ends the wait but leaves linePending set, so that a noop read from the connection still gets
    // its reply through readAndExecute.
    if (strcasecmp(cmd, "noop") == 0) return true;
    if (strcasecmp(cmd, "setBurnOffline") == 0) {
        // From now on sendReply and messagePrefix hold back the lines to the client, and a closed
        // connection no longer sets cancelAll.
        offline = 1;
        options.burnOffline = 1;
        if (job != nullptr) job->options.burnOffline = 1;
        processLog()->log(3, "Server::wasCancelled: setBurnOffline");
        return false;
    }
    const char* answer = nullptr;
    if (strcasecmp(cmd, "setAcceptEmptyCD") == 0) {
        options.rejectEmptyCD = 0;
        if (job != nullptr) job->options.rejectEmptyCD = 0;
        answer = "setAcceptEmptyCD";
    } else if (strcasecmp(cmd, "setAcceptKey") == 0 || strcasecmp(cmd, "setAcceptKey2") == 0) {
        // arg1 is an empty string, not null, when the line has no further word; "default" then
        // takes the key's place.
        BurnOptions::setCut(options.acceptKey, arg1[0] ? arg1 : "default");
        if (job != nullptr) BurnOptions::setCut(job->options.acceptKey, arg1[0] ? arg1 : "default");
        answer = strcasecmp(cmd, "setAcceptKey") == 0 ? "setAcceptKey" : "setAcceptKey2";
    } else if (strcasecmp(cmd, "setAcceptMedium") == 0) {
        // Changes no option; the line is only used up and logged.
        answer = "setAcceptMedium";
    } else if (strcasecmp(cmd, "setAcceptNonEmptyCD") == 0) {
        options.waitForEmptyCD = 0;
        if (job != nullptr) job->options.waitForEmptyCD = 0;
        answer = "setAcceptNonEmptyCD";
    } else if (strcasecmp(cmd, "setAcceptWithoutUserID") == 0) {
        options.rejectWithoutUserID = 0;
        if (job != nullptr) job->options.rejectWithoutUserID = 0;
        answer = "setAcceptWithoutUserID";
    }
    // The line has done its work and must not be executed again as a command. Only the command's
    // name is logged, so an acceptance key stays out. False lets the job go on with the changed
    // options.
    if (answer != nullptr) {
        clearPending();
        processLog()->log(3, String::tmp->append("Server::wasCancelled: ")->append(answer));
        return false;
    }
    // No line that a running job understands: the job goes on, and a line read from the connection
    // keeps its pending mark.
    return false;
}

// Builds code, writer and text, and takes over tmpText. For entry 2 on protocol 5 this gives "300
// W2 cancelled". On protocol 6 the writer part is left to messagePrefix, which puts it in front
// and counts from 1: "W3 300 cancelled" in a job with several workers.
void Server::sendStatus(int code, String* tmpText, int level) {
    String text;
    if (tmpText != nullptr) text.append(tmpText);
    String::free(tmpText);
    String out;
    out.append(code);
    int i = WriterTable::ownedIndex();
    // A thread that owns no writer (the command thread of a multi-writer
    // burn, a wait before the reservation) sends its line without the
    // writer part.
    if (options.protocol == 5 && i >= 0) {
        out.append(" W");
        out.append(i);
    }
    out.append(' ');
    out.append(text);
    out.append('\n');
    // The writers' status lines of a waiting job say nothing of the job
    // itself, and a sector line frames image bytes: neither is a message.
    tellRegistry(code == 199 || code == 701 ? "" : std::to_string(code).c_str(), text.str());
    postLine(out, level);
}

// Sends the bytes as they are, with no newline added and no look at offline. Holding sendLock for
// the whole call keeps status lines of other threads from landing inside the block.
int Server::writeRaw(const char* bytes, int count) {
    std::lock_guard<std::mutex> guard(sendLock);
    return socket->write(bytes, count);
}

int Server::ownWriterEntry() { return WriterTable::ownedIndex(); }

void Server::handLineToWriter(int entry, const char* text) {
    if (entry < 0 || entry >= WriterTable::kSize) return;
    WriterSlot& slot = WriterTable::entry(entry);
    // Only this connection's own workers take lines from its client: a line
    // addressed to another connection's writer is dropped.
    if (slot.owner.load() != static_cast<const JobReporter*>(this) || slot.state.load() == WriterSlot::kFree) {
        processLog()->log(3, String::tmp->append("line for writer ")
                                 ->append(entry + 1)
                                 ->append(" dropped: not this connection's writer"));
        return;
    }
    slot.setPendingLine(text);
}

// The receiving end of handLineToWriter: the calling thread's own entry decides whose line is
// taken, and a thread without a writer gets false.
bool Server::takeLineForOwnWriter(char* out, int size) {
    int i = WriterTable::ownedIndex();
    if (i < 0) return false;
    return WriterTable::entry(i).takePendingLine(out, size);
}
