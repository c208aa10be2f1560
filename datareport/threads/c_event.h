#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace datareport {

// An auto-reset event: Set wakes one waiter (or the next one to wait), and a successful
// wait clears the signal again.
class CEvent {
public:
    CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // Waits without limit.
    void Wait();
    // Waits at most the given milliseconds; false when the time ran out unsignalled.
    bool Wait(uint32_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

}  // namespace datareport
