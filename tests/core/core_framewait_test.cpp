/*
 * Checks which pause a frame takes when the core runs too fast: the sleep, or a wait that a
 * service has put in the frameWait slot. Each test drives a private CCore through BeginFrame and
 * EndFrame on a hand-moved clock and records the milliseconds handed to either hook. The private
 * cores still need the shared fixture, which starts the program's console and system first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/core_fixture.h"

namespace {

using core_test::CoreTest;

// A core on a fake clock whose sleeps and frame waits are recorded.
class FrameWaitTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        frameCore.SetClock([this] { return now; });
        frameCore.SetSleep([this](uint32_t ms) { sleeps.push_back(ms); });
    }

    // Runs frames `interval` microseconds apart.
    void Frames(int32_t count, uint64_t interval) {
        for (int32_t i = 0; i < count; ++i) {
            // The clock moves before the frame begins, so the first frame already has time behind
            // it.
            now += interval;
            frameCore.BeginFrame();
            frameCore.EndFrame();
        }
    }

    CCore frameCore;
    uint64_t now = 0;
    std::vector<uint32_t> sleeps;
    std::vector<uint32_t> waits;
};

TEST_F(FrameWaitTest, AWaitTakesThePlaceOfTheSleepUnderTheSameRule) {
    struct SCase {
        const char* name;
        uint64_t interval;  // microseconds between frames
        bool waits;
    };
    // 1000 microseconds apart is 1000 frames a second and waits each time; 200000 apart is 5 a
    // second and does not pause at all.
    for (const SCase& c : {SCase{"fast frames wait", 1000, true}, SCase{"slow frames do not", 200000, false}}) {
        SCOPED_TRACE(c.name);
        CCore fresh;
        uint64_t at = 0;
        std::vector<uint32_t> slept;
        std::vector<uint32_t> waited;
        fresh.SetClock([&at] { return at; });
        fresh.SetSleep([&slept](uint32_t ms) { slept.push_back(ms); });
        fresh.services.frameWait = [&waited](uint32_t ms) { waited.push_back(ms); };
        for (int32_t i = 1; i <= 10; ++i) {
            at = c.interval * static_cast<uint64_t>(i);
            fresh.BeginFrame();
            fresh.EndFrame();
        }
        EXPECT_TRUE(slept.empty());
        EXPECT_EQ(waited, std::vector<uint32_t>(c.waits ? 10 : 0, 1u));
    }
}

TEST_F(FrameWaitTest, ClearingTheWaitBringsTheSleepBack) {
    frameCore.services.frameWait = [this](uint32_t ms) { waits.push_back(ms); };
    Frames(3, 1000);
    frameCore.services.frameWait = nullptr;
    Frames(2, 1000);
    EXPECT_EQ(waits, (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 1}));
}

TEST_F(FrameWaitTest, AWaitMayClearItsOwnSlot) {
    // The service that set the wait takes it back from inside it (its last transfer ended).
    frameCore.services.frameWait = [this](uint32_t ms) {
        waits.push_back(ms);
        frameCore.services.frameWait = nullptr;
    };
    // The first frame waits and empties the slot, so frames two and three sleep: one wait, two
    // sleeps.
    Frames(3, 1000);
    EXPECT_EQ(waits, std::vector<uint32_t>{1});
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 1}));
}

}  // namespace
