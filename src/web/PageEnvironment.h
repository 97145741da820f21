#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

// What the page renderer reads from the rest of the daemon. The daemon uses
// DaemonPageEnvironment (the configuration, the log, the status texts); the
// renderer's tests use a small fake.
class PageEnvironment {
public:
    struct ConfigError {
        std::string text;  // first error or warning (HTML), empty for none
        std::string help;  // link or help text for it
        int level = 0;     // 100 and above: errors; below: warnings
    };

    virtual ~PageEnvironment() = default;

    // Settings; a missing item throws "<name> does not exist".
    virtual std::string httpDir() = 0;
    virtual std::string cssFile() = 0;
    virtual std::string logoURL() = 0;
    virtual int portNo() = 0;
    virtual std::string configDir() = 0;
    virtual std::string serviceUser() = 0;
    virtual std::string serviceGroup() = 0;
    virtual bool imageToolUTF8() = 0;

    virtual ConfigError configError() = 0;
    virtual void requestReload() = 0;

    // Editor values of configuration items; an unknown name throws
    // "<name> does not exist", editorBoolean of a non-Boolean item
    // "invalid item in getEditorBoolean".
    virtual std::string editorValueText(const char* name) = 0;
    virtual bool editorBoolean(const char* name) = 0;
    // The note the editor left beside an item's control after a form post
    // (HTML of the daemon's own, such as a refused password); usually empty.
    virtual std::string editorNote(const char* name) = 0;

    // The in-memory copy of the process log (cut back to its head).
    virtual std::string memoryLog() = 0;

    // Text for a marker that another part of the daemon fills (the status
    // tables, the about page, the configuration summary, the writer table);
    // false when nothing provides it.
    virtual bool provided(const std::string& marker, std::string& text) = 0;

    // Fixed texts of the pages.
    virtual std::string author() { return "The Burnerd developers"; }
    virtual std::string authorHome() { return "https://burnerd.example.org/authors.html"; }
    virtual std::string projectHome() { return "https://burnerd.example.org/"; }
};

// Providers of page inserts, registered by the parts of the daemon that
// build them. Keys are the markers the renderer fills:
//   "<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->",
//   "<!-- store -->", "<!-- writers -->" (status page),
//   "/about.html" (the whole about page), "<!-- config -->" (configuration
//   summary), "config <!-- writers -->" (writer table of configuration pages),
//   "firstErrorHelp" (help text of the configuration's first error).
class PageInserts {
public:
    using Provider = std::function<std::string()>;
    static void set(const std::string& marker, Provider provider);
    static bool get(const std::string& marker, std::string& text);

private:
    static std::mutex& lock();
    static std::map<std::string, Provider>& table();
};

// The environment of a running daemon: the process-wide configuration and log.
class DaemonPageEnvironment : public PageEnvironment {
public:
    std::string httpDir() override;
    std::string cssFile() override;
    std::string logoURL() override;
    int portNo() override;
    std::string configDir() override;
    std::string serviceUser() override;
    std::string serviceGroup() override;
    bool imageToolUTF8() override;
    ConfigError configError() override;
    void requestReload() override;
    std::string editorValueText(const char* name) override;
    bool editorBoolean(const char* name) override;
    std::string editorNote(const char* name) override;
    std::string memoryLog() override;
    bool provided(const std::string& marker, std::string& text) override;
};
