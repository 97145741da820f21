#pragma once
// Text object built on StringBuffer.
//
// Messages are built by concatenation chains that start at the process-wide
// sentinel String::tmp:
//     log->log(1, String::tmp->append("cannot bind socket to port ")->append(port));
// The first append on the sentinel creates one heap String marked temporary;
// the rest of the chain extends it in place. The receiver of the temporary
// (the log, an Exception constructor, String(String*), take, appendTmp,
// String::free) owns and deletes it. A chain that starts at an ordinary
// String extends that string and returns it.

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include "foundation/Object.h"
#include "foundation/StringBuffer.h"

class String;

// Handle for the sentinel: String::tmp->append(...), String::tmp.append(...)
// and comparisons such as (s == String::tmp) all work.
struct StringTmpRef {
    String* get() const;
    String* operator->() const { return get(); }
    operator String*() const { return get(); }
    template <class T>
    String* append(T v) const;
    String* appendTmp(String* s) const;
};

class String : public Object {
public:
    static constexpr int MAGIC = 0x12488421;

    String();
    String(const char* text);             // null gives "<null>"
    String(const char* text, int count);  // the first count bytes of text
    String(const std::string& text);
    String(const String& other);          // copy; never temporary
    String(String* tmp);                  // takes over tmp's buffer, deletes tmp
    String(const StringBuffer* b);        // copy of b's characters
    String(StringBuffer* b, bool adopt);  // adopt: owns b itself; otherwise copies
    String& operator=(const String& other) {
        assign(&other);
        return *this;
    }
    ~String() override;

    void assign(const String* other);  // self-assignment changes nothing; isTmp not copied
    void set(const char* text);
    void take(String* s);  // this gets s's content; s is deleted

    // Append family: on the sentinel a new temporary holding only the operand
    // is returned; on any other string the operand is appended in place and
    // the receiver is returned.
    String* append(const char* text);  // null appends "<null>"
    String* append(const String* s);
    String* append(const String& s) { return append(&s); }
    String* append(const std::string& s) { return append(s.c_str()); }
    String* append(const StringBuffer* b);
    String* append(char c);
    String* append(bool v) { return append(v ? 1 : 0); }
    String* append(int v);
    String* append(unsigned v) { return append((long long)v); }
    String* append(long v);
    String* append(unsigned long v) { return append((long long)v); }
    String* append(long long v);
    String* append(unsigned long long v) { return append((long long)v); }
    // On the sentinel returns s itself marked temporary; otherwise appends
    // s's text and deletes s.
    String* appendTmp(String* s);

    int length() const { return buffer->length(); }
    bool isEmpty() const { return buffer->length() == 0; }
    char charAt(int i) const { return buffer->charAt(i); }
    bool equals(const char* text) const { return buffer->equals(text); }
    bool equals(const String* s) const;
    bool equals(const String& s) const { return equals(&s); }
    bool equalsIgnoreCase(const char* text) const { return buffer->equalsIgnoreCase(text); }
    bool equalsIgnoreCase(const String* s) const;
    int compareTo(const char* text) const;  // strcasecmp of c_str() and text
    bool startsWith(const char* text) const { return buffer->startsWith(text); }
    bool endsWith(const char* text) const { return buffer->endsWith(text); }
    int indexOf(const char* text, int from = 0) const { return buffer->indexOf(text, from); }
    int indexOf(char c, int from = 0) const { return buffer->indexOf(c, from); }
    int lastIndexOf(const char* text) const { return buffer->lastIndexOf(text); }
    int lastIndexOf(char c) const { return buffer->lastIndexOf(c); }

    // NUL-terminated byte copy, cached until the next modification.
    const char* c_str() const;
    std::string str() const { return std::string(c_str(), (size_t)length()); }

    // New heap Strings (not temporary); the caller deletes them.
    String* substring(int begin, int end) const;
    String* substring(int begin) const;
    String* replace(char from, char to) const;
    String* toUpperCase() const;
    static String* valueOf(int v);
    static String* valueOf(long v);
    static String* valueOf(long long v);

    bool instanceOf(const char* className) const override;
    String* toString() const override;

    const StringBuffer* getBuffer() const { return buffer; }
    bool isTemporary() const { return isTmp; }
    bool isValid() const { return magic == MAGIC; }

    // Deletes a temporary string; a null pointer is ignored; a non-temporary
    // string is left alone and a warning goes to the process log.
    static void free(String* s);

    // The sentinel at which concatenation chains start; it never changes.
    static constexpr StringTmpRef tmp{};
    static String* sentinel();

protected:
    void changed();  // drops the cached C string

private:
    static String* newTmp();

    StringBuffer* buffer;
    // Shared strings (the configuration's values) are read by several
    // threads at once: the first c_str calls may race to fill the cache.
    mutable std::atomic<char*> cString{nullptr};
    bool isTmp = false;
    int magic = MAGIC;
};

// printf-style operations take only plain values: a String must be passed as
// its c_str().
template <class T>
inline constexpr bool isFormatArgument =
    !std::is_base_of_v<Object, std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>>;

inline String* StringTmpRef::get() const { return String::sentinel(); }
template <class T>
inline String* StringTmpRef::append(T v) const {
    return get()->append(v);
}
inline String* StringTmpRef::appendTmp(String* s) const { return get()->appendTmp(s); }
