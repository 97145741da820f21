#pragma once
// A command session the daemon drives itself for a caller it has already
// identified (the JSON API): the session a client connection gets, on one
// end of a socketpair on a thread of its own, logged in as the caller. The
// driving side sends command lines and bytes and reads the replies, each
// wait with a limit, so every rule of the command protocol (path rules,
// quotas, limits, the store's accounting, what is logged) applies unchanged.
// It counts among the command connections as one from the caller's address.
#include <memory>
#include <string>
#include <vector>

class InternalSession {
public:
    // The lines of one reply: the message lines before it and its OK or
    // ERR line. ended: the session ended (or stayed silent beyond the
    // limit) before that line came.
    struct Reply {
        bool ok = false;
        bool ended = false;
        std::string text;  // after "OK " or "ERR "
        std::vector<std::string> lines;
    };

    // account: the caller's account, empty for an anonymous caller.
    InternalSession(const std::string& peer, const std::string& account);
    // Before start(), for an anonymous caller: a session opened by name is
    // that name's and stays in the spool when this session ends, instead of
    // a temporary one named by the connection (the API's anonymous sessions,
    // whose unguessable names are their callers' keys).
    void keepNamedSessions() { keepsNamed = true; }
    // Closes as close() does.
    ~InternalSession();
    InternalSession(const InternalSession&) = delete;
    InternalSession& operator=(const InternalSession&) = delete;

    // Starts the session and reads its greeting: false when it could not
    // start or refused the caller (the greeting's ERR, such as the
    // connection limits, is in greeting.text).
    bool start(Reply& greeting, int seconds);
    // Sends one command line and reads its reply.
    Reply command(const std::string& line, int seconds);
    // Sends one command line without waiting for its reply.
    bool sendLine(const std::string& line, int seconds);
    // Sends bytes of an upload (the data after a putFile line); false when
    // the session took them no longer (gone, or no room for them within
    // the limit).
    bool sendBytes(const char* data, size_t length, int seconds);
    // The next reply.
    Reply readReply(int seconds);
    // The job id the session reported for its job (onJobRegistered), waiting
    // up to seconds for it; empty when none came or a reply came first (a
    // refusal of the burn command is then in refusal).
    std::string waitForJob(int seconds, Reply& refusal);

    // Ends the session like a client that disconnects: the driving end is
    // closed, and the session ends as it would then (an upload in the middle
    // is dropped, offline burns go on, everything else is freed). Waits up to
    // seconds for it to have ended.
    void close(int seconds = 30);
    // Leaves the session running on its own: a keeper thread reads and
    // drops its lines until the reply of the command it runs now has come,
    // then quits it. The job it runs goes on as a connected client's would;
    // the driving side is no longer usable.
    void keepUntilReply();

    // Whether the session thread has ended.
    bool ended() const;

    struct State;

private:
    std::shared_ptr<State> state;
    std::string peer, account;
    bool keepsNamed = false;
    int fd = -1;
    std::string buffer;  // read, not yet taken as lines
    bool readLine(std::string& line, long long deadlineMs);
};
