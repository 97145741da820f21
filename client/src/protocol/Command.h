#pragma once
// Building command lines the server can read back exactly.
#include <string>
#include <string_view>
#include <vector>

namespace discloom {

// The server reads lines into 1024 bytes (line feed included) and keeps at
// most five arguments of at most 2047 characters each.
constexpr std::size_t kMaxLine = 1023;
constexpr std::size_t kMaxArgs = 5;
constexpr std::size_t kMaxArgLength = 2047;

// word followed by the encoded arguments, without the line feed. Throws
// UsageError when the line would be cut or split by the server.
std::string buildCommand(std::string_view word, const std::vector<std::string>& args = {});

// Like buildCommand, but the arguments whose exact[i] is true keep their
// bytes (passwords and account names, see encodeExactBytes).
std::string buildCommand(std::string_view word, const std::vector<std::string>& args, const std::vector<bool>& exact);

// The line as it may be shown in a trace: passwords replaced by "xxxx".
std::string maskedForTrace(const std::string& line);

}  // namespace discloom
