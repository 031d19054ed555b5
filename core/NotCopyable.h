// Base for objects that own a resource (a handle, a lock, a thread) and so
// must never be copied or assigned.
#pragma once

class NotCopyable {
public:
    NotCopyable(const NotCopyable&) = delete;
    NotCopyable& operator=(const NotCopyable&) = delete;

protected:
    NotCopyable() = default;
    ~NotCopyable() = default;
};
