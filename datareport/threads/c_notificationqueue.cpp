#include "datareport/threads/c_notificationqueue.h"

namespace datareport {

CNotificationQueue::~CNotificationQueue() {
    CScopedLock lock(lock_);
    notifications_.clear();
}

void CNotificationQueue::Hand(std::shared_ptr<CNotification> notification, bool urgent) {
    if (!notification) {
        return;
    }
    CScopedLock lock(lock_);
    if (!waiters_.empty()) {
        CNotificationWaiter* waiter = waiters_.front();
        waiters_.pop_front();
        waiter->notification = std::move(notification);
        waiter->ready.Set();
        return;
    }
    if (urgent) {
        notifications_.push_front(std::move(notification));
    } else {
        notifications_.push_back(std::move(notification));
    }
}

void CNotificationQueue::Enqueue(std::shared_ptr<CNotification> notification) { Hand(std::move(notification), false); }

void CNotificationQueue::EnqueueUrgent(std::shared_ptr<CNotification> notification) {
    Hand(std::move(notification), true);
}

std::shared_ptr<CNotification> CNotificationQueue::Dequeue() {
    CScopedLock lock(lock_);
    if (notifications_.empty()) {
        return nullptr;
    }
    std::shared_ptr<CNotification> front = std::move(notifications_.front());
    notifications_.pop_front();
    return front;
}

std::shared_ptr<CNotification> CNotificationQueue::WaitDequeue() {
    CNotificationWaiter waiter;
    {
        CScopedLock lock(lock_);
        if (!notifications_.empty()) {
            std::shared_ptr<CNotification> front = std::move(notifications_.front());
            notifications_.pop_front();
            return front;
        }
        waiters_.push_back(&waiter);
    }
    // The waiter lives on this thread's stack; the queue only hands it a notification
    // under its lock and never touches it afterwards.
    waiter.ready.Wait();
    return std::move(waiter.notification);
}

void CNotificationQueue::Clear() {
    CScopedLock lock(lock_);
    notifications_.clear();
}

size_t CNotificationQueue::Size() {
    CScopedLock lock(lock_);
    return notifications_.size();
}

size_t CNotificationQueue::WaiterCount() {
    CScopedLock lock(lock_);
    return waiters_.size();
}

}  // namespace datareport
