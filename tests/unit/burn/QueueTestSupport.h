#pragma once
// Helpers of the writer queue tests: a scratch configuration with a given
// set of writers and fresh queues, and a command session whose job runs in
// its own thread while the test plays its client over a socket pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/ProtocolTestSupport.h"
#include "burn/BurnJob.h"
#include "burn/WriterQueues.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "daemon/Reload.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/ServerPro.h"
#include "store/Session.h"
#include "store/Store.h"
#include "sys/Socket.h"

namespace queuetest {

// Speeds in the order CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW,
// DVD-RAM, DVD+R_DL.
struct WriterSpec {
    int number;
    std::string name;
    std::vector<int> speeds;
};

inline const std::vector<int> kCdWriter = {0, 16, 8, 0, 0, 0, 0, 0, 0, 0};

// A loaded configuration in a scratch directory, with the log at level 9 in
// a file there. The configuration, the log settings and the environment
// that other tests of this program set up come back afterwards.
class ScratchSetup {
public:
    explicit ScratchSetup(const std::map<std::string, std::string>& settings)
        : dir(prototest::scratchDir()),
          oldConfig(theConfig),
          logDir(processLog()->getLogDir()),
          logLevel(processLog()->getLogLevel()),
          debug(processLog()->getDebug()),
          logWasOpen(processLog()->isOpen()) {
        for (const char* name : {"CONFIGDIR", "LOGDIR", "BurnerdConfig"}) {
            const char* v = getenv(name);
            if (v != nullptr) env[name] = v;
        }
        mkdir((dir + "/etc").c_str(), 0700);
        mkdir((dir + "/log").c_str(), 0700);
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        unsetenv("BurnerdConfig");
        std::string text = "# test configuration\n";
        for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
        prototest::writeFile(dir + "/etc/config", text);
        prototest::writeFile(dir + "/etc/greeting", "Hello from the test.\n");
        theConfig = new Config();
        String none("");
        theConfig->load(&none);
        Log* log = processLog();
        log->close();
        log->setLogDir((dir + "/log").c_str());
        log->setLogLevel(9);
        log->open(false);
    }
    ~ScratchSetup() {
        Store::clear();
        Accounts::clear();
        delete theConfig;
        theConfig = oldConfig;
        for (const char* name : {"CONFIGDIR", "LOGDIR", "BurnerdConfig"}) {
            auto it = env.find(name);
            if (it == env.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
        Log* log = processLog();
        log->close();
        log->setLogDir(logDir.c_str());
        log->setLogLevel(logLevel);
        log->setDebug(debug.c_str());
        if (logWasOpen) log->open(false);
        prototest::removeTree(dir);
    }
    ScratchSetup(const ScratchSetup&) = delete;
    ScratchSetup& operator=(const ScratchSetup&) = delete;
    std::string logText() const { return prototest::readFile(dir + "/log/log"); }

    std::string dir;

private:
    Config* oldConfig;
    std::string logDir;
    int logLevel;
    std::string debug;
    bool logWasOpen;
    std::map<std::string, std::string> env;
};

// A scratch configuration (simulation on) with these writers, an empty
// writer table and fresh queues.
class Writers {
public:
    explicit Writers(const std::vector<WriterSpec>& specs, std::map<std::string, std::string> settings = {})
        : config(withSimulation(std::move(settings))) {
        Config* c = theConfig;
        c->writerCount = static_cast<int>(specs.size());
        for (size_t i = 0; i < specs.size(); i++) {
            WriterRecord& w = c->writers[i];
            w.number = specs[i].number;
            w.name.set(specs[i].name.c_str());
            w.deviceFile.set(("/dev/null-writer" + std::to_string(i)).c_str());
            for (int t = 0; t < 10; t++)
                w.speeds[t] = t < static_cast<int>(specs[i].speeds.size()) ? specs[i].speeds[t] : 0;
        }
        WriterTable::resetAll();
        renewWriterQueuesAndStores();
    }
    ~Writers() {
        WriterTable::resetAll();
        theConfig->writerCount = 0;
        renewWriterQueuesAndStores();
    }
    WriterQueues& queues() { return *WriterQueues::get(); }
    std::string logText() const { return config.logText(); }
    std::string dir() const { return config.dir; }

private:
    static std::map<std::string, std::string> withSimulation(std::map<std::string, std::string> s) {
        s.emplace("simulation", "on");
        return s;
    }
    ScratchSetup config;
};

// A session whose job is given by the test. Job hooks run in the worker or
// command thread that owns the writer.
class JobServer;

// A burn job whose work on a reserved writer is the test's own.
class TestJob : public BurnJob {
public:
    explicit TestJob(JobServer& server);
    void jobWithWriter() override;
    JobServer& server;
};

class JobServer : public ServerPro {
public:
    using ServerPro::ServerPro;
    ~JobServer() override { activeJob.store(nullptr); }
    // What a reserved writer's job does.
    std::function<void(JobServer&)> job;

    // The burn job of the work running now, made from the session's options
    // at its first use in that work; it stays until the next work starts.
    TestJob& burn() {
        // The test thread asks for the keys while the work's thread runs.
        std::lock_guard<std::mutex> guard(currentLock);
        if (!current) {
            current = std::make_unique<TestJob>(*this);
            activeJob.store(current.get());
        }
        return *current;
    }
    void endBurn() {
        std::lock_guard<std::mutex> guard(currentLock);
        activeJob.store(nullptr);
        current.reset();
    }

    // The listener's writer side, reachable from the tests.
    using Server::handLineToWriter;
    using Server::ownWriterEntry;
    using Server::takeLineForOwnWriter;

private:
    std::mutex currentLock;
    std::unique_ptr<TestJob> current;
};

inline TestJob::TestJob(JobServer& s) : BurnJob(s, s.options, s.session), server(s) { s.prepareJob(*this); }

inline void TestJob::jobWithWriter() {
    if (server.job) server.job(server);
    // The job ends by freeing its writer.
    currentWriterSlot().state.store(WriterSlot::kFree);
}

// One client connection: the session is made and its work runs in a thread
// of its own (its command thread); the test reads and writes the client end.
class Connection : public prototest::ClientEnd {
public:
    using Work = std::function<void(JobServer&)>;

    explicit Connection(int number) {
        socket = std::make_unique<Socket>(openPair());
        std::promise<void> made;
        std::future<void> ready = made.get_future();
        thread = std::thread([this, number, &made] {
            server = std::make_unique<JobServer>(socket.get());
            server->connectionNumber = number;
            made.set_value();
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                changed.wait(lock, [this] { return stopping || work != nullptr; });
                if (work == nullptr) break;
                Work w = std::move(work);
                work = nullptr;
                lock.unlock();
                std::string outcome = "done";
                try {
                    server->endBurn();
                    w(*server);
                } catch (Exception* raw) {
                    ExceptionPtr e(raw);
                    outcome = std::string("exception: ") + e->getMessage();
                }
                lock.lock();
                results.push_back(outcome);
                changed.notify_all();
            }
        });
        ready.wait();
    }
    ~Connection() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
            changed.notify_all();
        }
        if (clientFd >= 0) ::close(clientFd);
        thread.join();
        server->session = nullptr;
        server.reset();
        socket.reset();
    }

