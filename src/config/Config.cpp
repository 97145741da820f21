#include "config/Config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <string>

#include "foundation/AtomicFile.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "sys/Process.h"

Config* theConfig = nullptr;

namespace {

std::atomic<Config::ReloadRequestHandler> reloadRequestHandler{nullptr};

}  // namespace

void Config::setReloadRequestHandler(ReloadRequestHandler handler) { reloadRequestHandler.store(handler); }

void Config::requestReload() {
    ReloadRequestHandler handler = reloadRequestHandler.load();
    if (handler != nullptr) handler(*this);
}

namespace {

constexpr const char* PLACEHOLDER_PASSWORD = "lotusgem";
constexpr const char* UNSET_MAIL_ADDRESS = "admin@example.invalid";

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Only a file that is not there (or holds nothing) is written anew; one that
// exists but cannot be looked at is left for the reading to report.
bool missingOrEmpty(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

// The whole text of a String as bytes (it may hold NUL bytes).
std::string bytesOf(const String* s) { return std::string(s->c_str(), (size_t)s->length()); }

void appendHtmlEscaped(String* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '&': out->append("&amp;"); break;
        default: out->append(*p);
        }
    }
}

// The tool logs go below the logDir of the process-wide configuration.
bool logDirOfTheConfig(std::string& dir) {
    if (theConfig == nullptr) return false;
    dir = theConfig->getActiveValue("logDir")->c_str();
    return true;
}

bool startsWithCase(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

long parseDecimal(const char* value) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    if (end && *end != '\0') throw new Exception("invalid integer value");
    return v;
}

String* readWholeFile(const char* path, bool* ok) {
    FilePtr f(fopen(path, "re"));
    *ok = f != nullptr;
    if (!f) return nullptr;
    char buf[4096];
    size_t n;
    std::string all;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) all.append(buf, n);
    return new String(all);
}

}  // namespace

void CText::set(const char* text) {
    if (!text) {
        data.reset();
        return;
    }
    size_t n = strlen(text);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), text, n + 1);
    data = std::move(copy);
}

String* joinPath(const char* dir, const char* name) {
    std::string p = std::string(dir) + "/" + name;
    FilePath fp(p.c_str());
    return new String(fp);
}

Config::Config() : cdrecordVersion("cdrecord"), mkisofsVersion("mkisofs") {
    Process::setLogDirLookup(&logDirOfTheConfig);
    group.set("burnerd");
    user.set("burnerd");
    organization.set("unknown");
    debug.set("");
}

Config::~Config() {
    for (int i = 0; i < itemCount; ++i) delete items[i];
}

// ---------------------------------------------------------------- items

int Config::findItem(const char* name) const {
    int lo = 0, hi = itemCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(items[mid]->name.c_str(), name);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

ConfigItem* Config::getItem(const char* name) const {
    int i = findItem(name);
    return i < 0 ? nullptr : items[i];
}

int Config::addItem(ConfigItem* raw) {
    std::unique_ptr<ConfigItem> item(raw);
    if (findItem(item->name.c_str()) >= 0)
        throw new Exception(String::tmp->append(&item->name)->append(" already exists"));
    // The table has a fixed size; refuse further items instead of overrunning it.
    if (itemCount >= MAX_ITEMS)
        throw new Exception(
            String::tmp->append("too many configuration items, ")->append(&item->name)->append(" refused"));
    int at = 0;
    while (at < itemCount && strcasecmp(items[at]->name.c_str(), item->name.c_str()) <= 0) ++at;
    for (int i = itemCount; i > at; --i) items[i] = items[i - 1];
    items[at] = item.release();
    ++itemCount;
    return at;
}

static ConfigItem* requireItem(const Config* c, const char* name) {
    ConfigItem* it = c->getItem(name);
    if (!it) throw new Exception(String::tmp->append(name)->append(" does not exist"));
    return it;
}

String* Config::getActiveValue(const char* name) {
    ConfigItem* it = requireItem(this, name);
    if (!it->activeValue->instanceOf("String")) throw new Exception("invalid item in getActiveValue");
    return static_cast<String*>(it->activeValue);
}

int Config::getActiveInt(const char* name) {
    ConfigItem* it = requireItem(this, name);
    if (!it->activeValue->instanceOf("Integer")) throw new Exception("invalid item in getActiveInt");
    return static_cast<Integer*>(it->activeValue)->value;
}

bool Config::getActiveBoolean(const char* name) {
    ConfigItem* it = requireItem(this, name);
    if (!it->activeValue->instanceOf("Boolean")) throw new Exception("invalid item in getActiveBoolean");
    return static_cast<Boolean*>(it->activeValue)->value;
}

bool Config::getEditorBoolean(const char* name) {
    ConfigItem* it = requireItem(this, name);
    if (!it->editorValue->instanceOf("Boolean")) throw new Exception("invalid item in getEditorBoolean");
    return static_cast<Boolean*>(it->editorValue)->value;
}

String* Config::getDefaultValue(const char* name) {
    ConfigItem* it = requireItem(this, name);
    if (!it->defaultValue->instanceOf("String")) throw new Exception("invalid item in getDefaultValue");
    return static_cast<String*>(it->defaultValue);
}

const char* Config::getToolPath(const char* tool) {
    std::string t(tool);
    std::string key;
    // In simulation every disc tool has its stand-in: a real tool installed
    // on the machine must never be asked about a virtual drive.
    if (getActiveBoolean("simulation") && findItem((t + "SimulationPath").c_str()) >= 0) {
        key = t + "SimulationPath";
    } else if (t == "mkisofs" || t == "readcd") {
        key = t + "InternalPath";
    } else if (getActiveBoolean("simulation")) {
        key = t + "Path";
    } else if (t == "cdrdao" || t == "cdrecord") {
        key = t + "InternalPath";
    } else {
        key = t + "Path";
    }
    return getActiveValue(key.c_str())->c_str();
}

void Config::setError(int level, String* tmpText, const char* help) {
    {
        std::lock_guard<std::mutex> g(errorLock);
        if (level > errorLevel) {
            errorText.assign(tmpText ? tmpText : &errorText);
            errorHelp.set(help ? help : "");
            errorLevel = level;
        }
    }
    String::free(tmpText);
}

// ---------------------------------------------------------------- defaults

void Config::addEnvItem(const char* name, const char* envName, const char* fallback) {
    const char* env = getenv(envName);
    addItem(new ConfigItem(name, env ? env : fallback));
}

// The simulated tools are the programs named "...-dummy".
static bool isStandIn(const char* tool) {
    size_t n = strlen(tool);
    return n > 6 && strcmp(tool + n - 6, "-dummy") == 0;
}

// The stand-in tool as the build made it: "simdrives/" + tool in the folder
// of the running program or in one of the three above it (the build puts
// the daemon into build/src and the stand-ins into build/simdrives). "" when
// there is none.
static std::string builtStandIn(const char* tool) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string dir(exe, static_cast<size_t>(n));
    for (int up = 0; up < 4; ++up) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        dir.resize(slash);
        std::string path = dir + "/simdrives/" + tool;
        if (fileExists(path.c_str())) return path;
    }
    return "";
}

