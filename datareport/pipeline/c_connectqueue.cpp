/*
 * Keeps pending items in a sorted map and one notification per pushed item in a separate queue:
 * Push fills both under lock_, while WaitNext blocks on the notifications outside lock_ and then
 * takes the map's first item. A count of untried items runs alongside, raised when a new item is
 * pushed, lowered as untried items are taken and reset by NoteSuccess. That count and the quit
 * flag sit under waitMutex_, so the timed waits do not hold up a Push for their whole length.
 */
#include "datareport/pipeline/c_connectqueue.h"

#include <chrono>

#include "datareport/pipeline/c_connectnotification.h"
#include "datareport/pipeline/c_quickquitnotification.h"

namespace datareport {

bool CConnectQueue::Push(const CConnectData& item) {
    CScopedLock lock(lock_);
    if (pending_.size() >= kMaxPendingItems) {
        return false;
    }
    auto data = std::make_shared<CConnectData>(item);
    // A thread woken by this still needs lock_ in WaitNext, so it cannot look before the item is
    // in the map.
    notifications_.Enqueue(std::make_shared<CConnectNotification>());
    const bool again = data->tries >= 2;
    const SKey key{data->orderKey, again ? 1 : 0};
    std::lock_guard<std::mutex> waitLock(waitMutex_);
    // An item posted again has just failed its pass: it is not untried.
    pending_.emplace(key, SPending{std::move(data), again ? successes_ : kFresh});
    if (!again) {
        ++untried_;
        waitChanged_.notify_all();
    }
    return true;
}

void CConnectQueue::QuickQuit() {
    {
        CScopedLock lock(lock_);
        notifications_.EnqueueUrgent(std::make_shared<CQuickQuitNotification>());
    }
    std::lock_guard<std::mutex> lock(waitMutex_);
    quitAsked_ = true;
    waitChanged_.notify_all();
}

std::shared_ptr<CConnectData> CConnectQueue::TakeFirstLocked() {
    if (pending_.empty()) {
        return nullptr;
    }
    SPending taken = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    std::lock_guard<std::mutex> waitLock(waitMutex_);
    // An item that failed at count 3 is not in untried_ while successes_ is 3; once a success
    // makes it 4, NoteSuccess has counted it again, so taking it lowers untried_.
    if (taken.failedAt != successes_ && untried_ > 0) {
        --untried_;
    }
    return std::move(taken.data);
}

std::shared_ptr<CNotification> CConnectQueue::WaitNext(std::shared_ptr<CConnectData>& item) {
    item.reset();
    std::shared_ptr<CNotification> notification = notifications_.WaitDequeue();
    CScopedLock lock(lock_);
    if (dynamic_cast<CConnectNotification*>(notification.get()) != nullptr) {
        item = TakeFirstLocked();
    }
    return notification;
}

// The item's notification stays queued, so a later WaitNext can return a connect notification with
// an empty item.
std::shared_ptr<CConnectData> CConnectQueue::TakeNext() {
    CScopedLock lock(lock_);
    return TakeFirstLocked();
}

size_t CConnectQueue::Count() {
    CScopedLock lock(lock_);
    return pending_.size();
}

void CConnectQueue::Clear() {
    CScopedLock lock(lock_);
    pending_.clear();
    notifications_.Clear();
    std::lock_guard<std::mutex> waitLock(waitMutex_);
    untried_ = 0;
}

void CConnectQueue::NoteSuccess() {
    CScopedLock lock(lock_);
    std::lock_guard<std::mutex> waitLock(waitMutex_);
    ++successes_;
    untried_ = pending_.size();
}

bool CConnectQueue::AllFailedSinceSuccess() {
    std::lock_guard<std::mutex> waitLock(waitMutex_);
    return untried_ == 0;
}

bool CConnectQueue::WaitForQuickQuit(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    return waitChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return quitAsked_; });
}

bool CConnectQueue::WaitBeforeNext(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return quitAsked_ || untried_ > 0; });
    // False covers both a timeout and a wake for an untried item.
    return quitAsked_;
}

}  // namespace datareport
