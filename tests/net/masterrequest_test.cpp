// Master requests against the stand-in server: the headers and target they send, their
// methods and variables on the wire, how replies become body, meta-data or error, re-sends
// after a refused start, and what the debug log may show.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/documents/c_phpvalue.h"
#include "masterrequest_fixture.h"

namespace {

using http_test::LogCapture;
using master_test::CvarOverride;
using master_test::MasterTest;
using master_test::RecordedRequest;
using master_test::Server;
using master_test::StandInHTTPServer;

// Sends one request, polls it to the end and hands back what the server saw of it.
class MasterWireTest : public MasterTest {
protected:
    RecordedRequest SendOne(CMasterRequest* request, bool secure = false) {
        CMasterRequestManager::RequestList list;
        pool_->SubmitRequest(request, list, secure);
        EXPECT_TRUE(PollUntilEmpty(list));
        std::vector<RecordedRequest> seen = NewRequests();
        // An EXPECT is used because a gtest ASSERT returns without a value and so does not compile
        // in a function that returns a record.
        EXPECT_EQ(seen.size(), 1u);
        // Calling back() on an empty vector is undefined, so a test whose request never arrived
        // gets a blank record and fails on its own comparisons instead of crashing.
        return seen.empty() ? RecordedRequest() : seen.back();
    }
};

// ---- Headers ---------------------------------------------------------------------------------

struct HeaderCase {
    // Becomes the last part of the test name through the lambda at the instantiation, so it must
    // be unique in the suite and hold only letters, digits and underscores.
    const char* name;
    std::string format;
    std::string sessionKey;
    std::string authorization;
    // When true the header must also carry the value "json"; when false it must be missing
    // altogether, not merely empty.
    bool outputFormatHeader;
};

class MasterHeaderTest : public MasterWireTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MasterHeaderTest, SendsAuthorizationAndOutputFormatAsConfigured) {
    const HeaderCase& c = GetParam();
    // The override lives until the end of the test body, so both the spawn and the send run under
    // the format of the case.
    CvarOverride<CCvarString, std::string> format(masterrequest_replyFormat, c.format);
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetAuthClientType("c");
    request->SetAuthService("s");
    request->SetAuthID("42");
    request->SetAuthSessionKey(c.sessionKey);

    const RecordedRequest seen = SendOne(request);
    ASSERT_TRUE(seen.HasHeader(CMasterRequest::kAuthorizationHeader));
    EXPECT_EQ(seen.Header(CMasterRequest::kAuthorizationHeader), c.authorization);
    EXPECT_EQ(seen.HasHeader(CMasterRequest::kOutputFormatHeader), c.outputFormatHeader);
    if (c.outputFormatHeader) {
        EXPECT_EQ(seen.Header(CMasterRequest::kOutputFormatHeader), "json");
    }
}

