// The HTTP manager's bookkeeping: spawning and reuse, ageing and slot reuse, releases that
// come twice, managed waits (with a request kind of the test's own whose state the test
// sets), start refusals, and the NumHTTPRequests command.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/text/c_stringstream.h"
#include "http_test_fixture.h"
#include "system/c_system.h"

namespace {

using http_test::HTTPTest;
using http_test::LogCapture;

// A second request kind driven by the test: its state is whatever the test sets, and its
// managed-wait callbacks run a hook.
class FakeRequest : public CRequestBase {
public:
    // Using the SMTP kind gives the fakes a free list of their own, apart from the real HTTP
    // requests. The easy handle is moved in, so the request owns it.
    FakeRequest(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, uint32_t flags)
        : CRequestBase(manager, std::move(easyHandle), slotIndex, kKindSMTP, flags) {}

    // Runs when the manager takes a request back, not when it hands one out, so resets counts
    // releases. The counters and the hook are left alone: tests read them after the release, and a
    // fake that is handed out again still has its old hook.
    void Reset() override {
        ++resets;
        SetFlags(0);
        SetState(kStateIdle);
    }
    void OnTransferDone(CURLcode) override { SetState(kStateDone); }
    // Keeps the code so that a test can tell that the manager reported the refusal, and ends in
    // the failed state as a real request does.
    void OnStartFailed(CURLMcode code) override {
        startFailure = code;
        AddFlags(kFlagStartFailed);
        SetState(kStateFailed);
    }
    // The count goes up before the hook runs, because the hook may release this request or run the
    // manager's frame again.
    void OnManagedSuccess() override {
        ++successes;
        if (hook) {
            hook(this);
        }
    }
    void OnManagedError() override {
        ++errors;
        if (hook) {
            hook(this);
        }
    }

    const char* GetScriptClassName() const override { return "FakeRequest"; }

    // Lets a test choose the state directly, with no transfer behind it.
    void Put(int32_t state) { SetState(state); }

    int32_t resets = 0;
    int32_t successes = 0;
    int32_t errors = 0;
    CURLMcode startFailure = CURLM_OK;
    // Empty unless a test sets it. Calling an empty std::function throws, hence the checks before
    // each call.
    std::function<void(FakeRequest*)> hook;
};

class HTTPManagerTest : public HTTPTest {
protected:
    // Hands out a released fake if there is one and otherwise has the factory build a new one. The
    // downcast holds because every request of the SMTP kind in this fixture's manager is made by
    // this factory.
    FakeRequest* SpawnFake(uint32_t flags = CRequestBase::kFlagLua) {
        static const CHTTPManager::RequestFactory factory = [](CHTTPManager& manager, CurlEasyHandle handle,
                                                               int32_t slot, uint32_t requestFlags) {
            // The factory's result type is a pointer to the base class, so the lambda converts
            // explicitly and both sides agree on one return type.
            return std::unique_ptr<CRequestBase>(
                std::make_unique<FakeRequest>(manager, std::move(handle), slot, requestFlags));
        };
        return static_cast<FakeRequest*>(manager_->SpawnRequestOfKind(CRequestBase::kKindSMTP, flags, factory));
    }
};

// Requests leave signals alone (libcurl would swap the SIGPIPE handler on every call), so
// the manager has the process ignore SIGPIPE: a write to a closed peer must not end it.
TEST_F(HTTPManagerTest, AManagerHasThePipeSignalIgnored) {
    // The fixture's manager has already changed the handler. Setting the default first means that
    // an ignored signal at the end can only come from the manager built on the next line.
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    CHTTPManager another("Product", "1.0");
    struct sigaction action {};
    // With a null new action, sigaction only reads the current handler and changes nothing.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// ---- Spawning and reuse ---------------------------------------------------------------------

TEST_F(HTTPManagerTest, NewRequestStartsBlank) {
    CHTTPRequest* request = manager_->SpawnRequest(CRequestBase::kFlagLua);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetKind(), CRequestBase::kKindHTTP);
    EXPECT_EQ(request->GetSlotIndex(), 0);
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    // -1 marks a request that has never been released; a release replaces it with the time on the
    // manager's clock.
    EXPECT_EQ(request->GetTimeStamp(), -1);
    EXPECT_EQ(request->GetFlags(), CRequestBase::kFlagLua);
    // The limits of a new request are taken from the console variables, so the test compares with
    // their current values and not with fixed numbers.
    EXPECT_EQ(request->GetTimeout(), http_defaultTimeout.value);
    EXPECT_EQ(request->GetConnectTimeout(), http_defaultConnectTimeout.value);
    EXPECT_EQ(request->GetLowSpeedLimit(), http_defaultLowSpeedLimit.value);
    EXPECT_EQ(request->GetLowSpeedTime(), http_defaultLowSpeedTimeout.value);
    EXPECT_EQ(request->GetSuccessCallback(), -1);
    EXPECT_EQ(request->GetErrorCallback(), -1);
    EXPECT_EQ(request->GetError(), "");
    EXPECT_TRUE(manager_->IsHandedOut(request));
    EXPECT_EQ(manager_->GetUserAgent(), http_test::kUserAgent);
}

TEST_F(HTTPManagerTest, SpawnAfterReleaseHandsBackTheSameRequestReset) {
    CHTTPRequest* first = manager_->SpawnRequest(CRequestBase::kFlagLua);
    ASSERT_NE(first, nullptr);
    // The handle is remembered to show below that it survives reuse. A libcurl easy handle keeps
    // its connections and caches when its options are reset.
    CURL* handle = first->GetEasyHandle();
    first->SetTargetURL("127.0.0.1:1/x");
    first->SetCustomHeader("a", "b");
    now_ = 5000;
    manager_->ReleaseRequest(first);
    // The pointer may still be read here, because a released request stays alive in the free list
    // until it has aged.
    EXPECT_FALSE(manager_->IsHandedOut(first));
    EXPECT_EQ(first->GetTimeStamp(), 5000);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);

