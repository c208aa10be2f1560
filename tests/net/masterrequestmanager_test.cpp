// The master-request pool: hand-out and reuse, the live count, the send queue with its
// simulated positions on a hand-driven clock, the average request time, polling and
// cancelling wait lists (also from inside callbacks), the managed waits and the
// NumMasterRequests command.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/text/c_stringstream.h"
#include "masterrequest_fixture.h"

namespace {

using master_test::CvarOverride;
using master_test::MasterTest;
using master_test::RecordedRequest;
using master_test::Server;

using QueueCall = std::pair<int32_t, float>;

// Each test gets its own wait list beside the pool and clock of the base fixture. Tests move
// poolNow_ by hand, so start times, averages and queue timers come out as exact numbers.
class PoolTest : public MasterTest {
protected:
    // A request whose queue-update calls are recorded in calls.
    CMasterRequest* SpawnRecorded(std::vector<QueueCall>& calls) {
        // The callback keeps a reference to calls, so the vector must live as long as the request
        // can still report a position. Passes a null from Spawn on to the caller.
        CMasterRequest* request = Spawn();
        if (request != nullptr) {
            request->SetQueueUpdateCallback(
                [&calls](int32_t position, float time) { calls.emplace_back(position, time); });
        }
        return request;
    }

    // Submitted requests land here whether they were sent or queued. A request released by another
    // path stays as a stale entry until the next PollRequests drops it.
    CMasterRequestManager::RequestList list_;
};

// ---- Spawning and releasing ------------------------------------------------------------------

TEST_F(PoolTest, ReleasedRequestsComeBackLastInFirstOutAndEmpty) {
    CMasterRequest* a = pool_->SpawnRequest(0);
    CMasterRequest* b = pool_->SpawnRequest(CMasterRequest::kFlagLua);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->GetSlotIndex(), 0);
    EXPECT_EQ(b->GetSlotIndex(), 1);
    EXPECT_EQ(b->GetFlags(), CMasterRequest::kFlagLua);

    // Give the fields values other than their defaults, so that the checks after the reuse can
    // tell a reset from a field that was never touched.
    int tag = 0;
    b->SetTag(&tag);
    b->SetServerAddress("host");
    b->SetAuthSessionKey("key");
    b->SetMethod(CMasterRequest::kMethodPost);
    b->SetResource("?x");
    b->SetRetries(3);
    b->AddVariable("a", "1");
    b->SetCustomHeader("X-A", "1");
    b->SetNoTimeout(true);
    b->SetSecondCompletionCallback([](CMasterRequest*) {});

    // The order matters: a goes back first and b second, so b is on top of the free requests. The
    // next spawns must give b, then a, and only then a new slot with index 2.
    pool_->ReleaseRequest(a);
    pool_->ReleaseRequest(b);
    EXPECT_EQ(pool_->GetFreeCount(), 2u);

    CMasterRequest* again = pool_->SpawnRequest(0);
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->GetSlotIndex(), 1);
    EXPECT_EQ(again->GetFlags(), 0u);
    // Unlike the other values checked here, the tag is expected to survive the release. Whoever
    // reuses a request and cancels by tag has to set its own.
    EXPECT_EQ(again->GetTag(), &tag);
    EXPECT_TRUE(again->GetServerAddress().empty());
    EXPECT_TRUE(again->GetAuthSessionKey().empty());
    EXPECT_TRUE(again->GetResource().empty());
    EXPECT_EQ(again->GetMethod(), CMasterRequest::kMethodGet);
    EXPECT_EQ(again->GetRetries(), 0);
    EXPECT_TRUE(again->GetVariables().empty());
    EXPECT_TRUE(again->GetCustomHeaders().empty());
    EXPECT_FALSE(again->IsNoTimeout());
    EXPECT_FALSE(again->HasError());
    EXPECT_EQ(again->GetHTTPRequest(), nullptr);

    // The free requests are used up before the pool grows: this takes the last one, and the spawn
    // after it has to open the third slot.
    EXPECT_EQ(pool_->SpawnRequest(0), a);
    CMasterRequest* fresh = pool_->SpawnRequest(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetSlotIndex(), 2);
    EXPECT_EQ(pool_->GetSlotCount(), 3u);
    EXPECT_EQ(pool_->GetLiveCount(), 3u);
}