// The session key is an optional fourth part: "c", "s", "42" and "k" give "c s 42 k", while an
// empty key gives "c s 42" with no trailing blank. The format is matched by exact text, so "JSON"
// and the empty string send no output format header, just as "php" does.
INSTANTIATE_TEST_SUITE_P(
    Formats, MasterHeaderTest,
    ::testing::Values(HeaderCase{"JsonNoSessionKey", "json", "", "c s 42", true},
                      HeaderCase{"JsonWithSessionKey", "json", "k", "c s 42 k", true},
                      HeaderCase{"PhpNoHeader", "php", "k", "c s 42 k", false},
                      HeaderCase{"OtherTextNoHeader", "JSON", "", "c s 42", false},
                      HeaderCase{"EmptyFormatNoHeader", "", "", "c s 42", false}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Client type, service and id are joined by single blanks even when a part is empty, so the
// position of each part stays fixed. With "c", no service and "42" the two separators meet and
// give "c  42"; with all three empty only the two separators remain.
TEST_F(MasterWireTest, EmptyAuthorizationPartsKeepTheirBlanks) {
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetAuthClientType("c");
    request->SetAuthID("42");
    EXPECT_EQ(request->BuildAuthorization(), "c  42");
    request->SetAuthClientType("");
    request->SetAuthID("");
    EXPECT_EQ(request->BuildAuthorization(), "  ");
    // This request was never submitted to a list, so the test has to hand it back itself.
    pool_->ReleaseRequest(request);
}

// Setting the same name twice keeps the later value, and a custom header wins over the one the
// request would set itself: "xml" goes out in place of the configured format.
TEST_F(MasterWireTest, CustomHeadersGoOutAndMayReplaceTheSystemHeaders) {
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetAuthClientType("c");
    EXPECT_TRUE(request->SetCustomHeader("X-Extra", "one"));
    EXPECT_TRUE(request->SetCustomHeader("X-Extra", "two"));
    EXPECT_TRUE(request->SetCustomHeader(CMasterRequest::kOutputFormatHeader, "xml"));

    const RecordedRequest seen = SendOne(request);
    EXPECT_EQ(seen.Header("X-Extra"), "two");
    EXPECT_EQ(seen.Header(CMasterRequest::kOutputFormatHeader), "xml");
    // The two trailing blanks are the separators around the empty service and the empty id, and
    // they survive the trip to the server.
    EXPECT_EQ(seen.Header(CMasterRequest::kAuthorizationHeader), "c  ");
}

// Two points of refusal are covered. SetCustomHeader turns down a line break in the value, a colon
// in the name and an empty name at once and stores nothing. The identity setters report nothing,
// so a bad id only shows as an error once the request is sent.
TEST_F(MasterWireTest, HeaderTextThatWouldForgeLinesIsRefused) {
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->SetCustomHeader("X-A", "v\r\nX-Forged: 1"));
    EXPECT_FALSE(request->SetCustomHeader("X-A: b", "v"));
    EXPECT_FALSE(request->SetCustomHeader("", "v"));
    EXPECT_TRUE(request->GetCustomHeaders().empty());

    // An identity text with a line break fails the request; nothing goes out.
    request->SetAuthID("42\r\nX-Forged: 1");
    CMasterRequestManager::RequestList list;
    bool failed = false;
    std::string error;
    // The outcome is copied out inside the callback, so the request need not be touched once the
    // list has emptied.
    request->SetSecondCompletionCallback([&](CMasterRequest* done) {
        failed = done->HasError();
        error = done->GetError();
    });
    pool_->SubmitRequest(request, list, false);
    ASSERT_TRUE(PollUntilEmpty(list));
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, "Invalid authorization");
    EXPECT_TRUE(NewRequests().empty());
}

// ---- Target, method and variables --------------------------------------------------------

struct TargetCase {
    const char* name;
    std::string clientType;
    std::string service;
    std::string resource;
    // The target as the server reads it from the request line: path and query, without scheme or
    // host.
    std::string target;
};

class MasterTargetTest : public MasterWireTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(MasterTargetTest, JoinsClientTypeServiceAndResource) {
    const TargetCase& c = GetParam();
    CMasterRequest* request = Spawn(c.clientType, c.service, c.resource);
    ASSERT_NE(request, nullptr);
    // The one slash that gets added stands between the address and the client type. Everything
    // after it is plain concatenation, so the parts must bring their own separators.
    EXPECT_EQ(request->BuildTarget(), master_test::ServerAddress() + "/" + c.clientType + c.service + c.resource);
    EXPECT_EQ(SendOne(request).target, c.target);
}

