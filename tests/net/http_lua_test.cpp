// The Lua face of the HTTP layer: HTTP.SpawnRequest / HTTP.ReleaseRequest, the methods of
// HTTPRequest, managed waits with their callbacks, and finalisers of script requests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "lua/c_luamanager.h"
#include "system/c_system.h"

namespace {

using http_test::LogCapture;
using test_support::StandInHTTPServer;

constexpr const char* kScript = R"({
  "routes": {
    "/missing": {"status": 404, "body": "nope"},
    "/binary": {"body": "a\u0000b"}
  }
})";

// One server is shared by the tests of this process and started on first use. Port 0 means it is
// not running, so a failed start is tried again by the next caller. A gtest ASSERT needs a void
// function, so this only records the failure and SetUp stops the test.
StandInHTTPServer& LuaServer() {
    static StandInHTTPServer server;
    if (server.Port() == 0) {
        EXPECT_TRUE(server.Start(kScript)) << server.ErrorOutput();
    }
    return server;
}

// The program's HTTP manager (the Lua functions use it) and a Lua manager per test.
class HTTPLuaTest : public http_test::LuaTest {
protected:
    // CreateInstance hands back the same manager on later calls, so its counts carry over from
    // test to test, while the Lua globals set here are made anew for each Lua manager.
    void SetUp() override {
        ASSERT_NE(LuaServer().Port(), 0);
        manager_ = &CHTTPManager::CreateInstance(http_test::kProduct, http_test::kVersion);
        LuaTest::SetUp();
        RegisterHTTPLuaFunctions();
        // The server's request log and the manager's handed-out count are not cleared between
        // tests. Tests therefore compare against these starting values, never against absolute
        // numbers.
        before_ = LuaServer().Requests().size();
        handedOutBefore_ = manager_->GetHandedOutCount();
        // Both globals hold a host and port without a path, which the scripts append. Nothing
        // listens on the port in refused, so a connection to it fails.
        Run("target = '" + LuaServer().Target("") + "'");
        Run("refused = '127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "'");
    }

    // Runs the HTTP frame until the Lua global name is set (at most 30 s: a hang, not a
    // slow machine, ends the wait).
    void PumpUntilSet(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Run gives results back as text, hence the comparison with "true". Running out of time is
        // not reported here: the global stays nil and the caller's own checks fail.
        while (Run("return " + name + " ~= nil")[0] != "true" && std::chrono::steady_clock::now() < deadline) {
            manager_->Frame();
            CSystem::Sleep(1);
        }
    }

    // Requests the script still holds, beyond those handed out before the test.
    size_t HeldSinceSetUp() const { return manager_->GetHandedOutCount() - handedOutBefore_; }

    CHTTPManager* manager_ = nullptr;
    size_t before_ = 0;
    size_t handedOutBefore_ = 0;
};

TEST_F(HTTPLuaTest, ScriptSendsWaitsAndReadsTheReply) {
    // The results are read into a table before the release, because a released object raises an
    // error when used. select('#', ...) counts returned values, so 0 proves that SetCustomHeader
    // returns nothing at all, not even nil.
    const std::vector<std::string> results = Run(R"(
        local r = HTTP.SpawnRequest()
        r:SetTargetURL(target .. '/echo')
        r:AddVariable('a', 1)
        r:AddVariable('b', 'x y')
        local headerResults = select('#', r:SetCustomHeader('X-Test', 'yes'))
        r:SendRequest('get')
        r:Wait()
        local out = {r:GetStatusCode(), r:GetResponse(), r:GetError(), headerResults}
        HTTP.ReleaseRequest(r)
        return unpack(out)
    )");
    ASSERT_EQ(results.size(), 4u) << LogCapture::All();
    EXPECT_EQ(results[0], "200");
    EXPECT_EQ(results[1], "ok");
    EXPECT_EQ(results[2], "");
    EXPECT_EQ(results[3], "0");

    const auto seen = LuaServer().Requests();
    ASSERT_EQ(seen.size(), before_ + 1);
    // The variables keep the order they were added in, and the space in 'x y' is sent as a plus
    // sign.
    EXPECT_EQ(seen.back().requestLine, "GET /echo?a=1&b=x+y HTTP/1.1");
    EXPECT_EQ(seen.back().Header("X-Test"), "yes");
    EXPECT_EQ(HeldSinceSetUp(), 0u);
}

TEST_F(HTTPLuaTest, MethodWordsChooseTheMethod) {
    // The words are matched by exact case: 'Post' is not POST, and it falls back to GET just as
    // the unknown 'PATCH' does.
    Run(R"(
        for _, word in ipairs({'POST', 'PUT', 'DELETE', 'Post', 'PATCH'}) do
            local r = HTTP.SpawnRequest()
            r:SetTargetURL(target .. '/echo')
            r:AddVariable('k', 'v')
            r:SendRequest(word)
            r:Wait()
            HTTP.ReleaseRequest(r)
        end
    )");
    const auto seen = LuaServer().Requests();
    ASSERT_EQ(seen.size(), before_ + 5) << LogCapture::All();
    // POST and PUT keep the variable k out of the request line, while DELETE and GET carry it in
    // the query.
    const std::vector<std::string> lines = {"POST /echo HTTP/1.1", "PUT /echo HTTP/1.1", "DELETE /echo?k=v HTTP/1.1",
                                            "GET /echo?k=v HTTP/1.1", "GET /echo?k=v HTTP/1.1"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(seen[before_ + i].requestLine, lines[i]);
    }
}

TEST_F(HTTPLuaTest, ResponseKeepsZeroBytes) {
    // Lua counts bytes from 1, so byte(2) is the zero between a and b. A body passed on as a C
    // string would have length 1 and no second byte.
    const std::vector<std::string> results = Run(R"(
        local r = HTTP.SpawnRequest()
        r:SetTargetURL(target .. '/binary')
        r:SendRequest('GET')
        r:Wait()
        local body = r:GetResponse()
        HTTP.ReleaseRequest(r)
        return #body, body:byte(2)
    )");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "3");
    EXPECT_EQ(results[1], "0");
}

// The host and path are pasted into the script as source text: host is the name of a Lua global,
// and path goes between single quotes, so it must not contain one.
struct ManagedScriptCase {
    const char* name;
    const char* path;  // appended to the global holding the host
    const char* host;  // "target" or "refused"
    const char* callback;  // the one that must run
    // Text, because that is how Run returns numbers. It is "0" when no reply arrived.
    const char* status;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ManagedScriptCase& c, std::ostream* os) { *os << c.name; }

class HTTPLuaManagedTest : public HTTPLuaTest, public ::testing::WithParamInterface<ManagedScriptCase> {};

// A 404 still runs the success callback, because a reply arrived. Only a transfer that fails, such
// as a refused connection, runs the error callback.
TEST_P(HTTPLuaManagedTest, FrameRunsOneCallbackAndReleases) {
    const ManagedScriptCase& c = GetParam();
    // For the case Ok the second line becomes kept:SetTargetURL(target .. '/echo'). The object
    // sits in a global so that it is not collected and can still be tried after the release.
    Run(std::string("kept = HTTP.SpawnRequest()\n") + "kept:SetTargetURL(" + c.host + " .. '" + c.path + "')\n" +
        R"(kept:SendRequest('GET')
        kept:ManagedWait(
            function(r) outcome = 'success'; status = r:GetStatusCode(); same = (r == kept) end,
            function(r) outcome = 'error'; status = r:GetStatusCode(); failure = r:GetError() end)
    )");
    PumpUntilSet("outcome");
    // failure is set by the error callback alone, so the last value is true when that callback did
    // not run or when it saw a non-empty error text.
    const std::vector<std::string> results =
        Run("return outcome, status, tostring(same), failure == nil or failure ~= ''");
    ASSERT_EQ(results.size(), 4u) << LogCapture::All();
    EXPECT_EQ(results[0], c.callback);
    EXPECT_EQ(results[1], c.status);
    // Only the success callback sets same; in the error case it stays nil and reads as "nil".
    if (std::string(c.callback) == "success") {
        EXPECT_EQ(results[2], "true");
    }
    EXPECT_EQ(results[3], "true");
    // The wait loop ends right after the frame that ran the callback, so the release must have
    // happened in that same frame.
    EXPECT_EQ(HeldSinceSetUp(), 0u);

    // The script's object now stands for nothing.
    const std::vector<std::string> after = Run("local ok, message = pcall(kept.GetStatusCode, kept) return ok, message");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "false");
    EXPECT_NE(after[1].find("invalid HTTPRequest"), std::string::npos) << after[1];
    // Releasing it again from the script does nothing.
    const size_t freeCount = manager_->GetFreeCount(CRequestBase::kKindHTTP);
    Run("HTTP.ReleaseRequest(kept)");
    EXPECT_EQ(manager_->GetFreeCount(CRequestBase::kKindHTTP), freeCount);
    // A second release that reached the manager would log this text, so the Lua side must stop it
    // earlier.
    EXPECT_FALSE(LogCapture::Contains("is not handed out"));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HTTPLuaManagedTest,
                         ::testing::Values(ManagedScriptCase{"Ok", "/echo", "target", "success", "200"},
                                           ManagedScriptCase{"NotFound", "/missing", "target", "success", "404"},
                                           ManagedScriptCase{"Refused", "/x", "refused", "error", "0"}),
                         [](const ::testing::TestParamInfo<ManagedScriptCase>& info) {
                             // gtest accepts only letters, digits and underscores here, and each
                             // name must be unique within the suite.
                             return std::string(info.param.name);
                         });

