// The Lua face of the master requests: Master.SpawnRequest / Master.ReleaseRequest, the
// methods of MasterRequest, managed waits run by the pool's frame (with callbacks that
// wait, release and start requests of their own), and finalisers of script requests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lua/lua_fixture.h"
#include "masterrequest_fixture.h"

namespace {

using master_test::CvarOverride;
using master_test::RecordedRequest;
using master_test::Server;

// The program's pool (the Lua functions use it) on an HTTP manager of the test's own.
class MasterLuaTest : public lua_test::LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        ASSERT_NE(Server().Port(), 0);
        http_ = std::make_unique<CHTTPManager>(http_test::kProduct, http_test::kVersion);
        pool_ = &CMasterRequestManager::CreateInstance();
        pool_->SetHTTPManager(http_.get());
        CMasterRequestManager::GetTimeSource() = [this] { return now; };
        RegisterMasterLuaFunctions();
        // Server and pool both outlast a single test, so absolute counts would depend on which
        // tests ran earlier. The values taken here are baselines, and checks compare with them.
        before_ = Server().Requests().size();
        liveBefore_ = pool_->GetLiveCount();
        // Run gives back the error text of the chunk, and an empty string means it ran through.
        // The address goes into a global, so later chunks of the same test can use it.
        ASSERT_EQ(Run("server = '" + master_test::ServerAddress() + "'"), "");
        ASSERT_EQ(Run("refused = '127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "'"), "");
        ASSERT_EQ(Run(R"(
            function Prepared(path, address)
                local r = Master.SpawnRequest()
                r:SetServerAddress(address or server)
                r:SetRequestClientType('')
                r:SetRequestService('r/')
                r:SetResource(path)
                return r
            end)"),
                  "");
    }

    void TearDown() override {
        // Managed requests must be released by hand first, because a finaliser leaves a request
        // alone while it is on the managed list. Without this, a test that stopped halfway would
        // fail the live count below as well.
        pool_->ReleaseAll(pool_->GetManagedWaitList());
        // Closing the state finalises the script's requests, which go back to the pool.
        LuaTest::TearDown();
        // Checked after each test of this fixture: whatever the script spawned must be back in the
        // pool, whether by explicit release, by the managed wait or by a finaliser.
        EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
        // The pool lives on after the test, so it has to let go of the HTTP manager before that is
        // destroyed. The time source goes too, since its lambda captures this fixture.
        pool_->SetHTTPManager(nullptr);
        CMasterRequestManager::GetTimeSource() = nullptr;
        http_.reset();
    }

    // Runs the HTTP manager's and the pool's frames until the Lua expression is true.
    bool FrameUntil(const std::string& condition) {
        // The limit runs on real time, not on the clock the test drives, because the transfers go
        // through real sockets. It only ends a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Eval returns the result as text, so the condition has to yield a boolean: "outcome ~=
        // nil" works, while a bare "outcome" holding a string would never equal "true".
        while (Eval("return " + condition) != "true" && std::chrono::steady_clock::now() < deadline) {
            // The HTTP manager goes first to move the transfers on, so that the pool's frame can
            // pick up a transfer that finished in the same round.
            http_->Frame();
            pool_->Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Evaluated once more, so a condition that came true in the last round before the deadline
        // still counts as success.
        return Eval("return " + condition) == "true";
    }

    std::vector<RecordedRequest> NewRequests() const {
        // One snapshot serves both the size check and the copy. When nothing new was recorded the
        // result is empty, and the start iterator cannot pass the end.
        std::vector<RecordedRequest> all = Server().Requests();
        return all.size() <= before_ ? std::vector<RecordedRequest>()
                                     : std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before_),
                                                                    all.end());
    }

    std::unique_ptr<CHTTPManager> http_;
    CMasterRequestManager* pool_ = nullptr;
    size_t before_ = 0;
    uint32_t liveBefore_ = 0;
    CvarOverride<CCvarString, std::string> format_{masterrequest_replyFormat, "json"};
};

