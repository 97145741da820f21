#pragma once
// The command line of discloom: global options, the subcommand and its
// options and arguments.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace discloom {

struct Options {
    // Connection.
    std::string server;  // HOST[:PORT]; empty: DISCLOOM_SERVER or localhost
    bool ssl = false;
    std::string caFile;
    bool insecure = false;
    std::string user;
    std::string passwordFile;
    std::string newPasswordFile;  // passwd
    int timeout = 60;             // seconds for connecting and each answer
    int jobTimeout = 7200;        // seconds of silence accepted during a job
    // Output.
    bool verbose = false;
    bool json = false;
    bool plain = false;
    bool yes = false;
    bool help = false;
    bool version = false;

    std::string command;            // burn, image, blank, ...
    std::vector<std::string> args;  // its arguments

    // Burn options.
    bool audio = false;
    std::vector<std::string> images;
    std::optional<int> copies, speed;
    std::string medium, writer;
    bool verify = false;
    std::optional<std::string> volumeId;
    bool joliet = true, rockRidge = true, hfs = false;
    std::string bootImage;
    bool multi = false, append = false, dao = false, simulate = false, overburn = false;
    bool blankFirst = false, format = false, dvdVideo = false, offline = false, hideContents = false;
    std::string session;
    std::string key, writeProtect;
    bool requireKey = false, rejectBlank = false;
    std::string projectFrom, projectTo, projectLabel, projectContents;
    bool placeholders = false;
    std::string project;
    // Jobs of the JSON API.
    bool detach = false;  // burn: submit the job and leave at once
    std::optional<int> priority;
    std::string jobState;  // jobs: only those in this state
};

// Parses argv (without the program name). Throws UsageError.
Options parseOptions(const std::vector<std::string>& argv);

// Help texts: the overview, or the text of one subcommand.
std::string usageText();
std::string commandHelp(const std::string& command);
bool isCommand(const std::string& name);

}  // namespace discloom
