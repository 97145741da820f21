// getReport: a checksum report of a disc, line by line as HINT messages.
#include <string>
#include <vector>

#include "burn/ChecksumReport.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"

void Server::cmdGetReport() {
    std::string job = args[0];
    std::vector<std::string> lines;
    // Reports name the files of a user's disc: only that user gets them, and
    // an unknown name and another user's report answer alike.
    std::string owner = std::string("user ") + (user != nullptr ? user : "unknown");
    bool found = ChecksumReport::load(job, lines);
    bool mine = false;
    for (const std::string& l : lines)
        if (l.compare(0, 5, "user ") == 0) {
            mine = l == owner;
            break;
        }
    if (!found || !mine) throw new Exception(String::tmp->append("no report ")->append(job.c_str()));
    for (const std::string& l : lines) sendMessage("HINT", "%s", l.c_str());
    replyOk("%s", "report sent");
}
