#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "datareport/threads/c_runnable.h"

namespace datareport {

// One thread of the library. Start runs a runnable (or a plain function) on a new
// thread; Join waits for it, with or without a limit; destroying or resetting the object
// lets a thread that still runs go on alone. The thread never reads this object, so an
// owner may give up a thread that does not end in time.
class CThread {
public:
    CThread() = default;
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Each Start does nothing while the previous thread still runs: that one keeps its
    // work. Otherwise a stale handle is closed and a new thread starts; HasHandle says
    // whether it did.
    void Start(CRunnable& runnable);
    void Start(std::shared_ptr<CRunnable> runnable);
    void Start(void (*function)(void*), void* argument);

    // Waits for the thread without limit; no thread, nothing.
    void Join();
    // Waits at most the given milliseconds: true (and the handle closed) when the thread
    // ended or there was none; false, keeping the handle, when it still runs.
    bool Join(uint32_t milliseconds);

    bool IsRunning() const;
    // Whether a thread was started and not yet joined or let go (Reset).
    bool HasHandle() const { return state_ != nullptr; }

    // Closes the handle without waiting; a running thread goes on alone.
    void Reset();

private:
    // What the thread and its owner share: whether the thread's work has ended.
    struct SEndState {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    // Starts body on a new thread unless one still runs.
    template <class Body>
    void Launch(Body body);
    void CloseEndedHandle();

    std::shared_ptr<CRunnableHolder> holder_;
    std::thread thread_;
    std::shared_ptr<SEndState> state_;
};

// Blocks SIGPIPE on the calling thread: a library thread that writes to a connection its
// peer closed gets EPIPE instead of ending the process.
void BlockBrokenPipeSignal();

}  // namespace datareport