void Config::addToolItem(const char* name, const char* envName, const char* dir, const char* tool) {
    const char* env = getenv(envName);
    std::unique_ptr<String> path(joinPath(env ? env : dir, tool));
    if (strcmp(envName, "BINDIR") == 0 && !fileExists(path->c_str())) {
        // A daemon started from its build tree finds the stand-ins built
        // with it before any installed ones.
        std::string built = isStandIn(tool) ? builtStandIn(tool) : "";
        if (!built.empty()) {
            addItem(new ConfigItem(name, built.c_str()));
            return;
        }
        for (const char* cand : {"/usr/bin", "/usr/local/bin"}) {
            std::unique_ptr<String> p(joinPath(cand, tool));
            if (fileExists(p->c_str())) {
                path = std::move(p);
                break;
            }
        }
    }
    addItem(new ConfigItem(name, path->c_str()));
}

static bool oldKernelRawDevices() {
    FilePtr f(fopen("/proc/version", "re"));
    if (!f) return false;
    char line[1024];
    if (!fgets(line, sizeof line, f.get())) return false;
    return strncmp(line, "Linux version 2.6.", 18) == 0;
}

void Config::addDefaultItems() {
    const char* B = "BINDIR";
    const char* T = "TOOLSDIR";
    // Accounts that see and cancel every user's API jobs (blanks or commas
    // between them).
    addItem(new ConfigItem("adminAccounts", ""));
    addItem(new ConfigItem("anonymousUse", true));
    addItem(new ConfigItem("askForProjectInfo", false));
    addItem(new ConfigItem("ATAPIRawDeviceSupport", oldKernelRawDevices()));
    addItem(new ConfigItem("audioCDSupport", true));
    addEnvItem("binDir", "BINDIR", "/usr/bin");
    addItem(new ConfigItem("burnProof", false));
    addItem(new ConfigItem("cdrdao", false));
    addItem(new ConfigItem("cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"));
    addToolItem("cdrdaoInternalPath", T, "/var/Burnerd/bin", "cdrdao");
    addToolItem("cdrdaoPath", B, "/usr/bin", "cdrdao");
    addToolItem("cdrdaoSimulationPath", B, "/usr/bin", "cdrdao-dummy");
    addItem(new ConfigItem("cdrecordArgs", ""));
    addToolItem("cdrecordInternalPath", T, "/var/Burnerd/bin", "cdrecord");
    addToolItem("cdrecordPath", B, "/usr/bin", "cdrecord");
    addToolItem("cdrecordSimulationPath", B, "/usr/bin", "cdrecord-dummy");
    addItem(new ConfigItem("cdrecordWantsTAO", false));
    addItem(new ConfigItem("copySupport", true));
    addItem(new ConfigItem("CSSFile", "/default.css"));
    addItem(new ConfigItem("debug", ""));
    {
        std::unique_ptr<String> dir(joinPath(configDir.c_str(), "default_files"));
        addItem(new ConfigItem("defaultFilesDir", dir->c_str()));
    }
    // The priority of a job nobody set one for; above it only for admins.
    addItem(new ConfigItem("defaultPriority", 5));
    addItem(new ConfigItem("defaultSpeed", 8));
    addItem(new ConfigItem("defaultSpeedAudio", 4));
    addItem(new ConfigItem("defaultSpeedCD-RW", 4));
    addItem(new ConfigItem("devices", "auto"));
    addToolItem("dvd+rw-formatPath", B, "/usr/bin", "dvd+rw-format");
    addToolItem("dvd+rw-formatSimulationPath", B, "/usr/bin", "dvd+rw-format-dummy");
    addToolItem("dvd+rw-mediainfoPath", B, "/usr/bin", "dvd+rw-mediainfo");
    addToolItem("dvd+rw-mediainfoSimulationPath", B, "/usr/bin", "dvd+rw-mediainfo-dummy");
    addItem(new ConfigItem("DVDSupport", true));
    addItem(new ConfigItem("ejectOnDone", true));
    addItem(new ConfigItem("ejectOnReservation", true));
    addItem(new ConfigItem("exportArchive", true));
    addEnvItem("exportDir", "EXPORTDIR", "/var/Burnerd/export");
    addItem(new ConfigItem("exportOnly", false));
    addItem(new ConfigItem("feature.calculateMD5", 2));
    addItem(new ConfigItem("gracetime", 9));
    addToolItem("growisofsPath", B, "/usr/bin", "growisofs");
    addToolItem("growisofsSimulationPath", B, "/usr/bin", "growisofs-dummy");
    addItem(new ConfigItem("historyLength", 10));
    // Seconds a command session may wait for its next line (0: no limit).
    addItem(new ConfigItem("idleSecondsAfterLogin", 1800));
    addItem(new ConfigItem("idleSecondsBeforeLogin", 120));
    addEnvItem("httpDir", "HTTPDIR", "/var/Burnerd/http");
    addItem(new ConfigItem("imageOnTheFly", true));
    addItem(new ConfigItem("importImageSupport", false));
    addEnvItem("logDir", "LOGDIR", "/var/log/Burnerd");
    // Finished jobs stay visible in the API for this many minutes, and at
    // most this many of them.
    addItem(new ConfigItem("jobRetentionCount", 200));
    addItem(new ConfigItem("jobRetentionMinutes", 1440));
    addItem(new ConfigItem("logLevel", 1));
    logLevel = getActiveInt("logLevel");
    addItem(new ConfigItem("logoURL", "http://@SERVER@:@PORT@/penguin.png"));
    addItem(new ConfigItem("managedAccounts", false));
    addItem(new ConfigItem("maxMBytesInSpoolDir", 4000));
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    addItem(new ConfigItem("maxMBytesPerSession", 800));
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    addItem(new ConfigItem("maxConnections", 1000));
    addItem(new ConfigItem("maxClientsPerAddress", 5));
    addItem(new ConfigItem("maxLineStrFiles", 1000));
    addItem(new ConfigItem("maxLineStrPerClient", 10));
    addItem(new ConfigItem("maxOpenConnections", 10));
    addItem(new ConfigItem("maxOpenSessions", 3));
    // Stored sessions one owner may keep (at most 100 are listed anyway).
    addItem(new ConfigItem("maxSessionsPerUser", 100));
    addItem(new ConfigItem("mkisofsArgs", "-disable-deep-relocation"));
    addToolItem("mkisofsInternalPath", T, "/var/Burnerd/bin", "mkisofs");
    addToolItem("mkisofsPath", B, "/usr/bin", "mkisofs");
    addToolItem("mkisofsSimulationPath", B, "/usr/bin", "mkisofs-dummy");
    // Addresses /metrics answers (blanks or commas between them).
    addItem(new ConfigItem("metricsAddresses", "127.0.0.1"));
    addItem(new ConfigItem("MP3decoding", false));
    addItem(new ConfigItem("mpg123Args", "-q -r 44100 -s --stereo -"));
    addToolItem("mpg123Path", B, "/usr/bin", "mpg123");
    addToolItem("ogg123Path", B, "/usr/bin", "ogg123");
    addItem(new ConfigItem("oggDecoding", false));
    addItem(new ConfigItem("overburnSupport", false));
    addItem(new ConfigItem("overburnSupportArgs", "-dao -overburn"));
    addItem(new ConfigItem("PAM", false));
    addItem(new ConfigItem("password", ""));
    addItem(new ConfigItem("portNo", 12411));
    // Minutes of waiting that raise a waiting job's priority one step (0: never).
    addItem(new ConfigItem("priorityAgingMinutes", 10));
    addEnvItem("projectsDir", "PROJECTSDIR", "/var/Burnerd/projects");
    addToolItem("readcdInternalPath", T, "/var/Burnerd/bin", "readcd");
    addToolItem("readcdPath", B, "/usr/bin", "readcd");
    addToolItem("readcdSimulationPath", B, "/usr/bin", "readcd-dummy");
    addItem(new ConfigItem("reservedMBytes", 100));
    reservedMBytes = getActiveInt("reservedMBytes");
    addToolItem("rootGatePath", B, "/usr/bin", "BrnrootGate");
    addItem(new ConfigItem("saveImageAs", true));
    addItem(new ConfigItem("showUsers", true));
    addItem(new ConfigItem("simulation", false));
    addToolItem("soxPath", B, "/usr/bin", "sox");
    addEnvItem("spoolDir", "SPOOLDIR", "/var/spool/Burnerd");
    addItem(new ConfigItem("SSL", true));
    addItem(new ConfigItem("supportForm", supportForm));
    addItem(new ConfigItem("transferLimitMB", 5000));
    addItem(new ConfigItem("tryPatchedCdrecord", false));
    addItem(new ConfigItem("useBurnFree", true));
    addItem(new ConfigItem("useUTF8", false));
    addItem(new ConfigItem("verify", 2));
    addToolItem("verifyPath", B, "/usr/bin", "Didazedez");
    addToolItem("verifySimulationPath", B, "/usr/bin", "Didazedez-dummy");
    addItem(new ConfigItem("waitForCD", 10));
    addItem(new ConfigItem("DiscloomDir", "Discloom"));
    addItem(new ConfigItem("writeProtection", true));
}

