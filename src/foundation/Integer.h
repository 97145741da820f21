#pragma once
#include "foundation/Object.h"

class Integer : public Object {
public:
    explicit Integer(int v = 0) : value(v) {}
    int intValue() const { return value; }
    void setValue(int v) { value = v; }

    bool instanceOf(const char* className) const override;
    String* toString() const override;

    // Leading spaces, an optional '-', decimal digits (no range check: the
    // value wraps modulo 2^32); "on" gives 1 and "off" gives 0. Other text
    // throws an Exception pointer "invalid integer <text>".
    static int parse(const char* text);

    int value;
};
