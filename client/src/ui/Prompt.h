#pragma once
// Questions to the user on the controlling terminal (/dev/tty), so that
// they work while standard input and output are redirected.
#include <optional>
#include <string>

namespace discloom {

class Terminal {
public:
    // Opens /dev/tty; available() is false when there is none.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool available() const { return fd_ >= 0; }

    // Reads one line with the echo switched off (restored on every exit).
    // Returns nullopt when the user interrupts (Ctrl-C) or input ends.
    std::optional<std::string> readSecret(const std::string& prompt);
    // Reads one line with echo.
    std::optional<std::string> readLine(const std::string& prompt);
    // y/yes or n/no (anything else counts as the default).
    std::optional<bool> ask(const std::string& question, bool defaultAnswer);

private:
    std::optional<std::string> read(const std::string& prompt, bool echo);
    int fd_ = -1;
};

// Reads the first line of a password file (the line end removed). Throws
// LocalError when it cannot be read or is empty. warning, when given, is set
// when other users may read the file.
std::string readPasswordFile(const std::string& path, std::string* warning = nullptr);

}  // namespace discloom