TEST_F(HTTPLuaTest, ManagedWaitWantsTwoFunctions) {
    // Taking the method from r and passing r again as the first argument is the same as
    // r:ManagedWait(...), but in a form pcall can guard.
    const std::vector<std::string> results = Run(R"(
        local r = HTTP.SpawnRequest()
        local ok, message = pcall(r.ManagedWait, r, function() end, 'not a function')
        HTTP.ReleaseRequest(r)
        return ok, message
    )");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "false");
    EXPECT_NE(results[1].find("function expected"), std::string::npos) << results[1];
    // The arguments are checked before the request is registered, so the refused call leaves no
    // wait behind.
    EXPECT_EQ(manager_->GetManagedWaitCount(), 0u);
}

TEST_F(HTTPLuaTest, CollectingAScriptRequestReleasesItUnlessManaged) {
    // The do block ends the only reference to the first request. After managed = nil the second is
    // held by the manager alone, and its finaliser must leave it there.
    Run(R"(
        do local dropped = HTTP.SpawnRequest() end
        managed = HTTP.SpawnRequest()
        managed:ManagedWait(function() end, function() end)
        managed = nil
        collectgarbage('collect')
        collectgarbage('collect')
    )");
    EXPECT_EQ(HeldSinceSetUp(), 1u);  // the dropped one went; the managed one waits for the frame
    EXPECT_EQ(manager_->GetManagedWaitCount(), 1u);
    manager_->Frame();  // never sent: released without a callback
    EXPECT_EQ(manager_->GetManagedWaitCount(), 0u);
    EXPECT_EQ(HeldSinceSetUp(), 0u);
}

TEST_F(HTTPLuaTest, ReleaseRequestWantsARequest) {
    // A wrong argument must end in a Lua error that pcall can catch, before anything is treated as
    // a request.
    const std::vector<std::string> results =
        Run("local ok, message = pcall(HTTP.ReleaseRequest, 42) return ok, message");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "false");
    EXPECT_NE(results[1].find("HTTPRequest expected"), std::string::npos) << results[1];
}

}  // namespace
