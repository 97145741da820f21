/*
 * Derives the writable DVD and Blu-ray types from the speed tables of the configured writers, and
 * looks single types up in such a comma-separated text.
 */
#include "protocol/SupportedMedia.h"

#include "config/Config.h"

namespace SupportedMedia {

std::string list() {
    // Indexes of the DVD writing speeds in WriterRecord::speeds, in the order
    // the list names them.
    static const struct {
        const char* type;
        int index;
    } types[] = {{"DVD-R", 4},    {"DVD-RW", 5}, {"DVD+R", 6},  {"DVD+RW", 7},  {"DVD-RAM", 8},
                 {"DVD+R_DL", 9}, {"BD-R", 10},  {"BD-RE", 11}, {"BD-R_DL", 12}};
    std::string result;
    int count = theConfig->writerCount;
    // Keeps w inside the writers table when the configured count is larger than it.
    if (count > Config::MAX_WRITERS) count = Config::MAX_WRITERS;
    for (int w = 0; w < count; w++) {
        for (const auto& t : types) {
            if (theConfig->writers[w].speeds[t.index] == 0) continue;
            std::string entry = std::string(t.type) + ", ";
            // The entry is searched with its separator, so "DVD-R, " is not taken as present when
            // only "DVD-RW, " is.
            if (result.find(entry) == std::string::npos) result += entry;
        }
    }
    if (result.size() > 2) result.resize(result.size() - 2);
    return result;
}

bool contains(const std::string& list, const std::string& medium) {
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        // Blanks around an entry are trimmed, so "DVD-R,DVD-RW" and "DVD-R, DVD-RW" give the same
        // answers.
        size_t a = start, b = end;
        while (a < b && list[a] == ' ') a++;
        while (b > a && list[b - 1] == ' ') b--;
        if (list.compare(a, b - a, medium) == 0 && b - a == medium.size()) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace SupportedMedia
