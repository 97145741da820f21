#pragma once
// A scratch configuration directory with the environment pointed at it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class ScratchConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/burnerd-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("CONFIGDIR", dir.c_str(), 1);
        unsetenv("BurnerdConfig");
        for (const char* v : {"BINDIR", "TOOLSDIR", "HTTPDIR", "LOGDIR", "SPOOLDIR", "EXPORTDIR", "PROJECTSDIR"})
            unsetenv(v);
        // Fixed account files so that user and group lookups do not depend on the machine.
        passwd = dir + "/test-passwd";
        group = dir + "/test-group";
        writeFile(passwd, "root:x:0:0:root:/root:/bin/sh\nsvc:x:4321:4322::/:/bin/false\n");
        writeFile(group, "root:x:0:\nsvcgrp:x:4322:\n");
    }

    void TearDown() override {
        config.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
        unsetenv("CONFIGDIR");
    }

    // A fresh Config loaded from the scratch directory; its stdout goes to `printed`.
    Config* load(const std::string& configPath = "") {
        config = std::make_unique<Config>();
        config->passwdFile = passwd.c_str();
        config->groupFile = group.c_str();
        String p(configPath.c_str());
        ::testing::internal::CaptureStdout();
        config->load(&p);
        printed = ::testing::internal::GetCapturedStdout();
        return config.get();
    }

    std::string path(const char* name) const { return dir + "/" + name; }

    std::string dir, passwd, group, printed;
    std::unique_ptr<Config> config;
};

// Runs f and returns the message of the Exception it throws ("" when none).
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "";
}
