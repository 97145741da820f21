#pragma once
// A multipart/form-data body read as it arrives, piece by piece, with limits
// on everything that comes from outside: the parts' count, their header
// block, the lengths of names, the bytes of a part and of a plain field. A
// part is given to the sink as its bytes come; end() follows only once the
// part's closing delimiter has been read, so a receiver that keeps a file
// only on end() never keeps a cut-off one.
#include <cstddef>
#include <string>

class MultipartReader {
public:
    struct Limits {
        size_t maxParts = 64;
        size_t maxHeaderBytes = 8192;  // one part's header block
        size_t maxNameLength = 1024;   // a field name or a file name
        long long maxFileBytes = 1LL << 40;
        size_t maxFieldBytes = 65536;  // a part without a file name
        size_t maxPreambleBytes = 1024;
    };
    struct Part {
        std::string name;      // the field's name
        std::string filename;  // as the browser sent it
        bool file = false;     // a filename parameter was there
        std::string contentType;
    };
    class Sink {
    public:
        virtual ~Sink() = default;
        // Each returns false to refuse; the reader then stops with an error.
        virtual bool begin(const Part& part) = 0;
        virtual bool data(const char* bytes, size_t count) = 0;
        virtual bool end() = 0;
        // The part begun last will not end: drop what it left.
        virtual void abort() = 0;
    };

    // The boundary parameter of a Content-Type multipart/form-data; false
    // for another type, no boundary or one RFC 2046 does not allow.
    static bool boundaryOf(const std::string& contentType, std::string& boundary);

    MultipartReader(const std::string& boundary, const Limits& limits, Sink& sink);
    // The next bytes of the body; false once the body is refused (see error()).
    bool feed(const char* bytes, size_t count);
    // The body has ended: true only when the closing delimiter was read.
    bool finish();
    const std::string& error() const { return failure; }
    size_t parts() const { return count; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
    bool fail(const std::string& why);
    bool step();
    bool headers(const std::string& block);
    bool emit(const char* bytes, size_t n);

    std::string delimiter;  // CRLF "--" boundary
    Limits limits;
    Sink& sink;
    State state = State::Preamble;
    std::string buffer;
    std::string failure;
    size_t count = 0;
    long long partBytes = 0;
    bool inPart = false;
    bool partIsFile = false;
};
