// The library's threading layer: threads that run runnables, timers with a thread of
// their own, and the notification queue its worker threads block on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "datareport/threads/c_notificationqueue.h"
#include "datareport/threads/c_thread.h"
#include "datareport/threads/c_timer.h"

namespace {

using datareport::CAbstractTimerCallback;
using datareport::CNotification;
using datareport::CNotificationQueue;
using datareport::CRunnable;
using datareport::CThread;
using datareport::CTimer;
using datareport::CTimerCallback;

// Waits on a peer (a thread of the code under test) at most this long: a hang, not slowness.
constexpr auto kPeerLimit = std::chrono::seconds(30);

// A gate that test threads wait at until the test opens it.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot miss the notification between testing
    // the flag and going to sleep. The gate never closes again, and later waits pass straight
    // through.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false if the gate is still shut after the limit. The runnable and the callback
    // ignore that and go on, so a forgotten Open delays a thread but does not hold it for ever.
    bool WaitOpen() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPeerLimit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Polls a condition until it holds or the peer limit passes.
template <class Condition>
bool ThreadingEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class GatedRunnable : public CRunnable {
public:
    // The flag is set before the gate and the count goes up after it, so started with runs at 0
    // means that the thread is inside Run at that moment.
    void Run() override {
        started = true;
        gate.WaitOpen();
        ++runs;
    }
    Gate gate;
    // Atomic because a library thread writes these while the test thread polls them.
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
};

class CountingRunnable : public CRunnable {
public:
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

class ThrowingRunnable : public CRunnable {
public:
    void Run() override { throw std::runtime_error("thrown inside a library thread"); }
};

// ---- CThread ------------------------------------------------------------------------------

TEST(ThreadTest, StartWhileRunningKeepsTheRunningWork) {
    // Start takes these runnables by reference, and a destroyed CThread does not wait for its
    // thread, so the test has to join before they go out of scope.
    GatedRunnable first;
    CountingRunnable second;
    CThread thread;
    thread.Start(first);
    ASSERT_TRUE(thread.HasHandle());
    // Waiting for the flag makes sure that the second Start meets a thread that is really at work,
    // not one still being set up.
    ASSERT_TRUE(ThreadingEventually([&] { return first.started.load(); }));
    EXPECT_TRUE(thread.IsRunning());

    thread.Start(second);
    EXPECT_FALSE(thread.Join(50)) << "the first runnable is still held at its gate";
    EXPECT_TRUE(thread.HasHandle()) << "a join that ran out keeps the handle";

    first.gate.Open();
    EXPECT_TRUE(thread.Join(30000));
    EXPECT_FALSE(thread.HasHandle());
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_EQ(second.runs.load(), 0) << "the runnable given while the thread ran was ignored";
}

TEST(ThreadTest, EndedThreadCanBeStartedAgain) {
    CountingRunnable runnable;
    CThread thread;
    thread.Start(runnable);
    ASSERT_TRUE(ThreadingEventually([&] { return runnable.runs.load() == 1; }));
    // The count rises just before the thread ends. Without this second wait the next Start could
    // still find the thread running and would then be ignored.
    ASSERT_TRUE(ThreadingEventually([&] { return !thread.IsRunning(); }));
    EXPECT_TRUE(thread.HasHandle()) << "the handle stays until a join or a new start";

    thread.Start(runnable);
    thread.Join();
    EXPECT_EQ(runnable.runs.load(), 2);
    EXPECT_TRUE(thread.Join(0)) << "no thread: true at once";
}

// The library's front lives until the process ends, so a thread that a bounded wait gave
// up on may never be joined; it is let go then, and a later Join still waits for its end.
TEST(ThreadTest, JoinAfterAWaitThatRanOutWaitsForTheEnd) {
    GatedRunnable runnable;
    CThread thread;
    thread.Start(runnable);
    ASSERT_TRUE(ThreadingEventually([&] { return runnable.started.load(); }));
    // The short join runs out because the gate is shut, but it does not give up the handle, and
    // that is what lets the unbounded Join below wait for the same thread.
    EXPECT_FALSE(thread.Join(20));
    EXPECT_TRUE(thread.HasHandle());
    EXPECT_TRUE(thread.IsRunning());

    // The gate is opened from another thread because this one is about to block in Join. The delay
    // gives Join time to be waiting, so a Join that returned at once would find runs at 0.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runnable.gate.Open();
    });
    thread.Join();
    EXPECT_EQ(runnable.runs.load(), 1) << "Join returned before the work ended";
    EXPECT_FALSE(thread.HasHandle());
    EXPECT_FALSE(thread.IsRunning());
    opener.join();

