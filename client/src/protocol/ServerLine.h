#pragma once
// One line sent by the server, split into its kind, writer prefix and text.
#include <string>
#include <string_view>

namespace discloom {

struct ServerLine {
    enum class Kind {
        Ok,          // "OK " text: the command succeeded
        Err,         // "ERR " text: the command failed
        Hint,        // data, capability, step and progress lines
        Info,        // greeting and informative texts
        ToolOutput,  // copies of tool output (MKISOFS, CDRECORD, Didazedez)
        Status,      // numbered job status line
    };
    Kind kind = Kind::Info;
    int writer = 0;    // 1-based writer entry of a multi-writer burn, 0 when none
    int code = 0;      // status code for Kind::Status
    std::string word;  // the kind word as sent ("HINT", "CDRECORD", ...)
    std::string text;  // the rest of the line

    bool isReply() const { return kind == Kind::Ok || kind == Kind::Err; }
};

// The protocol version this client announces.
constexpr int kProtocolVersion = 6;

// Parses a line without its line end (a trailing CR is dropped). Throws
// ProtocolError for lines that fit no kind. protocol selects the form of
// status lines (version 5 puts the writer index after the code).
ServerLine parseServerLine(std::string_view line, int protocol = kProtocolVersion);

}  // namespace discloom
