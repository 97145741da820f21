/*
 * Collects lines and raw bytes in one aligned buffer that grows as needed, until flush hands them
 * to the reporter in a single write. The first line of a batch asks the reporter for the prefix
 * and whether lines go out, and that answer holds until flush. A batch must therefore be filled on
 * one thread, the one whose writer it names.
 */
#include "burn/LineBatch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>

#include "burn/JobReporter.h"
#include "burn/WriterSlot.h"
#include "foundation/Log.h"

namespace {
constexpr size_t kAlign = 4096;
}

LineBatch::LineBatch(JobReporter& r, int protocolLevel) : reporter(r), protocol(protocolLevel) {}

// Memory from the aligned operator new must be freed with the same alignment.
void LineBatch::AlignedFree::operator()(char* p) const { ::operator delete(p, std::align_val_t(kAlign)); }

void LineBatch::reserve(size_t bytes) {
    if (bytes <= capacity) return;
    std::unique_ptr<char, AlignedFree> bigger(static_cast<char*>(::operator new(bytes, std::align_val_t(kAlign))));
    if (used > 0) memcpy(bigger.get(), buffer.get(), used);
    buffer = std::move(bigger);
    capacity = bytes;
}

void LineBatch::put(const char* bytes, size_t count) {
    if (count == 0) return;
    // Growing at least doubles the buffer, so many small pieces cause few copies: 100 bytes into
    // an empty batch reserve 4196, and 100 more into a full 8192 reserve 16384.
    if (used + count > capacity) reserve(std::max(capacity * 2, used + count + 4096));
    memcpy(buffer.get() + used, bytes, count);
    used += count;
}

void LineBatch::begin() {
    started = true;
    drop = !reporter.messagePrefix(linePrefix);
    statusWriter.clear();
    int entry = WriterTable::ownedIndex();
    if (protocol == 5 && entry >= 0) {
        statusWriter = " W";
        statusWriter += std::to_string(entry);
    }
}

void LineBatch::appendLine(int code, const char* text, size_t length) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
    put(linePrefix);
    put(digits, static_cast<size_t>(end - digits));
    put(statusWriter);
    put(' ');
    put(text, length);
}

void LineBatch::status(int code, const char* text, size_t length, int level) {
    if (!started) begin();
    if (drop) return;
    const void* nl = memchr(text, '\n', length);
    if (nl != nullptr) length = static_cast<size_t>(static_cast<const char*>(nl) - text);
    size_t from = used;
    appendLine(code, text, length);
    // Logged before the newline is added, and only up to level 9.
    if (level <= 9)
        processLog()->log(level, String::tmp->append("-> ")->append(std::string(buffer.get() + from, used - from)));
    put('\n');
}

void LineBatch::numberedStatus(int code, const char* text, long long number) {
    if (!started) begin();
    if (drop) return;
    appendLine(code, text, strlen(text));
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    put(digits, static_cast<size_t>(end - digits));
    put('\n');
}

// Not subject to drop: these bytes are kept even when the thread's lines are not sent.
void LineBatch::raw(const void* bytes, size_t count) { put(static_cast<const char*>(bytes), count); }

bool LineBatch::flush() {
    started = false;
    if (used == 0) return true;
    int written = reporter.writeRaw(buffer.get(), static_cast<int>(used));
    bool whole = written == static_cast<int>(used);
    // Emptied even after a short write; the rest is not kept for another try.
    used = 0;
    return whole;
}
