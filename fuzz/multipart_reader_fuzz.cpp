// multipart/form-data bodies of the burn page's form post: the input is fed
// once whole and once in pieces whose sizes the first byte chooses; both
// feeds must agree, every begun part must end or be aborted, no part may
// exceed the limits, and the Content-Type boundary check must not crash.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "web/MultipartReader.h"

namespace {

struct Record : MultipartReader::Sink {
    MultipartReader::Limits limits;
    std::vector<std::string> kept;
    std::string open;
    bool inPart = false;
    bool file = false;
    bool begin(const MultipartReader::Part& p) override {
        if (inPart) __builtin_trap();
        if (p.name.size() > limits.maxNameLength || p.filename.size() > limits.maxNameLength) __builtin_trap();
        inPart = true;
        file = p.file;
        open.clear();
        return true;
    }
    bool data(const char* b, size_t n) override {
        if (!inPart || n == 0) __builtin_trap();
        open.append(b, n);
        if (file ? open.size() > (size_t)limits.maxFileBytes : open.size() > limits.maxFieldBytes) __builtin_trap();
        return true;
    }
    bool end() override {
        if (!inPart) __builtin_trap();
        kept.push_back(open);
        inPart = false;
        return true;
    }
    void abort() override {
        if (!inPart) __builtin_trap();
        inPart = false;
    }
};

bool run(const std::string& body, size_t piece, std::vector<std::string>& kept, std::string& error) {
    Record r;
    r.limits.maxParts = 8;
    r.limits.maxHeaderBytes = 256;
    r.limits.maxNameLength = 32;
    r.limits.maxFileBytes = 4096;
    r.limits.maxFieldBytes = 64;
    r.limits.maxPreambleBytes = 64;
    MultipartReader reader("b0undary", r.limits, r);
    bool ok = true;
    for (size_t at = 0; at < body.size() && ok; at += piece)
        ok = reader.feed(body.data() + at, std::min(piece, body.size() - at));
    if (ok) ok = reader.finish();
    if (r.inPart) __builtin_trap();
    if (reader.parts() > r.limits.maxParts) __builtin_trap();
    kept = r.kept;
    error = reader.error();
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 17;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> whole, pieces;
    std::string e1, e2;
    bool a = run(body, body.size() + 1, whole, e1);
    bool b = run(body, piece, pieces, e2);
    if (a != b || whole != pieces || e1 != e2) __builtin_trap();
    std::string boundary;
    if (MultipartReader::boundaryOf(body, boundary) && (boundary.empty() || boundary.size() > 70)) __builtin_trap();
    return 0;
}