    CHTTPRequest* again = manager_->SpawnRequest(0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->GetSlotIndex(), 0);
    EXPECT_EQ(again->GetEasyHandle(), handle);
    // The flags come from the new spawn: the first one asked for kFlagLua, and none of it is left.
    EXPECT_EQ(again->GetFlags(), 0u);
    EXPECT_EQ(again->GetTargetURL(), "");
    EXPECT_TRUE(again->GetCustomHeaders().empty());

    // The free list is empty again, so this spawn has to build a second object, which gets the
    // next slot.
    CHTTPRequest* second = manager_->SpawnRequest(0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetSlotIndex(), 1);
    EXPECT_EQ(manager_->GetSlotCount(), 2u);
}

TEST_F(HTTPManagerTest, KindsHaveTheirOwnFreeLists) {
    CHTTPRequest* http = manager_->SpawnRequest(0);
    FakeRequest* fake = SpawnFake();
    ASSERT_NE(fake, nullptr);
    // Slots are numbered across kinds: the HTTP request took 0, so the fake gets 1. Only the free
    // lists are separate.
    EXPECT_EQ(fake->GetSlotIndex(), 1);
    manager_->ReleaseRequest(http);
    manager_->ReleaseRequest(fake);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 1u);
    // The fake was released last but the kind decides, so each spawn gets back the object of its
    // own list.
    EXPECT_EQ(SpawnFake(), fake);
    EXPECT_EQ(manager_->SpawnRequest(0), http);
}

TEST_F(HTTPManagerTest, UnknownKindSpawnsNothing) {
    const CHTTPManager::RequestFactory factory = [](CHTTPManager&, CurlEasyHandle, int32_t, uint32_t) {
        return std::unique_ptr<CRequestBase>();
    };
    // A kind the manager does not know gives null, and no slot may be used up by the attempt.
    EXPECT_EQ(manager_->SpawnRequestOfKind(2, 0, factory), nullptr);
    EXPECT_EQ(manager_->SpawnRequestOfKind(-1, 0, factory), nullptr);
    EXPECT_EQ(manager_->GetSlotCount(), 0u);
}

// ---- Releases -------------------------------------------------------------------------------

