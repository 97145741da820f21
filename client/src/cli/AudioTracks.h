#pragma once
// The audio files of "burn --audio FILE...": each one's type comes from
// its extension, checked the same way whether the burn goes through a
// command session or the server's JSON API.
#include <string>
#include <utility>
#include <vector>

namespace discloom {

// The extension after the last dot of the last path part, in lower case;
// empty when there is none.
std::string lowerExtension(const std::string& path);

// (type, file) for each file in the order given: "wav", "mp3" or "ogg".
// Throws UsageError when there is no file, when images come along or a
// file has another extension.
std::vector<std::pair<std::string, std::string>> audioTracks(const std::vector<std::string>& files,
                                                             const std::vector<std::string>& images);

}  // namespace discloom