TEST_F(PoolTest, ReleaseIsIdempotentAndIgnoresNull) {
    CMasterRequest* request = pool_->SpawnRequest(0);
    ASSERT_NE(request, nullptr);
    CMasterRequest* other = pool_->SpawnRequest(0);
    EXPECT_EQ(pool_->GetLiveCount(), 2u);

    // The second release must change nothing. If it put the request on the free list again, two
    // later spawns would return the same pointer, and the live count would drop from 2 to 0
    // instead of 1.
    pool_->ReleaseRequest(request);
    pool_->ReleaseRequest(request);
    pool_->ReleaseRequest(nullptr);
    EXPECT_EQ(pool_->GetFreeCount(), 1u);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    EXPECT_FALSE(pool_->IsHandedOut(request));

    // Handed out once, not twice.
    EXPECT_EQ(pool_->SpawnRequest(0), request);
    CMasterRequest* next = pool_->SpawnRequest(0);
    EXPECT_NE(next, request);
    EXPECT_NE(next, other);
}

TEST_F(PoolTest, ReleaseHandsTheHttpRequestBackAndNumRequestsFollows) {
    CMasterRequest* sent = Spawn();
    CMasterRequest* idle = Spawn();
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(idle, nullptr);
    // This count differs from the live count: two requests are handed out, yet it stays 0 until
    // one of them holds an HTTP request.
    EXPECT_EQ(pool_->GetNumRequests(), 0);
    pool_->SubmitRequest(sent, list_, false);
    EXPECT_EQ(pool_->GetNumRequests(), 1);
    CHTTPRequest* http = sent->GetHTTPRequest();
    ASSERT_NE(http, nullptr);
    EXPECT_TRUE(manager_->IsHandedOut(http));

    // The cancel also has to hand the HTTP request back to its manager, or that one would stay
    // occupied with nobody left to release it.
    pool_->CancelRequests(list_, nullptr);
    EXPECT_TRUE(list_.empty());
    EXPECT_FALSE(manager_->IsHandedOut(http));
    EXPECT_EQ(pool_->GetNumRequests(), 0);
    pool_->ReleaseRequest(idle);
}

TEST_F(PoolTest, AverageRequestTimeFollowsReleases) {
    // Before the first release there is no history and the average is 0. Each release then mixes
    // in the lifetime with weight 0.2: 0.2 * 1000 + 0.8 * 0 = 200 for the first request.
    EXPECT_EQ(pool_->GetAverageRequestTime(), 0.0f);
    CMasterRequest* request = pool_->SpawnRequest(0);
    EXPECT_EQ(request->GetStartTime(), 5000u);
    poolNow_ = 6000;
    pool_->ReleaseRequest(request);
    EXPECT_FLOAT_EQ(pool_->GetAverageRequestTime(), 200.0f);

    request = pool_->SpawnRequest(0);
    EXPECT_EQ(request->GetStartTime(), 6000u);
    // The second request lives 500 ms, from 6000 to 6500, which gives 0.2 * 500 + 0.8 * 200 = 260.
    poolNow_ = 6500;
    pool_->ReleaseRequest(request);
    EXPECT_FLOAT_EQ(pool_->GetAverageRequestTime(), 0.2f * 500.0f + 0.8f * 200.0f);
}

// ---- Submitting, queueing and sending from the queue ---------------------------------------

