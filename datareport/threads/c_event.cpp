#include "datareport/threads/c_event.h"

#include <chrono>

namespace datareport {

void CEvent::Set() {
    // Notified under the lock: a waiter may destroy the event as soon as it sees the
    // signal, which it cannot do before the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    changed_.notify_one();
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

void CEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool CEvent::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

}  // namespace datareport