// ---------------------------------------------------------------- load

void Config::load(String* configPath) {
    try {
        cdrecordVersion.set("cdrecord");
        dvdToolsVersion.set("");
        mkisofsVersion.set("mkisofs");
        mpg123Version.set("");
        ogg123Version.set("");
        soxVersion.set("");

        const char* dir = getenv("CONFIGDIR");
        configDir.set(dir ? dir : "/etc/Burnerd");
        {
            std::unique_ptr<String> f(joinPath(configDir.c_str(), "config"));
            configFile.assign(f.get());
        }
        if (const char* env = getenv("BurnerdConfig")) {
            FilePath f(env);
            configFile.assign(&f);
            configDir.assign(f.getParent());
        }
        if (configPath && configPath->length() > 0) configFile.assign(configPath);

        errorText.set("");
        errorHelp.set("");
        errorLevel = 0;
        detection = false;
        writerCount = 0;
        maxDeviceNo = 0;
        loadFailed = false;
        {
            std::unique_ptr<String> p(joinPath(configDir.c_str(), "accounts"));
            accountsFile.assign(p.get());
            p.reset(joinPath(configDir.c_str(), "greeting"));
            greetingFile.assign(p.get());
            p.reset(joinPath(configDir.c_str(), "waitForCD"));
            waitForCDFile.assign(p.get());
        }
        eMailOnError.clear();
        group.set("burnerd");
        user.set("burnerd");
        laser = true;
        maxCopies = 10;
        organization.set("unknown");
        removeSessions = false;
        setuid = true;
        statusPortNo = 0;
        readingMainFile = true;
        for (int i = 0; i < itemCount; ++i) delete items[i];
        itemCount = 0;

        addDefaultItems();

        try {
            gid = groupId(group);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            gid = 0;
            std::unique_ptr<String> n(groupName(0));
            group.set(n->c_str());
        }
        try {
            uid = userId(user);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            uid = 0;
            std::unique_ptr<String> n(userName(0));
            user.set(n->c_str());
        }

        try {
            readFiles();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            loadFailed = true;
            if (errorLevel < 100) {
                errorText.set(e->getMessage());
                errorLevel = 100;
            }
        }

        std::unique_ptr<String> pw(getPassword());
        if (pw->equals(PLACEHOLDER_PASSWORD)) {
            std::string fresh = randomPassword();
            String text((fresh + "\n").c_str());
            setPassword(&text);
            // The administrator learns the new password here, once; it is
            // never written to the log.
            printf("New password for the configuration editor: %s\n", fresh.c_str());
            fflush(stdout);
        }
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        printf("Config::load(): %s\n", e->getMessage());
        fflush(stdout);
    }
}