TEST_F(HTTPManagerTest, SecondReleaseIsIgnored) {
    CHTTPRequest* request = manager_->SpawnRequest(0);
    // A second entry of the same pointer in the free list would later give one request to two
    // owners. The repeated release is logged and dropped, and a null pointer is ignored.
    manager_->ReleaseRequest(request);
    manager_->ReleaseRequest(request);
    manager_->ReleaseRequest(nullptr);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);
    EXPECT_TRUE(LogCapture::Contains("is not handed out"));
    // Two spawns now give two different requests, never the same one twice.
    CHTTPRequest* a = manager_->SpawnRequest(0);
    CHTTPRequest* b = manager_->SpawnRequest(0);
    EXPECT_NE(a, b);
}

TEST_F(HTTPManagerTest, RequestOfAnotherManagerIsNotTaken) {
    CHTTPManager other(http_test::kProduct, http_test::kVersion);
    // The first request of the other manager has slot index 0 there. An index alone does not say
    // whose request it is, so the release must not go by it.
    CHTTPRequest* foreign = other.SpawnRequest(0);
    manager_->ReleaseRequest(foreign);
    // The refused release leaves the request as it was, still handed out by its own manager.
    EXPECT_TRUE(other.IsHandedOut(foreign));
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 0u);
}

// ---- Ageing ---------------------------------------------------------------------------------

TEST_F(HTTPManagerTest, ReleasedRequestsAreDeletedOnePerFrameAfterTheirAge) {
    // These take slots 0 and 1, and the order of their releases below decides both which is
    // deleted first and which slot is used again first.
    CHTTPRequest* first = manager_->SpawnRequest(0);
    CHTTPRequest* second = manager_->SpawnRequest(0);
    now_ = 10000;
    manager_->ReleaseRequest(first);
    manager_->ReleaseRequest(second);

    now_ = 10000 + CHTTPManager::kFreeRequestAge;  // exactly the age: not yet
    manager_->Frame();
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 2u);

    now_ += 1;
    // Both requests are past their age by now, yet one frame deletes only one of them, so clearing
    // the list takes two frames.
    manager_->Frame();
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);
    // The first released goes first: the one left is the second, which a spawn hands out.
    manager_->Frame();
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 0u);
    EXPECT_EQ(manager_->GetSlotCount(), 2u);  // the slots stay, empty

    // The most recently freed slot index is used first.
    CHTTPRequest* reused = manager_->SpawnRequest(0);
    // Slot 0 was freed first and slot 1 after it. The last one freed is taken first, giving 1,
    // then 0, and only then a new slot 2.
    EXPECT_EQ(reused->GetSlotIndex(), 1);
    EXPECT_EQ(manager_->SpawnRequest(0)->GetSlotIndex(), 0);
    EXPECT_EQ(manager_->SpawnRequest(0)->GetSlotIndex(), 2);
}

TEST_F(HTTPManagerTest, OnlyTheFrontOfEachListIsChecked) {
    // The two requests are of different kinds, so each stands at the front of its own free list.
    CHTTPRequest* young = manager_->SpawnRequest(0);
    FakeRequest* old = SpawnFake();
    now_ = 1000;
    manager_->ReleaseRequest(old);
    now_ = 20000;
    manager_->ReleaseRequest(young);
    // The fake's age is now one more than kFreeRequestAge and the HTTP request's is 18999 less
    // than it, so only the fake may go. The younger request does not hold it back, since each list
    // is checked by itself.
    now_ = 1000 + CHTTPManager::kFreeRequestAge + 1;
    manager_->Frame();
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 0u);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);
}

// ---- Counting -------------------------------------------------------------------------------

TEST_F(HTTPManagerTest, NumRequestsCountsStartedUnreleasedHTTPRequests) {
    CHTTPRequest* idle = manager_->SpawnRequest(0);
    CHTTPRequest* finished = manager_->SpawnRequest(0);
    CHTTPRequest* released = manager_->SpawnRequest(0);
    FakeRequest* other = SpawnFake();
    // The fake looks finished, but it is not of the HTTP kind and must stay out of the count.
    other->Put(CRequestBase::kStateDone);
    const std::string refused = "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "/x";
    for (CHTTPRequest* request : {finished, released}) {
        request->SetTargetURL(refused);
        request->SendRequest(CHTTPRequest::kMethodGet);
        request->Wait();
        // Failed requests count too, as long as they were started and not yet released.
        ASSERT_EQ(request->GetState(), CRequestBase::kStateFailed);
    }
    // Finished and released make 2: idle was never sent, and the fake is of the other kind.
    EXPECT_EQ(manager_->GetNumRequests(), 2);
    manager_->ReleaseRequest(released);
    EXPECT_EQ(manager_->GetNumRequests(), 1);
    EXPECT_EQ(idle->GetState(), CRequestBase::kStateIdle);
}