TEST_F(MasterLuaTest, ScriptSendsWaitsAndReadsTheReply) {
    std::vector<std::string> results;
    ASSERT_EQ(Run(R"(
        local r = Prepared('ok')
        local before = r:GetStatusCode()
        local noBody = select('#', r:GetBody())
        r:SendRequest()
        r:Wait()
        local body = r:GetBody()
        return before, noBody, r:GetStatusCode(), r:GetError(), body.v, body.name)",
                  &results),
              "");
    // Before sending, the status code is nil, while GetBody returns no value at all: select('#')
    // counts 0, where a returned nil would count 1. The 7 and the x come from the body of the
    // /r/ok route.
    EXPECT_EQ(results, (std::vector<std::string>{"nil", "0", "200", "", "7", "x"}));
}

TEST_F(MasterLuaTest, ScriptFieldsReachTheWire) {
    ASSERT_EQ(Run(R"(
        local r = Master.SpawnRequest()
        r:SetServerAddress(server)
        r:SetRequestClientType('win/')
        r:SetRequestService('acct')
        r:SetResource('/5')
        r:SetAuthClientType('c')
        r:SetAuthService('s')
        r:SetAuthID(42)
        r:SetAuthSessionKey('k')
        r:SetRequestMethod('PUT')
        r:AddVariable('n', 5)
        r:AddVariable('t', 'a b/c')
        r:SetCustomHeader('X-Extra', 'e')
        r:SendRequest()
        r:Wait())"),
              "");
    // No client type is set here, so the path is just the service name. Neither path of this test
    // has a route, so the server's default reply answers both.
    ASSERT_EQ(Run(R"(
        local g = Master.SpawnRequest()
        g:SetServerAddress(server)
        g:SetRequestService('lower')
        g:SetRequestMethod('post')
        g:AddVariable('q', 1)
        g:SendRequest()
        g:Wait())"),
              "");
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].requestLine, "POST /win/acct/5 HTTP/1.1");
    // PUT travels as a POST whose last form field names the real method, after the script's own
    // variables in the order they were added. The value 'a b/c' is form-encoded: the space becomes
    // + and the slash %2F.
    EXPECT_EQ(seen[0].body, "n=5&t=a+b%2Fc&REQUEST_METHOD_OVERRIDE=PUT");
    EXPECT_EQ(seen[0].Header(CMasterRequest::kAuthorizationHeader), "c s 42 k");
    EXPECT_EQ(seen[0].Header("X-Extra"), "e");
    // Method words are exact: "post" falls back to GET.
    EXPECT_EQ(seen[1].requestLine, "GET /lower?q=1 HTTP/1.1");
}

TEST_F(MasterLuaTest, NoTimeoutArgumentClearsTheLimits) {
    // The script's next request is this one: released last, handed out first.
    CMasterRequest* request = pool_->SpawnRequest(0);
    // Spawning and releasing here only serves to learn the address of the object the script will
    // get, so its native state can be read below.
    pool_->ReleaseRequest(request);
    ASSERT_EQ(Run("r = Prepared('ok'); r:SendRequest(1)"), "");
    ASSERT_NE(request->GetHTTPRequest(), nullptr);
    EXPECT_TRUE(request->IsNoTimeout());
    EXPECT_EQ(request->GetHTTPRequest()->GetTimeout(), 0u);
    EXPECT_EQ(request->GetHTTPRequest()->GetLowSpeedTime(), 0u);
    // Compared for equality, not as a bit test: the argument of SendRequest must leave no flag
    // behind besides the one that marks a script's request.
    EXPECT_EQ(request->GetFlags(), CMasterRequest::kFlagLua);
    ASSERT_EQ(Run("r:Wait(); Master.ReleaseRequest(r)"), "");
}

TEST_F(MasterLuaTest, ReleasedObjectIsInvalidAndReleasingAgainDoesNothing) {
    ASSERT_EQ(Run("r = Prepared('ok')"), "");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_ + 1);
    ASSERT_EQ(Run("Master.ReleaseRequest(r)"), "");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
    // Releasing twice must not enter the object in the free list twice, or two later spawns could
    // be handed the same request. Live and free counts are both compared for that reason.
    const size_t freeAfter = pool_->GetFreeCount();
    EXPECT_EQ(Run("return r:GetError()"), "t:1: invalid MasterRequest");
    EXPECT_EQ(Run("r:SetServerAddress('x')"), "t:1: invalid MasterRequest");
    // Unlike the methods, which raise an error on a released object, ReleaseRequest accepts it
    // silently.
    EXPECT_EQ(Run("Master.ReleaseRequest(r)"), "");
    EXPECT_EQ(pool_->GetFreeCount(), freeAfter);
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
}

