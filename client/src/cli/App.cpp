/*
 * Runs the client from its parsed command line to its exit code. runApp handles help and version,
 * picks the output mode and starts App::run, which calls the function for the command. The
 * commands written out here check what they can locally, then open a command session and send
 * their settings over it; burn and image also upload files before the line that starts the job. A
 * failure at any step is thrown and skips the remaining ones, and runApp maps the exception type
 * to an exit code.
 */
#include "cli/App.h"

#include "cli/ApiCommands.h"
#include "cli/AudioTracks.h"
#include "cli/ClientSession.h"
#include "cli/Options.h"
#include "protocol/Command.h"
#include "protocol/Encoding.h"
#include "protocol/Errors.h"
#include "session/ImageDownload.h"
#include "session/Interrupt.h"
#include "session/JobRunner.h"
#include "session/UploadPlan.h"
#include "session/Uploader.h"
#include "ui/Prompt.h"
#include "ui/Reporter.h"

#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace discloom {

namespace {

// Also tells a bare writer number from a label, and a token's time from other text. Empty text
// does not count as digits.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Carries one command from start to end. The options, reporter and terminal are held by reference
// and belong to runApp, which keeps them alive longer than this object. cs_ is the session shared
// by the methods; a command opens it only after its first argument checks, and the API commands
// and account leave it unopened.
class App {
public:
    App(const Options& o, Reporter& r, Terminal& t) : o_(o), rep_(r), term_(t), cs_(o, r, t) {}

    // A command that returns has succeeded; failures come out as exceptions. burn with --detach
    // has to be tested before plain burn, which would match it as well.
    int run() {
        const std::string& c = o_.command;
        if (c == "burn" && o_.detach)
            burnDetached(o_, rep_, term_);
        else if (c == "burn")
            burn();
        else if (c == "jobs")
            listJobs(o_, rep_, term_);
        else if (c == "job")
            followJob(o_, rep_, term_);
        else if (c == "cancel")
            cancelJob(o_, rep_, term_);
        else if (c == "image")
            image();
        else if (c == "blank")
            blank();
        else if (c == "copy")
            copy();
        else if (c == "read-image")
            readImage();
        else if (c == "writers")
            writers();
        else if (c == "sessions")
            sessions();
        else if (c == "report")
            report();
        else if (c == "projects")
            projects();
        else if (c == "project")
            project();
        else if (c == "account")
            account();
        else if (c == "passwd")
            passwd();
        else if (c == "token")
            token();
        return ExitOk;
    }

private:
    JobSettings jobSettings() const {
        JobSettings s;
        s.idleTimeout = Millis(static_cast<long long>(o_.jobTimeout) * 1000);
        // Questions are asked only when there is a terminal to answer on, the output is not JSON
        // and --yes has not answered them beforehand.
        s.interactive = term_.available() && !o_.json && !o_.yes;
        s.assumeYes = o_.yes;
        s.key = o_.key;
        return s;
    }

    void noArgs() {
        if (!o_.args.empty()) throw UsageError(o_.command + " takes no arguments");
    }

    // Ends a job: success, a cancel, or the server's error.
    void finishJob(const JobResult& r, const std::string& what) {
        if (!r.ok) {
            // The result is reported before the throw, so it comes ahead of the error message that
            // runApp prints. A cancelled job throws Interrupted and so gets another exit code than
            // one that failed.
            rep_.result(false, r.text);
            if (r.cancelled) throw Interrupted(what + " cancelled: " + r.text);
            throw ServerError(what + " failed: " + (r.text.empty() ? "no reason given" : r.text));
        }
        // The job as a whole can succeed while some of its copies did not. That counts as a
        // failure: 1 gives "1 copy failed", 2 gives "2 copies failed".
        if (r.failedCopies > 0) {
            rep_.result(false, r.text);
            throw ServerError(std::to_string(r.failedCopies) + (r.failedCopies == 1 ? " copy" : " copies") +
                              " failed (see the messages above)");
        }
        rep_.result(true, r.text);
    }

    // Each job gets a runner of its own. The optional hook receives the job's events, which image
    // uses to collect the data; it may refer to the caller's locals, since run ends before this
    // returns.
    JobResult runJob(const std::string& line, JobRunner::EventHook hook = {}) {
        JobRunner runner(cs_.proto(), rep_, term_, jobSettings());
        if (hook) runner.setHook(std::move(hook));
        return runner.run(line);
    }