// The command has no manager of its own to ask and uses the program's instance, so this test works
// with CreateInstance instead of the fixture's manager.
TEST(HTTPManagerInstanceTest, NumHTTPRequestsCommandHandsBackTheCount) {
    CConsole console;
    // The console is made current before the elements are registered, and the lookups at the end
    // find them in it.
    console.MakeCurrent();
    RegisterHTTPConsoleElements();
    CHTTPManager& manager = CHTTPManager::CreateInstance(http_test::kProduct, http_test::kVersion);
    EXPECT_EQ(CHTTPManager::GetInstance(), &manager);
    // Later calls give back the existing instance, and their product and version arguments have no
    // effect.
    EXPECT_EQ(&CHTTPManager::CreateInstance("other", "1"), &manager);

    auto run = [&console] {
        CStringStream out;
        CConsoleContext context(console, out);
        console.Execute(context, "NumHTTPRequests");
        // The count is read from the context's results, not from the text output. A command that
        // hands back nothing yields "(none)", which fails the comparison without indexing an empty
        // vector.
        return context.results.empty() ? std::string("(none)") : context.results[0].ToString();
    };
    EXPECT_EQ(run(), "0");
    CHTTPRequest* request = manager.SpawnRequest(0);
    request->SetTargetURL("127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "/x");
    request->SetTimeouts(2, 1, 0, 0);
    request->SendRequest(CHTTPRequest::kMethodGet);
    request->Wait();
    // The request has already failed, yet it counts until it is released.
    EXPECT_EQ(run(), "1");
    manager.ReleaseRequest(request);
    EXPECT_EQ(run(), "0");

    for (const char* name : {"http_CURLMOPT_PIPELINING", "http_CURLMOPT_MAX_TOTAL_CONNECTIONS",
                             "http_CURLMOPT_MAX_HOST_CONNECTIONS", "http_defaultTimeout",
                             "http_defaultConnectTimeout", "http_defaultLowSpeedLimit",
                             "http_defaultLowSpeedTimeout", "http_useCompression", "http_printDebugInfo"}) {
        EXPECT_NE(console.FindCvar(name), nullptr) << name;
    }
}

// ---- Start refusals -------------------------------------------------------------------------

TEST_F(HTTPManagerTest, StartAfterShutdownIsReportedToTheRequest) {
    FakeRequest* request = SpawnFake();
    // Requests that are already handed out stay usable as objects after the shutdown; only
    // starting them is refused.
    manager_->Shutdown();
    manager_->StartRequest(request);
    // The refusal reaches the request through OnStartFailed, which stores the code and sets the
    // failed state.
    EXPECT_NE(request->startFailure, CURLM_OK);
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    manager_->Frame();  // nothing left to pump; must not touch the freed multi handle
}

TEST_F(HTTPManagerTest, StartOfAnHTTPRequestAfterShutdownFails) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL("127.0.0.1:1/x");
    manager_->Shutdown();
    // A real request also tells its caller at once through the return value, so there is no need
    // to wait for a frame.
    EXPECT_FALSE(request->SendRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    EXPECT_TRUE(request->HasStartFailed());
    EXPECT_EQ(request->GetStatusCode(), 0);
    manager_->ReleaseRequest(request);
    // Releasing still works after the shutdown, and the reset clears the start failure along with
    // the rest.
    EXPECT_FALSE(request->HasStartFailed());
}

TEST_F(HTTPManagerTest, ReleaseWhileInFlightAbandonsTheTransfer) {
    test_support::StandInHTTPServer server;
    // The half-second delay keeps the reply away long enough for the release to come while the
    // transfer is running.
    ASSERT_TRUE(server.Start(R"({"default": {"delay": 0.5}})")) << server.ErrorOutput();
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(server.Target("/x"));
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    manager_->Frame();
    manager_->ReleaseRequest(request);
    // The release resets the request at once and does not wait for the transfer to end.
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    // Further frames give anything left of the transfer a chance to reach the request. Its state
    // and response must stay blank, since a later spawn may hand the same object to someone else.
    for (int i = 0; i < 20; ++i) {
        manager_->Frame();
    }
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    EXPECT_EQ(request->GetResponse(), "");
}

// ---- Managed waits --------------------------------------------------------------------------

struct ManagedCase {
    const char* name;
    int32_t state;
    int32_t successes;
    int32_t errors;
    // False only while the transfer is running, because that request has to stay with its owner
    // for later frames.
    bool releasedInFirstFrame;
};

void PrintTo(const ManagedCase& c, std::ostream* os) { *os << c.name; }

class HTTPManagedWaitTest : public HTTPManagerTest, public ::testing::WithParamInterface<ManagedCase> {};

// One frame looks at the state of a managed request: done and failed run their callback and
// release, idle releases without one, and in flight leaves everything as it is.
TEST_P(HTTPManagedWaitTest, FrameCallsBackByStateAndReleases) {
    const ManagedCase& c = GetParam();
    FakeRequest* request = SpawnFake();
    request->Put(c.state);
    manager_->AddManagedWait(request);
    manager_->AddManagedWait(request);  // a second add changes nothing
    EXPECT_NE(request->GetFlags() & CRequestBase::kFlagManaged, 0u);
    EXPECT_EQ(manager_->GetManagedWaitCount(), 1u);

    manager_->Frame();
    EXPECT_EQ(request->successes, c.successes);
    EXPECT_EQ(request->errors, c.errors);
    // The in-flight case must still be handed out here and absent from the free list.
    EXPECT_EQ(manager_->IsHandedOut(request), !c.releasedInFirstFrame);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), c.releasedInFirstFrame ? 1u : 0u);
    if (c.releasedInFirstFrame) {
        EXPECT_EQ(request->resets, 1);
        // The managed flag must go with the release, or the next owner of this object would get a
        // request already marked as managed.
        EXPECT_EQ(request->GetFlags(), 0u);
    }
    // A second frame must not call back again: a released request has left the list, and one in
    // flight still has no result to report.
    manager_->Frame();
    EXPECT_EQ(request->successes, c.successes);
    EXPECT_EQ(request->errors, c.errors);
}

