/*
 * Checks the message pump that a thread gets from ForCurrentThread: its queue, hooks, timers,
 * event source and the wait that covers them. A test sets a dispatcher, posts messages and calls
 * Pump, which makes one pass and reports how many messages it dispatched and whether a quit ended
 * it. Other threads reach the queue through the pump itself or by thread id. WaitForWork and
 * AddToWait only tell that there is work; a following Pump has to do it. Sleeps are used just to
 * let intervals pass or to let the waiting side go first.
 */
#include "platform/c_messagepump.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/c_waitset.h"
#include "platform/i_pumpeventsource.h"

namespace {

// Every test runs on a fresh thread so that it gets a pump of its own, untouched by the
// tests before it.
template <typename Body>
void OnFreshThread(Body body) {
    // Joining before the return lets a body capture the caller's locals by reference. A failed
    // ASSERT inside a body leaves only that body, not the test around it.
    std::thread thread(body);
    thread.join();
}

// Sets the number and wParam; window and lParam stay as SPumpMessage initialises them.
SPumpMessage Message(uint32_t number, uint64_t wParam = 0) {
    SPumpMessage message;
    message.message = number;
    message.wParam = wParam;
    return message;
}

// Pumps until condition holds or a generous limit passes; waits on the pump in between.
template <typename Condition>
bool PumpUntil(CMessagePump& pump, Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        // The wait is cut to 50 ms so that the time limit is looked at again even if nothing ever
        // arrives.
        pump.WaitForWork(50);
        pump.Pump();
    }
    return true;
}

TEST(MessagePumpTest, DispatchesPostedMessagesInOrder) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<uint32_t> seen;
        pump->SetDispatcher([&seen](const SPumpMessage& message) { seen.push_back(message.message); });
        for (uint32_t number : {0x400u, 0x401u, 0x402u}) {
            pump->Post(Message(number));
        }
        // One pass takes all three, since they were queued before it began.
        const CMessagePump::SPumpResult result = pump->Pump();
        EXPECT_FALSE(result.quit);
        EXPECT_EQ(result.dispatched, 3u);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x400, 0x401, 0x402}));
        EXPECT_EQ(pump->GetQueuedCount(), 0u);
    });
}

TEST(MessagePumpTest, PayloadKeepsFullWidth) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        SPumpMessage received;
        pump->SetDispatcher([&received](const SPumpMessage& message) { received = message; });
        SPumpMessage sent;
        // Each 64-bit value has bits set in its upper half, so a cut to 32 bits would show: wParam
        // would become 1 and lParam 0.
        sent.window = 0x1122334455667788ull;
        sent.message = 0xE105;
        sent.wParam = 0xFFFFFFFF00000001ull;
        sent.lParam = 0x8000000000000000ull;
        pump->Post(sent);
        pump->Pump();
        EXPECT_EQ(received.window, sent.window);
        EXPECT_EQ(received.message, sent.message);
        EXPECT_EQ(received.wParam, sent.wParam);
        EXPECT_EQ(received.lParam, sent.lParam);
    });
}

TEST(MessagePumpTest, QuitMessageEndsPassAndLeavesLaterMessagesQueued) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<uint32_t> seen;
        pump->SetDispatcher([&seen](const SPumpMessage& message) { seen.push_back(message.message); });
        std::atomic<int> hookRuns{0};
        pump->AddHook([&hookRuns] { ++hookRuns; });

        pump->Post(Message(0x400));
        // The wParam of the quit message becomes the exit code, here 7.
        pump->Post(Message(kQuitMessage, 7));
        pump->Post(Message(0x401));
        pump->Post(Message(0x402));

        const CMessagePump::SPumpResult first = pump->Pump();
        EXPECT_TRUE(first.quit);
        EXPECT_EQ(first.exitCode, 7);
        // The quit message itself does not reach the dispatcher; it only ends the pass.
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x400}));
        EXPECT_EQ(pump->GetQueuedCount(), 2u);
        EXPECT_EQ(hookRuns.load(), 0) << "a quit ends the pass before the hooks";

        // The quit is used up, so this pass takes the two messages left behind it and then runs
        // the hook for the first time.
        const CMessagePump::SPumpResult second = pump->Pump();
        EXPECT_FALSE(second.quit);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x400, 0x401, 0x402}));
        EXPECT_EQ(hookRuns.load(), 1);
    });
}

TEST(MessagePumpTest, PostQuitMessageComesAfterWaitingMessagesAndOnlyOnce) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<uint32_t> seen;
        pump->SetDispatcher([&seen](const SPumpMessage& message) { seen.push_back(message.message); });
        pump->Post(Message(0x400));
        // A static call that names no pump: the request goes to the pump of the calling thread.
        CMessagePump::PostQuitMessage(3);

        const CMessagePump::SPumpResult first = pump->Pump();
        EXPECT_TRUE(first.quit);
        EXPECT_EQ(first.exitCode, 3);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x400}));
        EXPECT_FALSE(pump->Pump().quit) << "the quit request is taken once";
    });
}

