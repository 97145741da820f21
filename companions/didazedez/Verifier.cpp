/*
 * Compares a written disc with its source and prints the differences it meets. For a data tree,
 * compareTree first sums the source to scale the progress lines, then compareDir walks the source,
 * finds its names on the disc through findOnDisc and passes regular files to compareFile, which
 * turns to compareWhole when the recorded size is shortened. For an image, compareImage reads both
 * sides block by block instead. Both ways gather errors and cancellation in r_ and bytes in
 * doneBytes_; neither is reset at the start, so one Verifier serves one comparison.
 */
#include "Verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <libisofs/libisofs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace didazedez {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
struct IterFree {
    void operator()(IsoDirIter* i) const { iso_dir_iter_free(i); }
};

// Reads the whole listing and closes the directory before returning, so a recursive caller holds
// no open directory per level. Sorting makes the order of the output repeatable. A directory that
// cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return names;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The plain ISO 9660 form of a name as mkisofs makes it: upper case, other
// characters as "_", without a version suffix or a trailing dot.
std::string isoForm(std::string n) {
    // The version goes first because the trailing dot only becomes the last character after that:
    // "README.;1" turns into "README." and then "README".
    auto semi = n.rfind(';');
    if (semi != std::string::npos) n.resize(semi);
    if (!n.empty() && n.back() == '.') n.pop_back();
    for (char& c : n) {
        unsigned char u = static_cast<unsigned char>(c);
        c = std::isalnum(u) || c == '.' ? static_cast<char>(std::toupper(u)) : '_';
    }
    return n;
}

// The short form of level 1 names: eight characters, a dot and three.
std::string shortForm(const std::string& name) {
    // For example "archive.tar.gz" becomes "ARCHIVE.TAR.GZ", splits at the last dot into
    // "ARCHIVE.TAR" and "GZ", and ends as "ARCHIVE_.GZ".
    std::string n = isoForm(name);
    auto dot = n.rfind('.');
    std::string base = dot == std::string::npos ? n : n.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    for (char& c : base)
        if (c == '.') c = '_';
    return base.substr(0, 8) + (ext.empty() ? "" : "." + ext.substr(0, 3));
}

// Looks for the exact name first, then for one with the same plain ISO form, and last for the
// short form. Returns nullptr when none fits or the directory cannot be listed.
IsoNode* findOnDisc(IsoDir* dir, const std::string& name) {
    IsoNode* node = nullptr;
    if (iso_dir_get_node(dir, name.c_str(), &node) == 1 && node) return node;
    IsoDirIter* raw = nullptr;
    if (iso_dir_get_children(dir, &raw) < 0) return nullptr;
    std::unique_ptr<IsoDirIter, IterFree> it(raw);
    std::string want = isoForm(name);
    IsoNode* shortMatch = nullptr;
    while (iso_dir_iter_next(it.get(), &node) == 1) {
        std::string have = iso_node_get_name(node);
        if (isoForm(have) == want) return node;
        // Only remembered, not returned: a later child may still match the full form, and that is
        // the better match. Of several short matches the first one wins.
        if (!shortMatch && isoForm(have) == shortForm(name)) shortMatch = node;
    }
    return shortMatch;
}

struct StreamCloser {
    void operator()(IsoStream* s) const { iso_stream_close(s); }
};

