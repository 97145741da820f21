#pragma once

#include "foundation/String.h"

class Object;

// One named, typed setting with its four values: the built-in default, the
// value the web editor shows, the value read from the configuration files and
// the value in force. The four value objects share one class (Boolean, Integer
// or String) and are never replaced, only changed in place, so a pointer to a
// value stays valid across a re-read of the files.
class ConfigItem {
public:
    enum Type { BOOLEAN, INTEGER, TEXT };

    ConfigItem(const char* name, bool value);
    ConfigItem(const char* name, int value);
    ConfigItem(const char* name, const char* value);
    ~ConfigItem();
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    String name;
    Object* defaultValue;
    Object* editorValue;
    Object* fileValue;
    Object* activeValue;
    String editorNote;  // HTML shown beside the item's input in the editor
    int line;           // line that set the item in the files read, -1 for none

    Type getType() const { return type; }

    // Parse text by the item's type into one value (Boolean::parse,
    // Integer::parse, or the text itself); throw the parse exception.
    void setFileValueFromText(const char* text);
    void setEditorValueFromText(String* text);
    void copyFileToEditor();
    void copyEditorToFile();  // leaves the item "password" alone
    void copyFileToActive();

    // Value helpers that work for any of the four slots.
    static void setFromText(Type type, Object* target, const char* text);
    static void copyValue(Type type, Object* target, const Object* source);
    static bool sameValue(Type type, const Object* a, const Object* b);
    // New heap String (caller deletes): "on"/"off", decimal, or the text.
    static String* valueText(Type type, const Object* value);

private:
    Type type;
    void deleteValue(Object* value);
};
