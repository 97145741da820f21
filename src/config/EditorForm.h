#pragma once

#include <map>
#include <string>

#include "config/ConfigItem.h"

// What one configuration form post shows on the page that answers it: the
// values it posted (once its password was right) and the notes beside the
// fields. They never go into the process-wide editor values, so every other
// visitor's page, and every later post, sees only what was saved.
class EditorForm {
public:
    // Parses value by the item's type into this form; throws the parse
    // exception (Boolean::parse, Integer::parse).
    void post(const ConfigItem* item, const char* value);
    bool posted(const ConfigItem* item) const;
    // The posted value as the item's editor value would read: "true"/"false",
    // decimal, or the text; falls back to the item's editor value.
    std::string valueText(const ConfigItem* item) const;
    bool booleanValue(const ConfigItem* item) const;
    int integerValue(const ConfigItem* item) const;
    // Copies the posted value into the item's file value; false when this
    // form did not post the item.
    bool copyToFile(ConfigItem* item) const;

    void setNote(const ConfigItem* item, const std::string& html);
    // The note of this form, else the item's own.
    std::string note(const ConfigItem* item) const;

    // The form whose answer page the calling thread is making, or null.
    static const EditorForm* current();
    // Makes form the calling thread's current one for its lifetime.
    class Answering {
    public:
        explicit Answering(const EditorForm* form);
        ~Answering();
        Answering(const Answering&) = delete;
        Answering& operator=(const Answering&) = delete;

    private:
        const EditorForm* previous;
    };

private:
    struct Value {
        ConfigItem::Type type = ConfigItem::TEXT;
        bool flag = false;
        int number = 0;
        std::string text;
    };
    static std::string key(const ConfigItem* item);
    std::map<std::string, Value> values;  // by item name in lower case
    std::map<std::string, std::string> notes;
};