    // Started again, the same object runs and joins as before.
    runnable.gate.Open();
    // The gate stays open, so the second run passes it without waiting and brings the count from 1
    // to 2.
    thread.Start(runnable);
    EXPECT_TRUE(thread.Join(30000));
    EXPECT_EQ(runnable.runs.load(), 2);
}

// An exception that left the thread's function would call std::terminate and end the whole test
// program, so a Join that returns true shows that it was caught.
TEST(ThreadTest, ExceptionEndsTheThreadQuietly) {
    ThrowingRunnable runnable;
    CThread thread;
    thread.Start(runnable);
    EXPECT_TRUE(thread.Join(30000));
}

TEST(ThreadTest, FunctionFormRunsWithItsArgument) {
    std::atomic<int> value{0};
    CThread thread;
    // The lambda captures nothing and can therefore pass as a plain function; its state travels
    // through the void pointer, which must stay valid until Join returns.
    thread.Start([](void* argument) { static_cast<std::atomic<int>*>(argument)->store(42); }, &value);
    thread.Join();
    EXPECT_EQ(value.load(), 42);
}

TEST(ThreadTest, DestroyingTheObjectLeavesARunningThreadAlone) {
    auto runnable = std::make_shared<GatedRunnable>();
    {
        CThread thread;
        // Passing a shared pointer gives the thread its own share in the runnable. The test keeps
        // another, which it needs to open the gate and read the count once the CThread is gone.
        thread.Start(std::shared_ptr<CRunnable>(runnable));
        ASSERT_TRUE(ThreadingEventually([&] { return runnable->started.load(); }));
    }
    // The thread keeps its shared runnable; opening the gate lets it finish normally.
    runnable->gate.Open();
    EXPECT_TRUE(ThreadingEventually([&] { return runnable->runs.load() == 1; }));
}

// ---- CTimer -------------------------------------------------------------------------------

class TimerTarget {
public:
    void OnTimer(CTimer&) { ++calls; }
    std::atomic<int> calls{0};
};

// A callback whose calls wait at a gate, and which says when its last copy is gone.
class GatedCallback : public CAbstractTimerCallback {
public:
    // The timer works on a clone of the callback it is given, so gate and counters live outside
    // the callback, where the original, its clones and the test all reach the same ones.
    struct Shared {
        Gate gate;
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<int> copies{0};
    };
    // Both constructors add one to the count and the destructor takes one off, so it equals the
    // number of callback objects alive.
    explicit GatedCallback(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { ++shared_->copies; }
    GatedCallback(const GatedCallback& other) : CAbstractTimerCallback(), shared_(other.shared_) { ++shared_->copies; }
    ~GatedCallback() override { --shared_->copies; }

    void Invoke(CTimer&) override {
        shared_->inside = true;
        shared_->gate.WaitOpen();
        ++shared_->calls;
    }
    // A raw pointer that whoever asked for the clone must delete; the tests see that this happened
    // when the count of copies falls to 0.
    CAbstractTimerCallback* Clone() const override { return new GatedCallback(*this); }

private:
    std::shared_ptr<Shared> shared_;
};

class ThrowingCallback : public CAbstractTimerCallback {
public:
    // Holds a reference to the caller's counter, shared by all clones, so the counter must outlive
    // the timer's thread.
    explicit ThrowingCallback(std::atomic<int>& calls) : calls_(calls) {}
    void Invoke(CTimer&) override {
        ++calls_;
        throw std::runtime_error("callback failed");
    }
    CAbstractTimerCallback* Clone() const override { return new ThrowingCallback(calls_); }

private:
    std::atomic<int>& calls_;
};

// The first 0 is the delay before the first call and the second the period, where 0 means no
// repetition. The 50 ms pause leaves time for a wrong second call to show.
TEST(TimerTest, PeriodicIntervalZeroCallsOnceAndStaysStartedUntilStop) {
    TimerTarget target;
    CTimer timer(0, 0);
    // The callback is a temporary that is gone after this statement, which works because the timer
    // keeps a clone. The target itself is not cloned, so it is declared before the timer and
    // destroyed after it.
    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(target, &TimerTarget::OnTimer)));
    ASSERT_TRUE(ThreadingEventually([&] { return target.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(target.calls.load(), 1);
    EXPECT_TRUE(timer.IsStarted()) << "the ended thread's handle stays until Stop";
    timer.Stop();
    EXPECT_FALSE(timer.IsStarted());
}

TEST(TimerTest, SecondStartFailsAndKeepsTheFirstSchedule) {
    TimerTarget first;
    TimerTarget second;
    CTimer timer(0, 5);
    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(first, &TimerTarget::OnTimer)));
    EXPECT_FALSE(timer.Start(CTimerCallback<TimerTarget>(second, &TimerTarget::OnTimer)));
    // Three calls after the refused Start show that the period of 5 ms is still being served, not
    // just a call that was already on its way.
    ASSERT_TRUE(ThreadingEventually([&] { return first.calls.load() >= 3; })) << "periodic calls go on";
    timer.Stop();
    EXPECT_EQ(second.calls.load(), 0);

    // A stopped timer takes a new callback.
    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(second, &TimerTarget::OnTimer)));
    EXPECT_TRUE(ThreadingEventually([&] { return second.calls.load() >= 1; }));
}