// Up to want bytes of the source file, fewer only where it ends or fails.
size_t readSource(int fd, char* into, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, into + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

// Skips what compareDir skips (failed stat, special files) and follows links as it does, so the
// bytes counted during the comparison add up towards this total.
long long treeBytes(const std::string& dir) {
    long long sum = 0;
    for (const auto& n : entries(dir)) {
        std::string p = dir + "/" + n;
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            sum += treeBytes(p);
        else if (S_ISREG(st.st_mode))
            sum += st.st_size;
    }
    return sum;
}

void Verifier::error(const std::string& text) {
    ++r_.errors;
    fprintf(out_, "error: %s\n", text.c_str());
    fflush(out_);
}

// Takes the bytes finished since the last call, not a running total. A line appears only when the
// count has grown by step_ megabytes since the last line; lastMb_ starts at -1, so with a step of
// 1 the first call already prints.
void Verifier::progress(long long bytes) {
    doneBytes_ += bytes;
    long mb = static_cast<long>(doneBytes_ >> 20);
    if (mb - lastMb_ >= step_) {
        lastMb_ = mb;
        fprintf(out_, "%ld MB, %ld files\n", mb, files_);
        fflush(out_);
    }
}

// The cancelled state sticks once it is set, so the message is printed once and the callers up the
// recursion all see true and unwind.
bool Verifier::stop() {
    if (!r_.cancelled && cancelRequested()) {
        r_.cancelled = true;
        fprintf(out_, "cancelled\n");
        fflush(out_);
    }
    return r_.cancelled;
}

void Verifier::compareFile(const std::string& path, const std::string& shown, IsoNode* node) {
    if (iso_node_get_type(node) != LIBISO_FILE) {
        error(shown + ": not a regular file on the disc");
        return;
    }
    // The cast is valid only because the node type was checked above.
    auto* file = reinterpret_cast<IsoFile*>(node);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(shown + ": cannot read the source: " + std::strerror(errno));
        return;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } guard{fd};
    struct stat st {};
    fstat(fd, &st);
    off_t discSize = iso_file_get_size(file);
    // genisoimage records a file over 4 GiB - 1 in ISO 9660 with the low 32
    // bits of its size (the whole size is in its UDF bridge) and writes its
    // data in one piece: such a file is compared in full.
    if (st.st_size > 0xFFFFFFFFLL && discSize == (st.st_size & 0xFFFFFFFFLL)) {
        // A 5 GiB source has 5368709120 bytes; its low 32 bits are 1073741824, and a disc size of
        // exactly that leads here instead of to the size error below.
        compareWhole(fd, static_cast<long long>(st.st_size), shown, node);
        return;
    }
    if (discSize != st.st_size) {
        error(shown + ": size differs (disc " + std::to_string(discSize) + ", source " + std::to_string(st.st_size) +
              " bytes)");
        // The skipped bytes count as done, so that the progress still moves towards the total.
        progress(st.st_size);
        return;
    }
    IsoStream* stream = iso_file_get_stream(file);
    if (!stream || iso_stream_open(stream) < 0) {
        error(shown + ": cannot read it on the disc");
        progress(st.st_size);
        return;
    }
    // Created only after the open succeeded, as it closes the stream on every way out. It does not
    // free the stream, which belongs to the file node.
    std::unique_ptr<IsoStream, StreamCloser> open(stream);
    std::vector<char> a(65536), b(65536);
    long long pos = 0;
    while (pos < st.st_size) {
        if (stop()) return;
        // The last piece is shorter: 150000 bytes are compared as 65536, 65536 and 18928.
        size_t want = static_cast<size_t>(std::min<long long>(65536, st.st_size - pos));
        size_t gotA = 0;
        // One read may return less than was asked for, so it is repeated until the piece is full,
        // the stream ends or an error occurs.
        while (gotA < want) {
            int n = iso_stream_read(stream, a.data() + gotA, want - gotA);
            if (n <= 0) break;
            gotA += static_cast<size_t>(n);
        }
        size_t gotB = readSource(fd, b.data(), want);
        if (gotA != want) {
            error(shown + ": read error on the disc at byte " + std::to_string(pos + static_cast<long long>(gotA)));
            progress(st.st_size - pos);
            return;
        }
        if (gotB != want) {
            error(shown + ": the source changed while it was compared");
            progress(st.st_size - pos);
            return;
        }
        if (std::memcmp(a.data(), b.data(), want) != 0) {
            // The search needs no bound, because memcmp has just shown that a difference exists
            // within the piece.
            size_t i = 0;
            while (a[i] == b[i]) ++i;
            error(shown + ": contents differ at byte " + std::to_string(pos + static_cast<long long>(i)));
            progress(st.st_size - pos);
            return;
        }
        pos += static_cast<long long>(want);
        progress(static_cast<long long>(want));
    }
}

// Bypasses the file's stream, which would end at the shortened size, and reads raw blocks from the
// disc. This works only when the data lies in one section, since block numbers are then simply
// counted up from the first one.
void Verifier::compareWhole(int fd, long long size, const std::string& shown, IsoNode* node) {
    int count = 0;
    struct iso_file_section* sections = nullptr;
    int got = iso_file_get_old_image_sections(reinterpret_cast<IsoFile*>(node), &count, &sections, 0);
    // The block number is copied out before the array is freed; the array is allocated by libisofs
    // but belongs to the caller.
    uint32_t first = got == 1 && count == 1 ? sections[0].block : 0;
    free(sections);
    if (got != 1 || count != 1) {
        error(shown + ": size differs (disc shortened, source " + std::to_string(size) + " bytes)");
        progress(size);
        return;
    }
    // A multiple of the block size, so pos is on a block boundary whenever a new piece begins.
    constexpr size_t kPiece = 32 * 2048;
    std::vector<unsigned char> a(kPiece);
    std::vector<char> b(kPiece);
    long long pos = 0;
    while (pos < size) {
        if (stop()) return;
        size_t want = static_cast<size_t>(std::min<long long>(kPiece, size - pos));
        // Whole blocks are read even at the end of the file: a last piece of 5000 bytes takes
        // three blocks, 6144 bytes, which the buffer has room for, and only 5000 are compared.
        for (size_t off = 0; off < want; off += 2048) {
            // At pos 65536 and off 4096 this is first + 34. The division is done in 64 bits
            // because the byte position exceeds 32 bits in these files.
            uint32_t lba = first + static_cast<uint32_t>((pos + static_cast<long long>(off)) / 2048);
            if (!disc_->disc().readBlock(lba, a.data() + off)) {
                error(shown + ": read error on the disc at byte " + std::to_string(pos + static_cast<long long>(off)));
                progress(size - pos);
                return;
            }
        }
        size_t gotB = readSource(fd, b.data(), want);
        if (gotB != want) {
            error(shown + ": the source changed while it was compared");
            progress(size - pos);
            return;
        }
        if (std::memcmp(a.data(), b.data(), want) != 0) {
            size_t i = 0;
            while (static_cast<char>(a[i]) == b[i]) ++i;
            error(shown + ": contents differ at byte " + std::to_string(pos + static_cast<long long>(i)));
            progress(size - pos);
            return;
        }
        pos += static_cast<long long>(want);
        progress(static_cast<long long>(want));
    }
}

