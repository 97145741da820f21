#pragma once
// Helpers of medium inspection shared by the operations that run the disc
// tools for one query (MediumInspection.cpp, DvdMediaInfo.cpp).
#include <functional>
#include <string>

class Process;
class BurnJob;

namespace MediumInspection {

// The time limit for one output line of a query tool (inquiry, toc, msinfo,
// eject, the ISO header): a drive that hangs must not hold the job for ever.
constexpr int kQuerySeconds = 300;

// Starts tool (no working directory, merged output), hands every line to
// onLine (may be empty) and returns the result. A line that does not come
// within limitSeconds terminates the tool and throws "<tool> timeout".
int runTool(Process& tool, int limitSeconds, const std::function<void(const char*)>& onLine);

// The writer table index of the writer the calling thread owns (entry i is
// writer i); throws "Internal error: Has no writer" when it owns none.
int writerIndex(BurnJob& job);

// A preparer ID that starts with "Key: " (any case) carries a user ID.
bool carriesUserId(const char* preparerId);
// The user ID between the first ": " and the first ", " after it; empty
// when there is none.
std::string userIdOf(const char* preparerId);

}  // namespace MediumInspection