// ---------------------------------------------------------------- files

void Config::readFiles() {
    if (missingOrEmpty(configFile.c_str())) createConfigFile();
    if (missingOrEmpty(greetingFile.c_str())) createGreetingFile();
    if (missingOrEmpty(waitForCDFile.c_str())) createWaitForCDFile();

    processLog()->log(2, String::tmp->append("Reading config file ")->append(&configFile)->append("..."));
    readingMainFile = true;
    readConfigFile(&configFile);

    String root(rootConfigFile());
    processLog()->log(2, String::tmp->append("Reading root config file ")->append(&root)->append("..."));
    readingMainFile = false;
    readConfigFile(&root);
    readingMainFile = true;

    for (int i = 0; i < itemCount; ++i) items[i]->copyFileToActive();
    copyFieldsFromItems();
}

void Config::copyFieldsFromItems() {
    debug.set(getActiveValue("debug")->c_str());
    imageOnTheFly = getActiveBoolean("imageOnTheFly");
    logLevel = getActiveInt("logLevel");
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    reservedMBytes = getActiveInt("reservedMBytes");
    supportForm = getActiveBoolean("supportForm");
    // The log keeps its own copies of the settings it filters by.
    Log* log = processLog();
    log->setLogLevel(logLevel);
    log->setDebug(debug);
    log->setSupportForm(supportForm);
    log->setLogDir(getActiveValue("logDir")->c_str());
}

