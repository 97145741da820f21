// The simulated build of Didazedez reads the medium of a virtual drive.
#pragma once

#include <memory>
#include <string>

#include "DiscSource.h"

namespace didazedez {

// The medium in the virtual drive that the device file or address names;
// nullptr when no virtual drive has that name. Throws OpenError when the
// drive has no readable medium.
std::unique_ptr<DiscSource> openVirtualSource(const std::string& device, int maxSpeed);

}  // namespace didazedez
