/*
 * Turns the file arguments of an audio burn into (type, file) pairs, judging each by its extension
 * alone. One unsuitable argument throws, so the caller gets the full list or nothing.
 */
#include "cli/AudioTracks.h"

#include "protocol/Errors.h"

#include <cctype>

namespace discloom {

std::string lowerExtension(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/music.d/track" has its dot at 6 and
    // its slash at 8, so the result is empty.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::vector<std::pair<std::string, std::string>> audioTracks(const std::vector<std::string>& files,
                                                             const std::vector<std::string>& images) {
    if (files.empty()) throw UsageError("burn --audio needs at least one audio file");
    if (!images.empty()) throw UsageError("audio tracks and disc images cannot go on one disc");
    std::vector<std::pair<std::string, std::string>> tracks;
    for (const auto& f : files) {
        std::string ext = lowerExtension(f);
        if (ext != "wav" && ext != "mp3" && ext != "ogg")
            throw UsageError(f + ": audio tracks must be .wav, .mp3 or .ogg files");
        tracks.emplace_back(ext, f);
    }
    return tracks;
}

}  // namespace discloom
