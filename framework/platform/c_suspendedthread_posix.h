#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/files/c_filehandle.h"

// A thread made ahead of time that runs its one job only when resumed, so that a thread
// that has crashed can hand work to an intact stack. Resuming it and waiting for its job
// to end use only eventfd reads and writes: both may be called from a signal handler.
class CSuspendedThread {
public:
    using Job = int32_t (*)(void* argument);

    CSuspendedThread() = default;
    // Forgets the thread (see Forget).
    ~CSuspendedThread();
    CSuspendedThread(const CSuspendedThread&) = delete;
    CSuspendedThread& operator=(const CSuspendedThread&) = delete;

    // Makes the thread with a stack of stackSize bytes (at least the system's minimum)
    // and every signal blocked; it waits until Resume. False when it could not be made.
    bool Create(Job job, void* argument, size_t stackSize);

    // True from Create until Forget.
    bool IsCreated() const { return state_.load() != kNone; }

    // Lets the thread run its job. Async-signal-safe.
    bool Resume();

    // Waits, without a time limit, until the job has ended; exitCode is its result.
    // Async-signal-safe.
    bool WaitForExit(int32_t& exitCode);

    // Stops keeping the thread: one that never ran is let go without its job, one whose
    // job nobody waited for is waited for here. The thread runs once; a new Create makes
    // another.
    void Forget();

private:
    enum State : int { kNone, kWaiting, kResumed, kFinished };

    static void* Run(void* self);

    Job job_ = nullptr;
    void* argument_ = nullptr;
    CFileHandle resumeFd_;  // what the thread is to do: kRunJob or kQuit
    CFileHandle doneFd_;    // the job's result + 1, once it ended
    std::atomic<int> state_{kNone};
};
