/*
 * Gives page rendering its view of the running daemon: settings, the first configuration error,
 * editor values, the log and inserts registered by other parts. DaemonPageEnvironment holds no
 * data of its own; its methods read theConfig and processLog() at the time of the call, so both
 * must exist before a page is made. Editor values come from EditorForm::current() while there is a
 * form, else from the item. provided() asks the PageInserts table before its own markers.
 */
#include "web/PageEnvironment.h"

#include <memory>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/EditorForm.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Object.h"

std::mutex& PageInserts::lock() {
    static std::mutex m;
    return m;
}

std::map<std::string, PageInserts::Provider>& PageInserts::table() {
    // Never destroyed: pages may still be made while the exit handlers run.
    static auto* t = new std::map<std::string, Provider>();
    return *t;
}

void PageInserts::set(const std::string& marker, Provider provider) {
    std::lock_guard<std::mutex> guard(lock());
    table()[marker] = std::move(provider);
}

bool PageInserts::get(const std::string& marker, std::string& text) {
    // Copied under the lock but called after its release, so a slow provider holds up no other
    // page and one that uses PageInserts itself does not deadlock.
    Provider p;
    {
        std::lock_guard<std::mutex> guard(lock());
        auto it = table().find(marker);
        // An empty function counts as no provider, so setting one withdraws the marker.
        if (it == table().end() || !it->second) return false;
        p = it->second;
    }
    text = p();
    return true;
}

namespace {

std::string activeText(const char* name) { return theConfig->getActiveValue(name)->str(); }

ConfigItem* itemOrThrow(const char* name) {
    ConfigItem* item = theConfig->getItem(name);
    if (!item) throw new Exception(String::tmp->append(name)->append(" does not exist"));
    return item;
}

bool isLink(const std::string& help) {
    return help.rfind("/", 0) == 0 || help.rfind("http://", 0) == 0 || help.rfind("https://", 0) == 0;
}

}  // namespace

std::string DaemonPageEnvironment::httpDir() { return activeText("httpDir"); }
std::string DaemonPageEnvironment::cssFile() { return activeText("CSSFile"); }
std::string DaemonPageEnvironment::logoURL() { return activeText("logoURL"); }
int DaemonPageEnvironment::portNo() { return theConfig->getActiveInt("portNo"); }
std::string DaemonPageEnvironment::configDir() { return theConfig->configDir.str(); }

std::string DaemonPageEnvironment::serviceUser() {
    const char* u = theConfig->user.c_str();
    // A std::string must not be built from a null pointer.
    return u ? u : "";
}

std::string DaemonPageEnvironment::serviceGroup() {
    const char* g = theConfig->group.c_str();
    return g ? g : "";
}

bool DaemonPageEnvironment::imageToolUTF8() { return theConfig->useUTF8; }

PageEnvironment::ConfigError DaemonPageEnvironment::configError() {
    // One lock covers the three copies, so text, help and level belong together.
    std::lock_guard<std::mutex> guard(theConfig->errorLock);
    ConfigError e;
    e.text = theConfig->errorText.str();
    e.help = theConfig->errorHelp.str();
    e.level = theConfig->errorLevel;
    return e;
}

void DaemonPageEnvironment::requestReload() { theConfig->requestReload(); }

// A page answering a form post shows what that post applied; every other
// page shows the editor values, which only saved settings reach.
std::string DaemonPageEnvironment::editorValueText(const char* name) {
    // Looked up before the form is asked, so an unknown name throws with or without a form.
    ConfigItem* item = itemOrThrow(name);
    if (const EditorForm* form = EditorForm::current()) return form->valueText(item);
    // toString() hands over a new String, which is released here.
    std::unique_ptr<String> text(item->editorValue->toString());
    return text->str();
}

bool DaemonPageEnvironment::editorBoolean(const char* name) {
    ConfigItem* item = itemOrThrow(name);
    // Runs even when a form supplies the answer, so that its check for a Boolean item applies in
    // both cases.
    bool value = theConfig->getEditorBoolean(name);
    if (const EditorForm* form = EditorForm::current()) return form->booleanValue(item);
    return value;
}

std::string DaemonPageEnvironment::editorNote(const char* name) {
    ConfigItem* item = itemOrThrow(name);
    if (const EditorForm* form = EditorForm::current()) return form->note(item);
    return item->editorNote.str();
}

std::string DaemonPageEnvironment::memoryLog() {
    std::unique_ptr<String> text(processLog()->getMemoryLog());
    return text ? text->str() : "";
}

bool DaemonPageEnvironment::provided(const std::string& marker, std::string& text) {
    // A registered provider takes precedence over the built-in texts below.
    if (PageInserts::get(marker, text)) return true;
    if (marker == "<!-- config -->") {
        // dumpHTML builds its text in the configuration's one dump buffer.
        static std::mutex dumpLock;
        std::lock_guard<std::mutex> guard(dumpLock);
        theConfig->dumpHTML();
        // Copied while dumpLock is still held, since the next dump reuses the buffer.
        text = theConfig->dumpBuffer.str();
        return true;
    }
    if (marker == "firstErrorHelp") {
        // The help of the first error is either a link (shown by the banner)
        // or instructions, which configuration pages show in full.
        ConfigError e = configError();
        text = isLink(e.help) ? "" : e.help;
        return true;
    }
    return false;
}
