#pragma once

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "config/ConfigItem.h"
#include "foundation/String.h"

class EditorForm;

// An owned, NUL-terminated copy of a text; converts to const char* so that
// readers can use the field like a plain C text. A null text stays null.
class CText {
public:
    CText() = default;
    explicit CText(const char* text) { set(text); }
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;
    void set(const char* text);
    void clear() { data.reset(); }
    const char* c_str() const { return data.get(); }
    operator const char*() const { return data.get(); }

private:
    std::unique_ptr<char[]> data;
};

// One detected writer: entry i is writer i everywhere in the daemon.
// Filled by writer detection (see detectWriters).
struct WriterRecord {
    String device;        // the drive as cdrecord names it (after "dev=")
    String itemBase;      // prefix of its per-device items ("device.NAME-1")
    String deviceFile;    // e.g. /dev/scd0
    String imageFile;     // spoolDir + "/cdimage" + index + ".iso"
    String name;          // vendor, product and revision
    String media;         // writable media types separated by ", ", or "-"
    int number = 0;       // the users' number; 0 or below: disabled
    int speeds[13] = {};  // CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, BD-R, BD-RE, BD-R_DL
};

// The process-wide configuration: named items read from the configuration
// file (and the root-only companion file), keyword fields, and the files the
// daemon creates itself in the configuration directory.
class Config {
public:
    static constexpr int MAX_WRITERS = 20;
    // The built-in items and those of a full writer table: each writer has
    // its number and ten speeds, and a configuration file may name more.
    static constexpr int MAX_ITEMS = 200 + MAX_WRITERS * 11;

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Tool version texts (filled by the environment checks, shown on the about page).
    String cdrecordVersion;
    String dvdToolsVersion;
    String mkisofsVersion;
    String mpg123Version;
    String ogg123Version;
    String soxVersion;

    std::mutex errorLock;  // guards errorText, errorHelp, errorLevel
    String configDir;
    String configFile;
    String errorText;        // current configuration error or warning (pages show it as text)
    String errorHelp;        // link to the page that helps with errorText
    int errorLevel = 0;      // 0 none, 100 errors found while reading the files
    bool detection = false;  // a writer that can read CDs was found
    String mimeTypes;        // contents of configDir/mime.types
    int maxDeviceNo = 0;
    int writerCount = 0;
    String dumpBuffer;
    bool htmlMode = false;
    String accountsFile;
    CText debug;
    CText eMailOnError;  // null when unset
    int gid = 0;
    CText group;
    bool imageOnTheFly = true;
    String greetingFile;
    bool laser = true;
    int logLevel = 1;
    int maxCopies = 10;
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int maxSpeed = 8;
    bool useUTF8 = false;
    CText organization;
    bool removeSessions = false;
    int reservedMBytes = 100;
    bool setuid = true;
    uint16_t statusPortNo = 0;
    bool supportForm = true;
    int uid = 0;
    CText user;
    bool readingMainFile = true;
    String waitForCDFile;
    WriterRecord writers[MAX_WRITERS];
    ConfigItem* items[MAX_ITEMS] = {};
    int itemCount = 0;

    // Accessors: throw name + " does not exist" for a missing item and
    // "invalid item in getActiveValue" (etc.) for an item of another type.
    String* getActiveValue(const char* name);
    int getActiveInt(const char* name);
    bool getActiveBoolean(const char* name);
    bool getEditorBoolean(const char* name);
    String* getDefaultValue(const char* name);
    const char* getToolPath(const char* tool);

    int findItem(const char* name) const;
    int addItem(ConfigItem* item);                // takes ownership, also when it throws
    ConfigItem* getItem(const char* name) const;  // null when missing

    // Under errorLock: keep tmpText when level is above errorLevel; tmpText is released.
    void setError(int level, String* tmpText, const char* help);

    void load(String* configPath);
    void readFiles();
    void readConfigFile(String* path);
    void save();
    void dump();
    void dumpHTML();
    // dumpHTML under a lock, returning a copy (caller deletes): pages run in
    // many threads at once and must not share the dump buffer unguarded.
    String* dumpHTMLCopy();
    void createConfigFile();
    void createGreetingFile();
    void createWaitForCDFile();

    // The editor password file holds a salted crypt() hash. getPassword
    // returns the stored form (caller deletes): the hash, a plain password an
    // administrator wrote by hand, or "lotusgem" when there is no file.
    String* getPassword();
    // Stores the hash of text (a trailing line feed is not part of the password).
    void setPassword(String* text);
    // True when typed is the editor password. A plain password found in the
    // file is replaced by its hash on the first successful check.
    bool checkPassword(const char* typed);

    int userId(const char* name);
    int groupId(const char* name);
    String* userName(int id);
    String* groupName(int id);