TEST_F(PoolTest, LimitOfOneQueuesTheSecondUntilTheFirstIsDone) {
    // A submitted request already counts itself as live. The first makes 1, which is within the
    // limit, and is sent; the second makes 2, is queued and gives its count back, so the live
    // count reads 1 again.
    CvarOverride<CCvarUInt, uint32_t> limit(http_simultaneousRequestLimit, 1);
    std::vector<QueueCall> firstCalls;
    std::vector<QueueCall> secondCalls;
    CMasterRequest* first = SpawnRecorded(firstCalls);
    pool_->SubmitRequest(first, list_, false);
    EXPECT_FALSE(first->IsQueued());
    EXPECT_NE(first->GetHTTPRequest(), nullptr);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);

    CMasterRequest* second = SpawnRecorded(secondCalls);
    pool_->SubmitRequest(second, list_, false);
    EXPECT_TRUE(second->IsQueued());
    EXPECT_EQ(second->GetHTTPRequest(), nullptr);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    EXPECT_EQ(pool_->GetSendQueue().size(), 1u);
    ASSERT_EQ(secondCalls.size(), 1u);
    // Positions start at 1. The estimate is 0 because no request has been released yet and no
    // additional time is simulated.
    EXPECT_EQ(secondCalls[0], QueueCall(1, 0.0f));
    EXPECT_EQ(list_.size(), 2u);

    // Still at the limit: nothing leaves the queue.
    pool_->Frame();
    EXPECT_TRUE(second->IsQueued());

    std::vector<CMasterRequest*> completed;
    first->SetSecondCompletionCallback([&completed](CMasterRequest* done) { completed.push_back(done); });
    // Wait does not run the completion callbacks, PollRequests does. The two are repeated until
    // the callback has reported, and only then has the first request given up its live count.
    while (completed.empty()) {
        first->Wait();
        pool_->PollRequests(list_);
    }
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    ASSERT_EQ(list_.size(), 1u);

    // With no live request left the frame has room under the limit, so it sends the second request
    // and counts it as live again.
    pool_->Frame();
    EXPECT_FALSE(second->IsQueued());
    EXPECT_NE(second->GetHTTPRequest(), nullptr);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    ASSERT_EQ(secondCalls.size(), 2u);
    // Position 0 is the notice that the request has left the queue. The first request was sent
    // directly and therefore never hears a position.
    EXPECT_EQ(secondCalls[1], QueueCall(0, 0.0f));
    EXPECT_TRUE(firstCalls.empty());

    bool succeeded = false;
    second->SetSecondCompletionCallback([&succeeded](CMasterRequest* done) { succeeded = !done->HasError(); });
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_EQ(NewRequests().size(), 2u);
}

TEST_F(PoolTest, TwoHundredAndFirstLiveRequestIsQueuedByDefault) {
    std::vector<CMasterRequest*> live;
    // Spawning alone makes a request live, so 200 requests that are never submitted are enough to
    // fill the default limit.
    for (int i = 0; i < 200; ++i) {
        live.push_back(pool_->SpawnRequest(0));
    }
    CMasterRequest* last = pool_->SpawnRequest(0);
    EXPECT_EQ(pool_->GetLiveCount(), 201u);
    pool_->SubmitRequest(last, list_, false);
    EXPECT_TRUE(last->IsQueued());
    EXPECT_EQ(pool_->GetLiveCount(), 200u);
    // The queued request has already given its count back, so releasing it must leave the other
    // 200 counted. A second decrement would show in the final check for 0.
    pool_->ReleaseAll(list_);
    for (CMasterRequest* request : live) {
        pool_->ReleaseRequest(request);
    }
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_TRUE(pool_->GetSendQueue().empty());
}

// A simulated position above 0 sends every submission through the queue, even with the live count
// far below the limit. Nothing then holds the requests back, so one frame sends both.
TEST_F(PoolTest, SimulatedPositionQueuesAndSendsInTheNextFrame) {
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 3);
    CvarOverride<CCvarUInt, uint32_t> additional(http_simulatedAdditionalRequestTime, 250);
    // A known average first: one request that lived 1000 ms.
    CMasterRequest* earlier = pool_->SpawnRequest(0);
    poolNow_ += 1000;
    pool_->ReleaseRequest(earlier);

    std::vector<QueueCall> firstCalls;
    std::vector<QueueCall> secondCalls;
    CMasterRequest* first = SpawnRecorded(firstCalls);
    CMasterRequest* second = SpawnRecorded(secondCalls);
    pool_->SubmitRequest(first, list_, false);
    pool_->SubmitRequest(second, list_, false);
    ASSERT_EQ(firstCalls.size(), 1u);
    ASSERT_EQ(secondCalls.size(), 1u);
    // The simulated position is added to the real one, 1 + 3 = 4 and 2 + 3 = 5. The time is the
    // simulated 250 ms plus the average of 200 ms left by the earlier request.
    EXPECT_EQ(firstCalls[0], QueueCall(1 + 3, 250.0f + 200.0f));
    EXPECT_EQ(secondCalls[0], QueueCall(2 + 3, 250.0f + 200.0f));
    EXPECT_EQ(pool_->GetLiveCount(), 0u);

    pool_->Frame();
    EXPECT_EQ(pool_->GetLiveCount(), 2u);
    EXPECT_TRUE(pool_->GetSendQueue().empty());
    ASSERT_EQ(firstCalls.size(), 2u);
    EXPECT_EQ(firstCalls[1], QueueCall(0, 0.0f));
    ASSERT_NE(first->GetHTTPRequest(), nullptr);
    // A search from the end that may only match at index 0 is a test for the prefix.
    EXPECT_EQ(first->GetHTTPRequest()->GetLastURL().rfind("http://", 0), 0u);
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_EQ(NewRequests().size(), 2u);
}

