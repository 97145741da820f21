/*
 * Builds the argument lists with which cdrecord writes or blanks a disc. write begins with the
 * configured extra arguments, adds the switches that options and configuration call for, and puts
 * the tracks last, so that track options stand before the files they apply to. blank shares the
 * grace time and speed rules with it. Apart from pieces, the functions rely on theConfig being
 * set.
 */
#include "burn/CdrecordArgs.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"

namespace CdrecordArgs {

std::vector<std::string> pieces(const char* text) {
    std::vector<std::string> out;
    std::string piece;
    // The terminator is handled like a blank, which flushes the last piece before the loop ends.
    // Runs of blanks give no empty pieces, and there is no quoting, so an argument cannot contain
    // a blank.
    for (const char* p = text ? text : "";; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
            if (*p == '\0') break;
        } else {
            piece += *p;
        }
    }
    return out;
}

std::string graceTime() {
    int value = theConfig->getActiveInt("gracetime");
    ConfigItem* item = theConfig->getItem("gracetime");
    // The file's value decides whether the argument appears, but the number passed is the active
    // value.
    if (item == nullptr || ConfigItem::sameValue(item->getType(), item->fileValue, item->defaultValue))
        return std::string();
    return "gracetime=" + std::to_string(value);
}

std::string speed(const BurnOptions& options) {
    int s = options.speed > 0 ? options.speed : theConfig->getActiveInt("defaultSpeed");
    return "speed=" + std::to_string(s);
}

std::vector<std::string> write(const BurnOptions& o, const MediumRecord& medium, const Tracks& tracks,
                               const std::string& imageFile, bool& overburnAllowed) {
    Config* c = theConfig;
    std::vector<std::string> out = pieces(c->getActiveValue("cdrecordArgs")->c_str());
    overburnAllowed = false;
    if (o.overburn) {
        for (const std::string& p : pieces(c->getActiveValue("overburnSupportArgs")->c_str())) out.push_back(p);
        overburnAllowed = true;
    }
    if (o.DAO == 0 && c->getActiveBoolean("cdrecordWantsTAO")) out.push_back("-tao");
    if (c->getActiveBoolean("useBurnFree") && medium.burnFree) out.push_back("driveropts=burnfree");
    // Either setting is enough to turn the run into a simulation.
    if (o.laserOff || !c->laser) out.push_back("-dummy");
    std::string grace = graceTime();
    if (!grace.empty()) out.push_back(grace);
    if (o.closeCD == 0) out.push_back("-multi");
    out.push_back(speed(o));
    out.push_back("-v");

    // Must precede front(), which is undefined on an empty vector.
    if (tracks.paths.empty()) throw new Exception("no track to write");
    const std::string& first = tracks.paths.front();
    size_t slash = first.rfind('/');
    // Only the file name is examined, so a directory called "x.wav" does not turn its files into
    // audio. The first track decides for all of them.
    std::string firstName = slash == std::string::npos ? first : first.substr(slash + 1);
    if (tracks.firstIsTree) {
        if (c->getActiveBoolean("imageOnTheFly")) {
            // The image arrives on standard input, where cdrecord cannot look up its size, so
            // imageBlocks must be known by now.
            out.push_back("tsize=" + std::to_string(medium.imageBlocks) + "s");
            out.push_back("-waiti");
            // Short images are padded to 512 blocks: 300 blocks get padsize=212s.
            if (medium.imageBlocks < 512) out.push_back("padsize=" + std::to_string(512 - medium.imageBlocks) + "s");
            out.push_back("-data");
            out.push_back("-");
        } else {
            out.push_back("-data");
            out.push_back(imageFile);
        }
    } else if (firstName.find(".wav") != std::string::npos) {
        out.push_back("-pad");
        if (o.DAO) out.push_back("-dao");
        if (o.haveTrackInfo) {
            out.push_back("-text");
            out.push_back("-useinfo");
        }
        out.insert(out.end(), tracks.paths.begin(), tracks.paths.end());
    } else {
        out.push_back("-data");
        out.push_back("padsize=64s");
        out.insert(out.end(), tracks.paths.begin(), tracks.paths.end());
    }
    return out;
}

std::vector<std::string> blank(const BurnOptions& o, const char* mode) {
    std::vector<std::string> out{std::string("blank=") + (mode ? mode : "")};
    std::string grace = graceTime();
    if (!grace.empty()) out.push_back(grace);
    out.push_back(speed(o));
    out.push_back("-v");
    return out;
}

}  // namespace CdrecordArgs