// The resource may start a query, continue the path or do neither. "mac/", "login" and "step2"
// give "/mac/loginstep2", since no slash is put between service and resource.
INSTANTIATE_TEST_SUITE_P(
    Paths, MasterTargetTest,
    ::testing::Values(TargetCase{"QueryResource", "windows/", "versions", "?channel=live&x=1",
                                 "/windows/versions?channel=live&x=1"},
                      TargetCase{"PathResource", "windows/", "accounts", "/42/profile", "/windows/accounts/42/profile"},
                      TargetCase{"NoClientType", "", "news", "", "/news"},
                      TargetCase{"ServiceRunsIntoResource", "mac/", "login", "step2", "/mac/loginstep2"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

struct MethodCase {
    const char* name;
    // A plain number, so that a case can pass a value outside the known methods, such as 9.
    int32_t method;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string requestLine;
    std::string body;
};

class MasterMethodTest : public MasterWireTest, public ::testing::WithParamInterface<MethodCase> {};

// The same variables are added for each method; what differs is where they end up. GET puts them
// in the query and leaves the body empty, the others put them in the body and leave the target
// bare.
TEST_P(MasterMethodTest, SendsVariablesAndOverrideAsDescribed) {
    const MethodCase& c = GetParam();
    CMasterRequest* request = Spawn("win/", "svc");
    ASSERT_NE(request, nullptr);
    request->SetMethod(c.method);
    for (const auto& [name, value] : c.variables) {
        request->AddVariable(name, value);
    }
    const RecordedRequest seen = SendOne(request);
    EXPECT_EQ(seen.requestLine, c.requestLine);
    EXPECT_EQ(seen.body, c.body);
}

// PUT and DELETE travel as POST, with the real method appended after the caller's variables. A
// DELETE without variables therefore still has a body, holding only the override. In the encoding
// case a blank becomes "+", while "/", "&" and "=" become "%2F", "%26" and "%3D"; "~-._" stays as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Methods, MasterMethodTest,
    ::testing::Values(
        MethodCase{"Get", CMasterRequest::kMethodGet, {{"a", "1"}, {"b", "2"}}, "GET /win/svc?a=1&b=2 HTTP/1.1", ""},
        MethodCase{"GetNoVariables", CMasterRequest::kMethodGet, {}, "GET /win/svc HTTP/1.1", ""},
        MethodCase{"Post", CMasterRequest::kMethodPost, {{"a", "1"}, {"b", "2"}}, "POST /win/svc HTTP/1.1",
                   "a=1&b=2"},
        MethodCase{"PutIsPostWithOverride", CMasterRequest::kMethodPut, {{"a", "1"}, {"b", "2"}},
                   "POST /win/svc HTTP/1.1", "a=1&b=2&REQUEST_METHOD_OVERRIDE=PUT"},
        MethodCase{"DeleteIsPostWithOverride", CMasterRequest::kMethodDelete, {}, "POST /win/svc HTTP/1.1",
                   "REQUEST_METHOD_OVERRIDE=DELETE"},
        MethodCase{"UnknownMethodIsGet", 9, {{"a", "1"}}, "GET /win/svc?a=1 HTTP/1.1", ""},
        MethodCase{"ValuesAreFormEncoded", CMasterRequest::kMethodPost, {{"x y", "a b/c"}, {"t", "~-._&="}},
                   "POST /win/svc HTTP/1.1", "x+y=a+b%2Fc&t=~-._%26%3D"}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// The match is case-sensitive, and whatever is not one of the four words falls back to GET,
// including the empty string.
TEST(MasterRequestMethodWord, ExactWordsOnlyOtherwiseGet) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"GET", CMasterRequest::kMethodGet},   {"POST", CMasterRequest::kMethodPost},
        {"PUT", CMasterRequest::kMethodPut},   {"DELETE", CMasterRequest::kMethodDelete},
        {"get", CMasterRequest::kMethodGet},   {"post", CMasterRequest::kMethodGet},
        {"PATCH", CMasterRequest::kMethodGet}, {"", CMasterRequest::kMethodGet},
    };
    for (const auto& [word, method] : cases) {
        EXPECT_EQ(CMasterRequest::MethodFromWord(word), method) << word;
    }
}

// The override is an extra variable added on the way out, and the HTTP request is used again for
// the second send. If either the variables or the override piled up there, the second body would
// differ from the first.
TEST_F(MasterWireTest, ResendOverTheSameHttpRequestCarriesTheVariablesOnce) {
    CMasterRequest* request = Spawn("win/", "svc");
    ASSERT_NE(request, nullptr);
    request->SetMethod(CMasterRequest::kMethodPut);
    request->AddVariable("a", "1");
    int sends = 0;
    request->SetSendCallback([&sends](CMasterRequest*) { ++sends; });

    request->Send(false);
    // The first transfer has to finish before the same HTTP request is started again.
    request->Wait();
    CHTTPRequest* first = request->GetHTTPRequest();
    request->Send(false);
    request->Wait();
    // The same pointer proves that the second send reused the object, without which the body
    // comparison below would show nothing.
    EXPECT_EQ(request->GetHTTPRequest(), first);
    EXPECT_EQ(sends, 2);

    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "a=1&REQUEST_METHOD_OVERRIDE=PUT");
    EXPECT_EQ(seen[1].body, "a=1&REQUEST_METHOD_OVERRIDE=PUT");
    pool_->ReleaseRequest(request);
}

