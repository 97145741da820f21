// The burn commands of the session: each makes a job with the options as
// they are now and runs it (the job's steps live in src/burn/).
#include <cctype>
#include <cstring>
#include <memory>

#include "burn/BurnJob.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"
#include "store/Session.h"

std::unique_ptr<BurnJob> Server::newJob() {
    auto job = std::make_unique<BurnJob>(*this, options, session);
    prepareJob(*job);
    return job;
}

void Server::prepareJob(BurnJob& j) {
    BurnJob* job = &j;
    job->connectionNumber = connectionNumber;
    job->user = user;
    job->clientUser = clientUser;
    job->peerName = peerName.str();
    job->connectTime = startTime;
    job->sessionStartTime = sessionStartTime;
    job->commandThread = commandThread;
    job->maxWorkers = maxWorkers;
    job->toolLogCounter = &toolLogCounter;
}

void Server::runJob(BurnJob& job, const std::function<void(BurnJob&)>& command, const char* kind) {
    // A wait inside a job (for a session place) is no job of its own.
    const bool registered = kind != nullptr;
    if (registered) registerJob(job, kind);
    // However the job ends: the listener must not reach a job that is gone,
    // the next command starts from the options as the job left them (a
    // CD-R taken for a CD-RW, a session left open, the client's answers),
    // and no registry job stays running without its session.
    struct Active {
        Server& server;
        BurnJob& job;
        bool registered;
        ~Active() {
            server.activeJob.store(nullptr);
            server.options = job.options;
            if (registered) server.finishRegisteredJob(false, false, "the job ended without a reply");
        }
    } active{*this, job, registered};
    activeJob.store(&job);
    if (!registered) {
        command(job);
        return;
    }
    try {
        command(job);
    } catch (Exception* raw) {
        // The session answers the error with this text ("ERR ...").
        finishRegisteredJob(false, isCancelled(raw), raw->getMessage());
        throw;
    } catch (const char* text) {
        finishRegisteredJob(false, false, text);
        throw;
    }
    finishRegisteredJob(true, false, "");
}

bool Server::waitForSlot(Queue& queue, int wanted, int key) {
    // The wait for a session slot tells the client its rank as the wait for a
    // writer does, and hears the client's lines (setBurnOffline) as a job.
    std::unique_ptr<BurnJob> waiting = newJob();
    bool cancelled = false;
    runJob(*waiting, [&](BurnJob& j) { cancelled = j.waitForService(queue, wanted, key); });
    return cancelled;
}

void Server::blank() {
    // The blank type is read from the words after the command word.
    const char* rest = line;
    while (*rest != '\0' && isspace(static_cast<unsigned char>(*rest))) rest++;
    while (*rest != '\0' && !isspace(static_cast<unsigned char>(*rest))) rest++;
    std::unique_ptr<BurnJob> job = newJob();
    runJob(
        *job, [rest](BurnJob& j) { j.blankCommand(rest); }, "blank");
}

void Server::burnSession() {
    std::unique_ptr<BurnJob> job = newJob();
    runJob(
        *job, [](BurnJob& j) { j.burnSession(); }, "burn");
}

void Server::burnCopy() {
    std::unique_ptr<BurnJob> job = newJob();
    runJob(
        *job, [](BurnJob& j) { j.burnCopyCommand(); }, "copy");
}

void Server::createImage() {
    std::unique_ptr<BurnJob> job = newJob();
    runJob(
        *job, [](BurnJob& j) { j.createISOImage(); }, "createImage");
    // The job has sent its reply; the session it consumed is closed.
    delete session;
    session = nullptr;
}

void Server::readImage() {
    if (session == nullptr) throw new Exception("no open session");
    session->newTrack("iso", false);
    std::unique_ptr<BurnJob> job = newJob();
    runJob(
        *job, [](BurnJob& j) { j.readImageCommand(); }, "readImage");
    // The job has answered; the session it filled is closed.
    std::unique_ptr<Session> closing(session);
    session = nullptr;
}