TEST(TimerTest, StopEndsPeriodicCalls) {
    TimerTarget target;
    CTimer timer(0, 1);
    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(target, &TimerTarget::OnTimer)));
    ASSERT_TRUE(ThreadingEventually([&] { return target.calls.load() >= 2; }));
    timer.Stop();
    // Read after Stop because a call may still finish while Stop waits for the thread; from here
    // on the number must stand still.
    const int afterStop = target.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(target.calls.load(), afterStop);
}

TEST(TimerTest, NewIntervalWakesTheTimerAndTheSameValueDoesNot) {
    TimerTarget target;
    // With ten minutes before the first call, a call seen during the test can only come from the
    // interval change below.
    CTimer timer(600000, 600000);
    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(target, &TimerTarget::OnTimer)));

    timer.SetInterval(600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(target.calls.load(), 0) << "the same value changes nothing";

    // Ten minutes away before; the new interval counts from the change.
    timer.SetInterval(5);
    EXPECT_TRUE(ThreadingEventually([&] { return target.calls.load() >= 2; }));
    timer.Stop();
}

TEST(TimerTest, ThrowingCallbackLosesOnlyItsCall) {
    std::atomic<int> calls{0};
    CTimer timer(0, 1);
    ASSERT_TRUE(timer.Start(ThrowingCallback(calls)));
    // The count rises before each throw, so reaching 3 means that the schedule went on after at
    // least two failed calls.
    EXPECT_TRUE(ThreadingEventually([&] { return calls.load() >= 3; }));
    timer.Stop();
}

// The count of copies tells the story: 1 for the local callback, 2 once Start has cloned it, still
// 2 after Stop gives up waiting, 1 when the block ends and the local one goes, and 0 when the
// thread leaves the callback. Freeing the clone in Stop or in the timer's destructor would pull it
// from under the running call.
TEST(TimerTest, StopGivesUpASlowCallbackWithoutFreeingWhatItUses) {
    auto shared = std::make_shared<GatedCallback::Shared>();
    {
        GatedCallback callback(shared);
        auto timer = std::make_unique<CTimer>(0, 0);
        ASSERT_TRUE(timer->Start(callback));
        ASSERT_TRUE(ThreadingEventually([&] { return shared->inside.load(); }));

        const auto before = std::chrono::steady_clock::now();
        timer->Stop();
        // The bound lies a little under one second so that timer rounding does not fail the test;
        // it still rules out a Stop that returns without waiting.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900))
            << "Stop waits about a second for the thread";
        EXPECT_EQ(shared->copies.load(), 2) << "the running callback's copy is still alive";
        EXPECT_FALSE(timer->IsStarted());

        // The timer goes while its old thread is still inside the callback.
        timer.reset();
    }
    shared->gate.Open();
    EXPECT_TRUE(ThreadingEventually([&] { return shared->copies.load() == 0; }))
        << "the thread drops its copy when the callback returns";
    EXPECT_EQ(shared->calls.load(), 1);
}

