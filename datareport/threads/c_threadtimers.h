#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace datareport {

// The library's timers of the thread that started it (the heartbeat, the 250 ms tick and
// the session-info timer). They fire only when that thread asks: its message pump calls
// the exported DispatchTimers, so every timer procedure runs on the thread that set the
// timer, as a thread timer of a window system does.
class CThreadTimers {
public:
    using Procedure = void (*)(void* argument);

    // Shorter intervals are raised to this.
    static constexpr uint32_t kMinimumIntervalMs = 10;

    // The process's table. Never destroyed: a pump may still ask during process exit.
    static CThreadTimers& Instance();

    CThreadTimers() = default;
    CThreadTimers(const CThreadTimers&) = delete;
    CThreadTimers& operator=(const CThreadTimers&) = delete;

    // A timer of the calling thread, first due one interval from now, then every
    // interval. Its id is never 0; 0 when no timer could be set (no procedure).
    uint32_t SetTimer(uint32_t intervalMs, Procedure procedure, void* argument);
    // False when there is no such timer.
    bool KillTimer(uint32_t id);

    // Runs the calling thread's due timers; the number run. A timer whose procedure is
    // running (a nested call from inside it) is not run again; a timer that fell behind
    // runs once and is next due one interval after now.
    int Dispatch();
    // The same at a given instant of NowMs's clock.
    int DispatchAt(int64_t nowMs);

    size_t Count();

    // Milliseconds of the monotonic clock the timers run on.
    static int64_t NowMs();

private:
    struct STimer {
        std::thread::id owner;
        uint32_t interval = 0;
        int64_t due = 0;
        Procedure procedure = nullptr;
        void* argument = nullptr;
        bool running = false;
    };

    std::mutex mutex_;
    std::map<uint32_t, STimer> timers_;
    uint32_t nextId_ = 1;
};

}  // namespace datareport
