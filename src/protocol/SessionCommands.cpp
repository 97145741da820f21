/*
 * Carries out the session, project, export directory and upload commands of a connection.
 * dispatch() wraps the word and its arguments in a Call and picks one handler, which checks
 * arguments, paths and the open session, acts on the store or the session, and replies OK last.
 * Failures are thrown as Exception pointers, except for a wrong argument count in getSessionInfo.
 * The open session, options and byte counter live in the Server, so handlers share state only
 * through it. File and track commands need a session opened before, and upload data arrives on the
 * stream that also carries the commands.
 */
#include "protocol/SessionCommands.h"
#include "foundation/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "store/AudioToWAV.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Looks at whole components only: "a/../b" is caught, "a/..b" is not.
bool hasDotDot(const char* path) {
    for (const char* p = path;;) {
        const char* end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) return false;
        p = end + 1;
    }
}

// The format chooses the base: "%o" reads "644" as 420, "%d" as 644. Characters after the number
// are ignored.
bool readInt(const char* text, const char* format, int& out) { return sscanf(text, format, &out) == 1; }

// The size argument of an upload; false when it does not read as a count.
bool readSize(const char* text, long long& out) {
    char* end = nullptr;
    // strtoll() reports overflow only through errno and never clears it, so an old value would
    // make a good number look bad.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // end equals text when there was no digit at all. out is written on success only, so callers
    // keep their 0 after a refusal.
    if (end == text || errno != 0 || v < 0) return false;
    out = v;
    return true;
}

// Being noreturn, it lets callers go on after the check without a return of their own.
[[noreturn]] void badCommand() { throw new Exception("error in command"); }

std::string configDir(const char* item) { return FilePath(theConfig->getActiveValue(item)).c_str(); }

std::string encoded(const char* text) {
    // encodeName() hands over an array; it is freed once the returned string has its copy.
    std::unique_ptr<char[]> e(Server::encodeName(text));
    return e.get();
}

// Files below dir (depth 1 to 9, links followed) and their size in KB.
void treeSize(const std::string& dir, int depth, long long& count, long long& kb) {
    DirPtr d = openDirectory(dir);
    // A directory that cannot be opened counts as empty; the total is then that of the readable
    // part.
    if (!d) return;
    while (struct dirent* e = readdir(d.get())) {
        if (dotOrDotDot(e->d_name)) continue;
        int entryDepth = depth + 1;
        // The limit also ends a loop of links, since stat() follows them. The first call passes
        // depth 0, so the entries of the top directory have depth 1.
        if (entryDepth > 9) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            treeSize(path, entryDepth, count, kb);
        } else {
            count++;
            // Each file is rounded up by itself: 1 byte counts as 1 KB, 1025 bytes as 2 KB, an
            // empty file as 0.
            kb += (static_cast<long long>(st.st_size) + 1023) / 1024;
        }
    }
}

// Deepest directory level that the digests of a linked tree descend to; a
// link loop in the export directory must end somewhere.
constexpr int kMaxDigestDepth = 64;

}  // namespace

// ---------------------------------------------------------------- helpers

void SessionCommands::checkPath(const char* path) {
    // Handlers call this before a client's path is joined to a base directory or passed to the
    // session; later the component could lead out of it.
    if (hasDotDot(path)) throw new Exception("file name contains /../");
}

std::string SessionCommands::sessionOwner(Server& s) {
    // An anonymous connection chooses its own user name: it may only see the
    // anonymous sessions of that name, never an account's sessions.
    return s.isLoggedIn() ? std::string(s.user) : std::string(":") + s.user;
}

// For handlers that cannot work without the store. closeSessions() asks Store::get() itself,
// because the end of a connection must not fail over a missing store.
Store* SessionCommands::needStore() {
    Store* st = Store::get();
    if (st == nullptr) throw new Exception("The spool store is not available (see the server configuration).");
    return st;
}