TEST(MessagePumpTest, MessagesPostedDuringPassWaitForNextPass) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        int handled = 0;
        pump->SetDispatcher([&](const SPumpMessage& message) {
            ++handled;
            pump->Post(message);  // a handler that keeps re-posting must not trap the pass
        });
        pump->Post(Message(0x400));
        // One message was waiting when the pass began, so one is dispatched. The copy posted
        // meanwhile is the one still queued; a pass that ran until the queue was empty would not
        // return here.
        EXPECT_EQ(pump->Pump().dispatched, 1u);
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(pump->GetQueuedCount(), 1u);
    });
}

TEST(MessagePumpTest, OtherThreadPostsByThreadIdAndWakesWaiter) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        // Taken here and handed to the poster, because the same call made there would give the
        // poster's own id.
        const uint32_t self = CMessagePump::CurrentThreadId();
        EXPECT_EQ(pump->GetThreadId(), self);
        std::vector<uint64_t> seen;
        pump->SetDispatcher([&seen](const SPumpMessage& message) { seen.push_back(message.wParam); });

        std::promise<bool> posted;
        std::thread poster([self, &posted] {
            bool ok = true;
            for (uint64_t i = 0; i < 100; ++i) {
                // The call stands before "&& ok", so every message is posted even after one has
                // failed.
                ok = CMessagePump::PostThreadMessage(self, Message(0x400, i)) && ok;
            }
            posted.set_value(ok);
        });
        // seen needs no lock: the dispatcher runs inside Pump on this thread, and the poster only
        // touches the queue.
        EXPECT_TRUE(PumpUntil(*pump, [&seen] { return seen.size() == 100; }));
        poster.join();
        EXPECT_TRUE(posted.get_future().get());
        for (uint64_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], i) << "one poster's messages keep their order";
        }
    });
}

TEST(MessagePumpTest, WaitForWorkReturnsWhenOtherThreadPosts) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        const uint32_t self = CMessagePump::CurrentThreadId();
        std::thread poster([self] {
            // The delay makes it likely that the wait has begun. If it has not, the message is
            // already queued and the wait returns just the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            CMessagePump::PostThreadMessage(self, Message(0x400));
        });
        // The wait has no limit: only the post can end it.
        EXPECT_TRUE(pump->WaitForWork(-1));
        poster.join();
        // The wait only reports the work; the message stays queued until a pass takes it.
        EXPECT_EQ(pump->GetQueuedCount(), 1u);
    });
}

TEST(MessagePumpTest, PostingToThreadWithoutPumpFails) {
    uint32_t endedThread = 0;
    OnFreshThread([&endedThread] {
        CMessagePump::ForCurrentThread();
        endedThread = CMessagePump::CurrentThreadId();
    });
    // The thread and its pump are gone: its id must not reach a stale queue.
    EXPECT_FALSE(CMessagePump::PostThreadMessage(endedThread, Message(0x400)));

    uint32_t noPumpThread = 0;
    // This thread learns its id but does not ask for a pump, so there is no queue under that id.
    OnFreshThread([&noPumpThread] { noPumpThread = CMessagePump::CurrentThreadId(); });
    EXPECT_FALSE(CMessagePump::PostThreadMessage(noPumpThread, Message(0x400)));
}

TEST(MessagePumpTest, EachThreadHasItsOwnPump) {
    OnFreshThread([] {
        auto mine = CMessagePump::ForCurrentThread();
        EXPECT_EQ(mine, CMessagePump::ForCurrentThread());
        // The shared pointer keeps the other pump alive after its thread has ended, so both pumps
        // can be compared.
        std::shared_ptr<CMessagePump> other;
        std::thread([&other] { other = CMessagePump::ForCurrentThread(); }).join();
        EXPECT_NE(mine, other);
        EXPECT_NE(mine->GetThreadId(), other->GetThreadId());
    });
}

