/*
 * Creates a unique directory tree for each test and points a fresh global configuration into it,
 * then puts the previous configuration back and deletes the tree. Tests adjust settings and fill
 * the spool through the helpers before they construct a Store. The file helpers report no failure,
 * so one shows only in a later expectation.
 */
#pragma once
// A scratch spool tree and a configuration of its own for the store tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

class StoreScratch : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/spooltest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        spool = root + "/spool";
        exportDir = root + "/export";
        mkdir(spool.c_str(), 0700);
        mkdir(exportDir.c_str(), 0700);
        saved = theConfig;
        config = std::make_unique<Config>();
        theConfig = config.get();
        add("spoolDir", spool.c_str());
        add("logDir", root.c_str());
        add("maxOpenSessions", 3);
        add("soxPath", "/usr/bin/sox");
        add("mpg123Path", "/usr/bin/mpg123");
        add("ogg123Path", "/usr/bin/ogg123");
        add("mpg123Args", "-q -r 44100 -s --stereo -");
        config->imageOnTheFly = true;
        config->maxMBytesInSpoolDir = 4000;
        config->maxMBytesPerSession = 800;
        config->reservedMBytes = 0;
    }
    void TearDown() override {
        // theConfig is a bare pointer to an object that dies with the fixture, so it is put back
        // first.
        theConfig = saved;
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
    }
    void add(const char* name, const char* value) { config->addItem(new ConfigItem(name, value)); }
    void add(const char* name, int value) { config->addItem(new ConfigItem(name, value)); }
    void set(const char* name, const char* text) {
        // The item must have been added before. The text is converted by the item's type, so "8"
        // becomes a number for maxOpenSessions.
        ConfigItem* it = config->getItem(name);
        ConfigItem::setFromText(it->getType(), it->activeValue, text);
    }

    static void writeFile(const std::string& path, const std::string& data) {
        std::ofstream f(path, std::ios::binary);
        f << data;
    }
    static std::string readFile(const std::string& path) {
        // A file that cannot be opened reads as an empty string.
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) {
        struct stat st;
        // lstat does not follow links, so a dangling link counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    // A stored session directory with its info file.
    void makeStoredSession(const std::string& id, int sizeKB, int files = 1, int tracks = 1) {
        std::string dir = spool + "/" + id;
        mkdir(dir.c_str(), 0700);
        // The size is only a claim in the info file; no data is written to match it.
        writeFile(dir + "/Burnerd.info", "sizeInKBytes=" + std::to_string(sizeKB) + "\nfiles=" + std::to_string(files) +
                                             "\ntracks=" + std::to_string(tracks) + "\n");
    }
    static void setMtime(const std::string& path, time_t t) {
        // Access and modification time both become t. Adding an entry to a directory renews its
        // time, so call this last.
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }

    // Runs f and returns the message of the Exception it throws ("" if none).
    template <class F>
    static std::string thrown(F f) {
        try {
            f();
        } catch (Exception* raw) {
            // The message is copied into the result before e lets go of the exception. Other
            // exception types pass through, which in a std::thread ends the process.
            ExceptionPtr e(raw);
            return e->getMessage();
        }
        return "";
    }

    std::string root, spool, exportDir;
    Config* saved = nullptr;
    std::unique_ptr<Config> config;
};
