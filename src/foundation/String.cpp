/*
 * Wraps an owned StringBuffer and adds a cached C string plus the ownership marks that
 * concatenation chains rely on. An append compares this with the sentinel's address: there it
 * makes a new temporary, elsewhere it edits in place. Methods that alter a string already in use
 * call changed first, so a cached copy cannot outlive its text. The consuming operations take the
 * content out of their argument and delete it, sparing the sentinel.
 */
#include "foundation/String.h"

#include <strings.h>
#include <cstring>
#include "foundation/Log.h"

namespace {

// The sentinel lives in static storage; its address is all that chains need,
// so it is usable even before its constructor has run.
alignas(String) unsigned char sentinelStorage[sizeof(String)];
// The raw storage gets no destructor call at exit, so the sentinel stays in place while other
// static objects are torn down.
struct SentinelInit {
    SentinelInit() { new (sentinelStorage) String(); }
} sentinelInit;

}  // namespace

String* String::sentinel() { return reinterpret_cast<String*>(sentinelStorage); }

String::String() : buffer(new StringBuffer()) {}

String::String(const char* text) : buffer(new StringBuffer(text)) {}

String::String(const char* text, int count) : buffer(new StringBuffer(count > 0 ? count : 0, 16)) {
    if (text == nullptr)
        buffer->insert(0, "<null>");
    else if (count > 0)
        buffer->insert(0, text, 0, count);
}

String::String(const std::string& text) : buffer(new StringBuffer((int)text.size(), 16)) {
    buffer->insert(0, text.data(), 0, (int)text.size());
}

String::String(const String& other) : Object(other), buffer(new StringBuffer(*other.buffer)) {}

// Moves both the buffer and the cached C string, leaving isTmp false on the new object. Null, the
// sentinel or a string whose magic does not match gives an empty string, and nothing is deleted.
String::String(String* tmp) {
    if (tmp == nullptr || tmp == sentinel() || !tmp->isValid()) {
        buffer = new StringBuffer();
        return;
    }
    buffer = tmp->buffer;
    cString = tmp->cString.exchange(nullptr);
    // tmp gets a fresh buffer so that its destructor has one of its own to delete.
    tmp->buffer = new StringBuffer();
    delete tmp;
}

String::String(const StringBuffer* b) : buffer(b != nullptr ? new StringBuffer(*b) : new StringBuffer()) {}

String::String(StringBuffer* b, bool adopt) {
    if (b == nullptr)
        buffer = new StringBuffer();
    else if (adopt)
        buffer = b;
    else
        buffer = new StringBuffer(*b);
}

String::~String() {
    // Volatile accesses: the compiler may otherwise drop the store to a dying
    // object, and the check would miss a second destruction.
    volatile int* guard = &magic;
    // On a mismatch the pointers are not touched, since they may already have been deleted.
    if (*guard != MAGIC) {
        processLog()->log(1, "tried to free invalid String");
        return;
    }
    delete buffer;
    buffer = nullptr;
    delete[] cString.exchange(nullptr);
    *guard = 0;
}

// Frees the cached copy, so pointers that c_str returned earlier become invalid with it.
void String::changed() { delete[] cString.exchange(nullptr); }

void String::assign(const String* other) {
    if (other == nullptr || other == this) return;
    if (this == sentinel()) return;
    changed();
    *buffer = *other->buffer;
}

void String::set(const char* text) {
    if (this == sentinel()) return;
    changed();
    buffer->truncate(0);
    buffer->append(text == nullptr ? "<null>" : text);
}

void String::take(String* s) {
    if (s == nullptr || s == this || s == sentinel()) return;
    if (this == sentinel()) {  // the sentinel never changes
        free(s);
        return;
    }
    changed();
    s->changed();
    // The buffers are swapped rather than copied; deleting s then also frees the old text of this
    // string.
    StringBuffer* mine = buffer;
    buffer = s->buffer;
    s->buffer = mine;
    delete s;
}

