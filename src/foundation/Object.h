#pragma once
// Root of the boxed value classes (String, Integer, Boolean): a run-time type
// test by class name and a conversion to text.

class String;

class Object {
public:
    // True for the object's own class name or "Object" (exact comparison).
    virtual bool instanceOf(const char* className) const = 0;
    // A new heap String (not temporary); the caller deletes it.
    virtual String* toString() const = 0;
    // Values are normally deleted through their concrete type; the virtual
    // destructor keeps deleting through Object* well defined too.
    virtual ~Object() = default;

protected:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
};
