#pragma once
// The project and session commands of the command protocol: sessions in the
// spool store, uploads (whole, piecewise, placeholders, tracks), links to
// the export directory with their MD5 digests, listings and projects.
#include <string>

class Server;
class Store;

class SessionCommands {
public:
    // Executes the current command of s when it is one of these; false
    // when the word is not a session command.
    static bool dispatch(Server& s, const char* word, char (*args)[2048], int argCount);
    // The end of a connection: the open session is closed, a temporary one
    // removed from the spool.
    static void closeSessions(Server& s);

    // Refuses a path with a ".." component.
    static void checkPath(const char* path);
    // The text "d" or "f", the size and the suffix that stat shows.
    static std::string statLine(const std::string& path, const char* name);

private:
    // The command being executed.
    struct Call {
        Server& s;
        const char* word;
        char (*args)[2048];
        int argCount;
    };
    static Store* needStore();
    // The owner text of the connection's sessions.
    static std::string sessionOwner(Server& s);
    static void needSession(Server& s);
    static void openSession(Call& c, bool isNew);
    static void closeSession(Call& c);
    static void getSessionInfo(Call& c);
    static void listSessions(Call& c);
    static void listWriters(Call& c);
    static void listProjects(Call& c);
    static std::string projectPath(Server& s, const char* name);
    static void saveProject(Call& c);
    static void loadProject(Call& c);
    static void list(Call& c);
    static void stat(Call& c);
    static void linkFile(Call& c);
    static void linkTrack(Call& c);
    static void checkAudioRights(const char* type);
    static void sendDigests(Server& s, const std::string& source, const std::string& sessionPath, int depth);
    static void sendFileDigest(Server& s, const std::string& source, const std::string& sessionPath);
    static void makeDirectory(Call& c);
    static void remove(Call& c);
    static void putFile(Call& c);
    static void putFileStart(Call& c);
    static void putFileContinue(Call& c);
    static void putFileEnd(Call& c);
    static void putDummy(Call& c);
    static void putTrack(Call& c);
    static void addTransferred(Server& s, long long size);
};