String* String::newTmp() {
    auto* s = new String();
    s->isTmp = true;
    return s;
}

String* String::append(const char* text) {
    // The caller must go on with the returned pointer: from the sentinel it is a new object, and
    // the sentinel's own buffer is not touched.
    String* r = this == sentinel() ? newTmp() : this;
    r->changed();
    r->buffer->append(text == nullptr ? "<null>" : text);
    return r;
}

String* String::append(const String* s) {
    if (s == nullptr) return append("<null>");
    String* r = this == sentinel() ? newTmp() : this;
    r->changed();
    r->buffer->append(s->buffer);
    return r;
}

String* String::append(const StringBuffer* b) {
    if (b == nullptr) return append("<null>");
    String* r = this == sentinel() ? newTmp() : this;
    r->changed();
    r->buffer->append(b);
    return r;
}

String* String::append(char c) {
    String* r = this == sentinel() ? newTmp() : this;
    r->changed();
    r->buffer->append(c);
    return r;
}

String* String::append(int v) { return append((long long)v); }
String* String::append(long v) { return append((long long)v); }

String* String::append(long long v) {
    String* r = this == sentinel() ? newTmp() : this;
    r->changed();
    r->buffer->append(v);
    return r;
}

String* String::appendTmp(String* s) {
    if (s == nullptr) return append("<null>");
    if (s == sentinel()) return this == sentinel() ? newTmp() : this;
    if (this == sentinel()) {
        s->isTmp = true;
        return s;
    }
    append((const String*)s);
    // Appending a string to itself doubles the text, ab to abab, and must not delete the receiver.
    if (s != this) delete s;
    return this;
}

bool String::equals(const String* s) const { return s != nullptr && buffer->equals(s->buffer); }

bool String::equalsIgnoreCase(const String* s) const { return s != nullptr && buffer->equalsIgnoreCase(s->c_str()); }

// Zero means equal without regard to case; null compares like an empty text.
int String::compareTo(const char* text) const { return strcasecmp(c_str(), text == nullptr ? "" : text); }

const char* String::c_str() const {
    char* cached = cString.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    char* made = new char[(size_t)buffer->length() + 1];
    buffer->getBytes(made);
    // A reader that filled the cache first wins; its copy is the same text.
    if (cString.compare_exchange_strong(cached, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    // The failed exchange has put the winner's pointer into cached, so both threads return the
    // same copy.
    return cached;
}

String* String::substring(int begin, int end) const { return new String(buffer->substring(begin, end), true); }

String* String::substring(int begin) const { return substring(begin, length()); }

String* String::replace(char from, char to) const {
    // Works on a copy that the result adopts, so this string and its cache are unchanged.
    auto* b = new StringBuffer(*buffer);
    for (int i = 0; i < b->length(); i++) {
        if (b->charAt(i) == from) b->setCharAt(i, to);
    }
    return new String(b, true);
}

String* String::toUpperCase() const { return new String(buffer->toUpperCase(), true); }

String* String::valueOf(int v) { return valueOf((long long)v); }
String* String::valueOf(long v) { return valueOf((long long)v); }

String* String::valueOf(long long v) {
    auto* s = new String();
    // The string is new and has no cached copy yet, so its buffer can be filled directly.
    s->buffer->append(v);
    return s;
}

bool String::instanceOf(const char* className) const {
    return className != nullptr && (strcmp(className, "String") == 0 || strcmp(className, "Object") == 0);
}

String* String::toString() const { return new String(*this); }

void String::free(String* s) {
    if (s == nullptr || s == sentinel()) return;
    if (s->isTmp) {
        delete s;
        return;
    }
    // The message copies the text of s into a temporary of its own; s remains with its owner.
    processLog()->log(1, sentinel()->append("String::free: non-tmp string:")->append(" <")->append(s)->append(">"));
}