void SessionCommands::addTransferred(Server& s, long long size) {
    // Added in 64 bits and held at the largest int, as the counter would otherwise turn negative:
    // 2000000000 plus 500000000 stays at 2147483647.
    long long total = static_cast<long long>(s.transferredBytes) + size;
    s.transferredBytes = total > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(total);
}

void SessionCommands::needSession(Server& s) {
    if (s.session == nullptr) throw new Exception("no open session");
}

// ---------------------------------------------------------------- dispatch

bool SessionCommands::dispatch(Server& s, const char* word, char (*args)[2048], int argCount) {
    // False means that no handler knows the word and nothing was replied. An exception from a
    // handler passes through to the caller.
    Call c{s, word, args, argCount};
    const char* w = word;
    if (is(w, "newSession") || is(w, "openSession")) {
        openSession(c, is(w, "newSession"));
    } else if (is(w, "closeSession")) {
        closeSession(c);
    } else if (is(w, "getSessionInfo")) {
        getSessionInfo(c);
    } else if (is(w, "listSessions")) {
        listSessions(c);
    } else if (is(w, "listWriters")) {
        listWriters(c);
    } else if (is(w, "listProjects")) {
        listProjects(c);
    } else if (is(w, "saveProject")) {
        saveProject(c);
    } else if (is(w, "loadProject")) {
        loadProject(c);
    } else if (is(w, "list")) {
        list(c);
    } else if (is(w, "stat")) {
        stat(c);
    } else if (is(w, "linkFile")) {
        linkFile(c);
    } else if (is(w, "linkTrack")) {
        linkTrack(c);
    } else if (is(w, "mkdir")) {
        makeDirectory(c);
    } else if (is(w, "remove")) {
        remove(c);
    } else if (is(w, "putFile")) {
        putFile(c);
    } else if (is(w, "putFileStart")) {
        putFileStart(c);
    } else if (is(w, "putFileContinue")) {
        putFileContinue(c);
    } else if (is(w, "putFileEnd")) {
        putFileEnd(c);
    } else if (is(w, "putDummy")) {
        putDummy(c);
    } else if (is(w, "putTrack")) {
        putTrack(c);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- sessions

void SessionCommands::openSession(Call& c, bool isNew) {
    Server& s = c.s;
    if (c.argCount > 1) badCommand();
    Store* st = needStore();
    bool anonymous = !s.isLoggedIn();
    // An anonymous client keeps the name it gave only where the connection allows it; otherwise
    // its argument is ignored and the number takes its place.
    bool kept = anonymous && s.keepsNamedAnonymousSessions && c.argCount == 1;
    char number[16];
    snprintf(number, sizeof number, "%04d", s.connectionNumber);
    // Connection 42 without a usable name gets the session "0042".
    std::string name = (c.argCount == 0 || (anonymous && !kept)) ? number : c.args[0];
    std::string owner = sessionOwner(s);

    // The pointer is cleared before the store is asked: should openSession() throw, the Server
    // must not be left with a deleted session.
    delete s.session;
    s.session = nullptr;
    s.session = st->openSession(&s, owner.c_str(), name.c_str(), isNew);
    std::string id = s.session->getID();
    // A temporary session of an earlier command is removed, unless it is the very one just opened.
    // The name moves into a local owner first, so an exception from the removal neither leaks it
    // nor leaves it to be removed twice.
    if (s.tempSessionName != nullptr && id != s.tempSessionName) {
        std::unique_ptr<char[]> old(s.tempSessionName);
        s.tempSessionName = nullptr;
        st->removeInactiveSession(old.get());
    }
    // The same cases in which the number became the name. Such a session is temporary: its ID is
    // remembered so that the next openSession() or closeSessions() can remove it.
    if ((anonymous && !kept) || c.argCount == 0) {
        // The old string is still here when the same temporary session was opened again.
        delete[] s.tempSessionName;
        s.tempSessionName = new char[id.size() + 1];
        memcpy(s.tempSessionName, id.c_str(), id.size() + 1);
    }
    if (!isNew && s.continuesTrees) s.session->continueLastTree();
    if (!isNew) {
        s.sendMessage("HINT", "files %d", s.session->getFiles());
        s.sendMessage("HINT", "tracks %d", s.session->getTracks());
    }
    // Options of the previous session must not carry over. The reset has to come before the volume
    // label is set, or it would wipe the label.
    s.options.reset();
    // The name of a kept anonymous session is its holder's key: it does not
    // go onto the disc as its volume label.
    if (c.argCount == 1 && !kept) BurnOptions::setCut(s.options.volumeID, name.c_str());
    s.replyOk("%s", "");
    s.sessionStartTime = time(nullptr);
}

void SessionCommands::closeSession(Call& c) {
    Server& s = c.s;
    // Ownership moves to a local first: if closing the audio track throws, the session is still
    // destroyed and the Server no longer points to it. Without an open session the command just
    // answers OK.
    std::unique_ptr<Session> closing(s.session);
    s.session = nullptr;
    // A conversion that failed is reported here rather than lost silently.
    if (closing && closing->hasConverter()) closing->closeAudioTrack();
    // The session is gone before the client reads OK and sends its next command.
    closing.reset();
    s.replyOk("%s", "");
}

// Sends no reply, and does nothing when there is neither a session nor a temporary name. The open
// session is deleted before its stored data is removed by name; a failed removal is only logged,
// with ExceptionPtr taking over the thrown pointer.
void SessionCommands::closeSessions(Server& s) {
    delete s.session;
    s.session = nullptr;
    if (s.tempSessionName == nullptr) return;
    std::unique_ptr<char[]> name(s.tempSessionName);
    s.tempSessionName = nullptr;
    if (Store* st = Store::get()) {
        try {
            st->removeInactiveSession(name.get());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            processLog()->log(3, String::tmp->append("Exception: ")->append(e->getMessage()));
        }
    }
}

void SessionCommands::getSessionInfo(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) {
        s.replyError("in command %s", c.word);
        return;
    }
    Store* st = needStore();
    int files = 0, tracks = 0, size = 0;
    st->getSessionInfo(sessionOwner(s).c_str(), c.args[0], files, tracks, size);
    s.sendMessage("HINT", "files %d", files);
    s.sendMessage("HINT", "tracks %d", tracks);
    s.replyOk("%s", "");
}

void SessionCommands::listSessions(Call& c) {
    Server& s = c.s;
    Store* st = needStore();
    char* names[100];
    int n = st->listSessions(sessionOwner(s).c_str(), names, 100);
    std::vector<std::unique_ptr<char[]>> owned;
    // All arrays are taken over before the first line is sent, so an exception while sending frees
    // the remaining ones too.
    for (int i = 0; i < n; i++) owned.emplace_back(names[i]);
    for (auto& name : owned) s.sendMessage("HINT", "%s", name.get());
    s.replyOk("%s", "");
}

void SessionCommands::listWriters(Call& c) {
    Server& s = c.s;
    Config* config = theConfig;
    // Bounded by the array as well as by the count, so a larger writerCount cannot read past it.
    for (int i = 0; i < config->writerCount && i < Config::MAX_WRITERS; i++) {
        const WriterRecord& w = config->writers[i];
        if (w.number <= 0) continue;
        std::string label = std::to_string(w.number) + " " + w.name.c_str();
        // The limit covers number and blank too: after "12 " there is room for 24 characters of
        // the name.
        if (label.size() > 27) label.resize(27);
        s.sendMessage("HINT", "%s", label.c_str());
    }
    s.replyOk("%s", "");
}

// ---------------------------------------------------------------- projects

std::string SessionCommands::projectPath(Server& s, const char* name) {
    // Both parts become one path component each: nothing may lead out of
    // the projects directory.
    for (const char* part : {static_cast<const char*>(s.user), name}) {
        // A slash would add a directory level, while an empty part or "." would drop one. The
        // remaining case, "..", is left to checkPath().
        if (strchr(part, '/') != nullptr || part[0] == '\0' || strcmp(part, ".") == 0)
            throw new Exception("invalid project name");
        checkPath(part);
    }
    char path[1024];
    int n = snprintf(path, sizeof path, "%s/%s/%s", configDir("projectsDir").c_str(), s.user, name);
    // snprintf() returns the length it needed, so 1024 or more means the path was cut and would
    // name another file.
    if (n < 0 || n >= static_cast<int>(sizeof path)) throw new Exception("invalid project name");
    return path;
}

void SessionCommands::listProjects(Call& c) {
    Server& s = c.s;
    if (c.argCount != 0) badCommand();
    Store* st = needStore();
    std::string dir = configDir("projectsDir") + "/" + s.user;
    // There is no project name here to send through projectPath(), so the user name is checked on
    // its own before the directory is opened.
    if (strchr(s.user, '/') != nullptr || hasDotDot(s.user))
        throw new Exception(String::tmp->append("Cannot open the directory ")->append(dir.c_str()));
    DirPtr d = openDirectory(dir);
    if (!d) throw new Exception(String::tmp->append("Cannot open the directory ")->append(dir.c_str()));
    while (struct dirent* e = readdir(d.get())) {
        if (dotOrDotDot(e->d_name)) continue;
        // A recording under way, or one a crash cut off, is no project.
        if (e->d_name[0] == '.' && strstr(e->d_name, AtomicFile::kTempMark) != nullptr) continue;
        // The figures are asked for under the project's name, as if it were a session of this
        // user.
        int files = 0, tracks = 0, size = 0;
        st->getSessionInfo(sessionOwner(s).c_str(), e->d_name, files, tracks, size);
        struct stat sb;
        // The time is sent as 0 when the file can no longer be examined, for instance because it
        // was just removed.
        long long mtime = ::stat((dir + "/" + e->d_name).c_str(), &sb) == 0 ? static_cast<long long>(sb.st_mtime) : 0;
        s.sendMessage("HINT", "%s %d %d %d %lld", encoded(e->d_name).c_str(), files, tracks, size, mtime);
    }
    s.replyOk("%s", "");
}

void SessionCommands::saveProject(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) badCommand();
    s.requireLogin();
    // Comes after the argument and login checks, so a refused command leaves a recording under way
    // alone.
    s.endProject();
    std::string path = projectPath(s, c.args[0]);
    makeParentDirs(path.c_str());
    auto project = std::make_unique<AtomicFile::Writer>();
    AtomicFile::Options options;
    options.mode = 0600;  // what the daemon's file creation mask 077 gave a new file
    if (!project->open(path, options)) throw new Exception(String::tmp->append("Cannot open ")->append(path.c_str()));
    // Handed to the Server only once it is open; a failed open destroys the writer with the local
    // pointer.
    s.projectFile = std::move(project);
    processLog()->logf(3, "project %s started", path.c_str());
    s.replyOk("%s", "");
}

