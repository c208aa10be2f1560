#include "datareport/threads/c_threadtimers.h"

#include <algorithm>
#include <vector>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/threads/c_clock.h"

namespace datareport {

CThreadTimers& CThreadTimers::Instance() {
    static CThreadTimers* const instance = new CThreadTimers;
    return *instance;
}

int64_t CThreadTimers::NowMs() { return CClock().Microseconds() / 1000; }

uint32_t CThreadTimers::SetTimer(uint32_t intervalMs, Procedure procedure, void* argument) {
    if (procedure == nullptr) {
        return 0;
    }
    STimer timer;
    timer.owner = std::this_thread::get_id();
    timer.interval = std::max(intervalMs, kMinimumIntervalMs);
    timer.due = NowMs() + timer.interval;
    timer.procedure = procedure;
    timer.argument = argument;
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = nextId_;
    while (id == 0 || timers_.count(id) != 0) {
        ++id;
    }
    nextId_ = id + 1;
    timers_.emplace(id, timer);
    return id;
}

bool CThreadTimers::KillTimer(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.erase(id) != 0;
}

int CThreadTimers::Dispatch() { return DispatchAt(NowMs()); }

int CThreadTimers::DispatchAt(int64_t nowMs) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<uint32_t> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, timer] : timers_) {
            if (timer.owner == self && !timer.running && timer.due <= nowMs) {
                due.push_back(id);
            }
        }
    }
    int ran = 0;
    for (const uint32_t id : due) {
        Procedure procedure = nullptr;
        void* argument = nullptr;
        {
            // A procedure run before this one may have killed or reset it.
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = timers_.find(id);
            if (found == timers_.end() || found->second.running || found->second.due > nowMs) {
                continue;
            }
            found->second.running = true;
            found->second.due = nowMs + found->second.interval;
            procedure = found->second.procedure;
            argument = found->second.argument;
        }
        try {
            procedure(argument);
        } catch (...) {
            // A procedure that throws loses only this call.
        }
        ++ran;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = timers_.find(id);
        if (found != timers_.end()) {
            found->second.running = false;
        }
    }
    return ran;
}

size_t CThreadTimers::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
}

}  // namespace datareport

namespace qxdata_report_telvo {

void DispatchTimers() {
    try {
        datareport::CThreadTimers::Instance().Dispatch();
    } catch (...) {
        // Out of memory while collecting the due timers: they run at the next call.
    }
}

}  // namespace qxdata_report_telvo
