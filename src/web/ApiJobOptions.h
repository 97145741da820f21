#pragma once
// The JSON body of POST /api/v1/sessions/{id}/jobs: the burn options a job
// of the API takes, checked, and the command protocol's option commands
// that give a command session the same options.
#include <optional>
#include <string>
#include <vector>

struct ApiJobOptions {
    std::optional<std::string> medium;  // setMedium
    std::optional<int> copies;          // setCopies
    bool verify = false;                // setVerify
    std::optional<int> writer;          // setWriter with the writer's label
    std::optional<std::string> volume;  // setVolumeID
    bool close = true;                  // setCloseCD; false leaves the disc open
    bool audio = false;                 // the session's audio tracks: CD-R or CD-RW, no volume
    std::optional<int> priority;        // setPriority

    // The body (empty: every default) read into options; false with the
    // error's code ("bad_json", "bad_type", "unknown_field", "bad_value")
    // and text.
    static bool parse(const std::string& body, ApiJobOptions& options, std::string& code, std::string& text);

    // The option commands in the order they are sent, arguments in the
    // protocol's percent form; the writer is not among them (its label
    // comes from the session's listWriters).
    std::vector<std::string> commands() const;
};