void SessionCommands::loadProject(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) badCommand();
    s.requireLogin();
    s.endProject();
    std::string path = projectPath(s, c.args[0]);
    // The "e" asks for close-on-exec, so that programs started meanwhile do not inherit the file.
    // The pointer closes it on every way out, and fclose is not called for a failed open.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) throw new Exception(String::tmp->append("Cannot open ")->append(path.c_str()));
    char line[1024];
    // A line longer than 1023 characters reaches the client as several HINT lines.
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        s.sendMessage("HINT", "%s", line);
    }
    s.replyOk("%s", "");
}

// ---------------------------------------------------------------- export directory

std::string SessionCommands::statLine(const std::string& path, const char* name) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw new Exception("does not exist");
    std::string line = S_ISDIR(st.st_mode) ? "d " : "f ";
    line += std::to_string(static_cast<long long>(st.st_size));
    if (S_ISDIR(st.st_mode)) {
        long long count = 0, kb = 0;
        treeSize(path, 0, count, kb);
        // Count and size form one string of digits: 3 files with 2048 KB give "3" followed by
        // "1000002048". The added 1000000000 keeps the second part at ten digits, so the reader
        // can split from the right.
        line += " treeSizeKB " + std::to_string(count) + std::to_string(1000000000LL + kb);
    } else {
        line += AudioToWAV::audioSuffix(name, path.c_str());
    }
    return line;
}

