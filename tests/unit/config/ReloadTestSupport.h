#pragma once
// A scratch tree for reload and detection tests: configuration, log, spool
// and projects directories, a bin directory for hand-made tools, a fake
// /proc, and the virtual drives' state directory. The daemon's identity is
// the test's own, so the identity check passes as root and as a user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"

namespace reloadtest {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spill(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string simTool(const char* name) { return std::string(BURNERD_BINARY_DIR) + "/simdrives/" + name; }

inline bool present(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Message and help of the Exception f throws; both "" when none.
template <class F>
std::pair<std::string, std::string> thrown(F f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return {e->getMessage(), e->getHelp()};
    }
    return {"", ""};
}

}  // namespace reloadtest

class ReloadScratch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/burnerd-reload-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"etc", "log", "spool", "projects", "bin", "tools", "proc", "sim"})
            mkdir((root + "/" + d).c_str(), 0700);
        setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
        unsetenv("BurnerdConfig");
        setenv("LOGDIR", (root + "/log").c_str(), 1);
        setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
        setenv("PROJECTSDIR", (root + "/projects").c_str(), 1);
        setenv("EXPORTDIR", (root + "/export").c_str(), 1);
        setenv("BINDIR", (root + "/bin").c_str(), 1);
        setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
        setenv("HTTPDIR", (root + "/http").c_str(), 1);
        setenv("BURNERD_SIMDIR", (root + "/sim").c_str(), 1);
        passwd = root + "/passwd";
        group = root + "/group";
        reloadtest::spill(passwd,
                          "svc:x:" + std::to_string(geteuid()) + ":" + std::to_string(getegid()) + "::/:/bin/false\n");
        reloadtest::spill(group, "svcgrp:x:" + std::to_string(getegid()) + ":\n");
        reloadtest::spill(root + "/etc/config-root", "user=svc\ngroup=svcgrp\n");
        reloadtest::spill(root + "/etc/accounts", "");
        reloadtest::spill(root + "/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
        reloadtest::spill(root + "/proc/version", "Linux version 6.1.0 (test)\n");
        // Quiet stand-ins for the tools the checks only need to find.
        tool("mkisofs", "echo 'mkisofs 2.01 (x86_64-pc-linux-gnu)'");
        tool("rootGate", "exit 0");
        tool("verify", "exit 0");
        tool("sox", "echo 'sox: Version 12.17.9'");
    }

    void TearDown() override {
        if (theConfig == config.get()) theConfig = nullptr;
        config.reset();
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
        for (const char* v : {"CONFIGDIR", "LOGDIR", "SPOOLDIR", "PROJECTSDIR", "EXPORTDIR", "BINDIR", "TOOLSDIR",
                              "HTTPDIR", "BURNERD_SIMDIR"})
            unsetenv(v);
    }

    // A shell script in bin/ (made executable); returns its path.
    std::string tool(const std::string& name, const std::string& body) {
        std::string p = root + "/bin/" + name;
        reloadtest::spill(p, "#!/bin/sh\n" + body + "\n");
        chmod(p.c_str(), 0755);
        return p;
    }

    // The simulation settings: the virtual drives' tools and the stand-ins;
    // extra lines "name=value" replace or add settings.
    std::string simulationSettings(const std::string& extra = "") const {
        std::string b = root + "/bin/";
        std::map<std::string, std::string> s = {
            {"simulation", "on"},
            {"cdrecordSimulationPath", reloadtest::simTool("cdrecord-dummy")},
            {"growisofsSimulationPath", reloadtest::simTool("growisofs-dummy")},
            {"dvd+rw-formatSimulationPath", reloadtest::simTool("dvd+rw-format-dummy")},
            {"dvd+rw-mediainfoPath", reloadtest::simTool("dvd+rw-mediainfo-dummy")},
            {"dvd+rw-mediainfoSimulationPath", reloadtest::simTool("dvd+rw-mediainfo-dummy")},
            {"mkisofsInternalPath", b + "mkisofs"},
            {"mkisofsSimulationPath", b + "mkisofs"},
            {"rootGatePath", b + "rootGate"},
            {"verifySimulationPath", b + "verify"},
            {"soxPath", b + "sox"}};
        std::istringstream lines(extra);
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
        }
        std::string out;
        for (const auto& [name, value] : s) out += name + "=" + value + "\n";
        return out;
    }

    // Writes the configuration file and loads a Config from the tree; it
    // becomes the process-wide configuration.
    Config* load(const std::string& settings) {
        reloadtest::spill(root + "/etc/config", "# test\n" + settings);
        config = std::make_unique<Config>();
        config->passwdFile = passwd.c_str();
        config->groupFile = group.c_str();
        procDir = root + "/proc";
        config->procDir = procDir.c_str();
        String p("");
        ::testing::internal::CaptureStdout();
        config->load(&p);
        ::testing::internal::GetCapturedStdout();
        theConfig = config.get();
        return config.get();
    }

    bool simulatedDrivesBuilt() const { return reloadtest::present(reloadtest::simTool("cdrecord-dummy")); }

    // Runs the control command of the virtual drives.
    void simdrive(const std::string& args) {
        std::string cmd = reloadtest::simTool("simdrive") + " " + args + " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    int intItem(const std::string& name, int which = 3) {
        ConfigItem* it = config->getItem(name.c_str());
        if (!it) return -1000;
        Object* v = which == 0   ? it->defaultValue
                    : which == 1 ? it->editorValue
                    : which == 2 ? it->fileValue
                                 : it->activeValue;
        return static_cast<Integer*>(v)->value;
    }

    std::string root, passwd, group, procDir;
    std::unique_ptr<Config> config;
};
