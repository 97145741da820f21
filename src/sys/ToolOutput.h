#pragma once
// Runs one of the daemon's tools for a check or a drive question and keeps
// its output lines (standard error merged in). Every line is waited for at
// most lineTimeoutSeconds; a tool that stays silent longer is ended and
// reported by name, so a hung drive or tool cannot stall a reload.

#include <initializer_list>
#include <string>
#include <vector>

struct ToolOutput {
    std::vector<std::string> lines;
    int result = -1;  // the decoded result of Process::getResult
};

// The per-line limit used by the checks and by writer detection.
constexpr int TOOL_LINE_TIMEOUT_SECONDS = 120;

ToolOutput runTool(const char* path, std::initializer_list<const char*> args,
                   int lineTimeoutSeconds = TOOL_LINE_TIMEOUT_SECONDS);