void SessionCommands::list(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) badCommand();
    checkPath(c.args[0]);
    std::string dir = FilePath((configDir("exportDir") + "/" + c.args[0]).c_str()).c_str();
    DirPtr d = openDirectory(dir);
    if (!d) throw new Exception("not a directory");
    while (struct dirent* e = readdir(d.get())) {
        if (dotOrDotDot(e->d_name)) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // An entry that stat() cannot follow, such as a dangling link, is still listed, as a file
        // of size 0.
        bool known = ::stat(path.c_str(), &st) == 0;
        bool isDir = known && S_ISDIR(st.st_mode);
        long long size = known ? static_cast<long long>(st.st_size) : 0;
        std::string suffix = isDir ? "" : AudioToWAV::audioSuffix(e->d_name, path.c_str());
        s.sendMessage("HINT", "%s %lld %s%s", isDir ? "d" : "f", size, encoded(e->d_name).c_str(), suffix.c_str());
    }
    s.replyOk("list done");
}

void SessionCommands::stat(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) badCommand();
    checkPath(c.args[0]);
    FilePath path((configDir("exportDir") + "/" + c.args[0]).c_str());
    std::string line = statLine(path.c_str(), path.getName()->c_str());
    s.sendMessage("HINT", "%s", line.c_str());
    s.replyOk("%s", "");
}

