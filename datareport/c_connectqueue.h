#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "datareport/c_connectdata.h"
#include "datareport/c_criticalsection.h"
#include "datareport/c_notificationqueue.h"

namespace datareport {

// The items a connection thread works off, ordered by their order key (items of one key
// in the order they came), with one notification per item on which the thread blocks.
// The queue holds at most kMaxPendingItems: beyond that a push is refused, so that a
// service that is down cannot make the library grow without end.
class CConnectQueue {
public:
    static constexpr size_t kMaxPendingItems = 4096;

    CConnectQueue() = default;
    CConnectQueue(const CConnectQueue&) = delete;
    CConnectQueue& operator=(const CConnectQueue&) = delete;

    // Queues an item and its notification. False, with nothing queued, when the queue is
    // full.
    bool Push(const CConnectData& item);
    // Puts a quick-quit notification before every waiting one, and wakes a connection
    // thread that is waiting out a failure (WaitForQuickQuit).
    void QuickQuit();
    // Waits without limit for the next notification. For a connect notification the
    // first pending item comes with it (item is left empty otherwise).
    std::shared_ptr<CNotification> WaitNext(std::shared_ptr<CConnectData>& item);
    // The first pending item, taken out; empty when there is none.
    std::shared_ptr<CConnectData> TakeNext();
    size_t Count();
    // Drops every pending item and every notification.
    void Clear();

    // Waits at most the given milliseconds; true as soon as a quick quit was asked (also
    // when it was asked before the call).
    bool WaitForQuickQuit(uint32_t milliseconds);

private:
    CCriticalSection lock_;
    std::multimap<int32_t, std::shared_ptr<CConnectData>> pending_;
    CNotificationQueue notifications_;

    std::mutex quitMutex_;
    std::condition_variable quitChanged_;
    bool quitAsked_ = false;
};

}  // namespace datareport
