#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "datareport/text/text_helpers.h"

namespace datareport {

// One event of the report thread on its way to the service, from its hand-over to a
// connection until a connection settles it (sent, or dropped for its age or passes).
struct SHeldEvent {
    KeyValueMap event;
    // Its batch's age (see ReportBatch).
    int64_t age = 0;
    // Set once the stop took the event back: no request is made for it from then on, and
    // what its connection learns of it afterwards is not counted.
    std::atomic<bool> taken{false};
    // Its place among the held events, while it is held.
    std::list<std::shared_ptr<SHeldEvent>>::iterator place;
    bool held = false;
};

// The events the connections hold, in hand-over order, wherever each is (waiting in a
// queue, on the way, waiting to be posted again, kept at a quick quit). At the stop the
// report thread's owner takes them all back, whether or not the threads ended: a thread
// still busy then finds its event taken and leaves it alone, so each event is either
// sent, dropped and counted, or given back, exactly once.
class CHeldEvents {
public:
    CHeldEvents() = default;
    CHeldEvents(const CHeldEvents&) = delete;
    CHeldEvents& operator=(const CHeldEvents&) = delete;

    // Holds an event made outside any lock; false, holding nothing, once everything was
    // taken back.
    bool Hold(const std::shared_ptr<SHeldEvent>& event);
    // A connection's outcome for an event (sent, or dropped): it is no longer held. False
    // when the event was taken back first: then the outcome is not the connection's to
    // count.
    bool Settle(const std::shared_ptr<SHeldEvent>& event);
    // An event taken back, with its age.
    struct STaken {
        KeyValueMap event;
        int64_t age = 0;
    };
    // Every event still held, in hand-over order; from then on nothing is held.
    std::vector<STaken> TakeAll();
    size_t Count();

private:
    std::mutex lock_;
    std::list<std::shared_ptr<SHeldEvent>> held_;
    bool closed_ = false;
};

// Whether the stop took an item's event back (an item without one never is).
inline bool IsTakenBack(const std::shared_ptr<SHeldEvent>& event) {
    return event && event->taken.load(std::memory_order_acquire);
}

}  // namespace datareport
