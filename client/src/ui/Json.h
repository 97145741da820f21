/*
 * Collects members in body_ without the outer braces; str adds them on a copy, so it can be called
 * at any time and gives "{}" for an empty object.
 */
#pragma once
// A small writer for one-line JSON objects.
#include <string>

namespace discloom {

std::string jsonString(const std::string& text);

class JsonObject {
public:
    JsonObject& add(const std::string& key, const std::string& value);
    // Without this overload a string literal would convert to bool. value must not be null.
    JsonObject& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonObject& add(const std::string& key, long long value);
    JsonObject& add(const std::string& key, int value) { return add(key, static_cast<long long>(value)); }
    JsonObject& add(const std::string& key, long value) { return add(key, static_cast<long long>(value)); }
    JsonObject& add(const std::string& key, double value);
    JsonObject& add(const std::string& key, bool value);
    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(const std::string& k);
    std::string body_;
};

}  // namespace discloom
