#include "web/WebStartStore.h"

#include <unistd.h>
#include <cctype>

#include "foundation/Log.h"

namespace {

// The values come from a client and end up inside an XML file: they may
// only ever be text there.
std::string element(const std::string& value) {
    std::string text;
    for (char c : value) {
        switch (c) {
        case '&': text += "&amp;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        default: text += c;
        }
    }
    return "<argument>" + text + "</argument>\n\t\t";
}

}  // namespace

std::string WebStartStore::maskSecrets(const std::string& arguments) {
    // A start page may hand the client its login; such values stay out of the log.
    std::string out;
    size_t start = 0;
    while (start < arguments.size()) {
        size_t end = arguments.find_first_of("\n<>&", start);
        if (end == std::string::npos) end = arguments.size();
        std::string field = arguments.substr(start, end - start);
        size_t eq = field.find('=');
        std::string name = field.substr(0, eq == std::string::npos ? 0 : eq);
        for (char& c : name) c = (char)tolower((unsigned char)c);
        if (eq != std::string::npos &&
            (name.find("passw") != std::string::npos || name.find("secret") != std::string::npos))
            field = field.substr(0, eq + 1) + "***";
        out += field;
        if (end < arguments.size()) out += arguments[end];
        start = end + 1;
    }
    return out;
}

WebStartStore& WebStartStore::instance() {
    // Never destroyed: a request may still use it while the exit handlers run.
    static auto* store = new WebStartStore();
    return *store;
}

void WebStartStore::setClock(time_t (*c)()) {
    std::lock_guard<std::mutex> guard(mutex);
    clock = c;
}

void WebStartStore::setSleep(void (*s)()) {
    std::lock_guard<std::mutex> guard(mutex);
    sleeper = s;
}

std::string WebStartStore::getArguments() {
    std::lock_guard<std::mutex> guard(mutex);
    return arguments;
}

void WebStartStore::storePost(const std::string& decoded, const std::string& from) {
    std::lock_guard<std::mutex> guard(mutex);
    arguments = element(decoded);
    peer = from;
    stored = now();
}

void WebStartStore::storeQuery(const std::string& query, const std::string& from) {
    std::unique_lock<std::mutex> guard(mutex);
    // Fresh arguments belong to another start that has not fetched its file
    // yet; give it its turn. The loop is bounded by the 10-second age limit
    // and by a count, so a clock that stands still cannot hold us.
    for (int waited = 0; waited < 11 && !arguments.empty() && now() - stored <= 10; waited++) {
        void (*s)() = sleeper;
        guard.unlock();
        if (s)
            s();
        else
            sleep(1);
        guard.lock();
    }
    arguments.clear();
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        arguments += element(query.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    peer = from;
    stored = now();
}

bool WebStartStore::insertInto(std::string& page, const std::string& from) {
    std::lock_guard<std::mutex> guard(mutex);
    if (peer != from || arguments.empty() || now() - stored >= 120) return false;
    // A Web Start file without argument elements has nowhere to take them.
    size_t at = page.find("<argument>");
    if (at == std::string::npos) return false;
    page.insert(at, arguments);
    processLog()->log(1, String::tmp->append("Insert args: ")->append(maskSecrets(arguments)));
    return true;
}