    // The writer option: a label as listed, or just the writer's number.
    void sendWriter() {
        if (o_.writer.empty()) return;
        std::string label = o_.writer;
        if (allDigits(o_.writer)) {
            auto list = cs_.listing("listWriters", "cannot list the writers");
            label.clear();
            // The blank after the number keeps "1" from matching "10 Lower drive"; it finds only a
            // label such as "1 Upper drive".
            for (const auto& l : list)
                if (l.rfind(o_.writer + " ", 0) == 0) label = l;
            if (label.empty())
                throw UsageError("the server has no writer number " + o_.writer + " (see discloom writers)");
        }
        // The label is matched byte for byte, so it goes exactly as listed.
        cs_.ok("setWriter", {label}, {true}, "writer");
    }

    // Used by burn, blank, copy and read-image, each after opening the session, because the
    // server's capabilities are needed here.
    void sendDriveOptions() {
        const Capabilities& caps = cs_.caps();
        if (!o_.medium.empty()) {
            // Only a warning: the medium is sent anyway and the server decides. A server that
            // announces no media gives no warning.
            if (!caps.media.empty() && !caps.supportsMedium(o_.medium))
                rep_.warning("the server did not announce " + o_.medium + " among its media");
            cs_.ok("setMedium", {o_.medium}, "medium " + o_.medium);
        }
        if (o_.speed) cs_.ok("setSpeed", {std::to_string(*o_.speed)}, "speed");
        sendWriter();
    }

    void sendWritingOptions() {
        const Capabilities& caps = cs_.caps();
        if (o_.copies) {
            // A server that announces 0 copies is taken to make one, so with maxCopies 0 a request
            // for 1 passes and one for 2 is refused.
            if (*o_.copies > std::max(1, caps.maxCopies))
                throw UsageError("the server makes at most " + std::to_string(std::max(1, caps.maxCopies)) +
                                 " copies at a time");
            cs_.ok("setCopies", {std::to_string(*o_.copies)}, "copies");
        }
        if (o_.verify) {
            // Refused rather than left out, since the user would otherwise believe the disc had
            // been verified.
            if (caps.verify <= 0) throw UsageError("the server does not verify discs");
            cs_.ok("setVerify", {}, "verify");
        }
        if (o_.dao) cs_.ok("setDAO", {}, "disc-at-once");
        if (o_.simulate) cs_.ok("setLaserOff", {}, "simulation");
        if (o_.blankFirst) cs_.ok("setBlankTOC", {}, "blank first");
    }

    // The settings of the file system, shared by burn and image.
    void sendImageOptions() {
        if (o_.joliet) cs_.ok("setJoliet", {}, "Joliet");
        if (o_.rockRidge) cs_.ok("setRockRidge", {}, "Rock Ridge");
        if (o_.hfs) cs_.ok("setHFS", {}, "HFS");
        if (o_.volumeId) {
            if (o_.volumeId->empty()) throw UsageError("--volume-id needs a name");
            // The name is still sent whole; the cut is left to the server.
            if (o_.volumeId->size() > 32) rep_.warning("the volume ID is cut to 32 characters by the server");
            cs_.ok("setVolumeID", {*o_.volumeId}, "volume ID");
        }
        if (!o_.bootImage.empty()) {
            // Paths in the session have no leading slash, so "/boot/cd.img" is sent as
            // "boot/cd.img".
            std::string p = o_.bootImage;
            while (!p.empty() && p[0] == '/') p.erase(0, 1);
            cs_.ok("setBootImage", {p}, "boot image");
        }
        if (!o_.writeProtect.empty()) {
            if (!cs_.caps().writeProtection)
                rep_.warning("the server did not announce write protection; the key may have no effect");
            cs_.ok("setWriteProtection", {o_.writeProtect}, "write protection");
        }
    }

