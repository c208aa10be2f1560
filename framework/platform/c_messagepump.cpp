#include "platform/c_messagepump.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <unordered_map>

#include "platform/c_waitset.h"
#include "platform/i_pumpeventsource.h"
#include "platform/proc_info.h"

namespace {

// Waits up to this long leave the event source's buffered requests for the next pass.
constexpr int32_t kShortestFlushedWait = 1;

uint64_t NowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Pumps by thread id, so that any thread can post to any other. Lives in static storage
// and is never destroyed: threads that outlive the end of main may still post.
class CPumpRegistry {
public:
    static CPumpRegistry& Get() {
        alignas(CPumpRegistry) static unsigned char storage[sizeof(CPumpRegistry)];
        static CPumpRegistry* registry = ::new (storage) CPumpRegistry();
        return *registry;
    }

    void Add(uint32_t threadId, const std::shared_ptr<CMessagePump>& pump) {
        std::lock_guard<std::mutex> lock(lock_);
        pumps_[threadId] = pump;
    }

    void Remove(uint32_t threadId) {
        std::lock_guard<std::mutex> lock(lock_);
        pumps_.erase(threadId);
    }

    std::shared_ptr<CMessagePump> Find(uint32_t threadId) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = pumps_.find(threadId);
        return found == pumps_.end() ? nullptr : found->second.lock();
    }

private:
    std::mutex lock_;
    std::unordered_map<uint32_t, std::weak_ptr<CMessagePump>> pumps_;
};

// Keeps the calling thread's pump alive for the thread's lifetime and unregisters it at the
// thread's end, so a recycled thread id never reaches a stale queue.
struct SThreadPumpHolder {
    std::shared_ptr<CMessagePump> pump;
    ~SThreadPumpHolder() {
        if (pump) {
            CPumpRegistry::Get().Remove(pump->GetThreadId());
        }
    }
};

thread_local SThreadPumpHolder t_pumpHolder;

}  // namespace

std::shared_ptr<CMessagePump> CMessagePump::ForCurrentThread() {
    if (!t_pumpHolder.pump) {
        const uint32_t threadId = CurrentThreadId();
        t_pumpHolder.pump = std::make_shared<CMessagePump>(SConstructionKey{}, threadId);
        CPumpRegistry::Get().Add(threadId, t_pumpHolder.pump);
    }
    return t_pumpHolder.pump;
}

uint32_t CMessagePump::CurrentThreadId() {
    return GetCurrentThreadId();
}

bool CMessagePump::PostThreadMessage(uint32_t threadId, const SPumpMessage& message) {
    const std::shared_ptr<CMessagePump> pump = CPumpRegistry::Get().Find(threadId);
    if (!pump) {
        return false;
    }
    pump->Post(message);
    return true;
}

void CMessagePump::PostQuitMessage(int32_t exitCode) {
    ForCurrentThread()->RequestQuit(exitCode);
}

CMessagePump::CMessagePump(SConstructionKey, uint32_t threadId)
    : threadId_(threadId), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CMessagePump::~CMessagePump() = default;

bool CMessagePump::Post(const SPumpMessage& message) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(message);
    }
    if (!wakeFd_.IsValid()) {
        return false;
    }
    const uint64_t one = 1;
    // A full counter (EAGAIN) still means "readable", so the waiter wakes either way.
    const ssize_t written = ::write(wakeFd_.Get(), &one, sizeof(one));
    return written == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN;
}

void CMessagePump::RequestQuit(int32_t exitCode) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        quitRequested_ = true;
        quitExitCode_ = exitCode;
    }
    if (wakeFd_.IsValid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_.Get(), &one, sizeof(one));
    }
}

void CMessagePump::DrainWakeCounter() {
    if (wakeFd_.IsValid()) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_.Get(), &count, sizeof(count));
    }
}

CMessagePump::SPumpResult CMessagePump::Pump() {
    SPumpResult result;
    if (eventSource_ != nullptr) {
        eventSource_->DispatchEvents();
    }

    // Reset the wake counter before looking at the queue: a post that lands after this
    // point wakes the next wait even when this pass already handles its message.
    DrainWakeCounter();

    // Only the messages that were waiting at the start: a handler that posts again must
    // not keep this pass from returning.
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        waiting = queue_.size();
    }
    for (size_t i = 0; i < waiting; ++i) {
        SPumpMessage message;
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            if (queue_.empty()) {
                break;
            }
            message = queue_.front();
            queue_.pop_front();
        }
        if (message.message == kQuitMessage) {
            result.quit = true;
            result.exitCode = static_cast<int32_t>(message.wParam);
            return result;
        }
        Deliver(message);
        ++result.dispatched;
    }

    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (quitRequested_) {
            quitRequested_ = false;
            result.quit = true;
            result.exitCode = quitExitCode_;
        }
    }
    if (result.quit) {
        return result;
    }

    RunDueTimers();
    RunHooks();
    return result;
}

int32_t CMessagePump::MillisecondsToNextTimer() const {
    if (timers_.empty()) {
        return -1;
    }
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (const STimer& timer : timers_) {
        earliest = std::min(earliest, timer.due);
    }
    const uint64_t now = NowMilliseconds();
    if (earliest <= now) {
        return 0;
    }
    const uint64_t wait = earliest - now;
    return wait > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(wait);
}

bool CMessagePump::WaitForWork(int32_t timeoutMs) {
    CWaitSet set(timeoutMs);
    if (AddToWait(set)) {
        return true;
    }
    if (set.Wait()) {
        return true;
    }
    return MillisecondsToNextTimer() == 0;
}