TEST(TimerTest, StartAfterAnAbandonedThreadRunsANewSchedule) {
    auto shared = std::make_shared<GatedCallback::Shared>();
    TimerTarget target;
    CTimer timer(0, 0);
    ASSERT_TRUE(timer.Start(GatedCallback(shared)));
    ASSERT_TRUE(ThreadingEventually([&] { return shared->inside.load(); }));
    timer.Stop();

    ASSERT_TRUE(timer.Start(CTimerCallback<TimerTarget>(target, &TimerTarget::OnTimer)));
    // The gate is still shut here, so the old thread is stuck in its callback while the new
    // schedule makes its call.
    EXPECT_TRUE(ThreadingEventually([&] { return target.calls.load() == 1; }))
        << "the new schedule does not wait for the abandoned thread";
    shared->gate.Open();
    timer.Stop();
    // Stop waits only for the new schedule's thread, so the end of the abandoned one has to be
    // polled for.
    EXPECT_TRUE(ThreadingEventually([&] { return shared->copies.load() == 0; }));
}

// ---- CNotificationQueue -------------------------------------------------------------------

class NumberedNotification : public CNotification {
public:
    explicit NumberedNotification(int n) : number(n) {}
    int number;
};

// Gives -1 for an empty pointer as well as for a notification of another type, since dynamic_cast
// of a null pointer is null. Numbers in the tests are 0 or more and cannot be mistaken for it.
int NumberOf(const std::shared_ptr<CNotification>& notification) {
    auto* numbered = dynamic_cast<NumberedNotification*>(notification.get());
    return numbered != nullptr ? numbered->number : -1;
}

TEST(NotificationQueueTest, OrderOfNormalAndUrgentNotifications) {
    CNotificationQueue queue;
    queue.Enqueue(nullptr);
    EXPECT_EQ(queue.Size(), 0u) << "an empty pointer changes nothing";

    queue.Enqueue(std::make_shared<NumberedNotification>(1));
    queue.Enqueue(std::make_shared<NumberedNotification>(2));
    // Queued last but marked urgent, so it goes to the front and the order becomes 0, 1, 2.
    // WaitDequeue does not block while something is queued, and Dequeue never blocks but returns
    // null when the queue is empty.
    queue.EnqueueUrgent(std::make_shared<NumberedNotification>(0));
    EXPECT_EQ(NumberOf(queue.WaitDequeue()), 0);
    EXPECT_EQ(NumberOf(queue.Dequeue()), 1);
    EXPECT_EQ(NumberOf(queue.WaitDequeue()), 2);
    EXPECT_EQ(queue.Dequeue(), nullptr);

    queue.Enqueue(std::make_shared<NumberedNotification>(3));
    queue.Clear();
    EXPECT_EQ(queue.Dequeue(), nullptr);
}

TEST(NotificationQueueTest, OldestWaiterIsServedFirst) {
    CNotificationQueue queue;
    // -2 stands for "nothing received yet" and differs from the -1 that NumberOf gives for an
    // empty result.
    std::atomic<int> firstGot{-2};
    std::atomic<int> secondGot{-2};
    std::thread first([&] { firstGot = NumberOf(queue.WaitDequeue()); });
    // The second thread starts only after the first is counted as a waiter; otherwise the order of
    // arrival, which this test is about, would be left to the scheduler.
    ASSERT_TRUE(ThreadingEventually([&] { return queue.WaiterCount() == 1; }));
    std::thread second([&] { secondGot = NumberOf(queue.WaitDequeue()); });
    ASSERT_TRUE(ThreadingEventually([&] { return queue.WaiterCount() == 2; }));

    // Urgent or not, a waiting thread takes the notification directly, oldest first.
    queue.EnqueueUrgent(std::make_shared<NumberedNotification>(10));
    ASSERT_TRUE(ThreadingEventually([&] { return firstGot.load() != -2; }));
    EXPECT_EQ(firstGot.load(), 10);
    EXPECT_EQ(secondGot.load(), -2);
    queue.Enqueue(std::make_shared<NumberedNotification>(11));
    first.join();
    second.join();
    EXPECT_EQ(secondGot.load(), 11);
    // Both notifications went straight to waiting threads, so neither is left in the queue.
    EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