    void sendBurnOptions() {
        const Capabilities& caps = cs_.caps();
        sendDriveOptions();
        sendWritingOptions();
        if (o_.overburn) {
            if (!caps.overburn) throw UsageError("the server does not overburn");
            cs_.ok("setOverburn", {}, "overburn");
        }
        if (o_.format) cs_.ok("setFormat", {}, "format");
        if (o_.dvdVideo) cs_.ok("setDVDVideo", {}, "DVD-Video");
        if (o_.hideContents) cs_.ok("setHideContents", {}, "hide contents");
        // Closing the disc and waiting for an empty one are the normal case, so these two commands
        // are sent when the option is absent: --multi and --append hold them back.
        if (!o_.multi) cs_.ok("setCloseCD", {}, "close the disc");
        if (!o_.append) cs_.ok("setWaitForEmptyCD", {}, "empty disc");
        if (!o_.key.empty()) cs_.ok("setAcceptKey", {o_.key}, "key");
        if (o_.requireKey) cs_.ok("setRejectWithoutUserID", {}, "require a key");
        if (o_.rejectBlank) cs_.ok("setRejectEmptyCD", {}, "refuse blank discs");
        if (!o_.projectFrom.empty() || !o_.projectTo.empty() || !o_.projectLabel.empty() ||
            !o_.projectContents.empty()) {
            auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
            cs_.ok("setProjectInfo",
                   {dash(o_.projectFrom), dash(o_.projectTo), dash(o_.projectLabel), dash(o_.projectContents)},
                   "project information");
        }
    }

    // With stored true an existing session is reopened, otherwise a new one is started, under the
    // name given if there is one.
    void openSession(bool stored) {
        if (stored) {
            // Asked first: openSession would create a missing session.
            long files = 0, tracks = 0;
            Reply r = cs_.proto().call(buildCommand("getSessionInfo", {o_.session}), [&](const ServerLine& l) {
                JobEvent ev = interpretLine(l);
                // Counts named "files" go to files and those with another name to tracks.
                if (ev.type == JobEvent::Type::Counts) (ev.name == "files" ? files : tracks) = ev.a;
            });
            if (!r.ok) throw ServerError("cannot look up the session " + o_.session + ": " + r.text);
            // Either count is enough: a session holding only tracks can be burned as well.
            if (files == 0 && tracks == 0)
                throw UsageError("no session " + o_.session +
                                 " with contents is stored on the server (see discloom sessions)");
            cs_.ok("openSession", {o_.session}, "cannot open the session " + o_.session);
            return;
        }
        if (!o_.session.empty() && !cs_.loggedIn())
            rep_.warning("without a login the session is not kept under the name " + o_.session);
        if (o_.session.empty())
            cs_.ok("newSession", {}, "cannot start a session");
        else
            cs_.ok("newSession", {o_.session}, "cannot start the session " + o_.session);
    }