// Goes by the names in the source, so entries that exist only on the disc are not reported. shown
// is the path relative to the top and is empty there, which keeps a leading slash out of the
// messages.
void Verifier::compareDir(const std::string& path, const std::string& shown, IsoDir* dir) {
    for (const auto& n : entries(path)) {
        if (stop()) return;
        std::string p = path + "/" + n;
        std::string s = shown.empty() ? n : shown + "/" + n;
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;  // a dangling link is left out of the image as well
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        IsoNode* node = findOnDisc(dir, n);
        if (!node) {
            error(s + ": missing on the disc");
            if (S_ISREG(st.st_mode))
                progress(st.st_size);
            else
                progress(treeBytes(p));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (iso_node_get_type(node) != LIBISO_DIR) {
                error(s + ": not a directory on the disc");
                progress(treeBytes(p));
                continue;
            }
            compareDir(p, s, reinterpret_cast<IsoDir*>(node));
        } else {
            ++files_;
            compareFile(p, s, node);
        }
    }
}

VerifyResult Verifier::compareTree(const std::string& dir, IsoVolume& disc) {
    totalBytes_ = treeBytes(dir);
    // About one line per percent: 4700 MB give a step of 47, and anything under 200 MB a step of
    // 1.
    step_ = std::max(1L, static_cast<long>((totalBytes_ >> 20) / 100));
    fprintf(out_, "%lld MB total\n", totalBytes_ >> 20);
    fflush(out_);
    // Must be set before the walk, because compareWhole reads its blocks through it.
    disc_ = &disc;
    compareDir(dir, "", disc.root());
    if (!r_.cancelled) fprintf(out_, "%ld MB, %ld files\n", static_cast<long>(doneBytes_ >> 20), files_);
    return r_;
}

VerifyResult Verifier::compareImage(DiscSource& image, uint32_t imageStart, DiscSource& disc, uint32_t discStart) {
    unsigned char a[2048], b[2048];
    // Block 16 of a volume holds its first descriptor; type 1 with the mark "CD001" is the primary
    // one, which carries the volume size.
    if (!image.readBlock(imageStart + 16, a) || a[0] != 1 || std::memcmp(a + 1, "CD001", 5) != 0) {
        error(image.name() + ": no ISO 9660 volume descriptor in the source");
        return r_;
    }
    // The size is stored low byte first: 00 10 05 00 is 0x51000, or 331776 blocks, which makes 648
    // MB and a step of 6. The top byte is widened to unsigned before the shift so that it cannot
    // reach a sign bit.
    uint32_t blocks = a[80] | (a[81] << 8) | (a[82] << 16) | (static_cast<uint32_t>(a[83]) << 24);
    // A multisession volume counts its blocks from the start of the disc.
    if (blocks > imageStart) blocks -= imageStart;
    totalBytes_ = static_cast<long long>(blocks) * 2048;
    step_ = std::max(1L, static_cast<long>((totalBytes_ >> 20) / 100));
    fprintf(out_, "%lld MB total\n", totalBytes_ >> 20);
    fflush(out_);
    long reported = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        // Cancellation is looked at once every 64 blocks, that is every 128 KiB. Unlike a
        // differing block, a read error on either side ends the comparison.
        if ((i & 63) == 0 && stop()) return r_;
        if (!image.readBlock(imageStart + i, a)) {
            error("block " + std::to_string(i) + ": read error in the source");
            return r_;
        }
        if (!disc.readBlock(discStart + i, b)) {
            error("block " + std::to_string(discStart + i) + ": read error on the disc");
            return r_;
        }
        if (std::memcmp(a, b, 2048) != 0) {
            // Report every differing block, but keep the output readable.
            if (++reported <= 100)
                error("block " + std::to_string(discStart + i) + " differs");
            else
                ++r_.errors;
        }
        progress(2048);
    }
    // With 250 differing blocks there are 100 error lines and this one, while r_.errors still
    // counts all 250.
    if (reported > 100) fprintf(out_, "... %ld differing blocks in all\n", reported);
    fprintf(out_, "%ld MB, %u blocks\n", static_cast<long>(doneBytes_ >> 20), blocks);
    return r_;
}

}  // namespace didazedez
