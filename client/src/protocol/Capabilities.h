#pragma once
// What the server announced in its greeting (one HINT line per capability).
#include <string>
#include <vector>

namespace discloom {

struct Capabilities {
    std::string serverName;             // first INFO line, e.g. "Burnerd Pro 2.7.3"
    std::vector<std::string> greeting;  // further INFO lines (the greeting file)
    bool anonymousUse = false;
    bool askForProjectInfo = false;
    bool audioCD = false;
    bool cdrdao = false;
    bool copySupport = false;
    int defaultSpeed = 0, defaultSpeedAudio = 0, defaultSpeedCDRW = 0;
    bool exportOnly = false;
    int md5 = -1;  // feature.calculateMD5, -1 when not announced
    bool managedAccounts = false;
    int maxCopies = 1;
    int maxSpeed = 0;
    long maxMBPerProject = -1;  // -1 when not announced
    bool mp3 = false;
    bool ogg = false;
    bool overburn = false;
    int verify = 0;
    bool importImage = false;
    std::vector<std::string> media;  // e.g. "CD-R", "DVD+R DL"
    bool saveImageAs = false;
    bool writeProtection = false;
    bool writerSelection = false;

    // Takes one greeting HINT text. Returns false for a capability this
    // client does not know (ignored); throws ProtocolError when a known one
    // carries malformed numbers.
    bool apply(const std::string& hintText);

    bool supportsMedium(const std::string& medium) const;
};

}  // namespace discloom