TEST_F(MasterWireTest, NoTimeoutMarkClearsAllFourLimits) {
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetNoTimeout(true);
    request->Send(false);
    // The limits are read while the request is under way, so they are the ones this send was
    // given.
    CHTTPRequest* http = request->GetHTTPRequest();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->GetTimeout(), 0u);
    EXPECT_EQ(http->GetConnectTimeout(), 0u);
    EXPECT_EQ(http->GetLowSpeedLimit(), 0u);
    EXPECT_EQ(http->GetLowSpeedTime(), 0u);
    // The transfer is brought to its end before the request goes back to the pool.
    request->Wait();
    pool_->ReleaseRequest(request);
}

// ---- Replies ---------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    // "php" selects the PHP reader; the other values used here, "json" and "text", are read as
    // JSON.
    std::string format;
    std::string path;
    bool error;
    std::string errorText;
    int32_t status;
    // The body's member "v" as text; empty when the body must be absent.
    std::string bodyValue;
    // Whether meta-data must be present; the failing cases all expect none.
    bool metaData;
};

class MasterReplyTest : public MasterWireTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MasterReplyTest, TurnsTheReplyIntoBodyOrError) {
    const ReplyCase& c = GetParam();
    CvarOverride<CCvarString, std::string> format(masterrequest_replyFormat, c.format);
    CMasterRequest* request = Spawn("", "r/", c.path);
    ASSERT_NE(request, nullptr);

    // The checks sit in the completion callback, so without this flag a callback that never ran
    // would let the test pass.
    bool ran = false;
    request->SetSecondCompletionCallback([&](CMasterRequest* done) {
        ran = true;
        EXPECT_EQ(done->HasError(), c.error);
        EXPECT_EQ(done->GetError(), c.errorText);
        EXPECT_EQ(done->GetStatusCode(), c.status);
        if (c.bodyValue.empty()) {
            EXPECT_EQ(done->GetBody(), nullptr);
        } else {
            // An ASSERT in a lambda leaves only the lambda; the test body goes on to its remaining
            // checks.
            ASSERT_NE(done->GetBody(), nullptr);
            const CJSONValue* value = done->GetBody()->FindMember("v");
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value->ToString(), c.bodyValue);
        }
        EXPECT_EQ(done->GetMetaData() != nullptr, c.metaData);
    });
    SendOne(request);
    EXPECT_TRUE(ran);
}

