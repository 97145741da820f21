#pragma once
// One command session: the line protocol of a client connection. Server
// reads and checks command lines, decodes their arguments, dispatches them
// to the handlers and sends the replies. Its burn commands run BurnJobs,
// which report through the session's JobReporter side. DVDplusRW and
// ServerPro derive from it; ServerPro adds its capability lines.
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "burn/BurnJob.h"
#include "burn/BurnOptions.h"
#include "burn/JobReporter.h"
#include "foundation/AtomicFile.h"
#include "foundation/String.h"
#include "store/Store.h"
#include "sys/Socket.h"

class InputStream;
class Session;
class Queue;
class BurnJob;

class Server : public SlotWaiter, public JobReporter {
public:
    static constexpr int kLineSize = 1024;
    static constexpr int kMaxArgs = 5;
    static constexpr int kArgSize = 2048;

    explicit Server(Socket* socket);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // greet, then readAndExecute until the session ends.
    void run();
    void greet();
    void readAndExecute();
    // The dispatcher; works on line.
    void execute();

    // "OK " / "ERR " and the formatted text; one per command.
    void replyOk(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void replyError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void replyError(String* tmpText);
    // kind, a blank and the text.
    void sendMessage(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendMessage(const char* kind, String* tmpText) override;
    void postLine(const String& text, int level);
    void writeLine(const String& text);
    // postLine's decision for the calling thread: false when its lines are
    // dropped, else prefix gets what goes in front of them ("W2 " or nothing).
    // LineBatch builds many lines at once with it.
    bool messagePrefix(std::string& prefix) override;

    // The session's side of a burn job: what the job reports and asks goes
    // through these (see JobReporter).
    void replyOkText(const char* text) override;
    void sendStatus(int code, String* tmpText, int level) override;
    int writeRaw(const char* bytes, int count) override;
    int clientFd() override { return socket != nullptr ? socket->getFd() : -1; }
    // The listener of the burn jobs' waiting loops; true ends the wait.
    bool wasCancelled(int seconds) override;
    bool isOffline() override { return offline != 0; }
    void goOffline() override { offline = 1; }

    // A job for this connection, with the options as they are now.
    std::unique_ptr<BurnJob> newJob();
    // Who the job is for: the connection's number, user, peer and times.
    void prepareJob(BurnJob& job);
    // Runs a job's command on the command thread; while it runs, the client's
    // answers and its cancel go to that job. With a kind ("burn", "blank",
    // "copy", "createImage", "readImage") the job is one of the job
    // registry's, from its start to its final reply.
    void runJob(BurnJob& job, const std::function<void(BurnJob&)>& command, const char* kind = nullptr);
    // The registry's id of the job running now ("" between jobs).
    std::string registryJobId() const;

    // The session queue's side of opening a session (the store asks).
    int slotKey() const override { return connectionNumber; }
    bool waitForSlot(Queue& queue, int wanted, int key) override;

    // The counter of this connection's tool logs (shared by its jobs).
    std::atomic<int> toolLogCounter{0};

    void decodeArgument(char* text);
    // New[] text, the percent form of a name sent inside a message line.
    static char* encodeName(const char* text);

    // Throws "Not logged in." while nobody has logged in.
    void requireLogin();
    // getReport JOB: the lines of a checksum report of this user's.
    void cmdGetReport();
    bool isLoggedIn() const { return passwordHash != unknownText; }
    // For a caller the daemon has already identified (the JSON API drives
    // sessions of its own): the peer address its limits and logs count
    // under, and the account it is logged in as without a password (empty:
    // anonymous, as a client that never logs in). Before run().
    void startAs(const std::string& peer, const std::string& account);
    // Set by startAs: a stored session that is opened again goes on with its
    // last data tree (the API fills one session over many connections).
    bool continuesTrees = false;
    // Set for the API's anonymous sessions: an anonymous openSession or
    // newSession of a name opens that name's session, kept in the spool like
    // an account's, instead of a temporary one named by the connection.
    bool keepsNamedAnonymousSessions = false;
    // A logged-in user named in the item adminAccounts.
    bool isAdmin() const;
    // Why this session may not give its jobs this priority (the text of the
    // ERR reply of setPriority), or null when it may. Sessions that set the
    // option themselves (options.priority) check it here first.
    const char* priorityRefusal(int priority) const;
    // The idle limit of the command loop in seconds (0: none): short before
    // login, longer after, the short one for all while a reload waits.
    int idleLimitSeconds() const;

    // The shared "unknown" text; client texts point to it until they are set.
    static char unknownText[];

    // Members read and written by the command handlers (and, for the lines
    // they send, by the threads of the running job).
    bool constructionFailed;
    std::mutex sendLock;
    std::thread::id commandThread;
    int maxWorkers;
    // The job running now (null between jobs); its workers read it.
    std::atomic<BurnJob*> activeJob{nullptr};
    // Called with the registry's id when this session starts a job (internal sessions of the API learn their job's id
    // so).
    std::function<void(const std::string& jobId)> onJobRegistered;
    int connectionNumber;
    time_t startTime;
    // Set when a session has been opened; the history's session time runs from
    // here to the start of the burn.
    time_t sessionStartTime = 0;
    Socket* socket;
    InputStream* inStream;
    char line[kLineSize];
    int transferredBytes;
    int openCommands;
    int offline;
    int linePending;
    String peerName;
    char* clientSystem;
    char* clientSystemDetail;
    char* userID;
    char* clientUser;
    char* user;
    char* passwordHash;
    int showCdrecord;
    int showMkisofs;
    BurnOptions options;
    Session* session;
    char* tempSessionName;
    // The project being recorded: its lines replace the saved project whole
    // when the recording ends (endProject).
    std::unique_ptr<AtomicFile::Writer> projectFile;
    void endProject();
    int endOfSession;

protected:
    // Capability lines of the greeting; subclasses add theirs after these.
    virtual void sendCapabilities();

    // Burn commands: each runs a job (src/protocol/ServerJobs.cpp).
    virtual void blank();
    virtual void burnCopy();
    virtual void burnSession();
    virtual void createImage();
    virtual void readImage();

    // The writer table's side of the listener: the entry the calling thread
    // owns (-1 for none); a line for another writer of this connection is
    // handed to its worker, which takes it from there.
    virtual int ownWriterEntry();
    virtual void handLineToWriter(int entry, const char* text);
    bool takeLineForOwnWriter(char* out, int size);

    // Connection history and the copy of unknown lines kept for diagnosis.
    void logConnection();
    void saveLineStr();
    // Closes the open session and removes a temporary one (destruction).
    void closeSessions();

    // The arguments of the command being executed (decoded in place).
    char word[kArgSize];
    char args[kMaxArgs][kArgSize];
    int argCount;

private:
    // The running job's entry in the job registry (src/protocol/ServerRegistry.cpp):
    // what the session tells the registry, and the way a cancel of the
    // registry reaches the job. Set and cleared by the command thread while
    // no worker of the job runs.
    struct RegistryLink;
    std::shared_ptr<RegistryLink> registryLink;
    void registerJob(BurnJob& job, const char* kind);
    // The job ended: with a reply (ok), an error text, or a cancel.
    void finishRegisteredJob(bool ok, bool cancelled, const std::string& errorText);
    // The state, writer and progress of the calling thread's writer, and a
    // line the job showed (kind empty: no line).
    void tellRegistry(const char* kind, const std::string& text);
    // True once when the registry asked the job to stop.
    bool registryCancelRequested();
    // The client cancelled the job or went away.
    void markRegistryCancelled();
    void rememberReply(const char* text);

    void splitLine();
    void logCommand();
    bool recordProjectLine();
    void dispatch();
    void setText(char*& field, const char* text);
    void freeText(char*& field);
    void vreply(const char* prefix, const char* format, va_list ap);
    void sendReply(const char* prefix, const char* text);
    bool waitReadable(int seconds);
    // Waits until a byte of the next command can be read; false when the
    // client has been silent beyond the idle limit since `since`.
    bool waitForCommand(time_t since);
    // The next command line into `line`; null at the end of the stream or
    // when the idle limit passed (idleSeconds then holds the limit).
    char* readCommandLine();
    int idleSeconds = 0;
    // Unknown lines of this connection given to saveLineStr.
    int lineStrSaved = 0;
    bool handleListenerLine(bool fromCommandThread);

    // The command table: the word (any case), its handler (none: a silent
    // word, or one the option commands handle), the arguments it takes (-1:
    // not checked), whether it is allowed before a login when anonymous use
    // is off, and whether it is silent (no reply at all).
    struct Command {
        const char* word;
        void (Server::*handler)();
        int minArgs;
        int maxArgs;
        bool beforeLogin;
        bool silent;
    };
    static const Command commands[];
    static const Command* findCommand(const char* word);

    // Command handlers.
    void cmdEmptyReply();
    void cmdQuit();
    void cmdBurnCopy();
    void cmdCreateImage();
    void cmdReadImage();
    void cmdVerifySession();
    void cmdUser();
    void cmdSystem();
    void cmdLogin();
    void cmdChangePassword();
    void cmdNewAccount();
    void mailPassword(const char* name, const char* mail, const char* password);
    void cmdNewToken();
    void cmdListTokens();
    void cmdRevokeToken();
    bool optionCommand();
    void cmdSetMedium();
    void cmdSetProtocol();
    void cmdSetPriority();
    void cmdBurnSession();
    bool sessionCommand();
    void skipUpload(long long size);
    void needSession();

    // Where a plain password of the current line sits, so it can be wiped.
    char* secretArg;
};