TEST(MessagePumpTest, HooksRunInOrderOnEveryPassAndCanBeRemoved) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<char> runs;
        const uint32_t a = pump->AddHook([&runs] { runs.push_back('a'); });
        uint32_t b = 0;
        // b removes c during a pass: c must not run in that pass.
        uint32_t c = 0;
        // Captures by reference because c gets its id only after this hook has been added; the
        // value is read when the hook runs.
        b = pump->AddHook([&] {
            runs.push_back('b');
            pump->RemoveHook(c);
        });
        c = pump->AddHook([&runs] { runs.push_back('c'); });
        EXPECT_NE(a, 0u);
        EXPECT_NE(a, b);

        pump->Pump();
        EXPECT_EQ(runs, (std::vector<char>{'a', 'b'}));
        EXPECT_TRUE(pump->RemoveHook(a));
        EXPECT_FALSE(pump->RemoveHook(a));
        // Runs the hooks without a pass. Both a and c are gone, so only one more 'b' is added; the
        // repeated removal of c finds nothing.
        pump->RunHooks();
        EXPECT_EQ(runs, (std::vector<char>{'a', 'b', 'b'}));
    });
}

TEST(MessagePumpTest, TimerFiresFromPumpUntilKilled) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<uint32_t> fired;
        const uint32_t id = pump->SetTimer(10, [&fired](uint32_t timerId) { fired.push_back(timerId); });
        EXPECT_NE(id, 0u);
        // Comes right after SetTimer, well inside the 10 ms interval.
        pump->Pump();
        EXPECT_TRUE(fired.empty()) << "a timer is not due before its interval";

        // Two firings are needed to show that a timer repeats until it is killed.
        EXPECT_TRUE(PumpUntil(*pump, [&fired] { return fired.size() >= 2; }));
        for (uint32_t firedId : fired) {
            EXPECT_EQ(firedId, id);
        }
        EXPECT_TRUE(pump->KillTimer(id));
        EXPECT_FALSE(pump->KillTimer(id));
        const size_t count = fired.size();
        // Three intervals, enough for a timer that was still alive to be due.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pump->Pump();
        EXPECT_EQ(fired.size(), count);
    });
}

TEST(MessagePumpTest, LateTimerFiresOnceWithoutCatchUp) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        int fired = 0;
        pump->SetTimer(10, [&fired](uint32_t) { ++fired; });
        // Ten intervals pass without a pump: the next pass fires once, not ten times.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pump->Pump();
        EXPECT_EQ(fired, 1);
        // Follows at once, so the timer would fire again if its next time were counted from the
        // planned firings at 20 ms, 30 ms and so on, which have all passed.
        pump->Pump();
        EXPECT_EQ(fired, 1) << "the timer was rescheduled from the late firing";
    });
}

TEST(MessagePumpTest, TimerCanKillItselfAndOthersFromCallback) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        std::vector<char> fired;
        uint32_t first = 0;
        uint32_t second = 0;
        // The ids are captured by reference because they are assigned only after SetTimer returns.
        first = pump->SetTimer(10, [&](uint32_t) {
            fired.push_back('1');
            pump->KillTimer(first);
            pump->KillTimer(second);
        });
        second = pump->SetTimer(10, [&](uint32_t) { fired.push_back('2'); });
        // Both timers are due after 25 ms, so the first kills the second within the pass that
        // would have fired it, and kills itself while its own callback runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pump->Pump();
        EXPECT_EQ(fired, (std::vector<char>{'1'}));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pump->Pump();
        EXPECT_EQ(fired, (std::vector<char>{'1'}));
    });
}

TEST(MessagePumpTest, WaitForWorkEndsWhenTimerIsDue) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        int fired = 0;
        pump->SetTimer(20, [&fired](uint32_t) { ++fired; });
        // No limit on the wait: the timer must end it.
        EXPECT_TRUE(pump->WaitForWork(-1));
        // The wait ends for the due timer but does not fire it; the callback runs only in this
        // pass.
        pump->Pump();
        EXPECT_EQ(fired, 1);
    });
}

// An event source backed by an eventfd, as a display connection is backed by its socket.
class CFakeEventSource : public IPumpEventSource {
public:
    // Non-blocking, so that DispatchEvents can read with nothing raised and return at once.
    CFakeEventSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CFakeEventSource() override { ::close(fd_); }
    int GetWaitDescriptor() const override { return fd_; }
    void DispatchEvents() override {
        uint64_t count = 0;
        // Reading an eventfd returns the sum of what was written and sets it back to zero, which
        // makes the descriptor quiet again. With nothing raised the read fails and handled stays
        // unchanged.
        if (::read(fd_, &count, sizeof(count)) == sizeof(count)) {
            handled += count;
        }
        ++passes;
    }
    // Touches only the descriptor, so another thread can call it without a lock on the counters.
    void Raise() {
        const uint64_t one = 1;
        EXPECT_EQ(::write(fd_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    }
    uint64_t handled = 0;
    // Counts the calls, also those that found nothing, to show that a pass asks the source each
    // time.
    int passes = 0;

private:
    int fd_;
};

TEST(MessagePumpTest, EventSourceIsDrainedEachPassAndWakesWait) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        CFakeEventSource source;
        // The pump is given a plain pointer to a local object, so the source has to be taken off
        // again before it goes out of scope.
        pump->SetEventSource(&source);
        pump->Pump();
        EXPECT_EQ(source.passes, 1);
        EXPECT_EQ(source.handled, 0u);

        std::thread raiser([&source] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            source.Raise();
        });
        EXPECT_TRUE(pump->WaitForWork(-1));
        raiser.join();
        pump->Pump();
        EXPECT_EQ(source.handled, 1u);
        pump->SetEventSource(nullptr);
        pump->Pump();
        // Still two: the pass after the source was taken off did not ask it.
        EXPECT_EQ(source.passes, 2);
    });
}

