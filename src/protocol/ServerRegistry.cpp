// The command session's side of the job registry: each job of the session
// is one registry job from its start to its final reply, with the state of
// the writer it holds, its progress, the lines the client is shown and the
// way a cancel from elsewhere (the API) reaches it as the client's own
// "cancel" would. A job over several writers is one registry job; its
// state and progress are those of the writer that reported last.
#include <algorithm>
#include <mutex>
#include <string>

#include "burn/JobRegistry.h"
#include "burn/JobSteps.h"
#include "burn/WriterSlot.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"
#include "store/Session.h"

struct Server::RegistryLink {
    std::string id;
    // Guards job: null once the job has ended, so a late cancel finds nothing.
    std::mutex lock;
    BurnJob* job = nullptr;
    // A cancel asked for and not yet heard by the job's waits.
    std::atomic<bool> cancelPending{false};
    // Any cancel of the job (the registry's, the client's, the client gone):
    // a job that fails after it ends as cancelled.
    std::atomic<bool> cancelled{false};
    std::mutex replyLock;
    std::string lastReply;  // the last "OK ..." the job gave
};

namespace {

// The name openSession took: the store's ID is the folded owner, "-", the name.
std::string sessionName(const Session* session) {
    if (session == nullptr) return "";
    const std::string& id = session->getID();
    size_t dash = id.find('-');
    return dash == std::string::npos ? id : id.substr(dash + 1);
}

}  // namespace

std::string Server::registryJobId() const { return registryLink ? registryLink->id : std::string(); }

void Server::registerJob(BurnJob& job, const char* kind) {
    auto link = std::make_shared<RegistryLink>();
    link->job = &job;
    std::weak_ptr<RegistryLink> weak = link;
    // Called on another thread (an API request); the session may have ended.
    auto cancel = [weak]() {
        std::shared_ptr<RegistryLink> l = weak.lock();
        if (!l) return;
        std::lock_guard<std::mutex> guard(l->lock);
        if (l->job == nullptr) return;
        l->job->cancelAll = true;
        l->cancelled = true;
        l->cancelPending = true;
    };
    JobRegistry& registry = JobRegistry::instance();
    bool anonymous = !isLoggedIn();
    link->id =
        registry.add(kind, user != nullptr ? user : "", anonymous, job.options.priority, sessionName(session), cancel);
    registry.setPeer(link->id, peerName.str());
    registryLink = link;
    if (onJobRegistered) onJobRegistered(link->id);
}

void Server::finishRegisteredJob(bool ok, bool cancelled, const std::string& errorText) {
    std::shared_ptr<RegistryLink> link = std::move(registryLink);
    registryLink.reset();
    if (!link) return;
    {
        std::lock_guard<std::mutex> guard(link->lock);
        link->job = nullptr;
    }
    if (ok) {
        // A done burn wrote its session once per copy.
        BurnJob* job = activeJob.load();
        if (job != nullptr && job->session != nullptr)
            JobRegistry::instance().setBytes(link->id,
                                             job->session->getTotalBytes() * std::max(1, job->options.copies));
    }
    std::string result;
    if (ok) {
        std::lock_guard<std::mutex> guard(link->replyLock);
        result = link->lastReply;
    } else {
        result = "ERR " + errorText;
    }
    // A job that returned without a reply did not do what it was asked.
    if (ok && result.empty()) {
        ok = false;
        result = "the job ended without a reply";
    }
    JobRegistry::instance().finish(link->id, JobSteps::finalState(ok, cancelled || link->cancelled), result);
    JobSteps::pruneAsConfigured();
}

void Server::tellRegistry(const char* kind, const std::string& text) {
    std::shared_ptr<RegistryLink> link = registryLink;
    if (!link) return;
    JobRegistry& registry = JobRegistry::instance();
    int i = WriterTable::ownedIndex();
    if (i >= 0) {
        WriterSlot& slot = WriterTable::entry(i);
        int state = slot.state.load();
        if (const char* name = JobSteps::stateOfWriter(state)) {
            registry.setWriter(link->id, i + 1);
            registry.setState(link->id, name);
            if (JobSteps::writerStateHasProgress(state)) registry.setProgress(link->id, slot.percentDone.load());
        }
    }
    if (kind == nullptr || kind[0] == '\0') return;
    std::string report = JobSteps::reportOfHint(kind, text);
    if (!report.empty()) registry.setReport(link->id, report);
    registry.message(link->id, kind, text);
}

bool Server::registryCancelRequested() {
    std::shared_ptr<RegistryLink> link = registryLink;
    return link && link->cancelPending.exchange(false);
}

void Server::markRegistryCancelled() {
    if (std::shared_ptr<RegistryLink> link = registryLink) link->cancelled = true;
}

void Server::rememberReply(const char* text) {
    std::shared_ptr<RegistryLink> link = registryLink;
    if (!link) return;
    {
        std::lock_guard<std::mutex> guard(link->replyLock);
        link->lastReply = std::string("OK ") + (text != nullptr ? text : "");
    }
    tellRegistry("", "");
}
