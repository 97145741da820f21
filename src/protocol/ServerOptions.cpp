// Burn option commands and the capability lines of the greeting.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"
#include "protocol/SupportedMedia.h"
#include "sys/Queue.h"

namespace {

// Option words match without regard to case, so "setdao" selects the same option as "setDAO".
bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Leading blanks are skipped and reading stops at the first character that is no digit: "4x" gives
// 4, "x4" fails. On failure value keeps what it had; range checks are left to the caller.
bool readsAsNumber(const char* text, int& value) { return sscanf(text, "%d", &value) == 1; }

// Compares whole components between slashes, so "a/../b" and ".." match while "a..b" and "..." do
// not. For "a/.." the first round looks at 0 to 1, the second at 2 to 4 and finds it; the last
// component has no slash behind it and ends at the string's end.
bool hasDotDotComponent(const char* path) {
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (p.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Returns false when the word is no option, and then nothing has been replied, so the caller can
// still try other commands. True means handled, which includes a refusal sent with replyError();
// other bad arguments leave as an exception.
bool Server::optionCommand() {
    BurnOptions& o = options;
    // Options that only switch something on, whatever the arguments.
    struct Flag {
        const char* name;
        int* field;
    };
    // Built anew on each call because it holds the addresses of this connection's own fields. A
    // new on/off option needs a row here and nothing else in this function.
    const Flag flags[] = {
        {"setBlankTOC", &o.blankTOC},
        {"setBurnOffline", &o.burnOffline},
        {"setCloseCD", &o.closeCD},
        {"setDAO", &o.DAO},
        {"setDVDVideo", &o.DVDVideo},
        {"setFormat", &o.format},
        {"setHFS", &o.HFS},
        {"setHideContents", &o.hideContents},
        {"setJoliet", &o.Joliet},
        {"setLaserOff", &o.laserOff},
        {"setRejectEmptyCD", &o.rejectEmptyCD},
        {"setRejectWithoutUserID", &o.rejectWithoutUserID},
        {"setRockRidge", &o.RockRidge},
        {"setShowCdrecord", &showCdrecord},
        {"setShowMkisofs", &showMkisofs},
        {"setUDF", &o.UDF},
        {"setChecksumFile", &o.checksumFile},
    };
    for (const Flag& f : flags) {
        if (is(word, f.name)) {
            *f.field = 1;
            replyOk("%s", "");
            return true;
        }
    }
    // Text options cut to 32 characters, each with its usage text.
    struct Text {
        const char* name;
        String* field;
        const char* usage;
    };
    const Text texts[] = {
        {"setAcceptKey", &o.acceptKey, "setAcceptKey <key>"},
        {"setVolumeID", &o.volumeID, "setVolumeID <ID>"},
        {"setWriteProtection", &o.writeProtection, "setWriteProtection <key>"},
    };
    for (const Text& t : texts) {
        if (is(word, t.name)) {
            // The count is tested before args[0] is read; the usage text doubles as the error
            // message.
            if (argCount != 1) throw new Exception("%s", t.usage);
            BurnOptions::setCut(*t.field, args[0]);
            replyOk("%s", "");
            return true;
        }
    }
    int n = 0;
    if (is(word, "setWaitForEmptyCD")) {
        // Drops an accept key set earlier. The order of the client's commands therefore matters: a
        // setAcceptKey sent after this one stays in force beside waitForEmptyCD.
        o.acceptKey.set("");
        o.waitForEmptyCD = 1;
        replyOk("%s", "");
    } else if (is(word, "resetOptions")) {
        o.reset();
        replyOk("%s", "");
    } else if (is(word, "setBootImage")) {
        if (argCount != 1) throw new Exception("setBootImage <filename>");
        if (hasDotDotComponent(args[0])) throw new Exception("file name contains /../");
        // Leading slashes are dropped so that the stored name is relative: "//boot/a.img" becomes
        // "boot/a.img".
        const char* p = args[0];
        while (*p == '/') p++;
        o.bootImage.set(p);
        replyOk("%s", "");
    } else if (is(word, "setCopies")) {
        // The tests run left to right: args[0] is read only when there is exactly one argument,
        // and n is compared only after it was filled. Both 1 and maxCopies itself are accepted.
        if (argCount != 1 || !readsAsNumber(args[0], n) || n < 1 || n > theConfig->maxCopies)
            replyError("missing or invalid argument");
        else {
            o.copies = n;
            replyOk("%s", "");
        }
    } else if (is(word, "setMedium")) {
        cmdSetMedium();
    } else if (is(word, "setOverburn")) {
        // The reply is OK in either case; without overburnSupport the option is simply held at 0.
        o.overburn = theConfig->getActiveBoolean("overburnSupport") ? 1 : 0;
        replyOk("%s", "");
    } else if (is(word, "setProjectInfo")) {
        if (argCount != 4) throw new Exception("setProjectInfo <from> <to> <label> <contents>");
        o.projectFrom.set(args[0]);
        o.projectTo.set(args[1]);
        o.projectLabel.set(args[2]);
        o.projectContents.set(args[3]);
        replyOk("%s", "");
    } else if (is(word, "setProtocol")) {
        cmdSetProtocol();
    } else if (is(word, "setSpeed")) {
        if (argCount != 1 || !readsAsNumber(args[0], n))
            replyError("missing or invalid argument");
        else {
            // A speed above the limit is lowered, not refused: with maxSpeed 16 a request for 52
            // stores 16.
            o.speed = n < theConfig->maxSpeed ? n : theConfig->maxSpeed;
            replyOk("%s", "");
        }
    } else if (is(word, "setVerify")) {
        if (theConfig->getActiveInt("verify") >= 1) {
            o.verify = 1;
            replyOk("%s", "");
        } else {
            replyError("not supported");
        }
    } else if (is(word, "setPriority")) {
        cmdSetPriority();
    } else if (is(word, "setWriter")) {
        o.writer.set(argCount >= 1 ? args[0] : "");
        replyOk("%s", "");
    } else {
        return false;
    }
    return true;
}

// Only a logged-in user with a real name can match. The adminAccounts setting is split at blanks
// and tabs and compared word by word, with case: in "bob eve" the user "bo" finds nothing. An
// empty setting means there is no administrator.
bool Server::isAdmin() const {
    if (!isLoggedIn() || user == nullptr || user == unknownText || *user == '\0') return false;
    std::string admins = theConfig->getActiveValue("adminAccounts")->str();
    size_t start = 0;
    while (start < admins.size()) {
        size_t end = admins.find_first_of(" \t", start);
        if (end == std::string::npos) end = admins.size();
        // Two separators in a row give an empty word, which is passed over.
        if (end > start && admins.compare(start, end - start, user) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Returns the text of the refusal, or nullptr when the priority may be used. The range comes
// first, so a value outside it is refused for administrators too; values up to the default are
// open to every user.
const char* Server::priorityRefusal(int priority) const {
    if (priority < Queue::kMinPriority || priority > Queue::kMaxPriority) return "missing or invalid argument";
    if (priority > BurnOptions::defaultPriority() && !isAdmin()) return "priority above the default not permitted";
    return nullptr;
}

void Server::cmdSetPriority() {
    // Digits only: "7x" or "+7" is no priority.
    int n = -1;
    // Two digits at most keep atoi() far from overflow. "07" gives 7, while "100", "-1" and "7x"
    // leave n at -1.
    if (argCount == 1 && args[0][0] != '\0' && strlen(args[0]) <= 2 && strspn(args[0], "0123456789") == strlen(args[0]))
        n = atoi(args[0]);
    // The -1 left by an unreadable argument ends here, before priorityRefusal() is asked.
    const char* refusal = argCount == 1 && n >= 0 ? priorityRefusal(n) : "missing or invalid argument";
    if (refusal != nullptr) {
        replyError("%s", refusal);
        return;
    }
    options.priority = n;
    replyOk("%s", "");
}

void Server::cmdSetProtocol() {
    int n = 0;
    if (argCount != 1 || !readsAsNumber(args[0], n)) throw new Exception("invalid");
    options.protocol = n;
    // From 2 upwards the output of both tools is switched on as well. A later setProtocol with a
    // lower number does not switch it off again.
    if (n >= 2) {
        showCdrecord = 1;
        showMkisofs = 1;
    }
    replyOk("%s", "");
}

// CD-R and CD-RW are accepted without a look at the configuration. Any other medium needs
// DVDSupport and an entry in the supported media list, spelled exactly as there.
void Server::cmdSetMedium() {
    if (argCount != 1) throw new Exception("setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]");
    std::string medium = args[0];
    // The media list has '_' where the client writes a blank, so double-layer names are converted
    // before the lookup. The option keeps the converted form, "DVD+R_DL".
    if (medium == "DVD+R DL") medium = "DVD+R_DL";
    if (medium == "BD-R DL") medium = "BD-R_DL";
    if (medium != "CD-R" && medium != "CD-RW") {
        if (!theConfig->getActiveBoolean("DVDSupport"))
            throw new Exception(String::tmp->append(medium)->append(" support disabled!"));
        if (!SupportedMedia::contains(SupportedMedia::list(), medium))
            throw new Exception(String::tmp->append("No ")->append(medium)->append(" writer available!"));
    }
    options.medium.set(medium.c_str());
    replyOk("%s", "");
}

void Server::sendCapabilities() {
    Config* c = theConfig;
    if (c->getActiveBoolean("anonymousUse")) sendMessage("HINT", "anonymousUse");
    if (c->getActiveBoolean("askForProjectInfo")) sendMessage("HINT", "askForProjectInfo");
    if (c->getActiveBoolean("audioCDSupport")) sendMessage("HINT", "audioCDSupport");
    if (c->getActiveBoolean("cdrdao")) sendMessage("HINT", "cdrdao");
    // The setting alone is not enough: detection must be on too.
    if (c->getActiveBoolean("copySupport") && c->detection) sendMessage("HINT", "copySupport");
    sendMessage("HINT", "defaultSpeed %d %d %d", c->getActiveInt("defaultSpeed"), c->getActiveInt("defaultSpeedAudio"),
                c->getActiveInt("defaultSpeedCD-RW"));
    if (c->getActiveBoolean("exportOnly")) sendMessage("HINT", "exportOnly");
    int md5 = c->getActiveInt("feature.calculateMD5");
    // The hint is left out for the value 2 only; 0 is announced as "md5=0".
    if (md5 != 2) sendMessage("HINT", "md5=%d", md5);
    if (c->getActiveBoolean("PAM")) sendMessage("HINT", "managedAccounts");
    // A client that sees no such hint has to assume a single copy.
    if (c->maxCopies > 1) sendMessage("HINT", "maxCopies %d", c->maxCopies);
    sendMessage("HINT", "maxSpeed %d", c->maxSpeed);
    sendMessage("HINT", "maxMBTransferPerProject %d", c->getActiveInt("maxMBytesPerSession"));
    if (c->getActiveBoolean("MP3decoding")) sendMessage("HINT", "mp3");
    if (c->getActiveBoolean("oggDecoding")) sendMessage("HINT", "ogg");
    if (c->getActiveBoolean("overburnSupport")) sendMessage("HINT", "overburnSupport");
    sendMessage("HINT", "setPriority");
    int verify = c->getActiveInt("verify");
    if (verify >= 1) sendMessage("HINT", "verify=%d", verify);
}