    // Keeps to a fixed order: local checks, connection, checks against the server's abilities,
    // session, settings, upload, burn. What can be refused is refused as early as its data is
    // known, so a long upload is not spent on a burn the server cannot do.
    void burn() {
        const Capabilities* caps = nullptr;
        std::vector<std::pair<std::string, std::string>> tracks;  // type, file
        UploadPlan plan;
        bool stored = false;
        auto warn = [this](const std::string& w) { rep_.warning(w); };

        if (o_.audio) {
            tracks = audioTracks(o_.args, o_.images);
        } else if (!o_.images.empty()) {
            if (!o_.args.empty()) throw UsageError("a disc image cannot be combined with files; burn them separately");
            // Disc images travel the same way as audio tracks, under the type "iso".
            for (const auto& f : o_.images) tracks.emplace_back("iso", f);
        } else if (!o_.project.empty()) {
            if (!o_.args.empty() || !o_.session.empty())
                throw UsageError("--project cannot be combined with PATHs or --session");
            if (o_.user.empty()) throw UsageError("--project needs --user: projects are kept per account");
        } else if (o_.args.empty()) {
            if (o_.session.empty())
                throw UsageError("nothing to burn: give files, --audio FILE..., --image FILE or --session NAME");
            // Set only when a session is named without anything to upload, and makes openSession
            // reopen it.
            stored = true;
        } else {
            plan = planUpload(o_.args, warn);
            if (plan.entries.empty()) throw UsageError("nothing to burn: the paths hold no files");
        }
        // Checked before connecting, so an unreadable track costs no login.
        for (const auto& [type, file] : tracks)
            if (::access(file.c_str(), R_OK) != 0) throw LocalError("cannot read " + file);

        cs_.open(stored || !o_.project.empty());
        // Read only after open, when the server has made its abilities known.
        caps = &cs_.caps();
        std::string projectMedium;
        if (!o_.project.empty()) {
            // A project holds paths only, kept on the server, while the files are read from this
            // machine. So the plan can be made only now, with the connection open.
            plan = planUpload(loadProjectPaths(o_.project, projectMedium), warn);
            if (plan.entries.empty()) throw UsageError("the paths of the project " + o_.project + " hold no files");
        }
        // Disc images pass without the audio test. This comes before the session is started and
        // before a byte is uploaded.
        for (const auto& [type, file] : tracks) {
            if (type != "iso" && !caps->audioCD) throw UsageError("the server does not burn audio CDs");
            if (type == "mp3" && !caps->mp3) throw UsageError("the server does not decode MP3 files");
            if (type == "ogg" && !caps->ogg) throw UsageError("the server does not decode Ogg files");
        }

        openSession(stored);
        sendImageOptions();
        // A medium given on the command line wins over the project's. sendBurnOptions sends the
        // first kind, so setMedium goes out once at most.
        if (o_.medium.empty() && !projectMedium.empty())
            cs_.ok("setMedium", {projectMedium}, "medium " + projectMedium);
        sendBurnOptions();

        Uploader up(cs_.proto(), rep_, caps->maxMBPerProject);
        long long trackBytes = 0;
        for (const auto& [type, file] : tracks) {
            // Planned for its size only. The total serves both the limit check and the progress
            // display, and the warnings are dropped.
            UploadPlan one = planUpload({file}, [](const std::string&) {});
            trackBytes += one.totalBytes;
        }
        // The tracks and the plan are weighed together before anything is sent.
        up.checkLimit(trackBytes, plan);
        if (!plan.entries.empty()) up.upload(plan);
        if (!tracks.empty()) {
            rep_.uploadStart(trackBytes, static_cast<long>(tracks.size()));
            for (const auto& [type, file] : tracks) up.putTrack(type, file);
            rep_.uploadDone();
        }

        std::string cmd = "burnSession";
        // The order of the words is fixed: with both options the line is "burnSession multi
        // offline".
        if (o_.multi) cmd += " multi";
        if (o_.offline) cmd += " offline";
        JobResult r = runJob(cmd);
        // An offline burn that was accepted has no outcome yet, so finishJob is passed over and
        // the connection is dropped instead of ended with quit. One that was refused goes on to
        // finishJob, which throws.
        if (o_.offline && r.ok) {
            rep_.result(true, r.text);
            rep_.message("the server goes on without this client; see its status page for the outcome");
            cs_.drop();
            return;
        }
        finishJob(r, "the burn");
        cs_.quit();
    }

    // Receives the finished image over the same connection that carries the commands. The download
    // object takes the data from the job's events and puts the output file in place only at
    // commit.
    void image() {
        if (o_.args.size() < 2) throw UsageError("image needs the output file and at least one PATH");
        std::string out = o_.args[0];
        std::vector<std::string> paths(o_.args.begin() + 1, o_.args.end());
        if (::access(out.c_str(), F_OK) == 0)
            rep_.warning(out + " exists and will be replaced when the image is complete");
        UploadPlan plan = planUpload(paths, [this](const std::string& w) { rep_.warning(w); });
        if (plan.entries.empty()) throw UsageError("nothing to put into the image");

        cs_.open(false);
        // The output file is created before the upload, so a bad path fails early.
        ImageDownload download(cs_.proto().connection(), out, Millis(static_cast<long long>(o_.timeout) * 1000));
        openSession(false);
        sendImageOptions();
        Uploader up(cs_.proto(), rep_, cs_.caps().maxMBPerProject);
        if (o_.placeholders) {
            // 65536 bytes. The uploader collects the placeholders it used, and the download needs
            // that list to fill in the contents later.
            up.setPlaceholderThreshold(64 * 1024);
            up.checkLimit(0, UploadPlan{});  // sizes do not count; names are checked below
            // The built lines are thrown away. The call is made for the checks in buildCommand, so
            // that a name the protocol cannot carry shows up before the first file is sent.
            for (const auto& e : plan.entries)
                buildCommand("putDummy", {e.remote, std::to_string(e.size), "7777", "99999999999", "f999999"});
        } else {
            up.checkLimit(0, plan);
        }
        up.upload(plan);
        // The list is complete only after the upload, and it must be in place before createImage
        // brings the first data.
        download.setPlaceholders(up.placeholders());
        JobResult r = runJob("createImage", [&](const JobEvent& ev) { download.onEvent(ev); });
        // Throws unless the job succeeded, so commit is not reached with an incomplete image.
        finishJob(r, "making the image");
        download.commit();
        rep_.message("saved " + out + " (" + formatBytes(download.bytes()) + ")");
        cs_.quit();
    }

