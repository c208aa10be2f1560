// The frame wait between frames: what wakes an idle frame (a message posted from another
// thread, a due timer) and what keeps the wait short (work in flight, scripts due).
// Idle waits are set far longer than any test runs, so a frame that ends early shows that
// the event woke it; a watchdog message ends a wait that nothing woke, so a fault fails
// the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core_fixture.h"
#include "lua/c_luamanager.h"
#include "lua/c_luascript.h"
#include "platform/c_messagepump.h"

namespace {

using core_test::CoreTest;

// Far longer than a test may take: an idle frame that ends sooner was woken.
constexpr uint32_t kEndlessWait = 10 * 60 * 1000;
// Frames a woken wait may take to hand its event over: the waiting frame, the next, and
// one more for a wait that a signal or the clock's rounding ended a hair early. A frame
// loop that did not wait would run thousands.
constexpr int32_t kFramesForOneWake = 3;
constexpr uint32_t kEventMessage = 0x0401;
constexpr uint32_t kWatchdogMessage = 0x0402;

// Posts kWatchdogMessage to a window of the main thread if it is not stopped within the
// hang limit: a wait that nothing woke ends, and the test sees which message came.
class CWatchdog {
public:
    CWatchdog(uint32_t threadId, uint64_t window)
        : thread_([this, threadId, window] {
              std::unique_lock<std::mutex> lock(lock_);
              if (!stop_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; })) {
                  SPumpMessage message;
                  message.window = window;
                  message.message = kWatchdogMessage;
                  CMessagePump::PostThreadMessage(threadId, message);
              }
          }) {}
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopped_ = true;
        }
        stop_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;
};

// A core on a clock that moves 1 ms a frame (so the frame rate rule always asks for a
// wait) with an endless idle wait, and a message-only window of the main thread that
// records what reaches it.
class IdleWaitTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(CFrameTaskList::GetInstance()->GetCount(), 0u);
        core->SetClock([this] { return clock_ += 1000; });
        core->SetIdleFrameWait(kEndlessWait);
        window_ = CMessagePump::NewWindowHandle();
        system->GetMessagePump().AddReceiver(window_, [this](const SPumpMessage& message) {
            received_.push_back(message.message);
        });
    }

    void TearDown() override {
        system->GetMessagePump().RemoveReceiver(window_);
        CoreTest::TearDown();
    }

    // Runs frames until done() holds after a frame's first half, as the program's loop
    // tests its quit flag; the number of frames begun. Stops after a watchdog message too
    // (a wait that nothing else ended).
    template <class Done>
    int32_t FramesUntil(Done done) {
        int32_t frames = 0;
        for (;;) {
            core->BeginFrame();
            ++frames;
            if (done() || Received(kWatchdogMessage)) {
                return frames;
            }
            core->EndFrame();
        }
    }

    bool Received(uint32_t number) const {
        for (const uint32_t message : received_) {
            if (message == number) {
                return true;
            }
        }
        return false;
    }

    SPumpMessage EventMessage() const {
        SPumpMessage message;
        message.window = window_;
        message.message = kEventMessage;
        return message;
    }

    uint64_t clock_ = 0;
    uint64_t window_ = 0;
    std::vector<uint32_t> received_;
};

TEST_F(IdleWaitTest, AMessagePostedFromAnotherThreadWakesTheWaitingFrame) {
    CWatchdog watchdog(system->GetMainThreadId(), window_);
    const uint32_t mainThread = system->GetMainThreadId();
    const SPumpMessage message = EventMessage();
    // Posted once the main thread is likely waiting; posted sooner, it keeps the wait
    // from starting, which the test accepts just the same.
    std::thread poster([mainThread, message] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CMessagePump::PostThreadMessage(mainThread, message);
    });
    const int32_t frames = FramesUntil([this] { return Received(kEventMessage); });
    poster.join();
    EXPECT_EQ(received_, std::vector<uint32_t>{kEventMessage});
    EXPECT_LE(frames, kFramesForOneWake);
}