void SessionCommands::linkFile(Call& c) {
    Server& s = c.s;
    if (c.argCount < 2 || c.argCount > 3) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    checkPath(c.args[1]);
    FilePath source((configDir("exportDir") + "/" + c.args[0]).c_str());
    std::string from = source.c_str();
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) {
        // One file has a fallback: when the export directory lacks it, the copy in binDir is
        // linked. The last path component is compared, so a directory in front of the name does
        // not matter.
        if (strcmp(source.getName()->c_str(), "MD5Verify.jar") == 0) {
            from = configDir("binDir") + "/MD5Verify.jar";
            if (::stat(from.c_str(), &st) != 0)
                throw new Exception(
                    String::tmp->append("The file ")->append(from.c_str())->append(" does not exist on the server"));
        } else {
            throw new Exception(
                String::tmp->append("The file ")->append(c.args[0])->append(" does not exist on the server"));
        }
    }
    s.session->linkFile(from.c_str(), c.args[1]);
    // The link already exists at this point: if a digest fails the client gets an error, but the
    // file stays in the session.
    if (c.argCount == 3 && is(c.args[2], "md5")) sendDigests(s, from, c.args[1], 0);
    s.replyOk("file linked");
}

// Walks the linked tree and extends both paths in step: entry "b" of source "/x/a" linked as "d"
// is read from "/x/a/b" and reported as "d/b". Whatever is not a directory goes to
// sendFileDigest().
void SessionCommands::sendDigests(Server& s, const std::string& source, const std::string& sessionPath, int depth) {
    struct stat st;
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // At the depth limit the directory is not opened, which leads to the same exception as an
        // unreadable one: the command fails rather than leave digests out unnoticed.
        DirPtr d = depth < kMaxDigestDepth ? openDirectory(source) : DirPtr();
        if (!d)
            throw new Exception(
                String::tmp->append("Cannot read the directory ")->append(source.c_str())->append(" on the server"));
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d.get()))
            if (!dotOrDotDot(e->d_name)) names.emplace_back(e->d_name);
        // Closed before descending, as the names are already copied; otherwise a deep tree would
        // hold one open directory per level.
        d.reset();
        for (const std::string& n : names) sendDigests(s, source + "/" + n, sessionPath + "/" + n, depth + 1);
        return;
    }
    sendFileDigest(s, source, sessionPath);
}

