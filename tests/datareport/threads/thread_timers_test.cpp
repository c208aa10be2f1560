// The library's timers of the thread that started it: they fire only when that thread
// dispatches, once however late, and never inside themselves.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/threads/c_threadtimers.h"

namespace {

using datareport::CThreadTimers;

// The state behind a timer's void pointer. Count touches only the counter; the other fields serve
// the procedure that kills a timer and dispatches from inside its own call.
struct Calls {
    int count = 0;
    CThreadTimers* timers = nullptr;
    uint32_t victim = 0;
    int nested = 0;
};

void Count(void* calls) { ++static_cast<Calls*>(calls)->count; }

// The test passes its own times to DispatchAt, so nothing has to sleep. After the late call at
// 10000 the next one is due at 10000 + 1000: 10500 is too early and 11000 is just on time. A
// killed timer's id is refused the second time, and a null procedure yields id 0.
TEST(ThreadTimersTest, ADueTimerFiresOnceHoweverLateAndThenAnIntervalAfterNow) {
    CThreadTimers timers;
    Calls calls;
    const int64_t start = CThreadTimers::NowMs();
    const uint32_t id = timers.SetTimer(1000, &Count, &calls);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(timers.DispatchAt(start + 500), 0);
    EXPECT_EQ(timers.DispatchAt(start + 10000), 1);  // nine periods late: one call
    EXPECT_EQ(timers.DispatchAt(start + 10500), 0);
    EXPECT_EQ(timers.DispatchAt(start + 11000), 1);
    EXPECT_EQ(calls.count, 2);
    EXPECT_TRUE(timers.KillTimer(id));
    EXPECT_FALSE(timers.KillTimer(id));
    EXPECT_EQ(timers.DispatchAt(start + 100000), 0);
    EXPECT_EQ(timers.SetTimer(1000, nullptr, nullptr), 0u);
}

TEST(ThreadTimersTest, OnlyTheThreadThatSetATimerFiresIt) {
    CThreadTimers timers;
    Calls calls;
    const int64_t start = CThreadTimers::NowMs();
    timers.SetTimer(10, &Count, &calls);
    // Starting at -1 tells a dispatch that returned 0 from one that never ran.
    int ranElsewhere = -1;
    std::thread other([&] { ranElsewhere = timers.DispatchAt(start + 1000); });
    other.join();
    EXPECT_EQ(ranElsewhere, 0);
    EXPECT_EQ(timers.DispatchAt(start + 1000), 1);
}

TEST(ThreadTimersTest, AProcedureMayKillTimersAndDispatchAgainWithoutRunningItself) {
    CThreadTimers timers;
    Calls calls;
    calls.timers = &timers;
    const int64_t start = CThreadTimers::NowMs();
    const auto procedure = [](void* argument) {
        auto* state = static_cast<Calls*>(argument);
        ++state->count;
        state->timers->KillTimer(state->victim);
        state->nested += state->timers->Dispatch();
    };
    timers.SetTimer(10, procedure, &calls);
    Calls victimCalls;
    // Both timers are due in the same pass. The first kills this one before its turn, so the pass
    // counts one call and one timer is left.
    calls.victim = timers.SetTimer(10, &Count, &victimCalls);
    EXPECT_EQ(timers.DispatchAt(start + 1000), 1);
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.nested, 0);
    EXPECT_EQ(victimCalls.count, 0);
    EXPECT_EQ(timers.Count(), 1u);
}

TEST(ThreadTimersTest, ShortIntervalsAreRaisedToTheMinimum) {
    CThreadTimers timers;
    Calls calls;
    const int64_t start = CThreadTimers::NowMs();
    timers.SetTimer(0, &Count, &calls);
    // The start time is read before SetTimer, so one millisecond less than the minimum is too
    // early whatever the clock did in between.
    EXPECT_EQ(timers.DispatchAt(start + CThreadTimers::kMinimumIntervalMs - 1), 0);
    EXPECT_EQ(timers.DispatchAt(start + CThreadTimers::kMinimumIntervalMs + 1), 1);
}

TEST(ThreadTimersTest, TheExportedDispatchRunsTheProcessTable) {
    Calls calls;
    CThreadTimers& timers = CThreadTimers::Instance();
    const uint32_t id = timers.SetTimer(CThreadTimers::kMinimumIntervalMs, &Count, &calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    qxdata_report_telvo::DispatchTimers();
    EXPECT_EQ(calls.count, 1);
    // The shared instance outlives this test while the counter is a local, so a timer left here
    // would later write to a dead object.
    timers.KillTimer(id);
}

}  // namespace