TEST_F(IdleWaitTest, ADueTimerEndsTheWaitAndFires) {
    CWatchdog watchdog(system->GetMainThreadId(), window_);
    CMessagePump& pump = system->GetMessagePump();
    int32_t fired = 0;
    const uint32_t timer = pump.SetTimer(30, [&fired](uint32_t) { ++fired; });
    const int32_t frames = FramesUntil([&fired] { return fired > 0; });
    pump.KillTimer(timer);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(Received(kWatchdogMessage));
    EXPECT_LE(frames, kFramesForOneWake);
}

TEST_F(IdleWaitTest, WorkInFlightKeepsTheShortWait) {
    struct SCase {
        const char* name;
        std::function<void(SCoreServices&)> set;
        uint32_t limit;
    };
    const std::vector<SCase> cases = {
        {"nothing under way", [](SCoreServices&) {}, kEndlessWait},
        {"the program idle", [](SCoreServices& s) { s.frameBusy = [] { return false; }; }, kEndlessWait},
        {"the program busy (an update running)", [](SCoreServices& s) { s.frameBusy = [] { return true; }; },
         CCore::kBusyFrameWait},
        {"HTTP driven by another service", [](SCoreServices& s) { s.httpFrame = [] {}; }, CCore::kBusyFrameWait},
        {"scripts driven by another service", [](SCoreServices& s) { s.luaFrame = [] {}; }, CCore::kBusyFrameWait},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        core->services = SCoreServices();
        c.set(core->services);
        EXPECT_EQ(core->GetFrameWaitLimit(), c.limit);
    }
    core->services = SCoreServices();

    // A frame task polls every frame.
    class CCountingTask : public IFrameTask {
    public:
        bool Run() override { return true; }
    };
    CFrameTaskList::GetInstance()->Add(std::make_unique<CCountingTask>());
    EXPECT_EQ(core->GetFrameWaitLimit(), CCore::kBusyFrameWait);
    CFrameTaskList::GetInstance()->Clear();
    EXPECT_EQ(core->GetFrameWaitLimit(), kEndlessWait);
}

TEST_F(IdleWaitTest, TheUpdatersTransfersKeepTheirOwnShortWait) {
    // The downloader's wait stands in for the frame wait while its transfers run: it is
    // asked for the short wait, never the idle one.
    std::vector<uint32_t> waits;
    core->services.frameWait = [&waits](uint32_t milliseconds) { waits.push_back(milliseconds); };
    for (int32_t i = 0; i < 3; ++i) {
        core->BeginFrame();
        core->EndFrame();
    }
    EXPECT_EQ(waits, std::vector<uint32_t>(3, CCore::kBusyFrameWait));
}

TEST_F(IdleWaitTest, ScriptsShortenTheWaitToTheirWakeUp) {
    CLuaManager* lua = CLuaManager::GetInstance();
    ASSERT_NE(lua, nullptr);
    core->BeginFrame();
    lua->RunScript("wait(500)", "sleeper");
    ASSERT_EQ(lua->GetScripts().size(), 1u);
    EXPECT_EQ(core->GetFrameWaitLimit(), 500u);

    // Half way there: the rest of the sleep.
    clock_ += 249 * 1000;  // the next frame adds 1 ms more
    core->BeginFrame();
    EXPECT_EQ(core->GetFrameWaitLimit(), 250u);

    // A script that yields runs again next frame.
    lua->RunScript("while true do yield() end", "poller");
    EXPECT_EQ(core->GetFrameWaitLimit(), CCore::kBusyFrameWait);
    while (!lua->GetScripts().empty()) {
        lua->DeleteScript(lua->GetScripts().front().get());
    }
    EXPECT_EQ(core->GetFrameWaitLimit(), kEndlessWait);
}

}  // namespace