// One moment of the swing. The expected position is 1 for the only queued request plus the offset,
// which is base + amplitude * cos(angle) and never less than 0.
struct OffsetCase {
    const char* name;
    uint32_t base;
    uint32_t amplitude;
    uint64_t now;
    int32_t position;  // of the only queued request
};

class PoolOffsetTest : public PoolTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(PoolOffsetTest, CosineSwingNeverMakesTheOffsetNegative) {
    const OffsetCase& c = GetParam();
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, c.base);
    CvarOverride<CCvarUInt, uint32_t> amplitude(http_simulatedQueueAmplitude, c.amplitude);
    // A quarter turn per millisecond.
    CvarOverride<CCvarFloat, float> frequency(http_simulatedQueueFrequency, static_cast<float>(M_PI / 2));
    // With a limit of 0 the request is queued even in the cases without a simulated base position,
    // where nothing else would keep it from being sent at once.
    CvarOverride<CCvarUInt, uint32_t> limit(http_simultaneousRequestLimit, 0);
    poolNow_ = c.now;
    std::vector<QueueCall> calls;
    pool_->SubmitRequest(SpawnRecorded(calls), list_, false);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.position);
    pool_->ReleaseAll(list_);
}

// With base 1 and amplitude 10, half a turn gives 1 - 10 = -9, which becomes 0, and a full turn
// gives 1 + 10 = 11. At a quarter turn the float cosine is not exactly 0 but slightly negative,
// and that must not cost a position. The case name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Swings, PoolOffsetTest,
    ::testing::Values(OffsetCase{"QuarterTurnAddsNothing", 1, 10, 1, 1 + 1},
                      OffsetCase{"HalfTurnBelowZeroGivesZero", 1, 10, 2, 1 + 0},
                      OffsetCase{"FullTurnAddsAmplitude", 1, 10, 4, 1 + 11},
                      OffsetCase{"HalfTurnWithinBase", 20, 10, 2, 1 + 10},
                      OffsetCase{"NoBaseLimitQueuesWithSwing", 0, 10, 4, 1 + 10},
                      OffsetCase{"NoBaseNoAmplitude", 0, 0, 4, 1}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

TEST_F(PoolTest, QueueRefreshOnlyAfterASendAndAtMostOncePerTimer) {
    // A limit of 0 holds all four requests in the queue, so the clock can be moved without
    // anything being sent.
    CvarOverride<CCvarUInt, uint32_t> limit(http_simultaneousRequestLimit, 0);
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 3);
    CvarOverride<CCvarUInt, uint32_t> additional(http_simulatedAdditionalRequestTime, 1000);
    poolNow_ = 1000;
    std::vector<std::vector<QueueCall>> calls(4);
    std::vector<CMasterRequest*> requests;
    for (auto& record : calls) {
        requests.push_back(SpawnRecorded(record));
        pool_->SubmitRequest(requests.back(), list_, false);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].size(), 1u);
        // Each request is told its place at the time it was submitted: 4, 5, 6 and 7. All get the
        // full 1000 ms, since the average is still 0.
        EXPECT_EQ(calls[i][0], QueueCall(static_cast<int32_t>(i) + 1 + 3, 1000.0f));
    }

    // Nothing sent (limit 0): no refresh, however late.
    poolNow_ = 9000;
    pool_->Frame();
    for (const auto& record : calls) {
        EXPECT_EQ(record.size(), 1u);
    }

    // One goes out; the three behind it get k + offset and k/n of the estimate.
    CvarOverride<CCvarUInt, uint32_t> one(http_simultaneousRequestLimit, 1);
    // Room for one request: the first is sent, and that send triggers the refresh for the three
    // behind it. The time of this frame, 9000, is what the timer is measured from below.
    pool_->Frame();
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][1], QueueCall(0, 0.0f));
    for (size_t i = 1; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].size(), 2u) << i;
        const float k = static_cast<float>(i);
        // The second request is now first of three: position 1 + 3 = 4 and a third of the
        // estimate, about 333 ms. The last one gets 3 / 3, the full 1000 ms. The floats are
        // compared exactly, so the order of the operations matters.
        EXPECT_EQ(calls[i][1], QueueCall(static_cast<int32_t>(i) + 3, k / 3.0f * 1000.0f)) << i;
    }

    // The next send within the timer refreshes nothing.
    pool_->ReleaseRequest(requests[0]);
    // Exactly 4000 ms after the refresh still counts as within the timer; one millisecond more, in
    // the step below, does not. The request that is sent gets its position 0 in either case.
    poolNow_ = 9000 + 4000;
    pool_->Frame();
    ASSERT_EQ(calls[1].size(), 3u);
    EXPECT_EQ(calls[1][2], QueueCall(0, 0.0f));
    EXPECT_EQ(calls[2].size(), 2u);
    EXPECT_EQ(calls[3].size(), 2u);

    // Past the timer, the next send refreshes the two that are left.
    pool_->ReleaseRequest(requests[1]);
    // Read after the release and before the frame, because the release changes the average and the
    // refresh adds the new value to the simulated 1000 ms.
    const float average = pool_->GetAverageRequestTime();
    poolNow_ = 9000 + 4001;
    pool_->Frame();
    ASSERT_EQ(calls[2].size(), 3u);
    EXPECT_EQ(calls[2][2], QueueCall(0, 0.0f));
    ASSERT_EQ(calls[3].size(), 3u);
    // Only one request is left behind the one just sent, so k and n are both 1: position 1 + 3 = 4
    // and the whole estimate.
    EXPECT_EQ(calls[3][2], QueueCall(1 + 3, 1.0f / 1.0f * (1000.0f + average)));
    pool_->ReleaseAll(list_);
}

