/*
 * Holds a growable array of characters, one int32_t slot each, with len slots in use out of
 * capacity. A char is stored sign-extended, so searches and comparisons bring both sides to the
 * same form before matching, and reading casts back to char. Insertions go through moveRight,
 * which checks the index, grows the array with ensureCapacity and opens a gap; the caller fills it
 * and raises len. Bad positions given to character access, insertion, deletion or substring throw
 * an Exception pointer. Atomic counters shared by the buffers track how many exist and trigger a
 * log line as the number grows.
 */
#include "foundation/StringBuffer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"

std::atomic<uint64_t> StringBuffer::no{0};
std::atomic<int> StringBuffer::existing{0};
std::atomic<int> StringBuffer::warningThreshold{100};
std::atomic<Log*> StringBuffer::reportLog{nullptr};

namespace {

// Returns null for an empty array, which is why copies elsewhere test the length before calling
// memcpy.
int32_t* allocSlots(int n) {
    if (n <= 0) return nullptr;
    return new int32_t[(size_t)n];
}

int textLength(const char* text) {
    size_t n = strlen(text);
    if (n > 0x7fffffffu / 2) throw new Exception("StringBuffer: text too long");
    return (int)n;
}

}  // namespace

void StringBuffer::counted() {
    no.fetch_add(1, std::memory_order_relaxed);
    int now = existing.fetch_add(1, std::memory_order_relaxed) + 1;
    int threshold = warningThreshold.load(std::memory_order_relaxed);
    // With a threshold of 100 the 101st live buffer moves it to 200 and reports; the exchange lets
    // one of several racing threads do so. The threshold rises before logging, so buffers created
    // by the logging itself do not meet the old value again.
    if (now > threshold && warningThreshold.compare_exchange_strong(threshold, threshold + 100)) {
        Log* log = reportLog.load();
        if (log != nullptr) {
            char text[128];
            snprintf(text, sizeof text, "StringBuffer: no = %llu existing = %d",
                     (unsigned long long)no.load(std::memory_order_relaxed), now);
            log->log(1, text);
        }
    }
}

StringBuffer::StringBuffer() { counted(); }

StringBuffer::StringBuffer(int cap, int inc)
    : chars(allocSlots(cap)), capacity(cap > 0 ? cap : 0), increment(inc > 0 ? inc : 16) {
    counted();
}

StringBuffer::StringBuffer(const char* text) {
    if (text == nullptr) text = "<null>";
    int n = textLength(text);
    chars = allocSlots(n);
    capacity = n;
    // Sign extension fixes one slot value per byte: 0xE9 becomes -23, whatever the signedness of
    // plain char.
    for (int i = 0; i < n; i++) chars[i] = (signed char)text[i];
    len = n;
    counted();
}

StringBuffer::StringBuffer(String* s, bool consume) {
    if (s != nullptr) {
        const StringBuffer* b = s->getBuffer();
        chars = allocSlots(b->len);
        capacity = b->len;
        if (b->len > 0) memcpy(chars, b->chars, sizeof(int32_t) * (size_t)b->len);
        len = b->len;
        if (consume && s != String::sentinel()) delete s;
    }
    counted();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars(allocSlots(other.capacity)), len(other.len), capacity(other.capacity), increment(other.increment) {
    if (len > 0) memcpy(chars, other.chars, sizeof(int32_t) * (size_t)len);
    counted();
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this == &other) return *this;
    // Allocating before releasing the old array leaves this buffer unchanged if new throws.
    int32_t* fresh = allocSlots(other.capacity);
    if (other.len > 0) memcpy(fresh, other.chars, sizeof(int32_t) * (size_t)other.len);
    delete[] chars;
    chars = fresh;
    len = other.len;
    capacity = other.capacity;
    increment = other.increment;
    return *this;
}

StringBuffer::~StringBuffer() {
    delete[] chars;
    chars = nullptr;
    existing.fetch_sub(1, std::memory_order_relaxed);
}

void StringBuffer::adopt(StringBuffer* other) {
    if (other == nullptr || other == this) return;
    delete[] chars;
    chars = other->chars;
    len = other->len;
    capacity = other->capacity;
    increment = other->increment;
    // Detaches the array so that deleting other does not free what this buffer now holds.
    other->chars = nullptr;
    other->len = other->capacity = 0;
    delete other;
}

