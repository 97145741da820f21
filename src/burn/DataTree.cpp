/*
 * Sums file sizes with stat, so a link counts as what it points to. survey examines the root
 * itself and, for a directory, starts walk, whose recursion shares one set of visited directories
 * and one Facts.
 */
#include "burn/DataTree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <utility>

namespace DataTree {

namespace {

constexpr int kMaxDepth = 256;

using Seen = std::set<std::pair<dev_t, ino_t>>;

void walk(const std::string& dir, int depth, Seen& seen, Facts& facts) {
    if (depth > kMaxDepth) return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // insert reports false for a directory already met, so a link back to a parent ends
            // here instead of recursing. Files are not tracked: two hard links to a 5-byte file
            // add 10.
            if (seen.insert({st.st_dev, st.st_ino}).second) walk(path, depth + 1, seen, facts);
        } else if (S_ISREG(st.st_mode)) {
            long long size = static_cast<long long>(st.st_size);
            facts.bytes += size;
            if (size > facts.largest) facts.largest = size;
        }
    }
    closedir(d);
}

}  // namespace

Facts survey(const std::string& root) {
    Facts facts;
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return facts;
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISREG(st.st_mode)) facts.bytes = facts.largest = static_cast<long long>(st.st_size);
        return facts;
    }
    Seen seen;
    seen.insert({st.st_dev, st.st_ino});
    walk(root, 0, seen, facts);
    return facts;
}

}  // namespace DataTree