    // Runs work in the connection's command thread; the result comes with outcome().
    void start(Work w) {
        std::lock_guard<std::mutex> guard(mutex);
        work = std::move(w);
        changed.notify_all();
    }
    // "done" or "exception: <text>" of the next finished work; "timeout"
    // when it did not finish within the limit.
    std::string outcome(int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return results.size() > taken; }))
            return "timeout";
        return results[taken++];
    }

    // Reads lines until one starts with prefix; all lines read, that one last.
    std::vector<std::string> readUntil(const std::string& prefix) {
        return readLinesUntil([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::unique_ptr<JobServer> server;

private:
    std::unique_ptr<Socket> socket;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    Work work;
    bool stopping = false;
    std::vector<std::string> results;
    size_t taken = 0;
};

// A gate that a job waits at until the test opens it (with a limit, so a
// broken test cannot hang).
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(m);
        isOpen = true;
        cv.notify_all();
    }
    bool wait(int seconds = 60) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return isOpen; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool isOpen = false;
};

// Counts arrivals and lets a waiter see when n have come.
class Arrivals {
public:
    void arrive(const std::string& what) {
        std::lock_guard<std::mutex> guard(m);
        seen.push_back(what);
        cv.notify_all();
    }
    bool waitFor(size_t n, int seconds = 60) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> guard(m);
        return seen;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
};

// A session directory with one file, as burnSession needs.
inline Session* filledSession(const std::string& dir, Server* server) {
    std::string path = dir + "/session";
    mkdir(path.c_str(), 0700);
    prototest::writeFile(path + "/Burnerd.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    return new Session(nullptr, server, "0001", path);
}

}  // namespace queuetest
