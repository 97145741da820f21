/*
 * Holds a path as a String whose trailing slashes are cut once, at construction. The getters then
 * split it at the last slash on first call and keep the result in the object, which owns it until
 * destruction.
 */
#include "foundation/FilePath.h"

#include <sys/stat.h>
#include <cstring>
#include <string>

FilePath::FilePath(const char* path) : String(path) { normalise(); }

FilePath::FilePath(const String* path) : String(path != nullptr ? path->c_str() : "") { normalise(); }

FilePath::FilePath(String* tmpPath, bool consume) : String(tmpPath != nullptr ? tmpPath->c_str() : "") {
    if (consume) String::free(tmpPath);
    normalise();
}

// The cached name and parent are not taken over: each object starts with null and deletes only
// what it made itself.
FilePath::FilePath(const FilePath& other) : String(other) {}

FilePath::~FilePath() {
    delete name;
    delete parent;
}

void FilePath::normalise() {
    int n = length();
    int keep = n;
    while (keep > 1 && charAt(keep - 1) == '/') keep--;
    if (keep != n) {
        String* trimmed = substring(0, keep);
        take(trimmed);
    }
}

const String* FilePath::getName() const {
    if (name == nullptr) {
        int slash = lastIndexOf('/');
        name = slash < 0 ? new String(*this) : substring(slash + 1);
    }
    return name;
}

const String* FilePath::getParent() const {
    if (parent == nullptr) {
        int slash = lastIndexOf('/');
        // "/a/b" has its last slash at 2 and gives "/a"; "/a" has it at 0 and gives "/".
        parent = slash <= 0 ? new String("/") : substring(0, slash);
    }
    return parent;
}

bool FilePath::instanceOf(const char* className) const {
    return className != nullptr && (strcmp(className, "FilePath") == 0 || String::instanceOf(className));
}

void makeParentDirs(const char* path) {
    if (path == nullptr) return;
    // Any length: the partial paths are built in a std::string.
    std::string part;
    for (const char* p = path; *p != 0; p++) {
        // The empty part before a leading slash is skipped, so "/a/b/c" makes "/a", then "/a/b".
        if (*p == '/' && !part.empty()) mkdir(part.c_str(), 0700);
        part.push_back(*p);
    }
}