void StringBuffer::checkIndex(const char* op, int i) const {
    if (i < 0 || i >= len) {
        throw new Exception(String::tmp->append(op)->append(" index = ")->append(i)->append(", len = ")->append(len));
    }
}

char StringBuffer::charAt(int i) const {
    checkIndex("StringBuffer::charAt:", i);
    return (char)chars[i];
}

void StringBuffer::setCharAt(int i, char c) {
    checkIndex("StringBuffer::setCharAt:", i);
    chars[i] = (signed char)c;
}

void StringBuffer::ensureCapacity(int n) {
    if (n <= 0 || capacity - len >= n) return;
    long long want = (long long)len + n;
    if (want > 0x7fffffff) throw new Exception("StringBuffer::ensureCapacity: too large");
    // Example: capacity 10 and len 10 with n 20 and increment 16 need 30 slots, so two increments
    // are added and the capacity becomes 42.
    long long cap = capacity;
    long long inc = increment > 0 ? increment : 16;
    // Grow by whole increments; jump straight to the number needed.
    if (cap < want) cap += ((want - cap + inc - 1) / inc) * inc;
    if (cap > 0x7fffffff) cap = want;
    int32_t* fresh = allocSlots((int)cap);
    if (len > 0) memcpy(fresh, chars, sizeof(int32_t) * (size_t)len);
    delete[] chars;
    chars = fresh;
    capacity = (int)cap;
}

// Shifts the tail n slots to the right and leaves len as it was; index len is allowed and moves
// nothing. Callers must fill the gap and then add n to len.
void StringBuffer::moveRight(int index, int n) {
    if (index < 0 || index > len) {
        throw new Exception(
            String::tmp->append("StringBuffer::insert: index = ")->append(index)->append(", len = ")->append(len));
    }
    ensureCapacity(n);
    if (index < len) memmove(chars + index + n, chars + index, sizeof(int32_t) * (size_t)(len - index));
}

void StringBuffer::insert(int index, char c) {
    moveRight(index, 1);
    chars[index] = (signed char)c;
    len += 1;
}

void StringBuffer::insert(int index, long long v) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also covers the smallest long long, whose magnitude does not
    // fit the signed type. Its 19 digits and the sign fit in digits.
    unsigned long long m = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = (char)('0' + (int)(m % 10));
        m /= 10;
    } while (m != 0);
    if (v < 0) digits[n++] = '-';
    moveRight(index, n);
    // Digits were produced from the right: -205 is held as 5, 0, 2, - and is copied backwards.
    for (int i = 0; i < n; i++) chars[index + i] = digits[n - 1 - i];
    len += n;
}

void StringBuffer::insert(int index, int v) { insert(index, (long long)v); }
void StringBuffer::insert(int index, long v) { insert(index, (long long)v); }

void StringBuffer::insert(int index, const char* text) {
    if (text == nullptr) text = "<null>";
    insert(index, text, 0, textLength(text));
}

void StringBuffer::insert(int index, const char* text, int offset, int count) {
    if (count <= 0) {
        if (index < 0 || index > len) moveRight(index, 0);  // reports the bad index
        return;
    }
    if (text == nullptr || offset < 0) {
        throw new Exception(String::tmp->append("StringBuffer::insert: offset = ")
                                ->append(offset)
                                ->append(", count = ")
                                ->append(count));
    }
    moveRight(index, count);
    for (int i = 0; i < count; i++) chars[index + i] = (signed char)text[offset + i];
    len += count;
}

void StringBuffer::append(const StringBuffer* other) {
    if (other == nullptr) return;
    // The length is read before anything changes, so appending a buffer to itself copies its
    // original characters once.
    int n = other->len;
    ensureCapacity(n);  // other may be this buffer: its array can move here
    if (n > 0) memmove(chars + len, other->chars, sizeof(int32_t) * (size_t)n);
    len += n;
}

void StringBuffer::deleteChars(int start, int end) {
    // An end past the text means up to its end; start is then checked against the shortened end.
    if (end > len) end = len;
    if (start < 0 || start > end) {
        throw new Exception(String::tmp->append("StringBuffer::delete: start = ")
                                ->append(start)
                                ->append(", end = ")
                                ->append(end)
                                ->append(", len = ")
                                ->append(len));
    }
    if (start == end) return;
    // Closes the gap: deleting 1 to 3 from abcdef moves def to index 1 and leaves adef with len 4.
    memmove(chars + start, chars + end, sizeof(int32_t) * (size_t)(len - end));
    len -= end - start;
}