    // Without an argument the type is "fast". The type is checked before connecting, because it
    // goes straight into the command line.
    void blank() {
        std::string type = "fast";
        if (o_.args.size() > 1) throw UsageError("blank takes one type: fast, all or session");
        if (!o_.args.empty()) {
            type = o_.args[0];
            if (type != "fast" && type != "all" && type != "session")
                throw UsageError("unknown blank type \"" + printable(type) + "\": use fast, all or session");
        }
        cs_.open(false);
        // Only medium, speed and writer matter here; copies, verify and the like are not sent.
        sendDriveOptions();
        finishJob(runJob("blank " + type), "blanking");
        cs_.quit();
    }

    // The client contributes no files, so no session is opened and no image settings are sent.
    // Whether the server can copy is known only after open.
    void copy() {
        noArgs();
        cs_.open(false);
        if (!cs_.caps().copySupport) throw UsageError("the server does not copy discs");
        sendDriveOptions();
        sendWritingOptions();
        finishJob(runJob("burnCopy"), "the copy");
        cs_.quit();
    }

    void readImage() {
        noArgs();
        if (o_.session.empty())
            throw UsageError("read-image needs --session NAME: the image is kept on the server under that name");
        if (o_.user.empty())
            throw UsageError("read-image needs --user: the session of an anonymous connection is removed when it ends");
        cs_.open(true);
        if (!cs_.caps().importImage) throw UsageError("the server does not read discs into images");
        // Starts a new session under the given name; a later burn with the same --session finds
        // the image there.
        openSession(false);
        sendDriveOptions();
        finishJob(runJob("readImage"), "reading the disc");
        rep_.message("the image is stored in the session " + o_.session + "; burn it with: discloom burn --session " +
                     o_.session);
        cs_.quit();
    }

    // A project is recorded as lines "add LOCALPATH" and "medium TYPE"
    // between saveProject and the next other command.
    std::vector<std::string> loadProjectPaths(const std::string& name, std::string& medium) {
        std::vector<std::string> paths;
        for (const auto& l : cs_.listing(buildCommand("loadProject", {name}), "cannot load the project " + name)) {
            // Splits at the first blank. A line without one is all word and has an empty argument,
            // which is refused below.
            auto blank = l.find(' ');
            std::string word = l.substr(0, blank);
            std::string arg = blank == std::string::npos ? "" : l.substr(blank + 1);
            // The argument is still encoded here, so a blank inside it means a malformed line. It
            // is decoded only after this test, because a decoded path may hold blanks. A line that
            // is not understood ends the load, so a project is never burned in part.
            if (word == "add" && !arg.empty() && arg.find(' ') == std::string::npos)
                paths.push_back(decodeName(arg));
            else if (word == "medium" && !arg.empty() && arg.find(' ') == std::string::npos)
                medium = decodeName(arg);
            else
                throw UsageError("the project " + name + " holds a line discloom does not understand: \"" +
                                 printable(l) + "\"");
        }
        if (paths.empty()) throw UsageError("the project " + name + " holds no paths (see discloom projects)");
        return paths;
    }