TEST_F(MasterLuaTest, WrongArgumentTypesRaiseTheirErrors) {
    ASSERT_EQ(Run("r = Prepared('ok')"), "");
    // Only the middle of the message is compared, since position and argument details surround it.
    // The request must survive the failed calls, as the release at the end shows.
    EXPECT_NE(Run("r:SetServerAddress({})").find("string expected, got table"), std::string::npos);
    EXPECT_NE(Run("r:ManagedWait(1, function() end)").find("function expected, got number"), std::string::npos);
    EXPECT_NE(Run("Master.ReleaseRequest(5)").find("MasterRequest expected, got number"), std::string::npos);
    ASSERT_EQ(Run("Master.ReleaseRequest(r)"), "");
}

// ---- Managed waits -------------------------------------------------------------------------

struct MasterLuaManagedCase {
    const char* name;
    std::string path;
    bool refused;
    // Text the callback leaves in the Lua global of the same name. For a refused connection it is
    // only the beginning of that text.
    std::string outcome;
};

class MasterLuaManagedTest : public MasterLuaTest, public ::testing::WithParamInterface<MasterLuaManagedCase> {};

TEST_P(MasterLuaManagedTest, PoolRunsTheMatchingCallbackThenReleases) {
    const MasterLuaManagedCase& c = GetParam();
    // The raw string starts with the bracket that closes Prepared(, so the optional second
    // argument can be put in before it. Both callbacks write to one global, which shows which of
    // them ran and what it could read from the request.
    ASSERT_EQ(Run("r = Prepared('" + c.path + "'" + (c.refused ? ", refused" : "") + R"()
        r:SendRequest()
        r:ManagedWait(function(q) outcome = 'success ' .. q:GetStatusCode() .. ' ' .. q:GetBody().v end,
                      function(q) outcome = 'error ' .. tostring(q:GetStatusCode()) .. ' ' ..
                                            (q:GetError() ~= '' and q:GetError() or '?') end))"),
              "");
    EXPECT_EQ(pool_->GetManagedWaitList().size(), 1u);
    ASSERT_TRUE(FrameUntil("outcome ~= nil"));
    // The error text of a failed connection comes from the transfer library and may vary, so only
    // the eight characters of "error 0 " are compared: the callback's word and status 0.
    if (c.refused) {
        EXPECT_EQ(Eval("return outcome:sub(1, 8)"), c.outcome);
    } else {
        EXPECT_EQ(Eval("return outcome"), c.outcome);
    }
    EXPECT_TRUE(pool_->GetManagedWaitList().empty());
    EXPECT_EQ(Run("return r:GetError()"), "t:1: invalid MasterRequest");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
}

// A 200 status alone is not success: a reply without "body" and one that cannot be parsed both
// reach the error callback with their 200 intact. In JoinedErrors the array ["A","B"] arrives as
// A|B.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, MasterLuaManagedTest,
    ::testing::Values(MasterLuaManagedCase{"Success", "ok", false, "success 200 7"},
                      MasterLuaManagedCase{"JoinedErrors", "errors", false, "error 404 A|B"},
                      MasterLuaManagedCase{"NoBodyIsAnError", "no-body", false, "error 200 No body"},
                      MasterLuaManagedCase{"BadData", "not-json", false, "error 200 Bad Data"},
                      MasterLuaManagedCase{"TransferFailed", "ok", true, "error 0 "}),
    [](const ::testing::TestParamInfo<MasterLuaManagedCase>& info) { return std::string(info.param.name); });

TEST_F(MasterLuaTest, ManagedWaitBeforeSendEndsWithoutCallback) {
    ASSERT_EQ(Run(R"(
        called = false
        r = Prepared('ok')
        r:ManagedWait(function() called = true end, function() called = true end))"),
              "");
    // One frame of each is enough, with no polling: a request that was never sent has nothing to
    // wait for, so the pool drops and releases it at once.
    http_->Frame();
    pool_->Frame();
    EXPECT_EQ(Eval("return called"), "false");
    EXPECT_TRUE(pool_->GetManagedWaitList().empty());
    EXPECT_EQ(Run("return r:GetError()"), "t:1: invalid MasterRequest");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
}