TEST(MessagePumpTest, WaitForWorkTimesOutWhenIdle) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        // False means that the limit passed without work; a limit of 0 only looks and does not
        // sleep.
        EXPECT_FALSE(pump->WaitForWork(5));
        EXPECT_FALSE(pump->WaitForWork(0));
    });
}

// A thread that waits on more than its pump (sockets, watches) takes the pump's part of
// the wait: its wake-up descriptor, a limit at the next timer, and no wait at all while
// work is queued.
TEST(MessagePumpTest, AddToWaitHandsOverDescriptorAndLimit) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        CWaitSet idle(60000);
        // False means that nothing is waiting. With no timer set the caller's limit of 60000 ms
        // stays, and the pump adds its one descriptor.
        EXPECT_FALSE(pump->AddToWait(idle));
        EXPECT_EQ(idle.GetTimeout(), 60000);
        ASSERT_EQ(idle.GetDescriptors().size(), 1u);

        const uint32_t timer = pump->SetTimer(5000, [](uint32_t) {});
        CWaitSet timed(60000);
        EXPECT_FALSE(pump->AddToWait(timed));
        // The limit drops from 60000 to what is left of the 5000 ms timer, and stays above zero as
        // the timer is not due yet.
        EXPECT_GT(timed.GetTimeout(), 0);
        EXPECT_LE(timed.GetTimeout(), 5000);
        pump->KillTimer(timer);

        // A post from another thread makes the descriptor readable and the queue non-empty.
        std::thread poster([pump] { pump->Post(Message(0x400)); });
        poster.join();
        // idle still holds the descriptor from before the post, so a wait that was set up earlier
        // is woken too.
        EXPECT_TRUE(idle.Wait());
        CWaitSet busy(60000);
        EXPECT_TRUE(pump->AddToWait(busy));
        EXPECT_EQ(busy.GetTimeout(), 0);
        pump->Pump();
        // Taken: the descriptor is quiet again.
        CWaitSet drained(0);
        EXPECT_FALSE(pump->AddToWait(drained));
        // If the descriptor stayed readable after the queue was emptied, a waiting loop would wake
        // again and again with nothing to do.
        EXPECT_FALSE(drained.Wait());
    });
}

// A connection that buffers its requests and reads events ahead while it flushes: a long
// wait must flush first, and must not block on the descriptor once the flush has read
// events ahead.
class CBufferingEventSource : public CFakeEventSource {
public:
    bool HasHeldEvents() const override { return held; }
    void FlushBeforeWait() override {
        ++flushes;
        // Once set, held stays set; a flush turns it on only if the test asked for events to be
        // read ahead.
        held = held || readAheadOnFlush;
    }
    bool held = false;
    bool readAheadOnFlush = false;
    int flushes = 0;
};

TEST(MessagePumpTest, ALongWaitFlushesTheEventSourceFirst) {
    OnFreshThread([] {
        auto pump = CMessagePump::ForCurrentThread();
        CBufferingEventSource source;
        pump->SetEventSource(&source);

        // A limit of 1 ms is not worth a flush, one of 50 ms is; where between them the border
        // lies is not checked.
        CWaitSet shortWait(1);
        EXPECT_FALSE(pump->AddToWait(shortWait));
        EXPECT_EQ(source.flushes, 0);

        CWaitSet longWait(50);
        EXPECT_FALSE(pump->AddToWait(longWait));
        EXPECT_EQ(source.flushes, 1);
        EXPECT_EQ(longWait.GetTimeout(), 50);

        // The source holds nothing before this wait, and its flush then sets held. The pump
        // therefore has to ask for held events after the flush, as asking only before it would
        // miss them.
        source.readAheadOnFlush = true;
        EXPECT_TRUE(pump->WaitForWork(-1));  // would block for ever on the quiet descriptor
        EXPECT_EQ(source.flushes, 2);
        // source is declared after pump and destroyed before it, so the pump must let go of the
        // pointer here.
        pump->SetEventSource(nullptr);
    });
}

}  // namespace
