#pragma once
#include <string>
#include <vector>

namespace discloom {

// Runs discloom with the given arguments (without the program name) and
// returns the exit status.
int runApp(const std::vector<std::string>& args);

}  // namespace discloom
