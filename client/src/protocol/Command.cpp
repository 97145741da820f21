/*
 * Builds the command lines sent to the server and masks secrets in lines meant for a trace. Each
 * argument is encoded before it is appended, and the encoders escape blanks and line feeds, so the
 * blanks added here are what separates the arguments. The command word itself is appended as
 * given.
 */
#include "protocol/Command.h"

#include "protocol/Encoding.h"
#include "protocol/Errors.h"

#include <strings.h>

namespace discloom {

std::string buildCommand(std::string_view word, const std::vector<std::string>& args) {
    return buildCommand(word, args, {});
}

std::string buildCommand(std::string_view word, const std::vector<std::string>& args, const std::vector<bool>& exact) {
    if (args.size() > kMaxArgs) throw UsageError("too many arguments for the command " + std::string(word));
    std::string line(word);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Entries missing from exact count as false, so an empty vector sends all arguments
        // through encodeArgument.
        std::string enc = i < exact.size() && exact[i] ? encodeExactBytes(a) : encodeArgument(a);
        // Sizes are measured after encoding, because escapes lengthen the text: 100 blanks become
        // 300 characters.
        if (enc.size() > kMaxArgLength)
            throw UsageError("argument too long for the server: \"" + printable(a, 80) + "\"");
        line += ' ';
        line += enc;
    }
    if (line.size() > kMaxLine)
        throw UsageError("command too long for the server (a name or path is too long): \"" + printable(line, 80) +
                         "\"");
    return line;
}

std::string maskedForTrace(const std::string& line) {
    auto blank = line.find(' ');
    std::string word = line.substr(0, blank);
    // The account name stays visible and everything after it is masked: "login anna secret"
    // becomes "login anna xxxx". Case is ignored when comparing the word.
    if (strcasecmp(word.c_str(), "login") == 0) {
        auto second = blank == std::string::npos ? std::string::npos : line.find(' ', blank + 1);
        if (second == std::string::npos) return line;
        return line.substr(0, second) + " xxxx";
    }
    if (strcasecmp(word.c_str(), "changePassword") == 0 || strcasecmp(word.c_str(), "setAcceptKey2") == 0 ||
        strcasecmp(word.c_str(), "setAcceptKey") == 0 || strcasecmp(word.c_str(), "setWriteProtection") == 0)
        return word + (blank == std::string::npos ? "" : " xxxx");
    // Answers addressed to a writer ("W2 setAcceptKey2 key").
    if (word.size() > 1 && word[0] == 'W' && blank != std::string::npos)
        return word + " " + maskedForTrace(line.substr(blank + 1));
    return line;
}

}  // namespace discloom