// The cases also fix which failure wins. An empty reply is reported as such even with status 404,
// and a status of 400 or above yields an error whatever the body holds. Error lists and the values
// of error objects are joined with "|", numbers as text, so "A" and 7 give "A|7". A plain string
// or an empty list gives "Unknown Error". The status code is kept in each case, and a reply in the
// wrong format is "Bad Data" despite its status 200.
INSTANTIATE_TEST_SUITE_P(
    Replies, MasterReplyTest,
    ::testing::Values(ReplyCase{"JsonBodyAndMeta", "json", "ok", false, "", 200, "7", true},
                      ReplyCase{"OtherFormatParsesJson", "text", "ok", false, "", 200, "7", true},
                      ReplyCase{"JsonNoBody", "json", "no-body", true, "No body", 200, "", false},
                      ReplyCase{"JsonArrayHasNoBody", "json", "array", true, "No body", 200, "", false},
                      ReplyCase{"JoinedErrors", "json", "errors", true, "A|B", 404, "", false},
                      ReplyCase{"ErrorObjectValues", "json", "error-object", true, "A|7", 500, "", false},
                      ReplyCase{"ErrorStringIsUnknown", "json", "error-string", true, "Unknown Error", 404, "", false},
                      ReplyCase{"EmptyErrorListIsUnknown", "json", "error-empty", true, "Unknown Error", 403, "",
                                false},
                      ReplyCase{"ErrorStatusIgnoresBody", "json", "error-missing", true, "Unknown Error", 400, "",
                                false},
                      ReplyCase{"EmptyResponse", "json", "empty", true, "Empty response from server", 200, "", false},
                      ReplyCase{"EmptyErrorResponse", "json", "empty-404", true, "Empty response from server", 404,
                                "", false},
                      ReplyCase{"NotJsonIsBadData", "json", "not-json", true, "Bad Data", 200, "", false},
                      ReplyCase{"PhpAsJsonIsBadData", "json", "php", true, "Bad Data", 200, "", false},
                      ReplyCase{"PhpBodyAndMeta", "php", "php", false, "", 200, "7", true},
                      ReplyCase{"PhpNoBody", "php", "php-no-body", true, "No body", 200, "", false},
                      ReplyCase{"PhpJoinedErrors", "php", "php-errors", true, "A|B", 404, "", false},
                      ReplyCase{"JsonAsPhpIsBadData", "php", "ok", true, "Bad Data", 200, "", false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Missing meta-data is no error, and the body itself may be an array. The request is sent
// directly, so its results can still be read after Wait.
TEST_F(MasterWireTest, ReplyWithoutMetaDataLeavesItNull) {
    CMasterRequest* request = Spawn("", "r/", "ok-no-meta");
    ASSERT_NE(request, nullptr);
    request->Send(false);
    request->Wait();
    EXPECT_FALSE(request->HasError());
    ASSERT_NE(request->GetBody(), nullptr);
    EXPECT_EQ(request->GetBody()->GetType(), CJSONValue::TYPE_ARRAY);
    EXPECT_EQ(request->GetMetaData(), nullptr);
    pool_->ReleaseRequest(request);
}

TEST_F(MasterWireTest, TransferFailureTakesTheHttpErrorText) {
    CMasterRequest* request = pool_->SpawnRequest(0);
    ASSERT_NE(request, nullptr);
    request->SetServerAddress("127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()));
    CMasterRequestManager::RequestList list;
    std::string error;
    bool failed = false;
    request->SetSecondCompletionCallback([&](CMasterRequest* done) {
        failed = done->HasError();
        error = done->GetError();
    });
    pool_->SubmitRequest(request, list, false);
    ASSERT_TRUE(PollUntilEmpty(list));
    EXPECT_TRUE(failed);
    // The wording comes from the transfer layer, so only its presence is checked.
    EXPECT_FALSE(error.empty());
}

TEST_F(MasterWireTest, EveryMethodReachesAServiceThatDropsKeptAliveConnectionsOnce) {
    // The service reads a request that comes on a kept-alive connection and drops the
    // connection without an answer; a request sent again on a new connection would reach
    // it twice. Every method of the pool goes out on a new connection of its own, so each
    // reaches the service once and gets its answer.
    StandInHTTPServer service;
    ASSERT_TRUE(service.Start(R"({"drop_reused": true, "default": {"body": "{\"body\":{\"v\":1}}"}})"))
        << service.ErrorOutput();
    const std::vector<std::pair<const char*, int32_t>> methods = {{"GET", CMasterRequest::kMethodGet},
                                                                  {"POST", CMasterRequest::kMethodPost},
                                                                  {"PUT", CMasterRequest::kMethodPut},
                                                                  {"DELETE", CMasterRequest::kMethodDelete}};
    // Twice over: the second round finds the connections of the first alive.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, method] : methods) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            CMasterRequest* request = pool_->SpawnRequest(0);
            ASSERT_NE(request, nullptr);
            request->SetServerAddress(service.Target(""));
            request->SetRequestClientType("c/");
            // Method and round make each path unique, for example "/c/PUT1", so the list at the
            // end tells exactly which request arrived.
            request->SetResource(std::string(name) + std::to_string(round));
            request->SetMethod(method);
            request->AddVariable("a", "1");
            // Starts as true so that a callback that never runs counts as a failure.
            bool failed = true;
            request->SetSecondCompletionCallback([&](CMasterRequest* done) { failed = done->HasError(); });
            CMasterRequestManager::RequestList list;
            pool_->SubmitRequest(request, list, false);
            // Each request is finished before the next one starts, which makes the order of
            // arrival predictable.
            ASSERT_TRUE(PollUntilEmpty(list));
            EXPECT_FALSE(failed);
        }
    }
    std::vector<std::string> paths;
    for (const RecordedRequest& seen : service.Requests()) {
        // The path is compared without its query, because the variable of a GET ends up there.
        paths.push_back(seen.path);
    }
    // Comparing the whole list catches a request that arrived twice, got lost or came out of
    // order.
    EXPECT_EQ(paths, (std::vector<std::string>{"/c/GET0", "/c/POST0", "/c/PUT0", "/c/DELETE0", "/c/GET1",
                                               "/c/POST1", "/c/PUT1", "/c/DELETE1"}));
}

// ---- Refused starts and re-sends -------------------------------------------------------------

class MasterRetryTest : public MasterWireTest, public ::testing::WithParamInterface<bool> {};

// With three retries there are four starts: the one from Send and one more for each of three calls
// to Update that return true. The fourth Update finds no retries left, returns false and leaves
// the error set. The scheme is passed only to Send, so the re-sends must remember it.
TEST_P(MasterRetryTest, RefusedStartIsSentAgainWithTheOwnersSchemeUntilRetriesRunOut) {
    const bool secure = GetParam();
    CMasterRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetRetries(3);
    std::vector<std::string> urls;
    request->SetSendCallback([&urls](CMasterRequest* sent) {
        // Before the first start there is no earlier URL, so that call records nothing; the next
        // three record the URLs of starts one to three.
        if (sent->GetHTTPRequest() != nullptr && !sent->GetHTTPRequest()->GetLastURL().empty()) {
            urls.push_back(sent->GetHTTPRequest()->GetLastURL());
        }
    });
    // Without a multi handle every start is refused.
    manager_->Shutdown();

    request->Send(secure);
    int updates = 0;
    // The bound of ten keeps the test from hanging should the retries never run out.
    while (request->Update() && updates < 10) {
        ++updates;
    }
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(request->GetRetries(), 0);
    EXPECT_TRUE(request->HasError());
    // The send callback runs before each start and sees the URL of the start before it.
    urls.push_back(request->GetHTTPRequest()->GetLastURL());
    ASSERT_EQ(urls.size(), 4u);
    const std::string scheme = secure ? "https://" : "http://";
    for (const std::string& url : urls) {
        EXPECT_EQ(url.rfind(scheme, 0), 0u) << url;
    }
    pool_->ReleaseRequest(request);
}

INSTANTIATE_TEST_SUITE_P(Schemes, MasterRetryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Secure" : "Plain");
                         });

// Update is called on a request that was never sent and thus has no HTTP request to poll. It must
// end with an error rather than use a null pointer.
TEST_F(MasterWireTest, RequestWithoutHttpRequestFailsToSpawn) {
    CMasterRequest* request = pool_->SpawnRequest(0);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->Update());
    EXPECT_TRUE(request->HasError());
    EXPECT_EQ(request->GetError(), "Failed to spawn HTTPRequest");
    pool_->ReleaseRequest(request);
}