// Status 711 reports KB read since the last report, status 710 the finished digest line.
void SessionCommands::sendFileDigest(Server& s, const std::string& source, const std::string& sessionPath) {
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw new Exception(String::tmp->append("Cannot read ")->append(source.c_str())->append(" on the server"));
    // Closes the descriptor on every way out, the exceptions below included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw new Exception("MD5 digest not available");
    std::vector<char> block(65536);
    long long kb = 0;
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        // A signal interrupted the read before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw new Exception(String::tmp->append("Cannot read ")->append(source.c_str())->append(" on the server"));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
        // Each read is rounded up to whole KB. A full block counts 64, so 16 full blocks reach
        // 1024 and trigger one report.
        kb += (n + 1023) / 1024;
        if (kb >= 1024) {
            s.sendStatus(711, String::tmp->append(std::to_string(kb).c_str())->append(" KB"), 10);
            kb = 0;
        }
    }
    // Sends what is left since the last report; an empty file still yields one "0 KB".
    s.sendStatus(711, String::tmp->append(std::to_string(kb).c_str())->append(" KB"), 10);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // The size 3 covers two digits and the terminator, which the next pair overwrites. MD5 has 16
    // bytes, so 32 digits result.
    for (unsigned int i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    hex[2 * len] = '\0';
    const char* name = sessionPath.c_str();
    while (*name == '/') name++;
    // Digest, two blanks, name: the layout of md5sum, except that the name is encoded.
    std::string text = std::string(hex) + "  " + encoded(name);
    processLog()->log(5, text.c_str());
    s.sendStatus(710, String::tmp->append(text.c_str()), 10);
}

// Audio types need audioCDSupport, and mp3 and ogg their decoder setting on top. Other types pass,
// among them "iso" and the "continue" of putTrack().
void SessionCommands::checkAudioRights(const char* type) {
    bool audio = is(type, "wav") || is(type, "mp3") || is(type, "ogg");
    if (audio && !theConfig->getActiveBoolean("audioCDSupport")) throw new Exception("no audio CD support");
    if (is(type, "mp3") && !theConfig->getActiveBoolean("MP3decoding")) throw new Exception("no MP3 decoding");
    if (is(type, "ogg") && !theConfig->getActiveBoolean("oggDecoding")) throw new Exception("no ogg decoding");
}

void SessionCommands::linkTrack(Call& c) {
    Server& s = c.s;
    if (c.argCount != 2) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    // The same rights as an uploaded track: a link must not open a way
    // round them.
    checkAudioRights(c.args[1]);
    std::string source = FilePath((configDir("exportDir") + "/" + c.args[0]).c_str()).c_str();
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        throw new Exception(String::tmp->append("Track ")->append(c.args[0])->append(" does not exist on the server"));
    s.session->linkTrack(source.c_str(), c.args[1]);
    s.replyOk("track linked");
}

// ---------------------------------------------------------------- data tree

void SessionCommands::makeDirectory(Call& c) {
    Server& s = c.s;
    if (c.argCount != 3) badCommand();
    int mode = 0, t = 0;
    if (!readInt(c.args[1], "%o", mode) || !readInt(c.args[2], "%d", t)) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    s.session->makeDirectory(c.args[0], t);
    s.replyOk("directory created");
}

void SessionCommands::remove(Call& c) {
    Server& s = c.s;
    if (c.argCount != 1) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    s.session->removePath(c.args[0]);
    s.replyOk("file removed");
}

void SessionCommands::putFile(Call& c) {
    Server& s = c.s;
    long long size = 0;
    // sized means that the announced bytes are still waiting in the stream. While it is true, the
    // handler below must skip them; if the size was unreadable there is no known amount to skip.
    bool sized = c.argCount >= 2 && readSize(c.args[1], size);
    try {
        if (!sized) badCommand();
        // Counted before the remaining checks, so a refused upload adds to the total as well: its
        // bytes are still transferred.
        addTransferred(s, size);
        int mode = 0, t = 0;
        if (c.argCount != 4 || !readInt(c.args[2], "%o", mode) || !readInt(c.args[3], "%d", t)) badCommand();
        needSession(s);
        checkPath(c.args[0]);
        sized = false;  // from here the session takes the bytes off the stream
        s.session->putFile(s.inStream, c.args[0], size, mode, t);
    } catch (...) {
        // The bytes of a refused upload must not be read as command lines.
        if (sized) s.inStream->skip(static_cast<long>(size));
        // Passes the same exception on, so the client hears the original reason.
        throw;
    }
    s.replyOk("file stored");
}