    // Serves both forms: "show" lists what the server has recorded, "save" checks and records
    // local paths.
    void project() {
        if (o_.args.size() == 2 && o_.args[0] == "show") {
            cs_.open(true);
            std::string medium;
            for (const auto& p : loadProjectPaths(o_.args[1], medium)) rep_.item("path", {{"path", p}}, p);
            if (!medium.empty()) rep_.item("medium", {{"medium", medium}}, "medium " + medium);
            cs_.quit();
            return;
        }
        if (o_.args.size() < 3 || o_.args[0] != "save")
            throw UsageError("usage: discloom project save NAME PATH... | discloom project show NAME");
        const std::string& name = o_.args[1];
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            throw UsageError("a project name cannot hold \"/\"");
        std::vector<std::string> paths;
        for (std::size_t i = 2; i < o_.args.size(); ++i) {
            std::string p = o_.args[i];
            // The trailing slash is noted first because realpath removes it, and it is put back
            // afterwards: "photos/" in /home/ann is saved as "/home/ann/photos/". The root is left
            // alone, since it already ends in one.
            bool contents = !p.empty() && p.back() == '/';
            // Absolute paths let the project be burned from another directory. realpath allocates
            // the result, so it is copied and then freed.
            char* real = ::realpath(p.c_str(), nullptr);
            if (!real) throw LocalError("cannot find " + p);
            std::string abs(real);
            std::free(real);
            if (contents && abs != "/") abs += "/";
            paths.push_back(abs);
        }
        // Checks every path can be read, as a burn would.
        planUpload(paths, [this](const std::string& w) { rep_.warning(w); });
        // Opened only after all paths have passed, so a mistyped one does not start a recording.
        cs_.open(true);
        // Starts the recording. Only the add and medium lines may follow until the noop, because
        // another command in between would end it early.
        cs_.ok("saveProject", {name}, "cannot save the project " + name);
        for (const auto& p : paths) cs_.ok("add", {p}, "cannot save the project " + name);
        if (!o_.medium.empty()) cs_.ok("medium", {o_.medium}, "cannot save the project " + name);
        // Any other command ends the recording.
        cs_.ok("noop", {}, "cannot save the project " + name);
        rep_.message("project " + name + " saved with " + std::to_string(paths.size()) +
                     (paths.size() == 1 ? " path" : " paths"));
        cs_.quit();
    }

    void writers() {
        noArgs();
        cs_.open(false);
        // A line such as "2 Upper drive" gives number "2" and name "Upper drive". The label is the
        // whole line, and --writer takes either the number or that label.
        for (const auto& l : cs_.listing("listWriters", "cannot list the writers")) {
            auto blank = l.find(' ');
            std::string number = l.substr(0, blank);
            std::string name = blank == std::string::npos ? "" : l.substr(blank + 1);
            rep_.item("writer", {{"number", number}, {"name", name}, {"label", l}}, l);
        }
        cs_.quit();
    }

    void sessions() {
        noArgs();
        cs_.open(false);
        for (const auto& l : cs_.listing("listSessions", "cannot list the sessions"))
            rep_.item("session", {{"name", l}}, l);
        cs_.quit();
    }

    // The checksum report of a disc, as the server keeps it: one item per
    // line ("job", "user", "image" and one "file" line per file).
    void report() {
        if (o_.args.size() != 1) throw UsageError("report takes one job name");
        cs_.open(false);
        for (const auto& l : cs_.listing(buildCommand("getReport", {o_.args[0]}), "cannot get the report")) {
            // Splits off the first word; a line without a blank becomes a kind with empty text.
            auto blank = l.find(' ');
            std::string kind = l.substr(0, blank);
            std::string rest = blank == std::string::npos ? "" : l.substr(blank + 1);
            rep_.item("report", {{"kind", kind}, {"text", rest}}, l);
        }
        cs_.quit();
    }

