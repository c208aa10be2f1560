#pragma once

#include <deque>
#include <memory>

#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_event.h"
#include "datareport/threads/c_notification.h"

namespace datareport {

// A thread blocked in WaitDequeue: the notification handed to it and the event that
// tells it the notification is there.
struct CNotificationWaiter {
    std::shared_ptr<CNotification> notification;
    CEvent ready;
};

// A queue of notifications on which worker threads block. A notification that arrives
// while threads wait goes straight to the one that began waiting first.
class CNotificationQueue {
public:
    CNotificationQueue() = default;
    ~CNotificationQueue();
    CNotificationQueue(const CNotificationQueue&) = delete;
    CNotificationQueue& operator=(const CNotificationQueue&) = delete;

    // Hands the notification to the oldest waiter, else queues it at the back. An empty
    // pointer is ignored.
    void Enqueue(std::shared_ptr<CNotification> notification);
    // The same, except that with nobody waiting it goes to the front.
    void EnqueueUrgent(std::shared_ptr<CNotification> notification);
    // The front notification, or an empty pointer.
    std::shared_ptr<CNotification> Dequeue();
    // The front notification; waits without limit for one when the queue is empty.
    std::shared_ptr<CNotification> WaitDequeue();
    // Drops every queued notification; waiting threads go on waiting.
    void Clear();

    size_t Size();
    size_t WaiterCount();

private:
    void Hand(std::shared_ptr<CNotification> notification, bool urgent);

    std::deque<std::shared_ptr<CNotification>> notifications_;
    std::deque<CNotificationWaiter*> waiters_;
    CCriticalSection lock_;
};

}  // namespace datareport
