/*
 * Keeps the four value objects of a setting in step with its type tag. Each constructor fixes the
 * tag and builds four separate objects of the matching class, and the helpers switch on the tag to
 * cast an Object pointer back before they read, write, compare or delete it. Text enters the file
 * or editor slot through setFromText, and values then move between slots through copyValue, which
 * writes into the existing target object. The casts check nothing, so the tag given to a static
 * helper must match the objects given with it.
 */
#include "config/ConfigItem.h"

#include "foundation/Boolean.h"
#include "foundation/Integer.h"
#include "foundation/String.h"

namespace {

Object* newValue(ConfigItem::Type type, const Object* from) {
    switch (type) {
    case ConfigItem::BOOLEAN: return new Boolean(static_cast<const Boolean*>(from)->value);
    case ConfigItem::INTEGER: return new Integer(static_cast<const Integer*>(from)->value);
    default: return new String(*static_cast<const String*>(from));
    }
}

}  // namespace

ConfigItem::ConfigItem(const char* itemName, bool value) : name(itemName), line(-1), type(BOOLEAN) {
    // proto is only a source on the stack. Four separate heap copies are made from it, so a later
    // change of one slot leaves the other three alone.
    Boolean proto(value);
    defaultValue = newValue(type, &proto);
    editorValue = newValue(type, &proto);
    fileValue = newValue(type, &proto);
    activeValue = newValue(type, &proto);
}

ConfigItem::ConfigItem(const char* itemName, int value) : name(itemName), line(-1), type(INTEGER) {
    Integer proto(value);
    defaultValue = newValue(type, &proto);
    editorValue = newValue(type, &proto);
    fileValue = newValue(type, &proto);
    activeValue = newValue(type, &proto);
}

ConfigItem::ConfigItem(const char* itemName, const char* value) : name(itemName), line(-1), type(TEXT) {
    String proto(value);
    defaultValue = newValue(type, &proto);
    editorValue = newValue(type, &proto);
    fileValue = newValue(type, &proto);
    activeValue = newValue(type, &proto);
}

ConfigItem::~ConfigItem() {
    deleteValue(defaultValue);
    deleteValue(editorValue);
    deleteValue(fileValue);
    deleteValue(activeValue);
}

// The cast picks the class that newValue created, so type must not change between construction and
// destruction.
void ConfigItem::deleteValue(Object* value) {
    switch (type) {
    case BOOLEAN: delete static_cast<Boolean*>(value); break;
    case INTEGER: delete static_cast<Integer*>(value); break;
    default: delete static_cast<String*>(value); break;
    }
}

void ConfigItem::setFromText(Type type, Object* target, const char* text) {
    switch (type) {
    case BOOLEAN: static_cast<Boolean*>(target)->value = Boolean::parse(text); break;
    case INTEGER: static_cast<Integer*>(target)->value = Integer::parse(text); break;
    default: static_cast<String*>(target)->set(text); break;
    }
}

void ConfigItem::copyValue(Type type, Object* target, const Object* source) {
    // Copying a slot onto itself is a no-op, so String::assign is not handed its own object as the
    // source here.
    if (target == source) return;
    switch (type) {
    case BOOLEAN: static_cast<Boolean*>(target)->value = static_cast<const Boolean*>(source)->value; break;
    case INTEGER: static_cast<Integer*>(target)->value = static_cast<const Integer*>(source)->value; break;
    default: static_cast<String*>(target)->assign(static_cast<const String*>(source)); break;
    }
}

bool ConfigItem::sameValue(Type type, const Object* a, const Object* b) {
    switch (type) {
    case BOOLEAN: return static_cast<const Boolean*>(a)->value == static_cast<const Boolean*>(b)->value;
    case INTEGER: return static_cast<const Integer*>(a)->value == static_cast<const Integer*>(b)->value;
    default: return static_cast<const String*>(a)->equals(static_cast<const String*>(b));
    }
}

String* ConfigItem::valueText(Type type, const Object* value) {
    switch (type) {
    // Booleans read "on" and "off" here, while EditorForm::valueText gives "true" and "false" for
    // a posted one; the two texts are not interchangeable.
    case BOOLEAN: return new String(static_cast<const Boolean*>(value)->value ? "on" : "off");
    case INTEGER: return String::valueOf(static_cast<const Integer*>(value)->value);
    default: return new String(*static_cast<const String*>(value));
    }
}

void ConfigItem::setFileValueFromText(const char* text) { setFromText(type, fileValue, text); }

// A null text is treated as an empty string, so the parsers and String::set are not given a null
// pointer.
void ConfigItem::setEditorValueFromText(String* text) { setFromText(type, editorValue, text ? text->c_str() : ""); }

void ConfigItem::copyFileToEditor() { copyValue(type, editorValue, fileValue); }

void ConfigItem::copyEditorToFile() {
    // The typed editor password must never reach the configuration file.
    if (name.equalsIgnoreCase("password")) return;
    copyValue(type, fileValue, editorValue);
}

void ConfigItem::copyFileToActive() { copyValue(type, activeValue, fileValue); }
