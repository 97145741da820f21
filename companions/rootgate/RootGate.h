// BrnrootGate: the few operations of the daemon that need root rights.
// The program is installed set-user-id root, so every operation checks its
// caller and its arguments before it touches anything.
#pragma once

#include <sys/types.h>

#include <string>

namespace rootgate {

// Exit statuses; the daemon only distinguishes 0 from the rest.
enum Status : int {
    kOk = 0,
    kFailed = 1,      // the operation was tried and did not succeed
    kUsage = 2,       // wrong arguments or input
    kNotAllowed = 3,  // caller, path or process refused
};

// Who started us: the real user id (the effective one is root when installed
// set-user-id).
struct Caller {
    uid_t uid;
    bool isRoot() const { return uid == 0; }
};

// Writes "BrnrootGate: " and the formatted text plus a line feed to stderr.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Strict decimal parse: digits only, no sign, no blanks, value <= max.
bool parseDecimal(const char* text, unsigned long long max, unsigned long long& out);

// "-pam": user name and password, one a line, on standard input.
int checkPassword(const Caller& caller);
// "-scsi": asks every SCSI host to rescan its bus.
int rescanScsi(const Caller& caller);
// "prepareDevice" path uid: gives a disc drive device node to that user.
int prepareDevice(const Caller& caller, const char* path, const char* uidText);
// "setScheduler" pid policy priority: real-time scheduling for a process of the caller.
int setScheduler(const Caller& caller, const char* pidText, const char* policy, const char* priorityText);

// Pure checks, kept apart so that their rules are easy to read.
// A device path is acceptable when it is absolute below /dev and made only of
// plain components (no "..", ".", empty parts or unusual characters).
bool isPlainDevicePath(const std::string& path, std::string& why);
// Device numbers of the nodes we hand out: SCSI CD-ROM block devices and
// SCSI generic character devices.
bool isDiscDriveMajor(bool isBlock, unsigned major);

}  // namespace rootgate