// ---- Debug output ----------------------------------------------------------------------------

// Turns the reply dump on for one test.
class PrintDebugInfoOn {
public:
    // Only the address of the flag is handed over, so the object must outlive each reply parsed
    // while the dump is on.
    PrintDebugInfoOn() { CPHPValue::BindPrintDebugInfo(&flag_); }
    // Unbinding keeps the address of a destroyed flag from being used by later tests.
    ~PrintDebugInfoOn() { CPHPValue::BindPrintDebugInfo(nullptr); }
    // Destroying a copy would unbind the flag while the first object still counts on it.
    PrintDebugInfoOn(const PrintDebugInfoOn&) = delete;
    PrintDebugInfoOn& operator=(const PrintDebugInfoOn&) = delete;

private:
    bool flag_ = true;
};

// The secrets are first shown to have reached the server unchanged, and only then looked for in
// the log, so hiding them must not alter what is sent.
TEST_F(MasterWireTest, DebugOutputHidesAuthorizationSessionKeyAndLoginBody) {
    CvarOverride<CCvarInt, int32_t> verbose(http_printDebugInfo, 2);
    CMasterRequest* request = Spawn("win/", "login");
    ASSERT_NE(request, nullptr);
    request->SetAuthClientType("client");
    request->SetAuthService("svc");
    request->SetAuthID("acct-9");
    request->SetAuthSessionKey("K3YK3YK3Y");
    request->SetMethod(CMasterRequest::kMethodPost);
    request->AddVariable("password", "hunter2hunter2");

    const RecordedRequest seen = SendOne(request);
    EXPECT_EQ(seen.Header(CMasterRequest::kAuthorizationHeader), "client svc acct-9 K3YK3YK3Y");
    EXPECT_EQ(seen.body, "password=hunter2hunter2");
    // Without any captured output the checks for hidden text would pass for nothing.
    ASSERT_FALSE(LogCapture::Lines().empty());
    EXPECT_FALSE(LogCapture::Contains("K3YK3YK3Y"));
    EXPECT_FALSE(LogCapture::Contains("acct-9"));
    // Half of the password is searched for, so a log line that cut it short would still be caught.
    EXPECT_FALSE(LogCapture::Contains("hunter2"));
}