TEST_F(PoolTest, QueuedSecureRequestStaysSecure) {
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 1);
    CMasterRequest* secure = Spawn();
    CMasterRequest* plain = Spawn();
    // The request is sent by a later Frame, when the argument of this call is long gone. The
    // choice must be kept in each request, and the plain one next to it must not pick it up.
    pool_->SubmitRequest(secure, list_, true);
    pool_->SubmitRequest(plain, list_, false);
    EXPECT_TRUE(secure->IsSecure());
    pool_->Frame();
    ASSERT_NE(secure->GetHTTPRequest(), nullptr);
    ASSERT_NE(plain->GetHTTPRequest(), nullptr);
    EXPECT_EQ(secure->GetHTTPRequest()->GetLastURL().rfind("https://", 0), 0u);
    EXPECT_EQ(plain->GetHTTPRequest()->GetLastURL().rfind("http://", 0), 0u);
    pool_->ReleaseAll(list_);
}

TEST_F(PoolTest, QueuedSecureRequestCompletesAgainstATlsOnlyServer) {
    test_support::TestAuthority authority;
    ASSERT_TRUE(test_support::MakeTestAuthority(root_.Path() + "ca", "pool", authority));
    // The server's certificate is signed by an authority made for this test, so the client needs
    // that authority in its bundle to accept it.
    WriteBundle(authority.caCertificate);
    test_support::StandInHTTPServer tls;
    ASSERT_TRUE(tls.Start(R"({"default": {"body": "{\"body\":{\"v\":3}}"}})", authority.serverCertificate,
                          authority.serverKey));

    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 1);
    CMasterRequest* request = pool_->SpawnRequest(0);
    request->SetServerAddress("127.0.0.1:" + std::to_string(tls.Port()));
    request->SetRequestService("versions");
    bool succeeded = false;
    // The result has to be taken inside the callback, because the poll releases the request right
    // after it and the release resets its fields.
    request->SetSecondCompletionCallback([&succeeded](CMasterRequest* done) {
        succeeded = !done->HasError() && done->GetBody() != nullptr;
    });
    pool_->SubmitRequest(request, list_, true);
    EXPECT_TRUE(request->IsQueued());
    // Two stages: frames move the request from the queue to the wire, then polling completes it. A
    // request that had lost its secure setting would speak plain HTTP to a TLS port and fail.
    ASSERT_TRUE(FrameUntil([this] { return pool_->GetSendQueue().empty(); }));
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(tls.Requests().size(), 1u);
}