void StringBuffer::truncate(int n) {
    if (n < 0) n = 0;
    if (n < len) len = n;
}

bool StringBuffer::equals(const char* text) const {
    if (text == nullptr) return false;
    int i = 0;
    for (; i < len; i++) {
        // The NUL test stops at the end of a shorter text before anything past its terminator is
        // read.
        if (text[i] == 0 || chars[i] != (signed char)text[i]) return false;
    }
    return text[i] == 0;
}

bool StringBuffer::equals(const StringBuffer* other) const {
    if (other == nullptr || other->len != len) return false;
    // Equal characters have equal slots, so comparing raw memory is enough; an empty buffer may
    // have no array.
    return len == 0 || memcmp(chars, other->chars, sizeof(int32_t) * (size_t)len) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    if (text == nullptr) return false;
    int n = (int)strlen(text);
    if (n != len) return false;
    for (int i = 0; i < len; i++) {
        // toupper needs a value in the unsigned char range, so the sign-extended slot is narrowed
        // first: -23 becomes 0xE9.
        int a = toupper((unsigned char)(char)chars[i]);
        int b = toupper((unsigned char)text[i]);
        if (a != b) return false;
    }
    return true;
}

bool StringBuffer::startsWith(const char* text) const {
    if (text == nullptr) return false;
    for (int i = 0; text[i] != 0; i++) {
        if (i >= len || chars[i] != (signed char)text[i]) return false;
    }
    return true;
}

bool StringBuffer::endsWith(const char* text) const {
    if (text == nullptr) return false;
    int n = (int)strlen(text);
    if (n > len) return false;
    int start = len - n;
    for (int i = 0; i < n; i++) {
        if (chars[start + i] != (signed char)text[i]) return false;
    }
    return true;
}

// An empty text matches at from while from is below len, and gives -1 otherwise.
int StringBuffer::indexOf(const char* text, int from) const {
    if (text == nullptr) return -1;
    if (from < 0) from = 0;
    int n = (int)strlen(text);
    for (int i = from; i < len; i++) {
        // Fewer than n characters remain from here on, so no later start can match.
        if (i + n > len) return -1;
        int k = 0;
        while (k < n && chars[i + k] == (signed char)text[k]) k++;
        if (k == n) return i;
    }
    return -1;
}

int StringBuffer::indexOf(char c, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < len; i++) {
        if (chars[i] == (signed char)c) return i;
    }
    return -1;
}

int StringBuffer::lastIndexOf(const char* text) const {
    if (text == nullptr) return -1;
    int n = (int)strlen(text);
    if (n == 0) return len;
    // A text longer than the buffer makes i negative at once and gives -1.
    for (int i = len - n; i >= 0; i--) {
        int k = 0;
        while (k < n && chars[i + k] == (signed char)text[k]) k++;
        if (k == n) return i;
    }
    return -1;
}

int StringBuffer::lastIndexOf(char c) const {
    for (int i = len - 1; i >= 0; i--) {
        if (chars[i] == (signed char)c) return i;
    }
    return -1;
}

StringBuffer* StringBuffer::substring(int begin, int end) const {
    if (begin < 0 || end < begin || end > len) {
        throw new Exception(String::tmp->append("StringBuffer::substring:")
                                ->append(" beginIndex = ")
                                ->append(begin)
                                ->append(", endIndex = ")
                                ->append(end)
                                ->append(", len = ")
                                ->append(len));
    }
    // end is exclusive, and equal bounds give an empty buffer. The new buffer belongs to the
    // caller.
    auto* b = new StringBuffer(end - begin, 16);
    if (end > begin) memcpy(b->chars, chars + begin, sizeof(int32_t) * (size_t)(end - begin));
    b->len = end - begin;
    return b;
}

StringBuffer* StringBuffer::toUpperCase() const {
    auto* b = new StringBuffer(len, 16);
    for (int i = 0; i < len; i++) b->chars[i] = (signed char)toupper((unsigned char)(char)chars[i]);
    b->len = len;
    return b;
}

// out needs len + 1 bytes, since a NUL is added after the text. NUL characters inside the text are
// copied as they are, so strlen of the result can be less than len.
void StringBuffer::getBytes(char* out) const {
    for (int i = 0; i < len; i++) out[i] = (char)chars[i];
    out[len] = 0;
}
