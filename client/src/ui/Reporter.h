#pragma once
// How the client tells the user what happens: progress bars redrawn in
// place on a terminal, timestamped lines otherwise, or one JSON object a
// line for scripts.
#include "protocol/JobEvent.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace discloom {

enum class OutputMode { Terminal, Plain, Json };

class Reporter {
public:
    Reporter(OutputMode mode, bool verbose, std::FILE* out = stdout, std::FILE* err = stderr);
    ~Reporter();

    OutputMode mode() const { return mode_; }
    bool verbose() const { return verbose_; }

    void message(const std::string& text);                         // a normal note
    void warning(const std::string& text);                         // always on stderr
    void error(const std::string& text);                           // always on stderr (and as JSON)
    void trace(const std::string& text);                           // protocol trace (--verbose)
    void event(const std::string& name, const std::string& text);  // generic JSON-able event
    void item(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields,
              const std::string& plainText);  // one entry of a listing

    void uploadStart(long long totalBytes, long files);
    void uploadProgress(long long doneBytes, const std::string& current);
    void uploadDone();

    void job(const JobEvent& ev);  // a message line of a running job
    void result(bool ok, const std::string& text);
    void question(const std::string& text, const std::string& answer, int writer);

    // Redraws the progress lines (clocks move on while the server is quiet).
    void tick() { redraw(); }
    // Clears the progress block (before prompts and at the end).
    void clearProgress();

private:
    struct View {
        std::string phase = "waiting";
        double percent = -1;
        std::string detail;
        std::chrono::steady_clock::time_point phaseStart = std::chrono::steady_clock::now();
        long reserveSeconds = -1;  // time granted for the medium, when known
        int lastPlainPercent = -100;
    };
    void line(const std::string& text);  // permanent line
    void json(const std::string& object);
    void redraw(bool force = false);
    std::string render(int writer, const View& v) const;
    View& view(int writer);
    void setPhase(int writer, const std::string& phase);
    void plainProgress(int writer, View& v);

    OutputMode mode_;
    bool verbose_;
    std::FILE* out_;
    std::FILE* err_;
    std::map<int, View> views_;
    std::map<long, std::string> writerStates_;  // from the status lines sent while a job waits in the queue
    int drawn_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
    // Upload state.
    bool uploading_ = false;
    long long upTotal_ = 0, upDone_ = 0;
    long upFiles_ = 0;
    std::string upCurrent_;
    std::chrono::steady_clock::time_point upStart_{};
    int upLastPlain_ = -100;
};

// "12.3 MiB" and "1:05:09" forms used by the progress lines.
std::string formatBytes(long long bytes);
std::string formatDuration(long long seconds);

}  // namespace discloom
