#include "datareport/pipeline/c_heldevents.h"

namespace datareport {

bool CHeldEvents::Hold(const std::shared_ptr<SHeldEvent>& event) {
    // The list node is made before the lock; only its splice happens under it.
    std::list<std::shared_ptr<SHeldEvent>> node{event};
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) {
        return false;
    }
    event->place = node.begin();
    event->held = true;
    held_.splice(held_.end(), node);
    return true;
}

bool CHeldEvents::Settle(const std::shared_ptr<SHeldEvent>& event) {
    std::list<std::shared_ptr<SHeldEvent>> node;
    std::lock_guard<std::mutex> lock(lock_);
    if (!event->held || event->taken.load(std::memory_order_relaxed)) {
        return false;
    }
    event->held = false;
    node.splice(node.end(), held_, event->place);
    return true;
}

std::vector<CHeldEvents::STaken> CHeldEvents::TakeAll() {
    std::list<std::shared_ptr<SHeldEvent>> taken;
    {
        std::lock_guard<std::mutex> lock(lock_);
        closed_ = true;
        taken.swap(held_);
        for (const auto& event : taken) {
            event->held = false;
            event->taken.store(true, std::memory_order_release);
        }
    }
    // A connection thread may still read an event it holds: each is copied, never moved.
    std::vector<STaken> events;
    events.reserve(taken.size());
    for (const auto& event : taken) {
        events.push_back(STaken{event->event, event->age});
    }
    return events;
}

size_t CHeldEvents::Count() {
    std::lock_guard<std::mutex> lock(lock_);
    return held_.size();
}

}  // namespace datareport
