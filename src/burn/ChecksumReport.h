#pragma once
// The checksum report of a disc: the SHA-256 of every file of the data tree
// (from the stored bytes), whether verification found the file equal on the
// disc, kept as one file per job in logDir/reports, and the SHA256SUMS text
// that sha256sum -c reads.
#include <string>
#include <vector>

namespace ChecksumReport {

struct FileSum {
    std::string path;  // relative to the tree, e.g. "docs/a.txt"
    long long size = 0;
    std::string sha256;  // 64 hex digits
    int verified = -1;   // 1 equal on the disc, 0 differs, -1 not verified
};

// Every regular file of the tree (links followed, as mkisofs does), sorted
// by path. A sum kept since the file's upload (StoredSums) serves while the
// file is exactly as it was hashed; the others are read now. Files that
// cannot be read get an empty sum.
std::vector<FileSum> hashTree(const std::string& root);

// The SHA-256 of a whole file in hex; "" when it cannot be read.
std::string hashFile(const std::string& path);

// Marks the files after a verification: a file named by one of the
// verifier's error texts ("path: ...") differs, every other one is equal.
// A verification that could not compare at all (finished false) marks
// nothing.
void applyVerification(std::vector<FileSum>& files, const std::vector<std::string>& errorTexts, bool finished);

// The report file's text. Lines: "job NAME", "user NAME", "image SHA256"
// (or "-"), then one "file VERIFIED SIZE SHA256 PATH" a file, VERIFIED
// being yes, no or "-". Names with a backslash or line feed are written
// escaped, with a backslash in front of the line, as sha256sum does.
std::string render(const std::string& job, const std::string& user, const std::vector<FileSum>& files,
                   const std::string& imageSha);

// What the calling thread's last verification found: the verifier's error
// texts (after "error: ") and whether it compared to the end.
struct Findings {
    std::vector<std::string> errors;
    bool finished = false;
};
Findings& lastVerification();

// The name of the report the calling thread wrote last, for the history
// row of its copy; emptied when the row takes it.
std::string& lastReportName();

// The directory whose SHA256SUMS the calling thread's next image gets at
// its root beside the data tree; "" for none.
std::string& extraImageRoot();

// "SHA256  ./PATH" lines, as sha256sum writes them.
std::string sha256sums(const std::vector<FileSum>& files);

// Job names are made by the daemon: letters, digits, "-" and "_" only, so
// that a name read from a client can never leave the reports directory.
bool validJobName(const std::string& name);

// logDir + "/reports".
std::string directory();

// Writes the report of job (mode 0600, made whole under a temporary name
// first), then removes the oldest reports beyond the item maxReports;
// throws an Exception when it cannot write.
void save(const std::string& job, const std::string& text);

// Removes the oldest reports of dir (by modification time, then name) until
// at most keepAtMost stay; the report named keep always stays, and files
// that are no report (a temporary one being written) are left alone.
// keepAtMost <= 0 keeps them all.
void prune(const std::string& dir, int keepAtMost, const std::string& keep);

// The report's lines; false when there is no such report.
bool load(const std::string& job, std::vector<std::string>& lines);

}  // namespace ChecksumReport