bool CMessagePump::AddToWait(CWaitSet& set) const {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        waiting = !queue_.empty() || quitRequested_;
    }
    const int32_t toTimer = MillisecondsToNextTimer();
    waiting = waiting || toTimer == 0;
    if (toTimer > 0) {
        set.Limit(static_cast<uint32_t>(toTimer));
    }
    if (eventSource_ != nullptr) {
        // Before a long wait the source sends what it buffered; a short one ends before
        // anybody could notice, and the next pass flushes anyway. Flushing may read
        // events ahead, so held events are looked at only afterwards.
        const int32_t timeout = set.GetTimeout();
        if (!waiting && (timeout < 0 || timeout > kShortestFlushedWait)) {
            eventSource_->FlushBeforeWait();
        }
        waiting = waiting || eventSource_->HasHeldEvents();
        set.AddReadable(eventSource_->GetWaitDescriptor());
    }
    if (wakeFd_.IsValid()) {
        set.AddReadable(wakeFd_.Get());
    }
    if (waiting) {
        set.Limit(0);
    }
    return waiting;
}

void CMessagePump::SetDispatcher(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
}

uint64_t CMessagePump::NewWindowHandle() {
    // X window ids use at most 29 bits.
    static std::atomic<uint64_t> next{uint64_t{1} << 32};
    return next.fetch_add(1);
}

void CMessagePump::AddReceiver(uint64_t window, Dispatcher receiver) {
    RemoveReceiver(window);
    receivers_.emplace_back(window, std::move(receiver));
}

void CMessagePump::RemoveReceiver(uint64_t window) {
    std::erase_if(receivers_, [window](const auto& entry) { return entry.first == window; });
}

void CMessagePump::Deliver(const SPumpMessage& message) {
    if (message.window != 0) {
        for (const auto& [window, receiver] : receivers_) {
            if (window == message.window) {
                const Dispatcher copy = receiver;  // the receiver may remove itself
                copy(message);
                return;
            }
        }
    }
    if (dispatcher_) {
        dispatcher_(message);
    }
}

uint32_t CMessagePump::DispatchMessagesFor(uint64_t window) {
    uint32_t count = 0;
    for (;;) {
        SPumpMessage message;
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            const auto found = std::find_if(queue_.begin(), queue_.end(), [window](const SPumpMessage& entry) {
                return entry.window == window && entry.message != kQuitMessage;
            });
            if (found == queue_.end()) {
                return count;
            }
            message = *found;
            queue_.erase(found);
        }
        Deliver(message);
        ++count;
    }
}

void CMessagePump::SetEventSource(IPumpEventSource* source) {
    eventSource_ = source;
}

uint32_t CMessagePump::AddHook(Hook hook) {
    const uint32_t id = nextHookId_++;
    if (nextHookId_ == 0) {
        nextHookId_ = 1;
    }
    hooks_.push_back(SHook{id, std::move(hook)});
    return id;
}

bool CMessagePump::RemoveHook(uint32_t hookId) {
    const auto found = std::find_if(hooks_.begin(), hooks_.end(),
                                    [hookId](const SHook& entry) { return entry.id == hookId; });
    if (found == hooks_.end()) {
        return false;
    }
    hooks_.erase(found);
    return true;
}

void CMessagePump::RunHooks() {
    // Hooks may add or remove hooks: walk the ids of this moment and look each one up
    // again, so a hook removed during the pass does not run.
    std::vector<uint32_t> ids;
    ids.reserve(hooks_.size());
    for (const SHook& entry : hooks_) {
        ids.push_back(entry.id);
    }
    for (const uint32_t id : ids) {
        const auto found = std::find_if(hooks_.begin(), hooks_.end(),
                                        [id](const SHook& entry) { return entry.id == id; });
        if (found == hooks_.end() || !found->hook) {
            continue;
        }
        const Hook hook = found->hook;  // a copy: the hook may remove itself
        hook();
    }
}

uint32_t CMessagePump::SetTimer(uint32_t intervalMs, TimerCallback callback) {
    const uint32_t interval = std::max(intervalMs, kMinimumTimerInterval);
    const uint32_t id = nextTimerId_++;
    if (nextTimerId_ == 0) {
        nextTimerId_ = 1;
    }
    timers_.push_back(STimer{id, interval, NowMilliseconds() + interval, std::move(callback)});
    return id;
}

bool CMessagePump::KillTimer(uint32_t timerId) {
    const auto found = std::find_if(timers_.begin(), timers_.end(),
                                    [timerId](const STimer& timer) { return timer.id == timerId; });
    if (found == timers_.end()) {
        return false;
    }
    timers_.erase(found);
    return true;
}

void CMessagePump::RunDueTimers() {
    const uint64_t now = NowMilliseconds();
    std::vector<uint32_t> due;
    for (const STimer& timer : timers_) {
        if (timer.due <= now) {
            due.push_back(timer.id);
        }
    }
    for (const uint32_t id : due) {
        const auto found = std::find_if(timers_.begin(), timers_.end(),
                                        [id](const STimer& timer) { return timer.id == id; });
        if (found == timers_.end()) {
            continue;  // killed by an earlier callback of this pass
        }
        found->due = NowMilliseconds() + found->interval;
        const TimerCallback callback = found->callback;  // the callback may kill its timer
        if (callback) {
            callback(id);
        }
    }
}

size_t CMessagePump::GetQueuedCount() const {
    std::lock_guard<std::mutex> lock(queueLock_);
    return queue_.size();
}
