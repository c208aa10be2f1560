#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "datareport/pipeline/c_connectdata.h"
#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_notificationqueue.h"

namespace datareport {

// The items a connection thread works off, ordered by their order key, then new items
// before items posted again after a failed pass, each kind in the order it came; with one
// notification per item on which the thread blocks. The queue holds at most
// kMaxPendingItems: beyond that a push is refused, so that a service that is down cannot
// make the library grow without end.
//
// It also tells whether the host refuses everything: that is the case when every waiting
// item has failed a pass since the host last took one (NoteSuccess). One refused item
// among good ones never makes it so.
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

    // The host took a pass: every waiting item counts as untried again.
    void NoteSuccess();
    // Whether no waiting item is untried since the last success (also when none waits).
    bool AllFailedSinceSuccess();

    // Waits at most the given milliseconds; true as soon as a quick quit was asked (also
    // when it was asked before the call).
    bool WaitForQuickQuit(uint32_t milliseconds);
    // The wait of a connection whose host refuses everything: at most the given
    // milliseconds, ended early by a quick quit or by an untried item (a new one, which
    // may find the host back). True when a quick quit was asked.
    bool WaitBeforeNext(uint32_t milliseconds);

private:
    // Items of one order key: new items (rank 0) before those posted again (rank 1).
    using SKey = std::pair<int32_t, int>;
    struct SPending {
        std::shared_ptr<CConnectData> data;
        // The success count when the item was posted again after a failure; kFresh for
        // an item on its first pass.
        uint64_t failedAt;
    };
    static constexpr uint64_t kFresh = ~uint64_t{0};

    // Takes the first pending item out; the caller holds lock_.
    std::shared_ptr<CConnectData> TakeFirstLocked();

    CCriticalSection lock_;
    std::multimap<SKey, SPending> pending_;
    CNotificationQueue notifications_;

    // Guards what follows; taken inside lock_ where both are needed.
    std::mutex waitMutex_;
    std::condition_variable waitChanged_;
    bool quitAsked_ = false;
    uint64_t successes_ = 0;
    // Pending items that have not failed since the last success.
    size_t untried_ = 0;
};

}  // namespace datareport