// ---- Releasing queued requests ---------------------------------------------------------------

TEST_F(PoolTest, ReleasingAQueuedRequestTakesItOutWithoutCountingTwice) {
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 1);
    // Stays handed out during the test and keeps the live count at 1. Without it, a wrong second
    // decrement for the queued request would have no correct count to spoil.
    CMasterRequest* other = pool_->SpawnRequest(0);
    CMasterRequest* queued = Spawn();
    std::vector<QueueCall> calls;
    queued->SetQueueUpdateCallback([&calls](int32_t p, float t) { calls.emplace_back(p, t); });
    pool_->SubmitRequest(queued, list_, false);
    ASSERT_TRUE(queued->IsQueued());
    EXPECT_EQ(pool_->GetLiveCount(), 1u);

    pool_->ReleaseRequest(queued);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    EXPECT_TRUE(pool_->GetSendQueue().empty());
    EXPECT_FALSE(queued->IsQueued());

    // The frame must find nothing to send. The one recorded call is the position given at
    // submission; a second would mean that a released request was still being served.
    pool_->Frame();
    EXPECT_EQ(queued->GetHTTPRequest(), nullptr);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(pool_->GetNumRequests(), 0);
    // The stale entry in the wait list is dropped, not polled.
    pool_->PollRequests(list_);
    EXPECT_TRUE(list_.empty());
    EXPECT_EQ(pool_->GetFreeCount(), 1u);
    pool_->ReleaseRequest(other);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_TRUE(NewRequests().empty());
}

// Tags are compared by address, so the locals only need to be distinct. The matching requests
// surround the one that stays, which checks removal from both ends of the list and the queue.
TEST_F(PoolTest, CancelByTagReleasesOnlyThatTagEvenWhileQueued) {
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 1);
    int login = 0;
    int update = 0;
    std::vector<CMasterRequest*> requests;
    for (const void* tag : {static_cast<const void*>(&login), static_cast<const void*>(&update),
                            static_cast<const void*>(&login)}) {
        CMasterRequest* request = Spawn();
        request->SetTag(tag);
        pool_->SubmitRequest(request, list_, false);
        requests.push_back(request);
    }
    int unknown = 0;
    pool_->CancelRequests(list_, &unknown);
    EXPECT_EQ(list_.size(), 3u);
    EXPECT_EQ(pool_->GetSendQueue().size(), 3u);

    // Both matching requests leave the wait list and the send queue. The live count stays at 0,
    // because queued requests were not counted in the first place.
    pool_->CancelRequests(list_, &login);
    ASSERT_EQ(list_.size(), 1u);
    EXPECT_EQ(list_.front(), requests[1]);
    EXPECT_EQ(pool_->GetSendQueue().size(), 1u);
    EXPECT_EQ(pool_->GetFreeCount(), 2u);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);

    pool_->Frame();
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    EXPECT_EQ(requests[0]->GetHTTPRequest(), nullptr);
    EXPECT_EQ(requests[2]->GetHTTPRequest(), nullptr);
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_EQ(NewRequests().size(), 1u);
}

TEST_F(PoolTest, QueueCallbackThatReleasesItsRequestStopsTheSend) {
    CvarOverride<CCvarUInt, uint32_t> position(http_simulatedQueuePos, 1);
    CMasterRequest* request = Spawn();
    int calls = 0;
    // Called twice: with position 2 at submission, which is 1 plus the simulated 1, and with 0
    // from the frame that is about to send. The pool has to look at the request again after the
    // second call, since sending now would attach an HTTP request to one that is already free.
    request->SetQueueUpdateCallback([this, request, &calls](int32_t queuePosition, float) {
        ++calls;
        if (queuePosition == 0) {
            pool_->ReleaseRequest(request);
        }
    });
    pool_->SubmitRequest(request, list_, false);
    pool_->Frame();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(request->GetHTTPRequest(), nullptr);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_EQ(pool_->GetFreeCount(), 1u);
    pool_->PollRequests(list_);
    EXPECT_TRUE(list_.empty());
}

