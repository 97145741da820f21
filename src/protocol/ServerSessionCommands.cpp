// Session, upload and project commands: the dispatcher's argument checks.
// The spool store and session contents they act on are a later task; until
// it lands each handler answers "not available" (uploads first take their
// announced bytes off the stream so the next command line is read intact).
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "protocol/Server.h"

namespace {

bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool hasDotDot(const char* path) {
  const char* p = path;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

void checkPath(const char* path) {
  if (hasDotDot(path)) throw new Exception("file name contains /../");
}

bool number(const char* text, const char* format) {
  int v = 0;
  return sscanf(text, format, &v) == 1;
}

[[noreturn]] void notAvailable() { throw new Exception("not available"); }

}  // namespace

void Server::needSession() {
  if (session == nullptr) throw new Exception("no open session");
}

void Server::skipUpload(long long size) {
  if (size <= 0) return;
  long long total = static_cast<long long>(transferredBytes) + size;
  transferredBytes = total > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(total);
  inStream->skip(static_cast<long>(size));
}

void Server::closeSessions() {
  // Seam for the spool store: an open session is closed and a temporary one
  // removed here once sessions can be opened.
  session = nullptr;
}

bool Server::sessionCommand() {
  auto needArgs = [this](int low, int high) {
    if (argCount < low || argCount > high) throw new Exception("error in command");
  };
  if (is(word, "newSession") || is(word, "openSession")) {
    needArgs(0, 1);
    notAvailable();
  } else if (is(word, "closeSession")) {
    session = nullptr;
    replyOk("%s", "");
  } else if (is(word, "getSessionInfo")) {
    if (argCount != 1) {
      replyError("in command %s", word);
      return true;
    }
    notAvailable();
  } else if (is(word, "listSessions") || is(word, "listWriters")) {
    notAvailable();
  } else if (is(word, "listProjects")) {
    needArgs(0, 0);
    notAvailable();
  } else if (is(word, "loadProject") || is(word, "saveProject")) {
    needArgs(1, 1);
    requireLogin();
    notAvailable();
  } else if (is(word, "list") || is(word, "stat")) {
    needArgs(1, 1);
    checkPath(args[0]);
    notAvailable();
  } else if (is(word, "linkFile")) {
    needArgs(2, 3);
    needSession();
    checkPath(args[0]);
    checkPath(args[1]);
    notAvailable();
  } else if (is(word, "linkTrack")) {
    needArgs(2, 2);
    needSession();
    checkPath(args[0]);
    notAvailable();
  } else if (is(word, "mkdir")) {
    needArgs(3, 3);
    if (!number(args[1], "%o") || !number(args[2], "%d")) throw new Exception("error in command");
    needSession();
    checkPath(args[0]);
    notAvailable();
  } else if (is(word, "remove")) {
    needArgs(1, 1);
    needSession();
    checkPath(args[0]);
    notAvailable();
  } else if (is(word, "putFile") || is(word, "putFileContinue") || is(word, "putTrack")) {
    // The announced bytes follow the line whatever the outcome.
    int sizeArg = is(word, "putFile") ? 1 : is(word, "putTrack") ? 1 : 0;
    long long size = 0;
    if (argCount > sizeArg) sscanf(args[sizeArg], "%lld", &size);
    bool countOk = is(word, "putFile") ? argCount == 4 : is(word, "putTrack") ? argCount == 2 : argCount == 1;
    if (!countOk) throw new Exception("error in command");
    skipUpload(size);
    needSession();
    notAvailable();
  } else if (is(word, "putFileStart")) {
    needArgs(1, 2);
    needSession();
    checkPath(args[0]);
    notAvailable();
  } else if (is(word, "putFileEnd")) {
    needArgs(2, 2);
    if (!number(args[0], "%o") || !number(args[1], "%d")) throw new Exception("error in command");
    needSession();
    notAvailable();
  } else if (is(word, "putDummy")) {
    needArgs(5, 5);
    needSession();
    checkPath(args[0]);
    notAvailable();
  } else {
    return false;
  }
  return true;
}
