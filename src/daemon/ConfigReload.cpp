// The configuration reload: re-read the files, then check step by step that
// the machine can do what the configuration asks. The first failure becomes
// the configuration error every page shows; the daemon keeps running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "daemon/Reload.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "protocol/Accounts.h"
#include "protocol/Connections.h"
#include "sys/ToolOutput.h"

namespace {

using Text::withoutTrailingSlash;

// Runs a tool only so that its answer lands in the log.
void logToolAnswer(const char* path, const char* arg1, const char* arg2 = nullptr) {
    try {
        // An absent second argument is left out of the list, so the tool does not get an empty or
        // null one.
        if (arg2)
            runTool(path, {arg1, arg2}, 30);
        else
            runTool(path, {arg1}, 30);
    } catch (Exception* raw) {
        // A tool that cannot be run costs only a log line; these answers are information and must
        // not fail the reload.
        ExceptionPtr e(raw);
        processLog()->log(2, String::tmp->append("Config::reload(): ")->append(e->getMessage()));
    }
}

}  // namespace

// The steps run in order, and the first Exception jumps to the handler at the end, so later checks
// may rely on earlier ones having passed. A run without failure activates the file values twice,
// once after the tool checks and once after the detection steps, and updates the editor values
// last.
void Config::reload() {
    Log* log = processLog();
    log->log(1, "Config::reload() started");
    // File values become active, and the cached fields follow them.
    auto activate = [this] {
        for (int i = 0; i < itemCount; ++i) items[i]->copyFileToActive();
        copyFieldsFromItems();
    };
    {
        // The inner block releases errorLock before the slow checks begin.
        std::lock_guard<std::mutex> g(errorLock);
        // An error of level 100 or more, such as one set by the handler below, is cleared at the
        // start, and so is a text containing "pending". Any other error stays.
        if (errorLevel >= 100 || errorText.indexOf("pending") >= 0) {
            errorText.set("");
            errorHelp.set("");
            errorLevel = 0;
        }
    }
    try {
        // The cdrecord and mkisofs paths used here are the active values from before readFiles
        // runs.
        logToolAnswer("/bin/uname", "-a");
        logToolAnswer("/bin/rpm", "-q", "Discweaver");
        logToolAnswer(getActiveValue("cdrecordInternalPath")->c_str(), "-version");
        logToolAnswer(getActiveValue("mkisofsInternalPath")->c_str(), "-version");

        {
            std::string path = configDir.str() + "/mime.types";
            FILE* raw = fopen(path.c_str(), "re");
            // Without a readable mime.types the previous content of mimeTypes stays in place.
            if (raw) {
                std::unique_ptr<FILE, int (*)(FILE*)> f(raw, fclose);
                std::string text;
                char buffer[8192];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
                mimeTypes.set(text.c_str());
            }
        }

        readFiles();

        // The inner try keeps a failure while listing the values from becoming a configuration
        // error; it is logged and the checks go on.
        try {
            for (int i = 0; i < itemCount; ++i) {
                ConfigItem* it = items[i];
                // The editor password item holds what a browser typed, the
                // webhook secret signs the job events; both stay out of the log.
                if (isSecretItem(it->name.c_str())) {
                    log->log(5, String::tmp->append("\"")->append(&it->name)->append("\" \"***\""));
                    continue;
                }
                // valueText returns a new String that the caller owns, so it is held here until
                // the log line is written.
                std::unique_ptr<String> v(ConfigItem::valueText(it->getType(), it->activeValue));
                log->log(5,
                         String::tmp->append("\"")->append(&it->name)->append("\" \"")->append(v.get())->append("\""));
            }
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(2, String::tmp->append("Config::reload(): ")->append(e->getMessage()));
        }

        // Identity.
        if ((int)geteuid() != uid || (int)getegid() != gid)
            throw new Exception(String::tmp->append("Cannot set user \"")
                                    ->append(user.c_str())
                                    ->append("\" and group \"")
                                    ->append(group.c_str())
                                    ->append("\""),
                                String::tmp->append("Restart ")
                                    ->append("Burnerd")
                                    ->append(" as root by")
                                    ->append(" [")
                                    ->append("/etc/init.d")
                                    ->append("/Burnerd restart]"));
        log->log(5, String::tmp->append("Config::reload(): geteuid() = ")->append((int)geteuid()));

        // Directories.
        struct Dir {
            const char* item;
            const char* help;
        };
        // Only existence is tested at this point. Whether the daemon may use the directories is
        // tested after the first activate.
        static const Dir DIRS[] = {{"logDir", "/config/directories.html#logDir"},
                                   {"projectsDir", "/config/directories.html#projectsDir"},
                                   {"spoolDir", "/config/directories.html#store"}};
        for (const Dir& d : DIRS) {
            std::string path = withoutTrailingSlash(getActiveValue(d.item)->c_str());
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                throw new Exception(String::tmp->append(d.item)->append(" ")->append(path)->append(" does not exist"),
                                    String::tmp->append(d.help));
            log->log(5, String::tmp->append("Config::reload(): ")->append(d.item)->append(" = ")->append(path));
        }

        // Tools.
        if (getActiveBoolean("cdrdao")) checkTool("cdrdao", true, false);
        // The two flags are internal and root. cdrecord and mkisofs also need a readable internal
        // file, while rootGate and verify must be able to run as root.
        checkTool("cdrecord", true, false);
        if (getActiveBoolean("DVDSupport")) {
            checkTool("dvd+rw-format", false, false);
            checkTool("dvd+rw-mediainfo", false, false);
            checkTool("growisofs", false, false);
            testGrowisofs();
        }
        checkTool("mkisofs", true, false);
        // checkTool skips its reading test in simulation, so the file that stands in for mkisofs
        // is opened here to prove that it is readable.
        if (getActiveBoolean("simulation")) {
            // The program that runs in simulation: its stand-in.
            const char* path = getToolPath("mkisofs");
            FILE* f = fopen(path, "re");
            if (!f)
                throw new Exception(String::tmp->append("Cannot read the required tool ")->append(path),
                                    String::tmp->append("/config/error/")->append("mkisofs")->append(".html"));
            fclose(f);
        }
        if (getActiveBoolean("audioCDSupport")) {
            if (getActiveBoolean("MP3decoding")) checkTool("mpg123", false, false);
            if (getActiveBoolean("oggDecoding")) checkTool("ogg123", false, false);
            // sox is required as soon as audio CDs are supported, whichever decoders are switched
            // on.
            checkTool("sox", false, false);
        }
        checkTool("rootGate", false, true);
        // With verify at 0 or below the tool may be missing.
        if (getActiveInt("verify") >= 1) checkTool("verify", false, true);

        // The file values and the cached fields are brought into force here, ahead of the file,
        // ownership and detection steps that follow.
        activate();

        // Configuration files.
        checkFileAccess("accounts", &accountsFile);
        checkFileAccess("config", &configFile);
        {
            // A missing file fails checkFileAccess just as wrong permissions do, so the password
            // file must exist unless the daemon runs as root. joinPath hands over a String that is
            // freed at the end of this block.
            std::unique_ptr<String> pw(joinPath(configDir.c_str(), "password"));
            checkFileAccess("password", pw.get());
        }

        // Ownership.
        if (uid != 0) {
            auto ownershipHelp = [this](const char* item, const std::string& path) {
                return String::tmp->append("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">")
                    ->append(item)
                    ->append("</a></li>\n<li>run<br>[chown ")
                    ->append(user.c_str())
                    ->append(" ")
                    ->append(path)
                    ->append(" -R]</li></ul>");
            };
            // These two trees are judged by their read and write bits, down to 1024 levels.
            for (const char* item : {"logDir", "projectsDir"}) {
                std::string path = withoutTrailingSlash(getActiveValue(item)->c_str());
                if (canReadWrite(path.c_str(), uid, gid, 1024) != 0)
                    throw new Exception(String::tmp->append(item)
                                            ->append(" ")
                                            ->append(path)
                                            ->append(" or a file below it")
                                            ->append(" is not read and/or writable by the user \"")
                                            ->append(user.c_str())
                                            ->append("\""),
                                        ownershipHelp(item, path));
            }
            // The spool tree is judged by owner instead: a file of another user fails the reload
            // even if everyone may write to it.
            std::string spool = withoutTrailingSlash(getActiveValue("spoolDir")->c_str());
            if (ownedBy(spool.c_str(), uid, 0) != 0)
                throw new Exception(String::tmp->append("spoolDir ")
                                        ->append(spool)
                                        ->append(" or a file below it")
                                        ->append(" is not owned by the user \"")
                                        ->append(user.c_str())
                                        ->append("\""),
                                    ownershipHelp("spoolDir", spool));
        }

        testMkisofs();
        checkCdrecordVersion();
        detectCdrecordOptions();
        detectWriters();
        // This walks the writers array up to writerCount, so it belongs after detectWriters.
        checkRawDevices();

        if (getActiveBoolean("audioCDSupport")) {
            if (getActiveBoolean("MP3decoding")) testMpg123();
            if (getActiveBoolean("oggDecoding")) {
                testOgg123();
                // A version such as "1.0rc3" contains the text and is refused; plain "1.0" does
                // not and passes.
                if (ogg123Version.indexOf("1.0rc") >= 0)
                    throw new Exception(String::tmp->append("ogg123 ")
                                            ->append(&ogg123Version)
                                            ->append(" does not work with Discweaver. Get 1.0!"),
                                        String::tmp->append("/config/error/ogg123.html"));
            }
            testSox();
        }

        // Copies the file values once more, so that any of them the steps since the first activate
        // changed also takes effect.
        activate();

        // Reached only when no check threw, so a failed reload does not touch the editor values
        // and notes here. The password item is included: copyFileToEditor makes no exception for
        // it, and a typed password is replaced by the file value.
        for (int i = 0; i < itemCount; ++i) {
            items[i]->copyFileToEditor();
            items[i]->editorNote.set("");
        }
    } catch (Exception* raw) {
        // Nothing is rolled back. If the failure comes after the first activate, the new values
        // stay in force together with the error.
        ExceptionPtr e(raw);
        log->log(1, String::tmp->append("reload(): ")->append(e->getMessage()));
        // Level 100 is what lets the next reload clear this error at its start.
        setError(100, String::tmp->append(e->getMessage()), e->getHelp());
    }
}

namespace {

// Reloads at once when no connection is open, else only notes the request. The mutex is held over
// both the count and the reload, so code that needs it to change the count waits until the reload
// is done. The caller must not hold the mutex already, since one thread cannot lock a std::mutex
// twice.
void runReloadRequest(Config& config) {
    std::lock_guard<std::mutex> g(Connections::mutex());
    if (Connections::connectedLocked() > 0) {
        config.reloadPending = true;
        return;
    }
    config.reload();
    renewWriterQueuesAndStores();
    // Cleared after a failed reload as well, because reload turns an Exception into a
    // configuration error and returns normally.
    config.reloadPending = false;
}

}  // namespace

// When buildWriterQueues returns false, the accounts are not renewed either.
void renewWriterQueuesAndStores() {
    // New queues for the writers found; this also renews the spool store.
    // A configuration in error keeps what there is.
    if (buildWriterQueues()) Accounts::renew();
}

// Hands Config a function pointer, so a reload requested there also renews the queues and stores.
void installReloadRequests() { Config::setReloadRequestHandler(&runReloadRequest); }
