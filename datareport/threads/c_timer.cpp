#include "datareport/threads/c_timer.h"

#include <algorithm>
#include <limits>

namespace datareport {

namespace {

// How long Stop waits for the timer's thread before it lets the thread end alone.
constexpr uint32_t kTimerStopWaitMs = 1000;

}  // namespace

// Everything the timer's thread reads or writes, shared between the timer and the thread.
struct CTimer::SSchedule {
    uint32_t startInterval = 0;
    uint32_t periodicInterval = 0;
    CEvent wakeUp;
    uint32_t skipped = 0;
    std::shared_ptr<CAbstractTimerCallback> callback;
    CClock nextInvocation;
    CCriticalSection lock;
    // The timer object, while one owns this schedule; its callback receives it.
    CTimer* owner = nullptr;
};

// The runnable of the timer's thread: it keeps the schedule alive by itself.
class CTimer::CLoop : public CRunnable {
public:
    explicit CLoop(std::shared_ptr<SSchedule> schedule) : schedule_(std::move(schedule)) {}
    void Run() override { CTimer::RunLoop(schedule_); }

private:
    std::shared_ptr<SSchedule> schedule_;
};

CTimer::CTimer(uint32_t startIntervalMs, uint32_t periodicIntervalMs) : schedule_(std::make_shared<SSchedule>()) {
    schedule_->startInterval = startIntervalMs;
    schedule_->periodicInterval = periodicIntervalMs;
    schedule_->owner = this;
}

CTimer::~CTimer() {
    try {
        Stop();
    } catch (...) {
    }
    CScopedLock lock(schedule_->lock);
    schedule_->owner = nullptr;
}

bool CTimer::Start(const CAbstractTimerCallback& callback) {
    CClock now;
    CScopedLock lock(schedule_->lock);
    if (schedule_->callback) {
        return false;
    }
    schedule_->nextInvocation.Set(now.Microseconds() + static_cast<int64_t>(schedule_->startInterval) * 1000);
    CAbstractTimerCallback* copy = callback.Clone();
    if (copy == nullptr) {
        return false;
    }
    schedule_->callback.reset(copy);
    schedule_->wakeUp.Reset();
    try {
        thread_.Start(std::make_shared<CLoop>(schedule_));
    } catch (...) {
        schedule_->callback.reset();
        return false;
    }
    if (!thread_.HasHandle()) {
        schedule_->callback.reset();
        return false;
    }
    return true;
}

void CTimer::Stop() {
    {
        CScopedLock lock(schedule_->lock);
        if (!schedule_->callback) {
            return;
        }
        schedule_->periodicInterval = 0;
    }
    schedule_->wakeUp.Set();
    if (!thread_.Join(kTimerStopWaitMs)) {
        // The thread is still inside its callback. It keeps the old schedule (and its
        // callback copy) alive and ends after the call; this timer takes a fresh schedule
        // so that a later Start never shares state with it.
        thread_.Reset();
        auto fresh = std::make_shared<SSchedule>();
        {
            CScopedLock lock(schedule_->lock);
            fresh->startInterval = schedule_->startInterval;
            schedule_->callback.reset();
            schedule_->owner = nullptr;
        }
        fresh->owner = this;
        schedule_ = std::move(fresh);
        return;
    }
    CScopedLock lock(schedule_->lock);
    schedule_->callback.reset();
}

void CTimer::SetInterval(uint32_t milliseconds) {
    CScopedLock lock(schedule_->lock);
    const uint32_t previous = schedule_->periodicInterval;
    schedule_->startInterval = milliseconds;
    schedule_->periodicInterval = milliseconds;
    if (milliseconds != previous && thread_.HasHandle() && schedule_->callback) {
        schedule_->wakeUp.Set();
    }
}

bool CTimer::IsStarted() {
    CScopedLock lock(schedule_->lock);
    return thread_.HasHandle();
}

uint32_t CTimer::GetSkippedCount() {
    CScopedLock lock(schedule_->lock);
    return schedule_->skipped;
}

void CTimer::Run() { RunLoop(schedule_); }

void CTimer::RunLoop(const std::shared_ptr<SSchedule>& schedule) {
    int64_t interval = 0;
    for (;;) {
        CClock now;
        int64_t wait = 0;
        {
            CScopedLock lock(schedule->lock);
            wait = (schedule->nextInvocation - now) / 1000;
            if (wait < 0) {
                if (interval != 0) {
                    schedule->nextInvocation.Add(interval * 1000);
                    ++schedule->skipped;
                    continue;
                }
                wait = 0;
            }
        }
        wait = std::min<int64_t>(wait, std::numeric_limits<int32_t>::max());
        if (schedule->wakeUp.Wait(static_cast<uint32_t>(wait))) {
            CScopedLock lock(schedule->lock);
            schedule->nextInvocation.Update();
            interval = schedule->periodicInterval;
        } else {
            std::shared_ptr<CAbstractTimerCallback> callback;
            CTimer* owner = nullptr;
            {
                CScopedLock lock(schedule->lock);
                callback = schedule->callback;
                owner = schedule->owner;
            }
            if (callback && owner != nullptr) {
                try {
                    callback->Invoke(*owner);
                } catch (...) {
                    // A callback that throws loses only this call.
                }
            }
            CScopedLock lock(schedule->lock);
            interval = schedule->periodicInterval;
        }
        CScopedLock lock(schedule->lock);
        schedule->nextInvocation.Add(interval * 1000);
        schedule->skipped = 0;
        if (interval == 0) {
            return;
        }
    }
}

}  // namespace datareport