// First of three steps: this creates the file, putFileContinue() brings data in pieces, and
// putFileEnd() closes it with mode and time. Only the path is needed here, as no data follows the
// command.
void SessionCommands::putFileStart(Call& c) {
    Server& s = c.s;
    if (c.argCount < 1 || c.argCount > 2) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    s.session->putFileStart(c.args[0]);
    s.replyOk("file created");
}

void SessionCommands::putFileContinue(Call& c) {
    Server& s = c.s;
    long long size = 0;
    bool sized = c.argCount >= 1 && readSize(c.args[0], size);
    try {
        if (!sized || c.argCount != 1) badCommand();
        addTransferred(s, size);
        needSession(s);
        // Cleared just before the call, as in putFile(): skipping after the session has begun to
        // read would swallow the commands that follow.
        sized = false;
        s.session->putFileContinue(s.inStream, size);
    } catch (...) {
        if (sized) s.inStream->skip(static_cast<long>(size));
        throw;
    }
    s.replyOk("file continued");
}

void SessionCommands::putFileEnd(Call& c) {
    Server& s = c.s;
    if (c.argCount != 2) badCommand();
    int mode = 0, t = 0;
    if (!readInt(c.args[0], "%o", mode) || !readInt(c.args[1], "%d", t)) badCommand();
    needSession(s);
    s.session->closeFile(mode, t);
    s.replyOk("file closed");
}

void SessionCommands::putDummy(Call& c) {
    Server& s = c.s;
    if (c.argCount != 5) badCommand();
    long long size = 0;
    int mode = 0, t = 0;
    // A negative size or one beyond an int would pass an unsigned
    // comparison and leave a placeholder that says a size it does not have.
    if (!readSize(c.args[1], size) || size > 0x7fffffffLL || !readInt(c.args[2], "%o", mode) ||
        !readInt(c.args[3], "%d", t))
        badCommand();
    size_t nameLen = strlen(c.args[4]);
    // 20 is the most the marker puts around the name: 7 characters up to the number, 10 digits, a
    // blank and the closing " *". A name of 5 characters thus needs a size of at least 25.
    if (nameLen > 1024 || size < static_cast<long long>(nameLen) + 20) badCommand();
    needSession(s);
    checkPath(c.args[0]);
    std::string marker = "///... " + std::to_string(size) + " " + encoded(c.args[4]) + " *";
    s.session->putDummy(c.args[0], size, mode, t, marker.c_str());
    s.replyOk("dummy created");
}

void SessionCommands::putTrack(Call& c) {
    Server& s = c.s;
    long long size = 0;
    bool sized = c.argCount >= 2 && readSize(c.args[1], size);
    try {
        if (!sized || c.argCount != 2) badCommand();
        addTransferred(s, size);
        needSession(s);
        const char* type = c.args[0];
        // Checked before newTrack(), so a refused type leaves no empty track behind.
        checkAudioRights(type);
        // With "continue" the data goes to the session without starting a new track.
        if (strcmp(type, "continue") != 0) s.session->newTrack(type, false);
        if (strcmp(type, "inf") == 0) s.options.haveTrackInfo = 1;
        sized = false;
        s.session->putTrackData(s.inStream, size);
    } catch (...) {
        if (sized) s.inStream->skip(static_cast<long>(size));
        throw;
    }
    s.replyOk("file stored");
}
// dispatch() spells out 2048 in its parameter type; the build stops here if Server::kArgSize
// changes without it.
static_assert(Server::kArgSize == 2048, "argument buffers as the command loop has them");
