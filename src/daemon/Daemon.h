#pragma once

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

// Raises the soft limit of open descriptors to the hard one (where the hard
// one is unlimited, to the kernel's ceiling); returns the soft limit now in
// force (-1 when it cannot be read).
long raiseDescriptorLimit();

// Descriptors kept back from connections for the jobs (tool pipes, files,
// the log, the spool), and the connections beyond the cap that are still
// answered with a refusal before further ones are closed unanswered.
constexpr int kJobDescriptors = 256;
constexpr int kRefusalRoom = 32;

// The cap on open connections: the configured one, lowered so that the
// connections, the refusal room and the jobs' reserve fit the descriptor
// limit (limit < 0: unknown, the configured cap stands). At least 1.
int connectionCap(int configured, long descriptorLimit);

}  // namespace Daemon
