/*
 * Builds a plain-text report of the daemon's state in the Prometheus exposition format, and
 * decides which peers are on a list of addresses. The report is assembled in one string, each
 * metric's describing lines first and its samples after them. Figures come from the configuration,
 * the writer table, the queues, the job registry and the store at the moment of the call. Where
 * the configuration or the store is absent, the report is still complete in its headings, with no
 * writer samples or with zeros.
 */
#include "web/Metrics.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "burn/JobRegistry.h"
#include "burn/WriterQueues.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "store/Store.h"
#include "sys/Socket.h"

namespace {

// Taken when the program is loaded: the uptime is the process's.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Must be called once per metric, before its samples and with the same name, since the format ties
// the samples to these lines by name.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Labels arrive ready-made, with their values already escaped. Seventeen significant digits let a
// double be read back unchanged, so whole numbers up to 2^53 appear exactly.
void sample(std::string& out, const char* name, const std::string& labels, double value) {
    char number[64];
    snprintf(number, sizeof number, "%.17g", value);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += number;
    out += '\n';
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value. Working in one pass
// keeps the added backslashes from being escaped again: a"b becomes a\"b.
std::string Metrics::labelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

bool Metrics::allowed(const std::string& peer, const std::string& list) {
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t,", at);
        if (end == std::string::npos) end = list.size();
        if (end > at && list.compare(at, end - at, peer) == 0 && peer.size() == end - at) return true;
        at = end + 1;
    }
    return false;
}

std::string Metrics::text() {
    std::string out;
    family(out, "burnerd_build_info", "gauge", "The version of the running daemon.");
    // The value is a constant 1; the information is in the label.
    sample(out, "burnerd_build_info", "version=\"" + labelValue(BURNERD_VERSION) + "\"", 1);
    family(out, "burnerd_uptime_seconds", "gauge", "Seconds since the daemon started.");
    double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
    sample(out, "burnerd_uptime_seconds", "", up);
    family(out, "burnerd_connections", "gauge", "Open connections of every kind.");
    sample(out, "burnerd_connections", "", Socket::openConnections());

    Config* c = theConfig;
    int count = c ? c->writerCount : 0;
    // The arrays below have kSize places, so a larger configured count must not reach the loops.
    if (count > WriterTable::kSize) count = WriterTable::kSize;
    WriterQueues* queues = count > 0 ? WriterQueues::get() : nullptr;
    std::string names[WriterTable::kSize];
    int states[WriterTable::kSize] = {};
    for (int i = 0; i < count; i++) {
        names[i] = "writer=\"" + std::to_string(i + 1) + "\",name=\"" + labelValue(c->writers[i].name.str()) + "\"";
        // Each state is read once, so the state samples and the busy test for the percentage agree
        // within one report even if a writer moves on meanwhile.
        states[i] = WriterTable::entry(i).state.load();
    }
    family(out, "burnerd_writer_state", "gauge", "1 for the state each writer is in, 0 for the others.");
    for (int i = 0; i < count; i++)
        for (int s = WriterSlot::kFree; s <= WriterSlot::kReading; s++)
            sample(out, "burnerd_writer_state", names[i] + ",state=\"" + WriterTable::stateName(s) + "\"",
                   states[i] == s ? 1 : 0);
    family(out, "burnerd_writer_percent_done", "gauge", "How far the work on each busy writer has come.");
    for (int i = 0; i < count; i++)
        sample(out, "burnerd_writer_percent_done", names[i],
               states[i] > WriterSlot::kReserved ? WriterTable::entry(i).percentDone.load() : 0);
    family(out, "burnerd_writer_queue_length", "gauge", "Jobs waiting for each writer.");
    for (int i = 0; i < count; i++)
        sample(out, "burnerd_writer_queue_length", names[i], queues ? queues->getLengthOf(i) : 0);

    std::map<int, JobRegistry::WriterTotals> finished = JobRegistry::instance().writerTotals();
    // The registry numbers writers from 1 while the loops count from 0, so index 0 looks up key 1.
    // A writer without an entry gets empty totals.
    auto totalsOf = [&](int i) {
        auto it = finished.find(i + 1);
        return it != finished.end() ? it->second : JobRegistry::WriterTotals{};
    };
    family(out, "burnerd_writer_jobs_done_total", "counter", "Jobs each writer finished successfully.");
    for (int i = 0; i < count; i++) sample(out, "burnerd_writer_jobs_done_total", names[i], totalsOf(i).done);
    family(out, "burnerd_writer_jobs_failed_total", "counter", "Jobs that failed on each writer.");
    for (int i = 0; i < count; i++) sample(out, "burnerd_writer_jobs_failed_total", names[i], totalsOf(i).failed);
    family(out, "burnerd_writer_bytes_written_total", "counter",
           "Bytes of the sessions each writer's done jobs wrote, once per copy.");
    for (int i = 0; i < count; i++)
        sample(out, "burnerd_writer_bytes_written_total", names[i], static_cast<double>(totalsOf(i).bytes));

    // Every state of a job, so a state without jobs reads 0.
    static const char* const jobStates[] = {"queued",   "waiting for medium", "making image", "writing",
                                            "fixating", "verifying",          "done",         "failed",
                                            "cancelled"};
    std::map<std::string, long> byState = JobRegistry::instance().countByState();
    family(out, "burnerd_jobs", "gauge", "Jobs the registry holds, by state (finished ones while they are kept).");
    // Indexing the map adds a zero for a missing key. The names in the list must match the
    // registry's keys exactly, or a state would read 0 despite having jobs.
    for (const char* s : jobStates) sample(out, "burnerd_jobs", std::string("state=\"") + s + "\"", byState[s]);
    std::map<std::string, long> ended = JobRegistry::instance().finishedTotals();
    family(out, "burnerd_jobs_finished_total", "counter", "Jobs finished since the daemon started, by final state.");
    for (const char* s : {"done", "failed", "cancelled"})
        sample(out, "burnerd_jobs_finished_total", std::string("state=\"") + s + "\"", ended[s]);

    Store* store = Store::get();
    family(out, "burnerd_session_queue_length", "gauge", "Connections waiting for a session place.");
    sample(out, "burnerd_session_queue_length", "", store ? store->getWaiting() : 0);
    family(out, "burnerd_spool_used_bytes", "gauge", "Bytes the spool's sessions take.");
    // Multiplying by 1024.0 makes the product a double, so a large spool does not overflow an
    // integer: 3000000 KB gives 3072000000 bytes.
    sample(out, "burnerd_spool_used_bytes", "", store ? 1024.0 * store->getSizeInKBytes() : 0);
    family(out, "burnerd_spool_limit_bytes", "gauge", "The most bytes the spool's sessions may take.");
    sample(out, "burnerd_spool_limit_bytes", "", store ? 1024.0 * store->getMaxSizeInKBytes() : 0);
    return out;
}
