#pragma once
#include "foundation/Object.h"

class Boolean : public Object {
public:
    explicit Boolean(bool v = false) : value(v) {}
    bool booleanValue() const { return value; }
    void setValue(bool v) { value = v; }

    bool instanceOf(const char* className) const override;
    String* toString() const override;  // "true" or "false"

    // "1", "on", "true" / "0", "off", "false" ignoring case and surrounding
    // blanks; anything else throws an Exception pointer "invalid boolean".
    static bool parse(const char* text);

    bool value;
};
