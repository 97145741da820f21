#pragma once
// A String holding a file system path without trailing slashes ("/" stays
// "/"), with its name and parent computed on first use. Not modified after
// it is built.

#include "foundation/String.h"

class FilePath : public String {
public:
    explicit FilePath(const char* path);
    explicit FilePath(const String* path);
    explicit FilePath(String* tmpPath, bool consume);  // consume: deletes a temporary with String::free
    FilePath(const FilePath& other);
    FilePath& operator=(const FilePath&) = delete;
    ~FilePath() override;

    // Text after the last '/', or the whole path when it has none.
    const String* getName() const;
    // Text before the last '/'; "/" when the last '/' is the first character
    // or there is none.
    const String* getParent() const;

    bool instanceOf(const char* className) const override;

private:
    void normalise();

    mutable String* name = nullptr;
    mutable String* parent = nullptr;
};

// Creates, from the root on, every directory named by a part of path that
// ends just before a '/', with mode 0700 (the umask applies). Failures, such
// as an existing directory, are ignored; the last component is not created.
void makeParentDirs(const char* path);