// NeverSent is idle, so no transfer would ever finish it. Waiting would keep it forever, and it is
// released with neither callback.
INSTANTIATE_TEST_SUITE_P(States, HTTPManagedWaitTest,
                         ::testing::Values(ManagedCase{"Done", CRequestBase::kStateDone, 1, 0, true},
                                           ManagedCase{"Failed", CRequestBase::kStateFailed, 0, 1, true},
                                           ManagedCase{"NeverSent", CRequestBase::kStateIdle, 0, 0, true},
                                           ManagedCase{"InFlight", CRequestBase::kStateInFlight, 0, 0, false}),
                         [](const ::testing::TestParamInfo<ManagedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HTTPManagerTest, CallbackThatReleasesItsRequestDoesNotReleaseItTwice) {
    FakeRequest* request = SpawnFake();
    request->Put(CRequestBase::kStateDone);
    // The hook does the release the frame would do after the callback, so the frame must notice
    // that its work is already done.
    request->hook = [this](FakeRequest* self) { manager_->ReleaseRequest(self); };
    manager_->AddManagedWait(request);
    manager_->Frame();
    EXPECT_EQ(request->successes, 1);
    EXPECT_EQ(request->resets, 1);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 1u);
    // Staying silent matters as well: the frame must not even try a second release, which would be
    // logged.
    EXPECT_FALSE(LogCapture::Contains("is not handed out"));
}

TEST_F(HTTPManagerTest, RequestHandedOutAgainInsideItsCallbackStaysWithItsNewOwner) {
    FakeRequest* request = SpawnFake();
    request->Put(CRequestBase::kStateFailed);
    FakeRequest* respawned = nullptr;
    // After this hook the pointer is handed out again, but to a new owner. Asking only whether it
    // is handed out would therefore mislead the frame into releasing it.
    request->hook = [this, &respawned](FakeRequest* self) {
        manager_->ReleaseRequest(self);
        // Spawned with no flags, so the object no longer carries the managed mark of its earlier
        // use.
        respawned = SpawnFake(0);
    };
    manager_->AddManagedWait(request);
    manager_->Frame();
    ASSERT_EQ(respawned, request);  // the free list gave the same object back
    EXPECT_TRUE(manager_->IsHandedOut(respawned));
    // The one reset is from the release inside the hook. A second would mean that the frame had
    // taken the request from its new owner.
    EXPECT_EQ(request->resets, 1);
}

