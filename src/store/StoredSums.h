#pragma once
// The SHA-256 of stored files, taken by a background thread soon after a
// file's upload closed and kept with the file's identity (device, inode,
// size, modification and change time to the nanosecond). A burn's checksum
// report takes a kept sum only for a file whose identity is still exactly
// the one hashed; any write, truncation, replacement or change of times or
// mode since then changes the change time, and the file is hashed again.
// So the sums of a tree are taken while the bytes are still in the page
// cache from the upload, off the path of the burns that follow.
#include <sys/stat.h>

#include <string>

namespace StoredSums {

// The hex SHA-256 of everything fd reads from its offset to the end; ""
// when a read fails.
std::string hashDescriptor(int fd);

// Queues the regular file at path for its sum. Never waits: with the
// queue full the file is left out (the burn hashes it itself).
void submit(const std::string& path);

// The kept sum of the file st describes; "" when no sum is kept for
// exactly this identity.
std::string lookup(const struct stat& st);

// Waits until every queued file has been hashed, at most ms milliseconds;
// false when time ran out.
bool drain(int ms);

// A file whose last change is closer to the start of its hashing than this
// waits first: a write lands in the change time only at the system clock's
// coarse steps, and a write in the same step as the change time seen
// before hashing would otherwise leave the identity unchanged.
constexpr long kSettleNanos = 30 * 1000 * 1000;

// How many files' sums are kept at most (some 250 bytes each); the oldest
// go first.
constexpr size_t kMaxKept = 1 << 14;

}  // namespace StoredSums