// ---- Polling -----------------------------------------------------------------------------------

TEST_F(PoolTest, PollRunsBothCompletionCallbacksInOrderThenReleases) {
    CMasterRequest* request = Spawn();
    std::vector<std::string> order;
    // The first callback can already read the parsed body, and the request is still handed out
    // while both callbacks run. The poll releases it afterwards, so the callbacks need not.
    request->SetFirstCompletionCallback([&order](CMasterRequest* done) {
        order.push_back("first:" + done->GetBody()->FindMember("v")->ToString());
    });
    request->SetSecondCompletionCallback([&order](CMasterRequest*) { order.push_back("second"); });
    pool_->SubmitRequest(request, list_, false);
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_EQ(order, (std::vector<std::string>{"first:1", "second"}));
    EXPECT_FALSE(pool_->IsHandedOut(request));
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
}

TEST_F(PoolTest, CallbacksMayCancelSubmitAndReleaseDuringThePoll) {
    int tag = 0;
    CMasterRequest* a = Spawn();
    CMasterRequest* b = Spawn();
    b->SetTag(&tag);
    pool_->SubmitRequest(a, list_, false);
    pool_->SubmitRequest(b, list_, false);
    // Both must be finished before the poll, so that a single PollRequests call meets two
    // completed requests and the callback of the first can affect the second.
    a->Wait();
    b->Wait();

    int bCompletions = 0;
    CMasterRequest* added = nullptr;
    b->SetSecondCompletionCallback([&bCompletions](CMasterRequest*) { ++bCompletions; });
    a->SetSecondCompletionCallback([&](CMasterRequest* done) {
        // b finished too; cancelling it here must keep its callbacks from running and
        // release it once.
        pool_->CancelRequests(list_, &tag);
        // The cancel has just freed b while a is still handed out, so this spawn reuses b. The
        // poll must not take the new request for the finished one it had noted at that address.
        added = Spawn();
        pool_->SubmitRequest(added, list_, false);
        // The poll also releases a request after its callbacks. Releasing it here first must still
        // put it on the free list only once.
        pool_->ReleaseRequest(done);
    });
    pool_->PollRequests(list_);
    EXPECT_EQ(bCompletions, 0);
    EXPECT_FALSE(pool_->IsHandedOut(a));
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(list_.size(), 1u);
    // A request submitted from inside a callback must survive the poll's clean-up of the list,
    // while a and b are both gone from it.
    EXPECT_EQ(list_.front(), added);
    // a and b each went back once; the new request reused one of them.
    EXPECT_EQ(pool_->GetFreeCount() + 1u, 2u);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    ASSERT_TRUE(PollUntilEmpty(list_));
    EXPECT_EQ(pool_->GetFreeCount(), 2u);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
}

TEST_F(PoolTest, ReleaseAllEmptiesTheListWithoutCallbacks) {
    bool ran = false;
    for (int i = 0; i < 3; ++i) {
        CMasterRequest* request = Spawn();
        request->SetSecondCompletionCallback([&ran](CMasterRequest*) { ran = true; });
        pool_->SubmitRequest(request, list_, false);
    }
    list_.push_back(list_.front());  // a duplicate is released once
    // Completion callbacks do not run on this path, although the requests may still be in flight.
    // Their HTTP requests go back too, which the last check confirms.
    pool_->ReleaseAll(list_);
    EXPECT_TRUE(list_.empty());
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool_->GetFreeCount(), 3u);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_EQ(pool_->GetNumRequests(), 0);
}

// ---- Managed waits -----------------------------------------------------------------------------