    void projects() {
        noArgs();
        cs_.open(true);
        for (const auto& l : cs_.listing("listProjects", "cannot list the projects")) {
            char name[1100];
            long files = 0, tracks = 0, kb = 0, when = 0;
            int n = 0;
            // The length test makes sure that the name fits the buffer and is not cut. %n stores
            // how many characters were read and is not counted in the result, hence 5; comparing
            // it with the line's length refuses anything left over at the end.
            if (l.size() >= sizeof name ||
                std::sscanf(l.c_str(), "%1099s %ld %ld %ld %ld%n", name, &files, &tracks, &kb, &when, &n) != 5 ||
                static_cast<std::size_t>(n) != l.size())
                throw ProtocolError("malformed project line from the server: \"" + printable(l) + "\"");
            // Decoded after the scan, since %s stops at a blank and the decoded name may hold one.
            std::string decoded = decodeName(name);
            std::time_t t = when;
            std::tm tm{};
            localtime_r(&t, &tm);
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
            char plain[1400];
            std::snprintf(plain, sizeof plain, "%-30s %6ld files %3ld tracks %10ld KB  %s", decoded.c_str(), files,
                          tracks, kb, date);
            // The time goes out as the raw number, while the plain line shows it as local time.
            rep_.item("project",
                      {{"name", decoded},
                       {"files", std::to_string(files)},
                       {"tracks", std::to_string(tracks)},
                       {"sizeKB", std::to_string(kb)},
                       {"time", std::to_string(when)}},
                      plain);
        }
        cs_.quit();
    }

    // Creates the account without a login, even when --user was given: a copy of the options with
    // the user cleared goes to a session of its own, and cs_ is not used.
    void account() {
        if (o_.args.size() != 3 || o_.args[0] != "new") throw UsageError("usage: discloom account new NAME MAIL");
        const std::string& name = o_.args[1];
        const std::string& mail = o_.args[2];
        // Empty text has no "@", so the first character is looked at only when there is one.
        if (mail.find('@') == std::string::npos || mail[0] == '-')
            throw UsageError("\"" + printable(mail) + "\" is not a mail address");
        Options anon = o_;
        anon.user.clear();
        ClientSession cs(anon, rep_, term_);
        cs.open(false);
        // Only a warning; the request is still sent and the server decides.
        if (cs.caps().managedAccounts) rep_.warning("the server says its accounts are managed by its administrator");
        cs.ok("newAccount", {name, mail}, {true, false}, "cannot create the account " + name);
        rep_.message("account " + name + " created; the password is sent to " + mail);
        cs.quit();
    }

    // API tokens of the logged-in user: new (printed once), list, revoke.
    void token() {
        const auto& a = o_.args;
        // new and revoke need a name, and list must come without one; the usage is shown for
        // anything else, before connecting.
        bool named = a.size() == 2 && (a[0] == "new" || a[0] == "revoke");
        if (!named && !(a.size() == 1 && a[0] == "list"))
            throw UsageError("usage: discloom token new NAME | token list | token revoke NAME");
        cs_.open(true);
        if (a[0] == "new") {
            std::string token = cs_.ok("newToken", {a[1]}, {true}, "cannot make the token " + a[1]);
            if (token.empty()) throw ProtocolError("the server answered newToken without a token");
            // The plain form is the token with nothing around it.
            rep_.item("token", {{"name", a[1]}, {"token", token}}, token);
            // On a terminal only: a script reads the token alone from its output.
            if (rep_.mode() == OutputMode::Terminal)
                rep_.message("token " + a[1] + " made; it is not shown again: keep it now");
        } else if (a[0] == "list") {
            // The lines are collected first and shown only once the reply says that the listing
            // succeeded.
            std::vector<std::string> lines;
            Reply r = cs_.proto().call("listTokens", [&](const ServerLine& l) {
                if (l.kind == ServerLine::Kind::Info) lines.push_back(l.text);
            });
            if (!r.ok) throw ServerError("cannot list the tokens: " + r.text);
            for (const auto& l : lines) {
                auto blank = l.find(' ');
                std::string name = l.substr(0, blank);
                std::string when = blank == std::string::npos ? "" : l.substr(blank + 1);
                // Expects a name, a blank and seconds since 1970, as in "laptop 1700000000". A
                // missing time is refused too, since allDigits does not accept empty text.
                if (name.empty() || !allDigits(when))
                    throw ProtocolError("malformed token line from the server: \"" + printable(l) + "\"");
                std::time_t t = static_cast<std::time_t>(std::stoll(when));
                std::tm tm{};
                localtime_r(&t, &tm);
                char date[32];
                std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
                rep_.item("token", {{"name", name}, {"created", when}}, name + "  " + date);
            }
        } else {
            cs_.ok("revokeToken", {a[1]}, {true}, "cannot revoke the token " + a[1]);
            rep_.message("token " + a[1] + " revoked");
        }
        cs_.quit();
    }

