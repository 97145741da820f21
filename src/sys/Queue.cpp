#include "sys/Queue.h"

#include <algorithm>

#include "foundation/Exception.h"

Queue::Queue(int cap) : capacity(cap) { keys.reserve(static_cast<size_t>(cap)); }

void Queue::add(int key) {
    std::lock_guard<std::mutex> guard(lock);
    if (static_cast<int>(keys.size()) >= capacity) throw new Exception("too many users at the same time");
    keys.push_back(key);
}

int Queue::getRank(int key) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.end() ? kAbsent : static_cast<int>(it - keys.begin());
}

void Queue::remove(int key) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) keys.erase(it);
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(keys.size());
}
