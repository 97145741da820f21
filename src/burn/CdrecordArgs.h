#pragma once
// The argument rules of cdrecord for writing and blanking a CD: what follows
// the "dev=" argument, decided by the burn options, the configuration and
// the writer's medium record.
#include <string>
#include <vector>

#include "burn/BurnOptions.h"
#include "burn/MediumRecord.h"

namespace CdrecordArgs {

// The session's tracks in walk order and whether the first is a data tree.
struct Tracks {
    bool firstIsTree = false;
    std::vector<std::string> paths;
};

// Splits a configuration text at blanks and tabs.
std::vector<std::string> pieces(const char* text);
// "gracetime=N" when the configuration file sets another value than the
// default, else empty.
std::string graceTime();
// "speed=" with the option's speed, or the configured default speed.
std::string speed(const BurnOptions& options);

// Everything after "dev=" for one writing attempt. overburnAllowed is set
// when the overburn arguments were added. imageFile is the writer's image
// file (used when images are not written on the fly).
std::vector<std::string> write(const BurnOptions& options, const MediumRecord& medium, const Tracks& tracks,
                               const std::string& imageFile, bool& overburnAllowed);
// Everything after "dev=" for blanking with the given blank type.
std::vector<std::string> blank(const BurnOptions& options, const char* mode);

}  // namespace CdrecordArgs
