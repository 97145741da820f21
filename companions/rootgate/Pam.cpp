// "-pam": checks a user name and password with PAM. The credentials come on
// standard input, never on the command line, where every local user could
// read them.
#include "RootGate.h"

#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef ROOTGATE_PAM_SERVICE
#define ROOTGATE_PAM_SERVICE "burnerd"
#endif
// Accounts below this user id (root and the system's service accounts) are
// never checked. Fixed when the program is built: a set-user-id program
// must not take it from a file or an environment its caller controls.
#ifndef ROOTGATE_PAM_MIN_UID
#define ROOTGATE_PAM_MIN_UID 1000
#endif

namespace rootgate {
namespace {

constexpr size_t kMaxUser = 255;
constexpr size_t kMaxPassword = 1023;
constexpr int kInputSeconds = 30;

struct Credentials {
    std::string user;
    std::string password;
    ~Credentials() {
        // The password must not linger in memory longer than needed.
        if (!password.empty()) explicit_bzero(password.data(), password.size());
    }
};

// Reads "user\npassword\n" (the last line feed may be missing at end of
// input). Waits at most kInputSeconds for each piece of input.
bool readCredentials(Credentials& out) {
    std::string input;
    input.reserve(kMaxUser + kMaxPassword + 2);
    size_t lineFeeds = 0;
    char buffer[256];
    while (lineFeeds < 2) {
        pollfd p{0, POLLIN, 0};
        int ready = poll(&p, 1, kInputSeconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            complain("no user name and password on standard input");
            explicit_bzero(input.data(), input.size());
            return false;
        }
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && lineFeeds < 2; ++i) {
            input.push_back(buffer[i]);
            if (buffer[i] == '\n') ++lineFeeds;
        }
        explicit_bzero(buffer, sizeof buffer);
        if (input.size() > kMaxUser + kMaxPassword + 2) {
            complain("input too long");
            explicit_bzero(input.data(), input.size());
            return false;
        }
    }
    size_t end = input.find('\n');
    if (end == std::string::npos) {
        complain("no user name and password on standard input");
        explicit_bzero(input.data(), input.size());
        return false;
    }
    out.user = input.substr(0, end);
    size_t passEnd = input.find('\n', end + 1);
    out.password = input.substr(end + 1, passEnd == std::string::npos ? std::string::npos : passEnd - end - 1);
    explicit_bzero(input.data(), input.size());
    if (out.user.empty() || out.user.size() > kMaxUser) {
        complain("bad user name length");
        return false;
    }
    for (unsigned char c : out.user) {
        if (c < 0x20 || c == 0x7f) {
            complain("control character in user name");
            return false;
        }
    }
    if (out.password.size() > kMaxPassword) {
        complain("password too long");
        return false;
    }
    return true;
}

// PAM asks its questions through this; we answer the hidden prompt with the
// password and a visible one with the user name. Module messages are not
// passed on: they are of no use to the daemon and must not be mistaken for
// our answer line.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* cred = static_cast<Credentials*>(data);
    auto* reply = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (reply == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: answer = cred->password.c_str(); break;
        case PAM_PROMPT_ECHO_ON: answer = cred->user.c_str(); break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: break;
        default:
            for (int j = 0; j < i; ++j) {
                if (reply[j].resp) {
                    explicit_bzero(reply[j].resp, strlen(reply[j].resp));
                    free(reply[j].resp);
                }
            }
            free(reply);
            return PAM_CONV_ERR;
        }
        if (answer != nullptr) {
            reply[i].resp = strdup(answer);
            if (reply[i].resp == nullptr) {
                for (int j = 0; j <= i; ++j) free(reply[j].resp);
                free(reply);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = reply;
    return PAM_SUCCESS;
}

struct PamEnd {
    int* status;
    void operator()(pam_handle_t* handle) const { pam_end(handle, *status); }
};

// Whether the account may log in to the daemon: an account of a person,
// not root or a system account. Unknown names are left to PAM, which
// refuses them in its own words.
bool personalAccount(const std::string& user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return true;
    // Root is refused even by a build that names 0 as the minimum.
    unsigned long long minimum = ROOTGATE_PAM_MIN_UID > 0 ? ROOTGATE_PAM_MIN_UID : 1;
    return found->pw_uid != 0 && found->pw_uid >= minimum;
}

}  // namespace

int checkPassword(const Caller&) {
    Credentials cred;
    if (!readCredentials(cred)) return kUsage;
    if (!personalAccount(cred.user)) {
        // Before PAM runs, so the password of such an account is never tried.
        complain("user <%s> is a system account (user id below %u); it cannot log in here", cred.user.c_str(),
                 unsigned(ROOTGATE_PAM_MIN_UID));
        return kNotAllowed;
    }

    pam_conv conversation{converse, &cred};
    pam_handle_t* raw = nullptr;
    int status = pam_start(ROOTGATE_PAM_SERVICE, cred.user.c_str(), &conversation, &raw);
    if (status != PAM_SUCCESS) {
        complain("PAM could not start: %s", pam_strerror(raw, status));
        if (raw) pam_end(raw, status);
        return kFailed;
    }
    std::unique_ptr<pam_handle_t, PamEnd> handle(raw, PamEnd{&status});

    status = pam_authenticate(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
        // Deliberately worded without the success word the daemon looks for.
        complain("PAM refused user <%s>: %s", cred.user.c_str(), pam_strerror(raw, status));
        return kFailed;
    }
    printf("user <%s> authenticated\n", cred.user.c_str());
    fflush(stdout);
    return kOk;
}

}  // namespace rootgate
