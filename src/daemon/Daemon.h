#ifndef BURNERD_DAEMON_DAEMON_H
#define BURNERD_DAEMON_DAEMON_H

#include <cstdio>

class String;

// The executable's three roles, chosen by the name it was started under.
namespace Daemon {

enum Role { SERVER, PASSWD_TOOL, USERADD_TOOL };

Role roleOf(const char* argv0);

// Program entry for each role; return the exit status.
int runDaemon(int argc, char** argv);
int runAccountTool(Role role, int argc, char** argv, FILE* in, FILE* out);

// The version and usage text for an unknown option.
void printUsage(FILE* out, const char* argv0);

// New String: local "YYYY-MM-DD HH:MM".
String* dateTimeText();

}  // namespace Daemon

#endif
