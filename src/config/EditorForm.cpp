/*
 * Holds the values and notes of one form post apart from the shared ConfigItem objects. A posted
 * text is parsed into a map entry under the item's name; the readers look that entry up and fall
 * back to the item's own editor value or note when there is none. Only copyToFile writes to an
 * item, and only to its file value. The form being answered is reached through a thread-local
 * pointer that an Answering object sets and restores.
 */
#include "config/EditorForm.h"

#include <cctype>
#include <memory>

#include "foundation/Boolean.h"
#include "foundation/Integer.h"
#include "foundation/Object.h"

namespace {

thread_local const EditorForm* answering = nullptr;

}  // namespace

std::string EditorForm::key(const ConfigItem* item) {
    std::string k = item->name.str();
    // tolower is undefined for negative char values, hence the cast to unsigned char.
    for (char& c : k) c = (char)tolower((unsigned char)c);
    return k;
}

void EditorForm::post(const ConfigItem* item, const char* value) {
    Value v;
    v.type = item->getType();
    switch (v.type) {
    case ConfigItem::BOOLEAN: v.flag = Boolean::parse(value); break;
    case ConfigItem::INTEGER: v.number = Integer::parse(value); break;
    default: v.text = value; break;
    }
    // Reached only when parsing did not throw, so a rejected value leaves an earlier entry
    // untouched. A second post of the same item replaces the first.
    values[key(item)] = v;
}

bool EditorForm::posted(const ConfigItem* item) const { return values.count(key(item)) > 0; }

std::string EditorForm::valueText(const ConfigItem* item) const {
    auto it = values.find(key(item));
    if (it == values.end()) {
        std::unique_ptr<String> text(item->editorValue->toString());
        return text->str();
    }
    const Value& v = it->second;
    switch (v.type) {
    case ConfigItem::BOOLEAN: return v.flag ? "true" : "false";
    case ConfigItem::INTEGER: return std::to_string(v.number);
    default: return v.text;
    }
}

bool EditorForm::booleanValue(const ConfigItem* item) const {
    auto it = values.find(key(item));
    // flag is filled only for BOOLEAN entries, so another type falls back too. The item itself
    // must then be BOOLEAN, because its editor value is cast without a check.
    if (it == values.end() || it->second.type != ConfigItem::BOOLEAN)
        return static_cast<const Boolean*>(item->editorValue)->value;
    return it->second.flag;
}

int EditorForm::integerValue(const ConfigItem* item) const {
    auto it = values.find(key(item));
    if (it == values.end() || it->second.type != ConfigItem::INTEGER)
        return static_cast<const Integer*>(item->editorValue)->value;
    return it->second.number;
}

bool EditorForm::copyToFile(ConfigItem* item) const {
    auto it = values.find(key(item));
    // The type test guarantees that the casts below fit the class of the item's file value.
    if (it == values.end() || it->second.type != item->getType()) return false;
    const Value& v = it->second;
    switch (v.type) {
    case ConfigItem::BOOLEAN: static_cast<Boolean*>(item->fileValue)->value = v.flag; break;
    case ConfigItem::INTEGER: static_cast<Integer*>(item->fileValue)->value = v.number; break;
    default: static_cast<String*>(item->fileValue)->set(v.text.c_str()); break;
    }
    return true;
}

void EditorForm::setNote(const ConfigItem* item, const std::string& html) { notes[key(item)] = html; }

std::string EditorForm::note(const ConfigItem* item) const {
    auto it = notes.find(key(item));
    return it != notes.end() ? it->second : item->editorNote.str();
}

const EditorForm* EditorForm::current() { return answering; }

// previous is saved before answering changes, so nested objects on one thread work as long as they
// end in reverse order. The form is not owned and must outlive this object.
EditorForm::Answering::Answering(const EditorForm* form) : previous(answering) { answering = form; }

EditorForm::Answering::~Answering() { answering = previous; }
