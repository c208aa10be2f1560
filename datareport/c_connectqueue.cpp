/*
 * Pairs a key-ordered map of items with a queue of notifications, so that a consumer blocks on the
 * notifications and then picks up the item with the lowest key. Push fills both under lock_, while
 * the quick-quit flag has its own mutex and condition variable. TakeNext removes an item but
 * leaves its notification queued, so the two counts may differ.
 */
#include "datareport/c_connectqueue.h"

#include <chrono>

#include "datareport/c_connectnotification.h"
#include "datareport/c_quickquitnotification.h"

namespace datareport {

bool CConnectQueue::Push(const CConnectData& item) {
    CScopedLock lock(lock_);
    if (pending_.size() >= kMaxPendingItems) {
        return false;
    }
    auto data = std::make_shared<CConnectData>(item);
    notifications_.Enqueue(std::make_shared<CConnectNotification>());
    // Items of equal key keep the order they came in.
    pending_.emplace(data->orderKey, std::move(data));
    return true;
}

void CConnectQueue::QuickQuit() {
    {
        CScopedLock lock(lock_);
        notifications_.EnqueueUrgent(std::make_shared<CQuickQuitNotification>());
    }
    std::lock_guard<std::mutex> lock(quitMutex_);
    // Nothing lowers the flag again, so every later WaitForQuickQuit returns true at once.
    quitAsked_ = true;
    quitChanged_.notify_all();
}

std::shared_ptr<CNotification> CConnectQueue::WaitNext(std::shared_ptr<CConnectData>& item) {
    item.reset();
    // Blocks before lock_ is taken, since Push needs that lock to deliver what is awaited.
    std::shared_ptr<CNotification> notification = notifications_.WaitDequeue();
    CScopedLock lock(lock_);
    // pending_ can be empty here when TakeNext has already taken the item.
    if (dynamic_cast<CConnectNotification*>(notification.get()) != nullptr && !pending_.empty()) {
        item = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
    }
    return notification;
}

std::shared_ptr<CConnectData> CConnectQueue::TakeNext() {
    CScopedLock lock(lock_);
    if (pending_.empty()) {
        return nullptr;
    }
    std::shared_ptr<CConnectData> item = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    return item;
}

size_t CConnectQueue::Count() {
    CScopedLock lock(lock_);
    return pending_.size();
}

void CConnectQueue::Clear() {
    CScopedLock lock(lock_);
    pending_.clear();
    notifications_.Clear();
}

bool CConnectQueue::WaitForQuickQuit(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(quitMutex_);
    return quitChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return quitAsked_; });
}

}  // namespace datareport