String Config::rootConfigFile() const {
    String p(configFile);
    p.append("-root");
    return p;
}

String Config::passwordFile() const {
    std::unique_ptr<String> p(joinPath(configDir.c_str(), "password"));
    return String(*p);
}

void Config::readConfigFile(String* path) {
    FilePtr f(fopen(path->c_str(), "re"));
    if (!f) {
        if (readingMainFile) throw new Exception(String::tmp->append("Cannot open the config file ")->append(path));
        return;
    }
    if (readingMainFile) {
        for (int i = 0; i < itemCount; ++i) {
            items[i]->line = -1;
            items[i]->copyFileToEditor();
            items[i]->editorNote.set("");
        }
        writerCount = 0;
        maxDeviceNo = 0;
    }
    parseFile(f.get(), path->c_str());
    // A file that opens but cannot be read (a directory, an I/O error) must
    // not pass for one without settings.
    if (ferror(f.get()) && readingMainFile)
        throw new Exception(String::tmp->append("Cannot open the config file ")->append(path));
}

void Config::splitLine(const char* line, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    if (line[0] == '#') return;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=') ++p;
    name.assign(start, (size_t)(p - start));
    while (*p == ' ' || *p == '\t' || *p == '=') ++p;
    start = p;
    while (*p && *p != '\n') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    value.assign(start, (size_t)(end - start));
}

void Config::parseFile(FILE* file, const char* path) {
    char line[1024];
    int lineNo = 0;
    std::string name, value;
    while (fgets(line, sizeof line, file)) {
        ++lineNo;
        splitLine(line, name, value);
        if (name.empty() && value.empty()) continue;
        try {
            setFromFile(lineNo, name.c_str(), value.c_str());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            recordFileError(path, lineNo, name.c_str(), value.c_str(), e->getMessage());
        }
    }
}

void Config::recordFileError(const char* path, int lineNo, const char* name, const char* value, const char* message) {
    if (errorLevel >= 100) return;
    errorText.append("Error in ")
        ->append(path)
        ->append(": line ")
        ->append(lineNo)
        ->append(": \"")
        ->append(name)
        ->append("=")
        ->append(value)
        ->append("\": ")
        ->append(message);
    errorLevel = 100;
    processLog()->log(1, errorText);
}

void Config::setFromFile(int lineNo, const char* name, const char* value) {
    if (strcasecmp(name, "maxSpeed") == 0 || strcasecmp(name, "maxVerifySpeed") == 0) return;
    if (strcasecmp(name, "maxOpenSessions") == 0 && strcasecmp(value, "auto") == 0) value = "3";

    if (ConfigItem* it = getItem(name)) {
        if (it->line >= 0)
            throw new Exception(String::tmp->append(name)->append(" already set in line ")->append(it->line));
        it->setFileValueFromText(value);
        it->line = lineNo;
        return;
    }

    if (startsWithCase(name, "device.")) {
        int v = 0;
        if (strstr(name + 1, ".no")) {
            v = 99;
            maxDeviceNo = std::max(maxDeviceNo, Integer::parse(value));
        }
        int at = addItem(new ConfigItem(name, v));
        ConfigItem* it = items[at];
        it->setFileValueFromText(value);
        it->copyFileToActive();
        return;
    }

    Log* log = processLog();
    auto is = [name](const char* k) { return strcasecmp(name, k) == 0; };
    if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
        log->log(2, "CDwriters line found -> ignored");
    } else if (is("CDROM") || is("CDROMs")) {
        log->log(2, "CDROMs line found");
    } else if (is("eMailOnError")) {
        eMailOnError.set(value);
    } else if (is("group")) {
        if (!readingMainFile) {
            gid = groupId(value);
            group.set(value);
            log->log(2, String::tmp->append("group = ")->append(value)->append(", gid = ")->append(gid));
        }
    } else if (is("homeDir")) {
        setenv("HOME", value, 1);
    } else if (is("imageFile")) {
        throw new Exception("now internal, remove line");
    } else if (is("laser")) {
        laser = Boolean::parse(value);
    } else if (is("logRequests") || is("logSubProcess") || is("logVerbose")) {
        int bound = is("logRequests") ? 2 : is("logSubProcess") ? 4 : 3;
        const char* level = is("logRequests") ? "3" : is("logSubProcess") ? "5" : "4";
        if (Boolean::parse(value) && logLevel <= bound) getItem("logLevel")->setFileValueFromText(level);
    } else if (is("maxCopies")) {
        maxCopies = (int)parseDecimal(value);
    } else if (is("maxStoreMBs")) {
        throw new Exception(": use maxMBytesInSpoolDir (see Burnerd/config.eg)");
    } else if (is("organization")) {
        organization.set(value);
    } else if (is("removeSessions")) {
        removeSessions = Boolean::parse(value);
    } else if (is("setuid")) {
        setuid = Boolean::parse(value);
    } else if (is("statusPortNo")) {
        statusPortNo = (uint16_t)(parseDecimal(value) & 0xFFFF);
    } else if (is("user")) {
        if (!readingMainFile) {
            uid = userId(value);
            user.set(value);
            log->log(2, String::tmp->append("user = ")->append(value)->append(", uid = ")->append(uid));
        }
    } else {
        throw new Exception("unknown symbol");
    }
}