TEST_F(MasterWireTest, ReplyDumpHidesCredentialMembersAndIsCut) {
    PrintDebugInfoOn dump;
    CMasterRequest* request = Spawn("", "r/", "secret");
    ASSERT_NE(request, nullptr);
    request->Send(false);
    request->Wait();
    EXPECT_FALSE(request->HasError());
    ASSERT_NE(request->GetBody(), nullptr);
    // The request itself keeps the value; only the log hides it.
    EXPECT_EQ(request->GetBody()->GetMemberString("sessionKey", ""), "S3SSI0NKEY");
    // The harmless value and the member's name must be visible, which proves that the dump ran and
    // that only the value was held back.
    EXPECT_TRUE(LogCapture::Contains("ann"));
    EXPECT_TRUE(LogCapture::Contains("sessionKey"));
    EXPECT_FALSE(LogCapture::Contains("S3SSI0NKEY"));
    pool_->ReleaseRequest(request);

    // A long reply is cut in the log.
    LogCapture::Lines().clear();
    // The captured lines were cleared just before, so the checks below see only the dump of this
    // second reply.
    request = Spawn("", "r/", "long");
    ASSERT_NE(request, nullptr);
    request->Send(false);
    request->Wait();
    ASSERT_NE(request->GetBody(), nullptr);
    // The cut applies to the log alone; the parsed body keeps all 3000 characters.
    EXPECT_EQ(request->GetBody()->GetMemberString("text", "").size(), 3000u);
    // A run of 100 must appear and a run of 3000 must not, which leaves the exact length of the
    // cut open. The closing text shows that the log mentions a size in bytes.
    EXPECT_TRUE(LogCapture::Contains(std::string(100, 'q')));
    EXPECT_FALSE(LogCapture::Contains(std::string(3000, 'q')));
    EXPECT_TRUE(LogCapture::Contains(" bytes)"));
    pool_->ReleaseRequest(request);
}

}  // namespace