TEST_F(PoolTest, ManagedWaitReleasesFinishedRequestsOnce) {
    CMasterRequest* unsent = pool_->SpawnRequest(0);
    CMasterRequest* sent = Spawn();
    pool_->AddToManagedWait(unsent);
    pool_->AddToManagedWait(unsent);  // once in the list, however often added
    // Sent directly, without SubmitRequest, so no wait list of a caller holds it. From here on the
    // managed list alone looks after it.
    sent->Send(false);
    pool_->AddToManagedWait(sent);
    EXPECT_EQ(pool_->GetManagedWaitList().size(), 2u);
    EXPECT_NE(unsent->GetFlags() & CMasterRequest::kFlagManaged, 0u);

    // The unsent one finishes at once ("Failed to spawn HTTPRequest") and goes back.
    pool_->Frame();
    EXPECT_FALSE(pool_->IsHandedOut(unsent));
    EXPECT_TRUE(pool_->IsHandedOut(sent));

    // The pool's own frame finishes managed requests, so no PollRequests is needed. Leaving the
    // list and going back to the pool happen together.
    ASSERT_TRUE(FrameUntil([this] { return pool_->GetManagedWaitList().empty(); }));
    EXPECT_FALSE(pool_->IsHandedOut(sent));
    EXPECT_EQ(pool_->GetFreeCount(), 2u);
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
}

TEST_F(PoolTest, ReleasingAManagedRequestTakesItOutOfTheList) {
    CMasterRequest* request = Spawn();
    request->Send(false);
    pool_->AddToManagedWait(request);
    // The release has to remove the entry from the managed list as well. Free requests are reused
    // last in, first out, so the next spawn returns the same pointer, and a leftover entry would
    // make Frame finish a request that belongs to someone else.
    pool_->ReleaseRequest(request);
    EXPECT_TRUE(pool_->GetManagedWaitList().empty());
    // Handed out again to someone else: the pool's frame must leave it alone.
    CMasterRequest* again = pool_->SpawnRequest(0);
    EXPECT_EQ(again, request);
    pool_->Frame();
    EXPECT_TRUE(pool_->IsHandedOut(again));
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    pool_->ReleaseRequest(again);
}

TEST_F(PoolTest, ShutdownReleaseOfTheManagedListLeavesNothingLive) {
    for (int i = 0; i < 3; ++i) {
        CMasterRequest* request = Spawn();
        request->Send(false);
        pool_->AddToManagedWait(request);
    }
    // The pool's own list is passed in here, and each release also removes the request from that
    // same list. ReleaseAll must therefore cope with the list changing while it works through it.
    pool_->ReleaseAll(pool_->GetManagedWaitList());
    EXPECT_TRUE(pool_->GetManagedWaitList().empty());
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    EXPECT_EQ(pool_->GetFreeCount(), 3u);
}

// ---- Console -----------------------------------------------------------------------------------

TEST_F(PoolTest, NumMasterRequestsCountsRequestsThatWentOut) {
    CConsole console;
    console.MakeCurrent();
    RegisterMasterRequestConsoleElements(console);
    for (const char* name : {"http_simultaneousRequestLimit", "http_queueUpdateTimer", "http_simulatedQueuePos",
                             "http_simulatedQueueAmplitude", "http_simulatedAdditionalRequestTime",
                             "http_simulatedQueueFrequency", "masterrequest_replyFormat"}) {
        EXPECT_NE(console.FindCvar(name), nullptr) << name;
    }

    // Returns the single result of the command as text, or "?" when it gave none or several, so
    // that a missing result cannot pass for a count.
    auto run = [&console] {
        CStringStream output;
        CConsoleContext context(console, output);
        console.Execute(context, std::string("NumMasterRequests"));
        return context.results.size() == 1 ? context.results[0].ToString() : std::string("?");
    };
    // The command counts the requests of the program-wide pool, not those of the fixture's pool_,
    // so the test has to work with that instance and lend it the fixture's HTTP manager.
    CMasterRequestManager& program = CMasterRequestManager::CreateInstance();
    program.SetHTTPManager(manager_.get());
    EXPECT_EQ(run(), "0");

    CMasterRequestManager::RequestList list;
    CMasterRequest* request = program.SpawnRequest(0);
    request->SetServerAddress(master_test::ServerAddress());
    EXPECT_EQ(run(), "0");
    program.SubmitRequest(request, list, false);
    EXPECT_EQ(run(), "1");
    program.ReleaseAll(list);
    EXPECT_EQ(run(), "0");
    // The program-wide pool must not keep a pointer to a manager that belongs to this fixture.
    program.SetHTTPManager(nullptr);
}

}  // namespace
