#pragma once
// Helpers of the medium, image and CD writing tests: a scratch configuration
// whose tools are the virtual drives' programs and the real genisoimage, a
// simulated drive, a spool session tree, and a command session run in the
// test's own thread while a second thread collects what the client gets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/ProtocolTestSupport.h"
#include "burn/BurnJob.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/ServerPro.h"
#include "store/Session.h"
#include "sys/Socket.h"

namespace cdburntest {

using Settings = std::map<std::string, std::string>;

inline std::string simTool(const char* name) { return std::string(BURNERD_BINARY_DIR) + "/simdrives/" + name; }

// Output of a shell command (standard error included).
inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline void makeDirs(const std::string& path) { (void)shell("mkdir -p '" + path + "'"); }

// A configuration loaded from a scratch directory, like the protocol tests'
// one, but the configuration and log settings found before are given back
// at the end: other tests of this program rely on theirs.
class ScratchSettings {
public:
    explicit ScratchSettings(const Settings& settings = {}) : dir(prototest::scratchDir()), oldConfig(theConfig) {
        Log* log = processLog();
        oldLogDir = log->getLogDir();
        oldLogLevel = log->getLogLevel();
        logWasOpen = log->isOpen();
        mkdir((dir + "/etc").c_str(), 0700);
        mkdir((dir + "/log").c_str(), 0700);
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        unsetenv("BurnerdConfig");
        std::string text = "# test configuration\n";
        for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
        prototest::writeFile(dir + "/etc/config", text);
        theConfig = new Config();
        String none("");
        theConfig->load(&none);
        log->close();
        log->setLogDir((dir + "/log").c_str());
        log->setLogLevel(9);
        log->open(false);
    }
    ~ScratchSettings() {
        Log* log = processLog();
        log->close();
        delete theConfig;
        theConfig = oldConfig;
        log->setLogDir(oldLogDir.c_str());
        log->setLogLevel(oldLogLevel);
        if (logWasOpen) log->open(false);
        prototest::removeTree(dir);
    }
    ScratchSettings(const ScratchSettings&) = delete;
    ScratchSettings& operator=(const ScratchSettings&) = delete;
    std::string logText() const { return prototest::readFile(dir + "/log/log"); }

    std::string dir;

private:
    Config* oldConfig;
    std::string oldLogDir;
    int oldLogLevel;
    bool logWasOpen;
};

// A scratch configuration (simulation off, so every tool is named by its
// own item) whose writer 0 is virtual drive 0, a CD writer, and whose
// spool session has the given tree as its first track.
class CdRig {
public:
    explicit CdRig(Settings settings = {}, const char* kind = "cd") : config(withTools(std::move(settings))) {
        simDir = config.dir + "/sim";
        makeDirs(simDir);
        setenv("BURNERD_SIMDIR", simDir.c_str(), 1);
        setenv("BURNERD_SIM_TIMESCALE", "0", 1);
        sim(std::string("create --kind ") + kind);
        Config* c = theConfig;
        c->writerCount = 1;
        WriterRecord& w = c->writers[0];
        w.device.set("0,0,0");
        w.deviceFile.set("/dev/scd0");
        w.imageFile.set((config.dir + "/cdimage0.iso").c_str());
        w.name.set("BURNERD SIM CD-RW");
        w.number = 1;
        WriterTable::resetAll();
        sessionDir = config.dir + "/spool/session";
        makeDirs(sessionDir);
    }
    ~CdRig() {
        WriterTable::resetAll();
        theConfig->writerCount = 0;
        unsetenv("BURNERD_SIMDIR");
    }

    std::string sim(const std::string& args) { return shell("'" + simTool("simdrive") + "' " + args); }
    // A file of the first track's tree (directories made as needed).
    std::string file(const std::string& rel, const std::string& text, int track = 1) {
        std::string path = trackDir(track) + "/" + rel;
        makeDirs(path.substr(0, path.rfind('/')));
        prototest::writeFile(path, text, 0644);
        return path;
    }
    std::string trackDir(int track = 1) const {
        char name[32];
        snprintf(name, sizeof name, "/track%03d", track);
        return sessionDir + name;
    }
    std::string logText() const { return config.logText(); }

    ScratchSettings config;
    std::string simDir;
    std::string sessionDir;

private:
    static Settings withTools(Settings s) {
        s.emplace("simulation", "off");
        s.emplace("cdrecordInternalPath", simTool("cdrecord-dummy"));
        s.emplace("verifyPath", simTool("Didazedez-dummy"));
        s.emplace("dvd+rw-mediainfoPath", simTool("dvd+rw-mediainfo-dummy"));
        s.emplace("mkisofsInternalPath", "/usr/bin/genisoimage");
        // No privileged helper in the tests.
        s.emplace("rootGatePath", "/bin/false");
        return s;
    }
};

// A command session whose work runs in the calling thread (its command
// thread, so every line goes out) while another thread reads the client end.
class Client {
public:
    Client() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        clientFd = fds[0];
        socket = std::make_unique<Socket>(fds[1]);
        server = std::make_unique<ServerPro>(socket.get());
        server->openCommands = 1;
        reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(clientFd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> g(lock);
                received.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Client() {
        finish();
        if (server) server->session = nullptr;
        job.reset();
        server.reset();
        if (clientFd >= 0) ::close(clientFd);
        socket.reset();
    }

    // Takes writer 0 for the calling thread, as a reservation does.
    void reserveWriter() {
        WriterSlot& slot = WriterTable::entry(0);
        slot.takeForCaller(server.get(), "test");
        slot.state = WriterSlot::kReserved;
    }
    // Opens the spool session of rig (with no store behind it).
    void openSession(const std::string& dir) {
        session = std::make_unique<Session>(nullptr, server.get(), "test", dir);
        server->session = session.get();
    }
    // Runs work as a job of the session, which takes the session's options
    // as they are now; "done" or "exception: <text>". The job stays in job
    // until the next run.
    std::string run(const std::function<void(BurnJob&)>& work) {
        job = server->newJob();
        if (jobSetup) jobSetup(*job);
        try {
            server->runJob(*job, work);
            return "done";
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            return std::string("exception: ") + e->getMessage();
        }
    }
    // Everything the client got; ends the connection's sending side first.
    std::string all() {
        finish();
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
    // The text lines the client got so far (raw image sectors are not lines).
    std::vector<std::string> lines() {
        std::string text;
        {
            std::lock_guard<std::mutex> g(lock);
            text = received;
        }
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    // True once the client has got this line; the session has sent it before
    // its work returned, so only the reading thread may still be behind.
    bool hasLine(const std::string& line) {
        for (int round = 0; round < 200; round++) {
            for (const std::string& l : lines())
                if (l == line) return true;
            usleep(100000);
        }
        return false;
    }

    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> server;
    std::unique_ptr<BurnJob> job;
    // What each job gets before its work (the fields a job has of its own).
    std::function<void(BurnJob&)> jobSetup;
    std::unique_ptr<Session> session;

private:
    void finish() {
        if (!finished) {
            finished = true;
            ::shutdown(socket->getFd(), SHUT_WR);
            reader.join();
        }
    }
    int clientFd = -1;
    std::thread reader;
    std::mutex lock;
    std::string received;
    bool finished = false;
};

}  // namespace cdburntest
