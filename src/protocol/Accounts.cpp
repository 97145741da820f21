#include "protocol/Accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "protocol/PasswordHash.h"
#include "store/Store.h"

namespace {

std::mutex storeLock;
// Never destroyed: a login may still run while the exit handlers do.
std::unique_ptr<Accounts>& store = *new std::unique_ptr<Accounts>();

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) {
    // "e": close-on-exec, so no child inherits the accounts file.
    std::string m = std::string(mode) + "e";
    return File(fopen(path.c_str(), m.c_str()));
}

// Splits one line into its three fields; false when the first or second is
// empty (such lines are skipped).
bool splitRecord(const char* line, std::string& id, std::string& hash, std::string& mail) {
    const char* p = line;
    const char* end = std::strpbrk(p, ":\n");
    if (end == nullptr || *end != ':' || end == p) return false;
    id.assign(p, end);
    p = end + 1;
    end = std::strpbrk(p, ":\n");
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == 0) return false;
    hash.assign(p, len);
    mail.clear();
    if (end && *end == ':') {
        p = end + 1;
        size_t mlen = std::strcspn(p, ":\n");
        mail.assign(p, mlen);
    }
    return true;
}

void copyOut(char* out, const std::string& text, int size) {
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

Accounts::Accounts(const char* p) : path(p ? p : "") {}

std::string Accounts::clean(const char* text) {
    std::string s(text ? text : "");
    for (char& c : s)
        if (c == ':' || c == '\n' || c == '\r') c = '_';
    return s;
}

int Accounts::getByIDLocked(const std::string& id, std::string& hash, std::string& mail) {
    hash.clear();
    mail.clear();
    File f = openFile(path, "r");
    if (!f) throw new Exception("Cannot open %s.", path.c_str());
    char line[1024];
    std::string fid, fhash, fmail;
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        if (!splitRecord(line, fid, fhash, fmail)) continue;
        if (fid == id) {
            hash = fhash;
            mail = fmail;
            return 0;
        }
    }
    return -1;
}

bool Accounts::sharesSessionsLocked(const std::string& id) {
    File f = openFile(path, "r");
    if (!f) throw new Exception("Cannot open %s.", path.c_str());
    std::string part = Store::ownerPart(id.c_str());
    char line[1024];
    std::string fid, fhash, fmail;
    while (fgets(line, sizeof line, f.get()) != nullptr)
        if (splitRecord(line, fid, fhash, fmail) && Store::ownerPart(fid.c_str()) == part) return true;
    return false;
}

int Accounts::getByID(const char* id, char* hashOut, char* mailOut, int size) {
    if (size < 20) throw new Exception("Accounts::getByID: size = %d.", size);
    hashOut[0] = '\0';
    mailOut[0] = '\0';
    std::string hash, mail;
    std::lock_guard<std::mutex> guard(lock);
    int r = getByIDLocked(clean(id), hash, mail);
    copyOut(hashOut, hash, size);
    copyOut(mailOut, mail, size);
    return r;
}

void Accounts::add(const char* idText, const char* hashText, const char* mailText) {
    std::lock_guard<std::mutex> guard(lock);
    std::string id = clean(idText), hash = clean(hashText), mail = clean(mailText);
    std::string oldHash, oldMail;
    // A file that does not exist yet is simply empty. An ID whose sessions
    // would be kept under the same name as another account's is taken too.
    if (access(path.c_str(), F_OK) == 0 && (getByIDLocked(id, oldHash, oldMail) == 0 || sharesSessionsLocked(id)))
        throw new Exception("ID already in use.");
    // A new file is readable by its owner only, whatever the caller's umask:
    // it holds the password hashes.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw new Exception("Cannot write to the accounts file.");
    std::string record = id + ":" + hash + ":" + mail + "\n";
    struct stat before {};
    bool sized = fstat(fd, &before) == 0;
    bool ok = true;
    for (size_t done = 0; ok && done < record.size();) {
        ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    if (!ok && sized) {
        // A cut record would spoil the line appended after it too: the file
        // goes back to the size it had.
        if (ftruncate(fd, before.st_size) != 0) {
        }
    }
    close(fd);
    if (!ok) throw new Exception("Cannot write to the accounts file.");
}

std::string Accounts::checkPassword(const char* idText, const char* password) {
    std::lock_guard<std::mutex> guard(lock);
    std::string hash, mail;
    if (getByIDLocked(clean(idText), hash, mail) != 0) throw new Exception("Unknown user.");
    if (!PasswordHash::matches(password, hash.c_str())) throw new Exception("Invalid password.");
    return hash;
}

void Accounts::setPassword(const char* idText, const char* hashText) {
    std::lock_guard<std::mutex> guard(lock);
    std::string id = clean(idText), hash = clean(hashText);
    std::string oldHash, mail;
    if (getByIDLocked(id, oldHash, mail) != 0) return;  // unknown IDs leave the file alone
    replaceRecord(id, id + ":" + hash + ":" + mail + "\n");
}

void Accounts::remove(const char* idText) {
    std::lock_guard<std::mutex> guard(lock);
    replaceRecord(clean(idText), "");
}

void Accounts::replaceRecord(const std::string& id, const std::string& newLine) {
    std::string text;
    {
        File f = openFile(path, "r");
        if (!f) throw new Exception("Cannot open %s", path.c_str());
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    }
    std::string key = id + ":";
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (text.compare(pos, key.size(), key) == 0)
            out += newLine;
        else
            out.append(text, pos, end - pos);
        pos = end;
    }
    // Through a temporary file renamed over the old one: a crash or a full
    // disk mid-way leaves every account as it was.
    AtomicFile::Options options;
    options.followLink = true;
    if (!AtomicFile::write(path, out, options)) throw new Exception("Cannot write %s", path.c_str());
}

Accounts* Accounts::get() {
    std::lock_guard<std::mutex> guard(storeLock);
    if (!store) store = std::make_unique<Accounts>(theConfig->accountsFile.c_str());
    return store.get();
}

void Accounts::renew() {
    std::lock_guard<std::mutex> guard(storeLock);
    store = std::make_unique<Accounts>(theConfig->accountsFile.c_str());
}

void Accounts::install(Accounts* accounts) {
    std::lock_guard<std::mutex> guard(storeLock);
    store.reset(accounts);
}

void Accounts::clear() {
    std::lock_guard<std::mutex> guard(storeLock);
    store.reset();
}