    // Takes the new password from the first source that has one: the file, then the environment,
    // then the terminal. All of this happens before the session is opened, so giving up at the
    // prompt leaves the account as it was.
    void passwd() {
        noArgs();
        if (o_.user.empty()) throw UsageError("passwd needs --user NAME");
        std::string fresh;
        if (!o_.newPasswordFile.empty()) {
            std::string warning;
            fresh = readPasswordFile(o_.newPasswordFile, &warning);
            if (!warning.empty()) rep_.warning(warning);
        } else if (const char* env = std::getenv("DISCLOOM_NEW_PASSWORD"); env && *env) {
            // A variable that is set but empty does not count and leads on to the prompt.
            fresh = env;
        } else {
            if (!term_.available())
                throw LocalError(
                    "no new password: there is no terminal; use DISCLOOM_NEW_PASSWORD or --new-password-file");
            // Asked twice only when typed, because a typing mistake would not show on the screen.
            auto a = term_.readSecret("New password: ");
            if (!a) throw Interrupted("no password given");
            auto b = term_.readSecret("New password again: ");
            if (!b) throw Interrupted("no password given");
            if (*a != *b) throw LocalError("the two passwords differ");
            fresh = *a;
        }
        // Applies to all three sources, for example an empty password file or Enter pressed twice.
        if (fresh.empty()) throw LocalError("empty password");
        cs_.open(true);
        cs_.ok("changePassword", {fresh}, {true}, "cannot change the password");
        rep_.message("password changed");
        cs_.quit();
    }

    const Options& o_;
    Reporter& rep_;
    Terminal& term_;
    ClientSession cs_;
};

}  // namespace

// Returns the exit code of the program. Parse errors go straight to standard error, since the
// reporter needs the options and does not exist yet.
int runApp(const std::vector<std::string>& args) {
    Options o;
    try {
        o = parseOptions(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "discloom: %s\n(see discloom --help)\n", e.what());
        return ExitUsage;
    }
    if (o.version) {
        std::printf("discloom %s (Burnerd command protocol %d)\n", DISCLOOM_VERSION, kProtocolVersion);
        return ExitOk;
    }
    if (o.help || o.command.empty()) {
        // Help that was asked for goes to standard output and counts as success. A missing command
        // shows the usage on standard error and counts as a usage error.
        std::fputs(o.command.empty() ? usageText().c_str() : commandHelp(o.command).c_str(), o.help ? stdout : stderr);
        return o.help ? ExitOk : ExitUsage;
    }

    // JSON wins over the other two modes. The terminal display needs standard output to be a
    // terminal, so output into a pipe is plain even without --plain.
    OutputMode mode = o.json                                ? OutputMode::Json
                      : (!o.plain && isatty(STDOUT_FILENO)) ? OutputMode::Terminal
                                                            : OutputMode::Plain;
    Reporter reporter(mode, o.verbose);
    Terminal terminal;
    // Without this, writing to a connection the server has closed would end the process. Ignored,
    // it becomes a failed write, which ApiClient::sendFile can answer by reading the server's
    // reason.
    std::signal(SIGPIPE, SIG_IGN);
    installInterruptHandler();
    try {
        // Built inside the try block, so exceptions from its construction are reported like those
        // of the command.
        App app(o, reporter, terminal);
        return app.run();
    } catch (const UsageError& e) {
        reporter.error(e.what());
        return ExitUsage;
    } catch (const ServerError& e) {
        reporter.error(e.what());
        return ExitServer;
    } catch (const ProtocolError& e) {
        // Shares the exit code of a lost connection; only the prefix in the message tells the two
        // apart.
        reporter.error(std::string("protocol error: ") + e.what());
        return ExitConnection;
    } catch (const ConnectionError& e) {
        reporter.error(e.what());
        return ExitConnection;
    } catch (const LocalError& e) {
        reporter.error(e.what());
        return ExitLocal;
    } catch (const Interrupted& e) {
        reporter.error(e.what());
        return ExitInterrupted;
    } catch (const std::exception& e) {
        // Stands last because handlers are tried in order: it takes what none of the others
        // matched, such as errors from the standard library.
        reporter.error(std::string("unexpected error: ") + e.what());
        return ExitLocal;
    }
}

}  // namespace discloom
