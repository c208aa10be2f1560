#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/files/c_filehandle.h"

class CWaitSet;
class IPumpEventSource;

// One message in a thread's posted-message queue. Payload fields are 64 bits wide so
// that pointers fit; a byte block (a window message's packed payload) travels with the
// message and is freed with it, also when nobody takes the message.
struct SPumpMessage {
    uint64_t window = 0;  // target window handle; 0 addresses the thread itself
    uint32_t message = 0;
    uint64_t wParam = 0;
    uint64_t lParam = 0;
    std::shared_ptr<const std::vector<uint8_t>> data;
};

// Message number that ends a pump when it is taken from the queue (its wParam is the
// exit code).
inline constexpr uint32_t kQuitMessage = 0x0012;

// Timers shorter than this are raised to it, as the window system always did.
inline constexpr uint32_t kMinimumTimerInterval = 10;

// The message pump of one thread: an in-process posted-message queue woken through an
// eventfd, an optional event source (the display connection), timers and pump hooks.
// Posting works from any thread; everything else belongs to the owning thread.
class CMessagePump {
public:
    using Dispatcher = std::function<void(const SPumpMessage& message)>;
    using Hook = std::function<void()>;
    using TimerCallback = std::function<void(uint32_t timerId)>;

    // What one pass of the pump found.
    struct SPumpResult {
        bool quit = false;        // a quit was taken; later messages stay queued
        int32_t exitCode = 0;     // the exit code that came with the quit
        uint32_t dispatched = 0;  // posted messages handed to the dispatcher
    };

    // The pump of the calling thread, created on first use and kept until the thread ends.
    static std::shared_ptr<CMessagePump> ForCurrentThread();

    // The kernel's id of the calling thread; the address that PostThreadMessage takes.
    static uint32_t CurrentThreadId();

    // Queues a message for the pump of thread threadId; false when that thread has no pump.
    static bool PostThreadMessage(uint32_t threadId, const SPumpMessage& message);

    // Asks the calling thread's pump to end: the next pass reports a quit, after the
    // messages that were queued before it.
    static void PostQuitMessage(int32_t exitCode);

private:
    struct SConstructionKey {};

public:
    // Only ForCurrentThread makes pumps (the key type is private).
    CMessagePump(SConstructionKey, uint32_t threadId);
    ~CMessagePump();
    CMessagePump(const CMessagePump&) = delete;
    CMessagePump& operator=(const CMessagePump&) = delete;

    uint32_t GetThreadId() const { return threadId_; }

    // Queues a message for this pump; callable from any thread. False when the queue could
    // not be woken (the message is queued all the same).
    bool Post(const SPumpMessage& message);

    // Sets this pump's quit request; callable from any thread.
    void RequestQuit(int32_t exitCode);

    // One pass, never waiting: the event source's events, then the posted messages that were
    // waiting when the pass began (stopping at a quit message), then a pending quit request,
    // then the due timers, then the hooks. A quit ends the pass at once.
    SPumpResult Pump();

    // Blocks until a message is posted, the event source has events, a timer is due or
    // timeoutMs passes (negative waits without limit). True when something woke it.
    bool WaitForWork(int32_t timeoutMs);

    // Adds to set what wakes this pump (its wake descriptor, the event source's
    // descriptor) and limits the set to the next timer; before a wait of more than a
    // millisecond the event source sends what it buffered. True when work waits already
    // (messages, a quit, held events or a due timer): the set is then limited to 0. Lets a
    // thread that waits on more than its pump (sockets, watches) wait on all at once.
    bool AddToWait(CWaitSet& set) const;

    // The receiver of posted messages other than quit messages; an empty one drops them.
    void SetDispatcher(Dispatcher dispatcher);

    // A new window handle for a message-only window, unique in the process (never 0, and
    // above every X window id, so the two kinds never meet).
    static uint64_t NewWindowHandle();
    // Messages addressed to window go to receiver instead of the dispatcher; removing the
    // receiver drops that window's later messages.
    void AddReceiver(uint64_t window, Dispatcher receiver);
    void RemoveReceiver(uint64_t window);
    // Takes only the waiting messages addressed to window, in order, and hands them to
    // its receiver; the others stay queued. A quit message stays queued too. The count
    // handed over.
    uint32_t DispatchMessagesFor(uint64_t window);

    // The display connection's events; null removes it. The source must outlive its use.
    void SetEventSource(IPumpEventSource* source);

    // Hooks run at the end of every pass (and by modal loops through RunHooks), in the order
    // they were added. The id (never 0) removes the hook.
    uint32_t AddHook(Hook hook);
    bool RemoveHook(uint32_t hookId);
    void RunHooks();

    // A timer that fires from this pump every intervalMs (at least kMinimumTimerInterval).
    // A late timer fires once and is rescheduled from now: there are no catch-up bursts.
    // Returns the timer's id (never 0).
    uint32_t SetTimer(uint32_t intervalMs, TimerCallback callback);
    bool KillTimer(uint32_t timerId);
    // Fires every due timer once.
    void RunDueTimers();

    // Messages waiting in the queue now.
    size_t GetQueuedCount() const;

private:
    struct STimer {
        uint32_t id = 0;
        uint32_t interval = 0;
        uint64_t due = 0;
        TimerCallback callback;
    };
    struct SHook {
        uint32_t id = 0;
        Hook hook;
    };

    void DrainWakeCounter();
    void Deliver(const SPumpMessage& message);
    int32_t MillisecondsToNextTimer() const;

    const uint32_t threadId_;
    CFileHandle wakeFd_;

    mutable std::mutex queueLock_;  // guards queue_, quitRequested_, quitExitCode_
    std::deque<SPumpMessage> queue_;
    bool quitRequested_ = false;
    int32_t quitExitCode_ = 0;

    Dispatcher dispatcher_;
    std::vector<std::pair<uint64_t, Dispatcher>> receivers_;
    IPumpEventSource* eventSource_ = nullptr;
    std::vector<SHook> hooks_;
    std::vector<STimer> timers_;
    uint32_t nextHookId_ = 1;
    uint32_t nextTimerId_ = 1;
};