// Writes a whole file of the configuration directory through a temporary
// file beside it; the reason of a failure goes to the log, the caller throws.
bool Config::replaceFile(const String* path, const std::string& text, mode_t mode, bool forceMode, bool giveAway) {
    AtomicFile::Options options;
    options.mode = mode;
    options.forceMode = forceMode;
    // A configuration file an administrator keeps elsewhere through a link
    // is rewritten there; the password file is never reached through one.
    options.followLink = !forceMode;
    if (giveAway) {
        options.uid = uid;
        options.gid = gid;
    }
    std::string reason;
    if (AtomicFile::write(path->str(), text, options, &reason)) return true;
    processLog()->log(1, String::tmp->append("Cannot write ")->append(path)->append(": ")->append(reason));
    return false;
}

void Config::createConfigFile() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(dumpLock);
        dumpBuffer.set("");
        htmlMode = false;
        dump();
        text = "# Configuration of Burnerd\n# See config.html for details\n\n" + bytesOf(&dumpBuffer);
    }
    if (!replaceFile(&configFile, text, 0644, false, true))
        throw new Exception(String::tmp->append("Cannot create configFile ")->append(&configFile));
}

void Config::writeDefaultFile(const String* path, const std::string& text) {
    if (!replaceFile(path, text, 0644, false, true))
        throw new Exception(String::tmp->append("Cannot create ")->append(path));
}

void Config::createGreetingFile() {
    writeDefaultFile(&greetingFile, "Welcome to Burnerd.\n\nThis is the contents of " + greetingFile.str() + ".\n");
}

void Config::createWaitForCDFile() {
    writeDefaultFile(&waitForCDFile,
                     "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
                     "Please insert a CD-R(W) and wait until it is ejected!\n\n"
                     "This is the contents of " +
                         waitForCDFile.str() + ".\n");
}

// ---------------------------------------------------------------- dump

void Config::dumpSection(const char* title) {
    if (htmlMode)
        dumpBuffer.append("<h2>")->append(title)->append("</h2>\n");
    else
        dumpBuffer.append("\n")->append(title)->append("\n\n");
}

void Config::dumpSetting(const char* name, const char* value) {
    if (htmlMode) {
        dumpBuffer.append(name)->append(" = ");
        appendHtmlEscaped(&dumpBuffer, value);
        dumpBuffer.append("<br>\n");
    } else {
        dumpBuffer.append(name)->append("=")->append(value)->append("\n");
    }
}

void Config::dumpSetting(const char* name, int value) {
    std::string v = std::to_string(value);
    dumpSetting(name, v.c_str());
}

void Config::dumpSettingBool(const char* name, bool value) { dumpSetting(name, value ? "on" : "off"); }

void Config::dumpItem(const char* name) {
    ConfigItem* it = requireItem(this, name);
    std::unique_ptr<String> v(ConfigItem::valueText(it->getType(), it->activeValue));
    dumpSetting(it->name.c_str(), v->c_str());
}

void Config::dump() {
    dumpSection("# 1. Features");
    dumpItem("audioCDSupport");
    dumpItem("cdrdao");
    dumpItem("copySupport");
    dumpSettingBool("imageOnTheFly", imageOnTheFly);
    dumpSettingBool("laser", laser);
    dumpItem("MP3decoding");
    dumpItem("simulation");
    dumpSettingBool("useUTF8", useUTF8);
    dumpItem("verify");

    dumpSection("# 2. Server");
    dumpSetting("group", group.c_str());
    dumpSetting("user", user.c_str());
    dumpItem("portNo");
    dumpSetting("statusPortNo", (int)statusPortNo);
    dumpItem("maxOpenConnections");

    dumpSection("# 3. Directories");
    dumpItem("exportDir");
    dumpItem("logDir");
    dumpItem("projectsDir");
    dumpItem("spoolDir");

    dumpSection("# 4. Cache");
    dumpSetting("maxMBytesInSpoolDir", maxMBytesInSpoolDir);
    dumpSetting("maxMBytesPerSession", maxMBytesPerSession);
    dumpItem("maxOpenSessions");
    dumpSetting("reservedMBytes", reservedMBytes);

    dumpSection("# 5. CD-ROM(s) and CD-writer(s)");
    dumpItem("defaultSpeed");
    dumpSetting("maxSpeed", maxSpeed);
    dumpItem("useBurnFree");

    dumpSection("# 6. Programs");
    dumpSetting("cdrdaoPath", getToolPath("cdrdao"));
    dumpSetting("cdrecordPath", getToolPath("cdrecord"));
    if (getActiveBoolean("DVDSupport")) {
        dumpSetting("dvd+rw-formatPath", getToolPath("dvd+rw-format"));
        dumpSetting("dvd+rw-mediainfoPath", getToolPath("dvd+rw-mediainfo"));
        dumpSetting("growisofsPath", getToolPath("growisofs"));
    }
    dumpSetting("mkisofsPath", getToolPath("mkisofs"));
    dumpItem("mpg123Path");
    dumpItem("ogg123Path");
    dumpSetting("readcdPath", getToolPath("readcd"));
    dumpItem("soxPath");

    dumpSection("# 7. Options");
    dumpItem("anonymousUse");
    dumpItem("cdrecordArgs");
    dumpItem("debug");
    dumpItem("defaultFilesDir");
    dumpItem("ejectOnDone");
    dumpItem("ejectOnReservation");
    if (eMailOnError)
        dumpSetting("eMailOnError", eMailOnError.c_str());
    else
        dumpSetting("#eMailOnError", UNSET_MAIL_ADDRESS);
    dumpSetting("logLevel", logLevel);
    dumpItem("logoURL");
    dumpSetting("maxCopies", maxCopies);
    dumpItem("mkisofsArgs");
    dumpSetting("organization", organization.c_str());
    dumpSettingBool("removeSessions", removeSessions);
    dumpItem("showUsers");
    dumpItem("waitForCD");
}

