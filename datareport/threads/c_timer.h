#pragma once

#include <cstdint>
#include <memory>

#include "datareport/threads/c_clock.h"
#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_event.h"
#include "datareport/threads/c_runnable.h"
#include "datareport/threads/c_thread.h"
#include "datareport/threads/c_timercallback.h"

namespace datareport {

// Calls a callback on a thread of its own: once the start interval after Start, then
// every periodic interval until Stop (a periodic interval of 0 means a single call).
// Periods missed while a call ran late are passed over, not caught up.
//
// The timer's thread works on a schedule that it shares with the timer, never on the
// timer object itself, so Stop may give up a thread that is still inside a slow
// callback: that thread ends after the callback with everything it uses still alive.
class CTimer : public CRunnable {
public:
    CTimer(uint32_t startIntervalMs, uint32_t periodicIntervalMs);
    ~CTimer() override;
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Starts the thread with a copy of the callback. False when the timer already has a
    // callback (the old schedule stays), no copy could be made or no thread started.
    bool Start(const CAbstractTimerCallback& callback);
    // Ends the schedule: wakes the thread, waits at most a second for it and drops the
    // callback copy (a thread still inside the callback keeps the copy until it returns).
    void Stop();
    // Sets both intervals. A new value moves the next call of a running timer to the new
    // interval from now; the same value changes nothing.
    void SetInterval(uint32_t milliseconds);
    bool IsStarted();

    // Periods passed over because a call came late, since the last call.
    uint32_t GetSkippedCount();

    // The timer loop; the timer's thread runs it on the shared schedule.
    void Run() override;

private:
    struct SSchedule;
    class CLoop;

    static void RunLoop(const std::shared_ptr<SSchedule>& schedule);

    std::shared_ptr<SSchedule> schedule_;
    CThread thread_;
};

}  // namespace datareport
