/*
 * Gives the burn options their defaults and cuts texts to length. The constructor has to set
 * protocol and haveTrackInfo before it calls reset(), because reset() reads protocol to choose
 * some defaults and leaves both fields alone.
 */
#include "burn/BurnOptions.h"

#include <algorithm>
#include <string>

#include "config/Config.h"
#include "sys/Queue.h"

BurnOptions::BurnOptions() : protocol(1), haveTrackInfo(0) { reset(); }

void BurnOptions::reset() {
    int defaultOn = protocol == 1 ? 1 : 0;
    acceptKey.set("");
    blankTOC = 0;
    bootImage.set("");
    burnOffline = 0;
    closeCD = defaultOn;
    copies = 1;
    DAO = 0;
    DVDVideo = 0;
    format = 0;
    HFS = 0;
    UDF = 0;
    checksumFile = 0;
    hideContents = 0;
    Joliet = defaultOn;
    laserOff = 0;
    medium.set("");
    overburn = 0;
    rejectEmptyCD = 0;
    rejectWithoutUserID = 0;
    RockRidge = defaultOn;
    speed = 0;
    verify = 0;
    volumeID.set("");
    waitForEmptyCD = 0;
    writeProtection.set("");
    writer.set("");
    projectFrom.set("-");
    projectTo.set("-");
    projectLabel.set("-");
    projectContents.set("-");
    priority = defaultPriority();
}

int BurnOptions::defaultPriority() {
    // Options are also made before any configuration is loaded.
    if (theConfig == nullptr || theConfig->getItem("defaultPriority") == nullptr) return 0;
    // A configured 12 gives 9 and a configured -3 gives 0.
    return std::clamp(theConfig->getActiveInt("defaultPriority"), Queue::kMinPriority, Queue::kMaxPriority);
}

// A null text empties the field. A text of 32 bytes is kept whole; one of 40 bytes keeps its first
// 32.
void BurnOptions::setCut(String& field, const char* text) {
    std::string s(text ? text : "");
    if (s.size() > static_cast<size_t>(kMaxKeyLength)) s.resize(kMaxKeyLength);
    field.set(s.c_str());
}