void Config::dumpHTML() {
    std::lock_guard<std::mutex> g(dumpLock);
    dumpHTMLLocked();
}

void Config::dumpHTMLLocked() {
    dumpBuffer.set("");
    htmlMode = true;
    dumpBuffer.append(
        "<html>\n<head><title>Configuration of Burnerd</title></head><body>\n\n"
        "<h1># Configuration of Burnerd</h1>\n\n");
    dump();
    dumpBuffer.append("</body>\n</html>\n");
    htmlMode = false;
}

String* Config::dumpHTMLCopy() {
    std::lock_guard<std::mutex> g(dumpLock);
    dumpHTMLLocked();
    return new String(dumpBuffer);
}

// ---------------------------------------------------------------- save

void Config::save() {
    bool ok = false;
    std::unique_ptr<String> whole(readWholeFile(configFile.c_str(), &ok));
    if (!ok) throw new Exception(String::tmp->append("Cannot open ")->append(&configFile));
    std::string text = bytesOf(whole.get());
    if (text.empty() || text.back() != '\n') text += '\n';

    // Position of key at the start of a line, or npos.
    auto findAtLineStart = [&text](const std::string& key, bool wholeName) {
        size_t pos = 0;
        while ((pos = text.find(key, pos)) != std::string::npos) {
            bool atStart = pos == 0 || text[pos - 1] == '\n';
            // "#name" must not match the comment of a longer name ("#cdrdao" in "#cdrdaoArgs").
            char after = pos + key.size() < text.size() ? text[pos + key.size()] : '\n';
            bool nameEnds = !wholeName || after == '=' || after == ' ' || after == '\t' || after == '\n';
            if (atStart && nameEnds) return pos;
            ++pos;
        }
        return std::string::npos;
    };
    auto replaceLine = [&text](size_t pos, const std::string& line) {
        size_t end = text.find('\n', pos);
        text.replace(pos, end - pos, line);
    };

    for (int i = 0; i < itemCount; ++i) {
        ConfigItem* it = items[i];
        const char* name = it->name.c_str();
        if (strcmp(name, "cdrecordWantsTAO") == 0 || strcmp(name, "gracetime") == 0 || strcmp(name, "password") == 0)
            continue;
        std::unique_ptr<String> v(ConfigItem::valueText(it->getType(), it->fileValue));
        std::string value = v->str();
        // A line feed in a value (typed into the editor) would start a line
        // of its own in the file; a value is one line.
        std::replace(value.begin(), value.end(), '\n', ' ');
        std::string itemLine = std::string(name) + "=" + value;
        bool isDefault = ConfigItem::sameValue(it->getType(), it->fileValue, it->defaultValue);
        size_t pos = findAtLineStart(std::string(name) + "=", false);
        if (pos != std::string::npos) {
            if (startsWithCase(name, "device.")) {
                size_t end = text.find('\n', pos);
                text.erase(pos, end - pos + 1);
                if (!isDefault) text += itemLine + "\n";
            } else {
                replaceLine(pos, itemLine);
            }
            continue;
        }
        if (isDefault) continue;
        pos = findAtLineStart("#" + std::string(name), true);
        if (pos != std::string::npos)
            replaceLine(pos, itemLine);
        else
            text += itemLine + "\n";
    }

    // A crash or a full disk while it is written leaves the old file whole.
    if (!replaceFile(&configFile, text, 0644, false, false))
        throw new Exception(String::tmp->append("Cannot write ")->append(&configFile));
}

// ---------------------------------------------------------------- password

