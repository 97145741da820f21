/*
 * Asks the user questions on the controlling terminal and reads a password from a file. The
 * prompting methods all end in Terminal::read, which differs only in whether typing is echoed. An
 * empty optional means that no answer was obtained, which callers must keep apart from an empty
 * line.
 */
#include "ui/Prompt.h"

#include "protocol/Errors.h"
#include "session/Interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace discloom {

namespace {

// Restores the terminal mode when the reading scope ends, however it ends.
class EchoGuard {
public:
    EchoGuard(int fd, bool echo) : fd_(fd) {
        if (!echo && tcgetattr(fd_, &saved_) == 0) {
            termios t = saved_;
            // ECHONL is cleared too, so even the newline stays unseen; read writes one itself
            // afterwards.
            t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
            // With line editing on, the terminal handles corrections before read sees any bytes.
            t.c_lflag |= ICANON;
            if (tcsetattr(fd_, TCSAFLUSH, &t) == 0) active_ = true;
        }
    }
    ~EchoGuard() {
        // Restores only what was really changed. TCSAFLUSH also discards input not yet read.
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void writeText(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Gives up quietly: a prompt that cannot be shown is not treated as an error.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Opening /dev/tty keeps prompts working when standard input or output is redirected. Without a
// controlling terminal fd_ is negative and read returns nothing.
Terminal::Terminal() { fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY); }

Terminal::~Terminal() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Terminal::read(const std::string& prompt, bool echo) {
    if (fd_ < 0) return std::nullopt;
    EchoGuard guard(fd_, echo);
    writeText(fd_, prompt);
    std::string line;
    for (;;) {
        // Poll in short steps so Ctrl-C (caught by our handler) ends the wait.
        if (interruptCount() > 0) {
            writeText(fd_, "\n");
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 200 ms, so an interrupt is noticed soon even if no key is pressed.
        int n = ::poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n <= 0) continue;
        char c;
        // Reading single bytes leaves whatever follows the newline for the next prompt.
        ssize_t r = ::read(fd_, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            writeText(fd_, "\n");
            return std::nullopt;
        }
        if (c == '\n' || c == '\r') break;
        line += c;
        if (line.size() > 4096) break;
    }
    if (!echo) writeText(fd_, "\n");
    return line;
}

std::optional<std::string> Terminal::readSecret(const std::string& prompt) { return read(prompt, false); }

std::optional<std::string> Terminal::readLine(const std::string& prompt) { return read(prompt, true); }

std::optional<bool> Terminal::ask(const std::string& question, bool defaultAnswer) {
    auto line = readLine(question + (defaultAnswer ? " [Y/n] " : " [y/N] "));
    if (!line) return std::nullopt;
    if (strcasecmp(line->c_str(), "y") == 0 || strcasecmp(line->c_str(), "yes") == 0) return true;
    if (strcasecmp(line->c_str(), "n") == 0 || strcasecmp(line->c_str(), "no") == 0) return false;
    // An empty line gives the default, and so does any text other than y, yes, n or no in either
    // case.
    return defaultAnswer;
}

std::string readPasswordFile(const std::string& path, std::string* warning) {
    struct stat st;
    // Any permission bit for group or others triggers the warning: 0640 does, 0600 does not. It
    // does not stop the reading.
    if (warning && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        *warning = "the password file " + path + " can be read by other users";
    std::ifstream in(path);
    if (!in) throw LocalError("cannot read the password file " + path + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    // Removes the carriage return of a file with CRLF line ends, which would otherwise become part
    // of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw LocalError("the password file " + path + " is empty");
    return line;
}

}  // namespace discloom