TEST_F(HTTPManagerTest, CallbackMayReleaseAnotherFinishedManagedRequest) {
    FakeRequest* first = SpawnFake();
    FakeRequest* second = SpawnFake();
    first->Put(CRequestBase::kStateDone);
    second->Put(CRequestBase::kStateDone);
    // The first callback changes the set of managed requests while the frame is working through
    // it, so the frame cannot rely on what it saw at the start.
    first->hook = [this, second](FakeRequest*) { manager_->ReleaseRequest(second); };
    manager_->AddManagedWait(first);
    manager_->AddManagedWait(second);
    manager_->Frame();
    EXPECT_EQ(first->successes, 1);
    EXPECT_EQ(second->successes, 0);  // released by its neighbour before its turn
    EXPECT_EQ(first->resets, 1);
    EXPECT_EQ(second->resets, 1);
    // Each is in the free list once, one released by the frame and the other by the hook.
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 2u);
}

TEST_F(HTTPManagerTest, CallbackThatRunsTheFrameAgainSeesEachRequestOnce) {
    FakeRequest* outer = SpawnFake();
    FakeRequest* inner = SpawnFake();
    FakeRequest* later = SpawnFake();
    outer->Put(CRequestBase::kStateDone);
    inner->Put(CRequestBase::kStateInFlight);
    later->Put(CRequestBase::kStateFailed);
    // Inner becomes done only inside outer's callback, so the nested frame finishes inner and
    // later while outer is still in its own callback.
    outer->hook = [this, inner](FakeRequest*) {
        inner->Put(CRequestBase::kStateDone);
        manager_->Frame();  // as a blocking wait inside a callback does
    };
    manager_->AddManagedWait(outer);
    manager_->AddManagedWait(inner);
    manager_->AddManagedWait(later);
    manager_->Frame();
    // The nested frame must skip outer, whose callback is still running, or the hook would call
    // itself without end.
    EXPECT_EQ(outer->successes, 1);
    EXPECT_EQ(inner->successes, 1);
    EXPECT_EQ(later->errors, 1);
    EXPECT_EQ(manager_->GetManagedWaitCount(), 0u);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 3u);
    // Three resets and three free entries together show that neither frame released a request the
    // other had handled.
    EXPECT_EQ(outer->resets + inner->resets + later->resets, 3);
}

TEST_F(HTTPManagerTest, ExplicitReleaseEndsTheManagedWait) {
    FakeRequest* request = SpawnFake();
    request->Put(CRequestBase::kStateDone);
    manager_->AddManagedWait(request);
    // The request is done and its callback is due, but a release before the frame cancels the
    // wait, so the callback never runs.
    manager_->ReleaseRequest(request);
    EXPECT_EQ(manager_->GetManagedWaitCount(), 0u);
    manager_->Frame();
    EXPECT_EQ(request->successes, 0);
    EXPECT_EQ(request->resets, 1);
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindSMTP), 1u);
}

TEST_F(HTTPManagerTest, ManagedHTTPRequestThatFailsIsReleasedInTheFrameItFails) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL("127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "/x");
    // The wait is added while the transfer is in flight and before any frame has run, so the
    // failure can only be seen by a frame below.
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    manager_->AddManagedWait(request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager_->IsHandedOut(request) && std::chrono::steady_clock::now() < deadline) {
        manager_->Frame();
        // After each frame the request is either released or still in flight. Being failed and
        // still handed out would mean that the release came a frame late. The state is read only
        // if the request is still handed out.
        EXPECT_TRUE(!manager_->IsHandedOut(request) || request->GetState() == CRequestBase::kStateInFlight);
        CSystem::Sleep(1);
    }
    // The loop also ends at its deadline, so this check tells a real release from a timeout.
    EXPECT_FALSE(manager_->IsHandedOut(request));
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), 1u);
}

}  // namespace