    // Content type for a path from the "mime.types" table (new heap String).
    String* mimeType(const String* path);

    // Re-read the files and check the environment; never throws
    // (src/daemon/ConfigReload.cpp).
    void reload();
    // Asks for a reload. What that runs belongs to the daemon, which
    // installs it at start-up: under the client-count mutex, reload now (with
    // new writer queues and stores) or mark it pending while command
    // connections are open. Without an installed handler nothing happens.
    void requestReload();
    using ReloadRequestHandler = void (*)(Config& config);
    static void setReloadRequestHandler(ReloadRequestHandler handler);
    bool reloadPending = false;
    // The web configuration editor's form operation (decoded lines of
    // name=value); ConfigEditor.cpp. The posted values and the notes go to
    // answer (the page that answers the post), never to the editor values.
    void applyForm(String* text, EditorForm* answer = nullptr);

    // Environment and tool checks of the reload; each throws its failure
    // (ConfigReload.cpp, ToolChecks.cpp).
    void checkTool(const char* tool, bool internal, bool root);
    void checkRootTool(const char* path);
    void checkFileAccess(const char* what, String* path);
    static int canReadWrite(const char* path, int uid, int gid, int depth);
    static int ownedBy(const char* path, int uid, int level);
    void testMkisofs();
    void testGrowisofs();
    void testMpg123();
    void testOgg123();
    void testSox();
    void checkCdrecordVersion();
    void detectCdrecordOptions();
    void checkForResMgrPatch(const char* tool);
    void checkRawDevices();
    void prepareDevice(const char* path);

    // Writer detection and the writer questions (WriterDetection.cpp).
    void detectWriters();
    int cdrecordScanbus();
    int addWriter(const String& device, const String& deviceFile);
    String* inquiry(const char* device);
    bool isMounted(const String& deviceFile);
    static String* scsiDeviceFile(const String& address, int n);
    int deviceInt(int i, const char* suffix);
    String* getSupportedMedia();
    String* writerSettingsTable();
    String* deviceSelect(const WriterRecord& record, const char* suffix);
    // Where the kernel files of detection and the checks are read
    // (ide, mounts, version); tests point it at a scratch tree.
    const char* procDir = "/proc";

    // Paths read by the tests and the start-up code.
    String passwordFile() const;
    String rootConfigFile() const;

    // Set by load when the main configuration file could neither be read
    // nor created; start-up then ends with errorText.
    bool loadFailed = false;

    // The account files the user and group lookups read (tests point them elsewhere).
    const char* passwdFile = "/etc/passwd";
    const char* groupFile = "/etc/group";

    // Field resultField of the first line of file whose field keyField is key
    // (fields separated by ':'); null when no line matches.
    static String* lookupColonField(const char* file, const char* key, int keyField, int resultField);
    // One configuration line into name and value ("#" in column 1: a comment, both empty).
    static void splitLine(const char* line, std::string& name, std::string& value);

    // The stored form of the editor password: a salted crypt() hash with the
    // system's strongest method; throws when crypt fails.
    static std::string hashPassword(const char* plain);
    // 1 when plain matches the hash, 0 when not, -1 when stored is no hash.
    static int verifyPassword(const char* plain, const char* stored);
    // Comparison whose time does not depend on where the texts differ.
    static bool equalSecrets(const char* a, const char* b);
    // Items whose values no page shows and no log line holds: the editor
    // password and the webhook secret.
    static bool isSecretItem(const char* name);
    // Bytes from getrandom(); throws when the system has none to give.
    static void randomBytes(unsigned char* out, size_t count);
    // 8 characters from '0' to 'z'.
    static std::string randomPassword();

private:
    void setFromFile(int lineNo, const char* name, const char* value);
    void parseFile(FILE* file, const char* path);
    void writeDefaultFile(const String* path, const std::string& text);
    bool replaceFile(const String* path, const std::string& text, mode_t mode, bool forceMode, bool giveAway);
    void dumpHTMLLocked();
    std::mutex dumpLock;
    void addDefaultItems();
    void addToolItem(const char* name, const char* envName, const char* dir, const char* tool);
    void addEnvItem(const char* name, const char* envName, const char* fallback);
    void recordFileError(const char* path, int lineNo, const char* name, const char* value, const char* message);
    void dumpSection(const char* title);
    void dumpSetting(const char* name, const char* value);
    void dumpSetting(const char* name, int value);
    void dumpSettingBool(const char* name, bool value);
    void dumpItem(const char* name);
    void copyFieldsFromItems();
};

// The process-wide configuration, built by main before any thread starts.
extern Config* theConfig;

// "%s/%s" joined, trailing '/' removed.
String* joinPath(const char* dir, const char* name);
