#pragma once

#include <mutex>

namespace datareport {

// A lock that the thread holding it may take again, as every lock of the library is:
// a report call may re-enter the object whose lock its caller already holds.
class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

    // The names the standard lock holders expect.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a critical section for the life of a scope.
class CScopedLock {
public:
    explicit CScopedLock(CCriticalSection& section) : section_(section) { section_.Lock(); }
    ~CScopedLock() { section_.Unlock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CCriticalSection& section_;
};

}  // namespace datareport