std::string Config::randomPassword() {
    std::string pw;
    while (pw.size() < 8) {
        unsigned char b[16];
        randomBytes(b, sizeof b);
        for (unsigned char c : b) {
            // 75 codes from '0' to 'z'; reject the top of the byte range so
            // every code is equally likely.
            if (c < 225 && pw.size() < 8) pw += (char)('0' + c % 75);
        }
    }
    return pw;
}

String* Config::getPassword() {
    String path(passwordFile());
    FilePtr f(fopen(path.c_str(), "re"));
    if (!f) return new String(PLACEHOLDER_PASSWORD);
    std::string pw;
    int c;
    while ((c = fgetc(f.get())) != EOF && c >= 32) pw += (char)c;
    // An empty file, or one that cannot be read, holds no password anyone
    // could type: it counts as missing, so a new one is made at start-up.
    if (pw.empty() || ferror(f.get())) return new String(PLACEHOLDER_PASSWORD);
    return new String(pw);
}

void Config::setPassword(String* text) {
    String path(passwordFile());
    std::string plain;
    for (const char* p = text ? text->c_str() : ""; *p && (unsigned char)*p >= 32; ++p) plain += *p;
    std::string stored;
    try {
        stored = hashPassword(plain.c_str()) + "\n";
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        throw new Exception(String::tmp->append("Cannot write password to ")->append(&path));
    }
    // Replaced whole: a crash mid-way must not leave an empty file behind.
    if (!replaceFile(&path, stored, 0600, true, true))
        throw new Exception(String::tmp->append("Cannot write password to ")->append(&path));
}

bool Config::checkPassword(const char* typed) {
    if (!typed) return false;
    std::unique_ptr<String> stored(getPassword());
    // No password file: the placeholder word is never accepted.
    if (stored->equals(PLACEHOLDER_PASSWORD) || stored->length() == 0) return false;
    int verdict = verifyPassword(typed, stored->c_str());
    if (verdict >= 0) return verdict == 1;
    // A plain password written by hand: compare, and store its hash instead.
    if (!equalSecrets(typed, stored->c_str())) return false;
    String t(typed);
    try {
        setPassword(&t);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(1, e->getMessage());
    }
    return true;
}

// ---------------------------------------------------------------- accounts

String* Config::lookupColonField(const char* file, const char* key, int keyField, int resultField) {
    FilePtr f(fopen(file, "re"));
    if (!f) return nullptr;
    char line[1024];
    while (fgets(line, sizeof line, f.get())) {
        line[strcspn(line, "\n")] = '\0';
        std::string fields[8];
        int n = 0;
        const char* p = line;
        while (n < 8) {
            const char* c = strchr(p, ':');
            fields[n++].assign(p, c ? (size_t)(c - p) : strlen(p));
            if (!c) break;
            p = c + 1;
        }
        if (keyField < n && resultField < n && fields[keyField] == key) return new String(fields[resultField]);
    }
    return nullptr;
}

int Config::userId(const char* name) {
    std::unique_ptr<String> r(lookupColonField(passwdFile, name, 0, 2));
    if (!r || r->length() == 0) throw new Exception(String::tmp->append("Unknown user: ")->append(name));
    return Integer::parse(r->c_str());
}

int Config::groupId(const char* name) {
    std::unique_ptr<String> r(lookupColonField(groupFile, name, 0, 2));
    if (!r || r->length() == 0) throw new Exception(String::tmp->append("Unknown group: ")->append(name));
    return Integer::parse(r->c_str());
}

String* Config::userName(int id) {
    std::string key = std::to_string(id);
    String* r = lookupColonField(passwdFile, key.c_str(), 2, 0);
    return r ? r : String::valueOf(id);
}

String* Config::groupName(int id) {
    std::string key = std::to_string(id);
    String* r = lookupColonField(groupFile, key.c_str(), 2, 0);
    return r ? r : String::valueOf(id);
}

// ---------------------------------------------------------------- MIME

String* Config::mimeType(const String* path) {
    std::string table = bytesOf(&mimeTypes);
    std::string p = path ? path->str() : "";
    size_t dot = p.rfind('.');
    std::string ext = dot == std::string::npos ? p : p.substr(dot + 1);
    if (!ext.empty()) {
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        size_t pos = 1;
        while ((pos = table.find(ext, pos)) != std::string::npos) {
            size_t after = pos + ext.size();
            bool before = blank(table[pos - 1]);
            bool ends = after >= table.size() || blank(table[after]) || table[after] == '\n' || table[after] == '\r';
            if (before && ends) {
                size_t start = table.rfind('\n', pos);
                start = start == std::string::npos ? 0 : start + 1;
                size_t end = start;
                while (end < table.size() && !blank(table[end]) && table[end] != '\n' && table[end] != '\r') ++end;
                return new String(table.substr(start, end - start));
            }
            ++pos;
        }
    }
    return new String("application/octet-stream");
}

// The reload with its checks, writer detection and the editor's form
// operation live in ConfigReload.cpp, EnvironmentChecks.cpp, ToolChecks.cpp,
// WriterDetection.cpp and ConfigEditor.cpp.