TEST_F(MasterLuaTest, ManagedWaitTwiceReplacesTheCallbacksAndStaysListedOnce) {
    ASSERT_EQ(Run(R"(
        r = Prepared('ok')
        r:SendRequest()
        r:ManagedWait(function() outcome = 'old' end, function() outcome = 'old' end)
        r:ManagedWait(function() outcome = 'new' end, function() outcome = 'new error' end))"),
              "");
    // A second entry for the same request would make the pool handle it again after its release,
    // so the list must still hold one.
    EXPECT_EQ(pool_->GetManagedWaitList().size(), 1u);
    ASSERT_TRUE(FrameUntil("outcome ~= nil"));
    EXPECT_EQ(Eval("return outcome"), "new");
}

TEST_F(MasterLuaTest, CallbacksMayWaitReleaseAndStartManagedWaits) {
    // The two waits at the end make first and doomed finish before the pool's next frame, so its
    // walk finds both ready. The callback of first then releases doomed, a global looked up only
    // when the callback runs, and also releases its own request, which the pool must not release a
    // second time.
    ASSERT_EQ(Run(R"(
        log = {}
        local slow = Prepared('slow')
        slow:SendRequest()
        local first = Prepared('ok')
        first:SendRequest()
        first:ManagedWait(function(q)
            -- Blocks on another transfer, drops a listed request that finished too and
            -- starts a new managed wait, all during the pool's walk.
            slow:Wait()
            table.insert(log, 'slow ' .. slow:GetBody().v)
            Master.ReleaseRequest(doomed)
            local later = Prepared('ok')
            later:SendRequest()
            later:ManagedWait(function() table.insert(log, 'later') ; done = true end,
                              function() table.insert(log, 'later failed') ; done = true end)
            table.insert(log, 'first')
            Master.ReleaseRequest(slow)
            Master.ReleaseRequest(q)
        end, function() table.insert(log, 'first failed') end)
        doomed = Prepared('ok')
        doomed:SendRequest()
        doomed:ManagedWait(function() table.insert(log, 'doomed ran') end,
                           function() table.insert(log, 'doomed ran') end)
        first:Wait()
        doomed:Wait())"),
              "");
    ASSERT_TRUE(FrameUntil("done == true"));
    // The order shows the nesting: slow is read inside the callback of first, and later can only
    // end after that callback started it. Any "doomed ran" would mean the walk still used an entry
    // released under it.
    EXPECT_EQ(Eval("return table.concat(log, ',')"), "slow 1,first,later");
    EXPECT_TRUE(pool_->GetManagedWaitList().empty());
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
}

// ---- Finalisers ----------------------------------------------------------------------------

TEST_F(MasterLuaTest, CollectedScriptRequestGoesBackUnlessManaged) {
    ASSERT_EQ(Run("held = Prepared('ok')"), "");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_ + 1);
    // A full collection runs the finaliser, but the object itself is freed only by a following
    // one, hence the two calls.
    ASSERT_EQ(Run("held = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);

    // Here the script drops its last reference while the transfer is still managed. The pool's
    // list has to keep the request and its callbacks alive through the collections until the
    // callback has run.
    ASSERT_EQ(Run(R"(
        do
            local r = Prepared('ok')
            r:SendRequest()
            r:ManagedWait(function() outcome = 'kept' end, function() outcome = 'failed' end)
        end
        collectgarbage() collectgarbage())"),
              "");
    EXPECT_EQ(pool_->GetManagedWaitList().size(), 1u);
    ASSERT_TRUE(FrameUntil("outcome ~= nil"));
    EXPECT_EQ(Eval("return outcome"), "kept");
    EXPECT_EQ(pool_->GetLiveCount(), liveBefore_);
}

TEST_F(MasterLuaTest, NativeRequestIsNeverReleasedByAFinaliser) {
    // This request is spawned from C++ and merely shown to Lua, so collecting the Lua object must
    // leave it handed out. The test still owns it and releases it itself, or the live count in
    // TearDown would be one too high.
    CMasterRequest* request = pool_->SpawnRequest(0);
    LuaPushObject(L(), request, CMasterRequest::kClassName);
    lua_setglobal(L(), "native");
    ASSERT_EQ(Run("native = nil collectgarbage() collectgarbage()"), "");
    EXPECT_TRUE(pool_->IsHandedOut(request));
    pool_->ReleaseRequest(request);
}

}  // namespace
