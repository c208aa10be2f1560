// HTTP requests against the stand-in server: what goes on the wire for each method and
// set of variables, how transfers end, header safety, debug output and re-sends.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "http_test_fixture.h"
#include "platform/c_waitset.h"

namespace {

using http_test::CvarOverride;
using http_test::HTTPTest;
using http_test::LogCapture;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;

// Routes with a behaviour of their own. A path that is not listed, such as "/echo", is answered
// with status 200 and the body "ok", and the tests rely on that reply. "/big" gives a body of 4096
// 'x' characters.
constexpr const char* kScript = R"({
  "routes": {
    "/missing": {"status": 404, "body": "nope"},
    "/slow": {"delay": 0.3, "body": "late"},
    "/stall": {"stall": 5},
    "/cut": {"close_early": true, "body": "0123456789abcdef"},
    "/big": {"body_size": 4096},
    "/packed": {"gzip": true, "body": "unpacked text"}
  }
})";

// The function-local static gives all tests of the process one server, started by the first call.
// While the port is 0 a later call tries the start again. The record of requests therefore grows
// from test to test, which is why the tests count from a baseline. EXPECT_TRUE is used because
// ASSERT_ macros return void and do not compile in a function with a result.
StandInHTTPServer& Server() {
    static StandInHTTPServer server;
    if (server.Port() == 0) {
        EXPECT_TRUE(server.Start(kScript)) << server.ErrorOutput();
    }
    return server;
}

// The requests the server recorded after the first `before` ones.
std::vector<RecordedRequest> RequestsSince(size_t before) {
    std::vector<RecordedRequest> all = Server().Requests();
    // Guards the iterator arithmetic below: with fewer than `before` entries, begin() + before
    // would lie past the end.
    if (all.size() <= before) {
        return {};
    }
    return std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

class HTTPRequestTest : public HTTPTest {
protected:
    // The base fixture is set up first, since the test bodies use its manager. A fatal failure
    // here makes gtest skip the test body, so no test runs against a server without a port. The
    // baseline is taken last, so whatever was recorded up to this point stays out of
    // NewRequests().
    void SetUp() override {
        HTTPTest::SetUp();
        ASSERT_NE(Server().Port(), 0);
        before_ = Server().Requests().size();
    }

    // Looks at Server() alone. Tests that talk to DroppingServer() have to count in that server's
    // own record.
    std::vector<RecordedRequest> NewRequests() const { return RequestsSince(before_); }

    size_t before_ = 0;
};

// ---- Method and variables on the wire ---------------------------------------------------

struct WireCase {
    // Becomes the last part of the gtest name through the lambda at the instantiation, so it must
    // be unique in its list and hold letters, digits or underscores alone.
    const char* name;
    // A plain integer, so that a case can also pass a code that matches none of the method
    // constants, such as 7.
    int32_t method;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string requestLine;
    std::string body;
    // The Content-Length the server must see; empty when the header must be absent.
    std::string contentLength;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would dump the raw bytes of the case instead of its name.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that the fixture already has.
class HTTPWireTest : public HTTPRequestTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(HTTPWireTest, SendsExactRequestLineBodyAndUserAgent) {
    const WireCase& c = GetParam();
    CHTTPRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetTargetURL(Server().Target("/echo"));
    for (const auto& [name, value] : c.variables) {
        request->AddVariable(name, value);
    }
    // The reply has to be complete before the record is read: a request that is still on its way
    // might be missing from it. The error text is printed because the state alone does not tell
    // why a transfer failed.
    ASSERT_EQ(SendAndWait(request, c.method), CRequestBase::kStateDone) << request->GetError();
    EXPECT_EQ(request->GetStatusCode(), 200);
    EXPECT_EQ(request->GetResponse(), "ok");

    const std::vector<RecordedRequest> seen = NewRequests();
    // Fatal, because the checks below index seen[0]. It also catches a request that was sent
    // twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, c.requestLine);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].Header("User-Agent"), http_test::kUserAgent);
    EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip,deflate");
    // An empty expectation means that the header is absent, which differs from "0": PutEmpty must
    // announce a body of zero bytes, while a GET must announce none.
    if (c.contentLength.empty()) {
        EXPECT_FALSE(seen[0].HasHeader("Content-Length"));
    } else {
        EXPECT_EQ(seen[0].Header("Content-Length"), c.contentLength);
    }
}

// The space in "x y" is what shows form encoding: it goes out as '+', giving "a=1&b=x+y", which is
// 9 bytes long.
const std::vector<std::pair<std::string, std::string>> kAB = {{"a", "1"}, {"b", "x y"}};

// GET and DELETE carry the variables in the query, POST and PUT in the body. In PostEscapes, names
// and values are both encoded byte by byte: '/' becomes %2F, '&' %26, '=' %3D, and the two UTF-8
// bytes of one letter %C3%A9, 24 bytes in all with the separators. The unknown code 7 goes out as
// a GET with the variables in neither place.
INSTANTIATE_TEST_SUITE_P(
    Methods, HTTPWireTest,
    ::testing::Values(WireCase{"GetQuery", CHTTPRequest::kMethodGet, kAB, "GET /echo?a=1&b=x+y HTTP/1.1", "", ""},
                      WireCase{"GetNoVariables", CHTTPRequest::kMethodGet, {}, "GET /echo HTTP/1.1", "", ""},
                      WireCase{"PostBody", CHTTPRequest::kMethodPost, kAB, "POST /echo HTTP/1.1", "a=1&b=x+y", "9"},
                      WireCase{"PostEscapes", CHTTPRequest::kMethodPost, {{"a/b", "c&d"}, {"e=f", "\xC3\xA9"}},
                               "POST /echo HTTP/1.1", "a%2Fb=c%26d&e%3Df=%C3%A9", "24"},
                      WireCase{"PutBody", CHTTPRequest::kMethodPut, kAB, "PUT /echo HTTP/1.1", "a=1&b=x+y", "9"},
                      WireCase{"PutEmpty", CHTTPRequest::kMethodPut, {}, "PUT /echo HTTP/1.1", "", "0"},
                      WireCase{"DeleteQuery", CHTTPRequest::kMethodDelete, kAB, "DELETE /echo?a=1&b=x+y HTTP/1.1",
                               "", ""},
                      WireCase{"UnknownCodeIsPlainGet", 7, kAB, "GET /echo HTTP/1.1", "", ""}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// "b" is set before "a" and "a" is set twice, so neither the order of the calls nor a
// first-value-wins rule could pass. The names are compared exactly, so "Accept-Encoding" is not
// mistaken for "a".
TEST_F(HTTPRequestTest, CustomHeadersGoOutInNameOrderWithTheLastValue) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    EXPECT_TRUE(request->SetCustomHeader("b", "2"));
    EXPECT_TRUE(request->SetCustomHeader("a", "first"));
    EXPECT_TRUE(request->SetCustomHeader("a", "second"));
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);

    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<std::string> names = seen[0].HeaderNames();
    const auto a = std::find(names.begin(), names.end(), "a");
    const auto b = std::find(names.begin(), names.end(), "b");
    // Both lookups must succeed before the positions are compared: if "b" were missing, its
    // iterator would be end() and "a before b" would hold for the wrong reason.
    ASSERT_NE(a, names.end());
    ASSERT_NE(b, names.end());
    EXPECT_LT(a, b);
    // The second value must replace the first, not go out as another line of the same name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "a"), 1);
    EXPECT_EQ(seen[0].Header("a"), "second");
    EXPECT_EQ(seen[0].Header("b"), "2");
}

// Two methods sent one after the other from the same request object, with the request line and
// body expected of the second send.
struct ResendCase {
    const char* name;
    int32_t first;
    int32_t second;
    std::string secondLine;
    std::string secondBody;
};

void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.name; }

class HTTPResendTest : public HTTPRequestTest, public ::testing::WithParamInterface<ResendCase> {};

// A done request sent again keeps its variables but nothing of the earlier method.
TEST_P(HTTPResendTest, SecondSendCarriesOnlyItsOwnMethod) {
    const ResendCase& c = GetParam();
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    // Added once and used by both sends. It must move between query and body as the method
    // changes: in DeleteThenPost it leaves the URL and becomes the body "k=v", and in
    // PostThenDelete it goes the other way and the body is empty.
    request->AddVariable("k", "v");
    ASSERT_EQ(SendAndWait(request, c.first), CRequestBase::kStateDone);
    // Allowed because the first send has reached kStateDone; a request still in flight refuses a
    // second send. Sending in sequence also makes seen[1] the second request.
    ASSERT_EQ(SendAndWait(request, c.second), CRequestBase::kStateDone);
    EXPECT_EQ(request->GetResponse(), "ok");

    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].requestLine, c.secondLine);
    EXPECT_EQ(seen[1].body, c.secondBody);
}

// The pairs cross between methods with and without a body, so leftovers show in either direction:
// an old body under a DELETE or GET, an old method word, or a query that stayed in the URL of a
// POST.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HTTPResendTest,
    ::testing::Values(
        ResendCase{"DeleteThenGet", CHTTPRequest::kMethodDelete, CHTTPRequest::kMethodGet, "GET /echo?k=v HTTP/1.1", ""},
        ResendCase{"DeleteThenPost", CHTTPRequest::kMethodDelete, CHTTPRequest::kMethodPost, "POST /echo HTTP/1.1",
                   "k=v"},
        ResendCase{"PostThenDelete", CHTTPRequest::kMethodPost, CHTTPRequest::kMethodDelete,
                   "DELETE /echo?k=v HTTP/1.1", ""},
        ResendCase{"PutThenDelete", CHTTPRequest::kMethodPut, CHTTPRequest::kMethodDelete,
                   "DELETE /echo?k=v HTTP/1.1", ""},
        ResendCase{"PutThenPost", CHTTPRequest::kMethodPut, CHTTPRequest::kMethodPost, "POST /echo HTTP/1.1", "k=v"},
        ResendCase{"PostThenGet", CHTTPRequest::kMethodPost, CHTTPRequest::kMethodGet, "GET /echo?k=v HTTP/1.1", ""}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

// The same request object is sent twice, with the switch changed in between. A value remembered
// from Spawn() or from the first send would leave the header in the second request.
TEST_F(HTTPRequestTest, CompressionSwitchIsReadAtEverySend) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);
    {
        // The inner block limits the override to this one send.
        CvarOverride<CCvarBool, bool> off(http_useCompression, false);
        ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);
    }
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip,deflate");
    EXPECT_FALSE(seen[1].HasHeader("Accept-Encoding"));
}

// SetVariables takes text that is already encoded. "a%20b" must arrive as it is; encoding it again
// would give "a%2520b". The pair added earlier is dropped, and the new ones keep the order of the
// list.
TEST_F(HTTPRequestTest, SetVariablesReplacesTheListUnencoded) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    request->AddVariable("old", "gone");
    request->SetVariables({{"x", "a%20b"}, {"REQUEST_METHOD_OVERRIDE", "PUT"}});
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodPost), CRequestBase::kStateDone);
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "x=a%20b&REQUEST_METHOD_OVERRIDE=PUT");
}

// ---- Outcomes ------------------------------------------------------------------------------

struct OutcomeCase {
    const char* name;
    std::string path;  // empty: a port that nothing listens on
    size_t maxResponse;  // 0: the default cap
    int32_t state;
    int32_t status;
    // Empty for the failed cases, even where part of a body had arrived: a cut reply must not be
    // readable as if it were whole.
    std::string response;
    // A text the error must hold; "" means the error must be empty, "*" any non-empty text.
    std::string error;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class HTTPOutcomeTest : public HTTPRequestTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(HTTPOutcomeTest, EndsInTheExpectedState) {
    const OutcomeCase& c = GetParam();
    CHTTPRequest* request = Spawn();
    if (c.path == "/stall") {
        // The stalled reply must run into the time limit: here it is what is tested.
        request->SetTimeouts(1, kConnectTimeout, 0, 0);
    }
    // With 0 the setter is not called, so the case runs with the cap that a new request starts
    // with.
    if (c.maxResponse != 0) {
        request->SetMaxResponseSize(c.maxResponse);
    }
    request->SetTargetURL(c.path.empty() ? "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "/x"
                                         : Server().Target(c.path));
    // Not fatal, so that a wrong state is reported together with the status, the response and the
    // error.
    EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), c.state);
    EXPECT_EQ(request->GetStatusCode(), c.status);
    EXPECT_EQ(request->GetResponse(), c.response);
    if (c.error.empty()) {
        EXPECT_EQ(request->GetError(), "");
    } else if (c.error == "*") {
        EXPECT_NE(request->GetError(), "");
    } else {
        EXPECT_NE(request->GetError().find(c.error), std::string::npos) << request->GetError();
    }
    // Holds for the failed cases as well: a refused connection, a time-out or an early close comes
    // after the transfer was started, and is kept apart from a send that could not start.
    EXPECT_FALSE(request->HasStartFailed());
}

// A 404 counts as done, because the state tells whether the transfer completed and not what the
// server thought of it. The same "/big" reply of 4096 bytes passes under the default cap and fails
// under 1000, with the cap named in the error. GzipDecoded expects the plain text, so unpacking
// happens before the response is handed out.
INSTANTIATE_TEST_SUITE_P(
    Replies, HTTPOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Ok", "/echo", 0, CRequestBase::kStateDone, 200, "ok", ""},
        OutcomeCase{"NotFoundIsDone", "/missing", 0, CRequestBase::kStateDone, 404, "nope", ""},
        OutcomeCase{"GzipDecoded", "/packed", 0, CRequestBase::kStateDone, 200, "unpacked text", ""},
        OutcomeCase{"BigUnderCap", "/big", 0, CRequestBase::kStateDone, 200, std::string(4096, 'x'), ""},
        OutcomeCase{"BigOverCap", "/big", 1000, CRequestBase::kStateFailed, 200, "", "Response larger than 1000"},
        OutcomeCase{"Refused", "", 0, CRequestBase::kStateFailed, 0, "", "*"},
        OutcomeCase{"StallTimesOut", "/stall", 0, CRequestBase::kStateFailed, 200, "", "*"},
        OutcomeCase{"ClosedEarly", "/cut", 0, CRequestBase::kStateFailed, 200, "", "*"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// If the line break got through, the rest of the URL would turn into a header line of its own. The
// request must fail with an error text, and the empty record shows that the server received
// nothing of it.
TEST_F(HTTPRequestTest, MalformedTargetFailsWithoutCrash) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo\r\nX-Injected: 1"));
    EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateFailed);
    EXPECT_NE(request->GetError(), "");
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HTTPRequestTest, SendingARequestInFlightIsRefused) {
    CHTTPRequest* request = Spawn();
    // The delay of this route keeps the first transfer in flight while the two refused sends are
    // tried.
    request->SetTargetURL(Server().Target("/slow"));
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetState(), CRequestBase::kStateInFlight);
    EXPECT_FALSE(request->SendRequest(CHTTPRequest::kMethodPost));
    EXPECT_FALSE(request->SendSecureRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetState(), CRequestBase::kStateInFlight);
    request->Wait();
    EXPECT_EQ(request->GetState(), CRequestBase::kStateDone);
    EXPECT_EQ(request->GetResponse(), "late");
    // The refused sends must leave no trace: one request arrived, and it is the GET, so the
    // refused POST did not change the method of the running transfer either.
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
}

TEST_F(HTTPRequestTest, ShutdownEndsTransfersInFlight) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/slow"));
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    // Lets the transfer get going, so that Shutdown() has to end one that is running.
    manager_->Frame();
    manager_->Shutdown();
    // The request is still readable after Shutdown(), so its owner can see that the transfer
    // failed and why.
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    request->Wait();  // returns: nothing can finish any more
    EXPECT_NE(request->GetError(), "");
    EXPECT_EQ(request->GetResponse(), "");
}

// There is no transfer that could end the wait, so Wait() has to return by itself and leave the
// state at idle.
TEST_F(HTTPRequestTest, WaitOnAnUnsentRequestReturnsAtOnce) {
    CHTTPRequest* request = Spawn();
    request->Wait();
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    EXPECT_EQ(request->GetStatusCode(), 0);
}

TEST_F(HTTPRequestTest, ReleaseClearsEverythingTheOwnerSet) {
    // A value chosen by the test, so that the timeout of 11 checked at the end can be traced to
    // the cvar.
    CvarOverride<CCvarUInt, uint32_t> timeout(http_defaultTimeout, 11);
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/missing"));
    request->AddVariable("a", "1");
    request->SetCustomHeader("h", "v");
    request->SetFreshConnection(true);
    // The request is sent to a route that answers 404 with a body, so that there is a state, a
    // status and a response to clear, besides the settings made above.
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);
    ASSERT_EQ(request->GetStatusCode(), 404);

    // Release resets the object instead of destroying it, and the checks below read it through the
    // same pointer. Headers, variables or a URL left behind would reach whoever is given the
    // object next.
    manager_->ReleaseRequest(request);
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    EXPECT_EQ(request->GetStatusCode(), 0);
    EXPECT_EQ(request->GetResponse(), "");
    EXPECT_EQ(request->GetError(), "");
    EXPECT_EQ(request->GetTargetURL(), "");
    EXPECT_TRUE(request->GetVariables().empty());
    EXPECT_TRUE(request->GetCustomHeaders().empty());
    EXPECT_FALSE(request->GetFreshConnection());
    EXPECT_EQ(request->GetTimeout(), 11u);
    EXPECT_EQ(request->GetMaxResponseSize(), CHTTPRequest::kDefaultMaxResponseSize);
}

// ---- Requests that must not be repeated --------------------------------------------------

// A server that reads a request coming on a kept-alive connection and then drops the
// connection without an answer.
StandInHTTPServer& DroppingServer() {
    // A server of its own, because drop_reused applies to all its connections and would disturb
    // tests that share Server(). The "/drop" route drops the request on a new connection too.
    static StandInHTTPServer server;
    if (server.Port() == 0) {
        EXPECT_TRUE(server.Start(R"({"drop_reused": true, "routes": {"/drop": {"drop": true}}})"))
            << server.ErrorOutput();
    }
    return server;
}

// The number of arrivals tells which connection was used. The plain GET takes the kept-alive one,
// is dropped and is sent again by libcurl, so it arrives twice. The others must be done after one
// arrival, which can only happen on a new connection. POST gets there without asking for it, the
// rest through SetFreshConnection(true).
TEST_F(HTTPRequestTest, RequestsOnANewConnectionReachTheServerOnce) {
    ASSERT_NE(DroppingServer().Port(), 0);
    struct Case {
        const char* name;
        int32_t method;
        bool fresh;
        // How often the server saw the request; libcurl sends a GET on a reused connection
        // again when that connection drops, which shows the server does drop it.
        size_t arrivals;
    };
    const std::vector<Case> cases = {
        {"GET on a kept-alive connection", CHTTPRequest::kMethodGet, false, 2},
        {"POST", CHTTPRequest::kMethodPost, false, 1},
        {"GET asking for a new connection", CHTTPRequest::kMethodGet, true, 1},
        {"PUT asking for a new connection", CHTTPRequest::kMethodPut, true, 1},
        {"DELETE asking for a new connection", CHTTPRequest::kMethodDelete, true, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A GET leaves a connection alive for the next request to take.
        CHTTPRequest* prime = Spawn();
        prime->SetTargetURL(DroppingServer().Target("/prime"));
        ASSERT_EQ(SendAndWait(prime, CHTTPRequest::kMethodGet), CRequestBase::kStateDone) << prime->GetError();
        // Released before the request under test is spawned; the connection it opened outlives it
        // and stays available for reuse.
        manager_->ReleaseRequest(prime);

        // Each case has its own path, "/once/0" to "/once/4", so its arrivals can be counted in
        // the server's whole record without a baseline.
        const std::string path = "/once/" + std::to_string(i);
        CHTTPRequest* request = Spawn();
        request->SetTargetURL(DroppingServer().Target(path));
        request->AddVariable("n", std::to_string(i));
        request->SetFreshConnection(c.fresh);
        EXPECT_EQ(SendAndWait(request, c.method), CRequestBase::kStateDone) << request->GetError();
        size_t arrivals = 0;
        for (const RecordedRequest& seen : DroppingServer().Requests()) {
            arrivals += seen.path == path ? 1 : 0;
        }
        EXPECT_EQ(arrivals, c.arrivals);
        manager_->ReleaseRequest(request);
    }
}

// Here the server drops the request even on a new connection. The transfer must then fail with an
// error and a single arrival: the server may already have acted on a POST that it did not answer,
// so repeating it could apply it twice.
TEST_F(HTTPRequestTest, APostTheServerDropsFailsAfterOneSend) {
    ASSERT_NE(DroppingServer().Port(), 0);
    CHTTPRequest* prime = Spawn();
    prime->SetTargetURL(DroppingServer().Target("/prime"));
    ASSERT_EQ(SendAndWait(prime, CHTTPRequest::kMethodGet), CRequestBase::kStateDone) << prime->GetError();
    manager_->ReleaseRequest(prime);

    CHTTPRequest* request = Spawn();
    request->SetTargetURL(DroppingServer().Target("/drop"));
    request->AddVariable("a", "1");
    EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodPost), CRequestBase::kStateFailed);
    EXPECT_NE(request->GetError(), "");
    size_t arrivals = 0;
    for (const RecordedRequest& seen : DroppingServer().Requests()) {
        arrivals += seen.path == "/drop" ? 1 : 0;
    }
    EXPECT_EQ(arrivals, 1u);
    manager_->ReleaseRequest(request);
}

// ---- Header safety -----------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    std::string header;
    std::string value;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HTTPHeaderRefusalTest : public HTTPRequestTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HTTPHeaderRefusalTest, RefusesTextThatWouldForgeHeaderLines) {
    const HeaderCase& c = GetParam();
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    EXPECT_FALSE(request->SetCustomHeader(c.header, c.value));
    EXPECT_TRUE(request->GetCustomHeaders().empty());
    // A refusal leaves a line in the log as well as the false result, so it can be noticed when
    // the caller ignores the return value.
    EXPECT_TRUE(LogCapture::Contains("refused"));
    // The refusal must not spoil the request: it can still be sent, just without the header.
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].HasHeader("X-Injected"));
}

// A lone CR or LF is tried as well as the pair, since some parsers end a line at either. A colon
// in the name would end the name early, so "X-Injected: 1" would pass for a header called
// X-Injected. The NUL case gives its length of 12, because a string built from the bare literal
// would stop at the NUL and hold just "1".
INSTANTIATE_TEST_SUITE_P(Injection, HTTPHeaderRefusalTest,
                         ::testing::Values(HeaderCase{"CrLfInValue", "X-A", "1\r\nX-Injected: 1"},
                                           HeaderCase{"LfInValue", "X-A", "1\nX-Injected: 1"},
                                           HeaderCase{"CrInValue", "X-A", "1\rX-Injected: 1"},
                                           HeaderCase{"CrLfInName", "X-Injected: 1\r\nX-A", "1"},
                                           HeaderCase{"ColonInName", "X-Injected: 1", "1"},
                                           HeaderCase{"NulInValue", "X-A", std::string("1\0X-Injected", 12)},
                                           HeaderCase{"EmptyName", "", "X-Injected"}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// ---- Debug output --------------------------------------------------------------------------

TEST_F(HTTPRequestTest, DebugOutputHidesCredentialsAndServiceBodies) {
    CvarOverride<CCvarInt, int32_t> debug(http_printDebugInfo, 2);
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(Server().Target("/echo"));
    request->SetCustomHeader(CHTTPRequest::kAuthorizationHeader, "l rathen 42 SESSIONKEY0123");
    request->AddVariable("proof", "SECRETPROOF");
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodPost), CRequestBase::kStateDone);

    // The server must get the real header and body; the hiding may affect the log but not what is
    // sent.
    const std::vector<RecordedRequest> seen = NewRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header(CHTTPRequest::kAuthorizationHeader), "l rathen 42 SESSIONKEY0123");
    EXPECT_EQ(seen[0].body, "proof=SECRETPROOF");

    const std::string log = LogCapture::All();
    EXPECT_NE(log.find("CURL (header out): "), std::string::npos);
    EXPECT_NE(log.find("X-Q5-Authorization: <hidden>"), std::string::npos);
    // "proof=" has 6 bytes and "SECRETPROOF" 11, hence 17: the size is still logged where the text
    // is not.
    EXPECT_NE(log.find("CURL (data out): <17 bytes withheld>"), std::string::npos);
    EXPECT_NE(log.find("Request time: "), std::string::npos);
    // Searches the whole captured log for the bare secrets, so a leak in a line of another kind is
    // caught too.
    EXPECT_EQ(log.find("SESSIONKEY0123"), std::string::npos);
    EXPECT_EQ(log.find("SECRETPROOF"), std::string::npos);
}

TEST_F(HTTPRequestTest, DebugOutputShowsOrdinaryBodiesAndCutsLongReplies) {
    CvarOverride<CCvarInt, int32_t> debug(http_printDebugInfo, 2);
    CHTTPRequest* post = Spawn();
    post->SetTargetURL(Server().Target("/echo"));
    post->AddVariable("plain", "visible");
    ASSERT_EQ(SendAndWait(post, CHTTPRequest::kMethodPost), CRequestBase::kStateDone);
    // The line end is part of the expected text, so the body must be logged whole with nothing
    // after it.
    EXPECT_TRUE(LogCapture::Contains("CURL (data out): plain=visible\n"));

    CHTTPRequest* big = Spawn();
    big->SetTargetURL(Server().Target("/big"));
    ASSERT_EQ(SendAndWait(big, CHTTPRequest::kMethodGet), CRequestBase::kStateDone);
    EXPECT_EQ(big->GetResponse().size(), 4096u);
    EXPECT_TRUE(LogCapture::Contains(std::string(CHTTPRequest::kMaxLoggedBody, 'x') + "... (4096 bytes)"));
    // Needed beside the check above, which a longer run of 'x' would pass too, since it ends in
    // the same text.
    EXPECT_FALSE(LogCapture::Contains(std::string(CHTTPRequest::kMaxLoggedBody + 1, 'x')));
}

// The log is not cleared between the two halves, so the quiet request has to come first: a line
// from the loud one would break the check for absence.
TEST_F(HTTPRequestTest, FailureLinesOnlyWithDebugOutput) {
    const std::string target = "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "/x";
    CHTTPRequest* quiet = Spawn();
    quiet->SetTargetURL(target);
    ASSERT_EQ(SendAndWait(quiet, CHTTPRequest::kMethodGet), CRequestBase::kStateFailed);
    EXPECT_FALSE(LogCapture::Contains("Request returned: "));

    CvarOverride<CCvarInt, int32_t> debug(http_printDebugInfo, 1);
    CHTTPRequest* loud = Spawn();
    loud->SetTargetURL(target);
    ASSERT_EQ(SendAndWait(loud, CHTTPRequest::kMethodGet), CRequestBase::kStateFailed);
    EXPECT_TRUE(LogCapture::Contains("Request returned: "));
    EXPECT_TRUE(LogCapture::Contains("Error buffer: " + loud->GetError()));
}

// ---- Waiting on transfers -------------------------------------------------------------------

// Far longer than a reply takes: a wait that ends sooner was ended by a socket.
constexpr int32_t kHangLimitMs = 30000;

// A frame waits on the transfer's socket: the reply ends a wait whose limit lies far
// beyond it (the request sets no speed check, so libcurl has no timer that would).
TEST_F(HTTPRequestTest, TheReplyEndsAWaitOnItsTransfer) {
    CHTTPRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetTargetURL(Server().Target("/slow"));
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    bool endedBySocket = false;
    // Starts the transfer, so that the first wait already has a socket to watch.
    manager_->Frame();
    // Waits may end early for steps such as the connect, hence the loop. The flag is overwritten
    // on each turn and so ends up describing the wait just before the frame that finished the
    // request. The bound of 1000 stops a wait that returns at once from spinning forever.
    for (int32_t waits = 0; request->GetState() == CRequestBase::kStateInFlight && waits < 1000; ++waits) {
        endedBySocket = manager_->Wait(CWaitSet(kHangLimitMs));
        manager_->Frame();
    }
    EXPECT_EQ(request->GetState(), CRequestBase::kStateDone);
    EXPECT_EQ(request->GetResponse(), "late");
    EXPECT_TRUE(endedBySocket);
}

// The thread's other descriptors (its pump's wake-up) end a wait on a transfer that has
// nothing to say.
TEST_F(HTTPRequestTest, ADescriptorOfTheSetEndsAWaitOnAQuietTransfer) {
    CHTTPRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetTargetURL(Server().Target("/stall"));
    ASSERT_TRUE(request->SendRequest(CHTTPRequest::kMethodGet));
    manager_->Frame();
    // Non-blocking, so that the read in the loop returns -1 while nothing has been posted. That is
    // how a wait ended by the socket is told from one ended by this descriptor.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    CWaitSet set(kHangLimitMs);
    set.AddReadable(wake);
    // Posts from another thread after a delay, so the descriptor becomes readable while the test
    // is waiting. From here to the join the test uses no ASSERT_ macro: returning early would
    // destroy a joinable std::thread, which terminates the program.
    std::thread poster([wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // An eventfd takes writes of exactly eight bytes and adds them to its counter.
        const uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    });
    // The head and the first bytes may end earlier waits; the stall then keeps the socket
    // quiet for seconds, so the wait that sees the descriptor is one the socket left alone.
    bool woken = false;
    for (int32_t waits = 0; !woken && request->GetState() == CRequestBase::kStateInFlight && waits < 1000; ++waits) {
        manager_->Wait(set);
        uint64_t count = 0;
        woken = ::read(wake, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
        manager_->Frame();
    }
    // Joined before the descriptor is closed, so the thread cannot write to a closed or reused
    // number.
    poster.join();
    ::close(wake);
    EXPECT_TRUE(woken);
    // Still in flight, so it was not the end of the transfer that ended the wait.
    EXPECT_EQ(request->GetState(), CRequestBase::kStateInFlight);
    manager_->ReleaseRequest(request);
}

// ---- Method words ---------------------------------------------------------------------------

TEST(HTTPMethodWordTest, OnlyExactUpperCaseWordsPickAMethod) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"POST", CHTTPRequest::kMethodPost},  {"GET", CHTTPRequest::kMethodGet},
        {"PUT", CHTTPRequest::kMethodPut},    {"DELETE", CHTTPRequest::kMethodDelete},
        {"get", CHTTPRequest::kMethodGet},    {"post", CHTTPRequest::kMethodGet},
        {"PATCH", CHTTPRequest::kMethodGet},  {"", CHTTPRequest::kMethodGet},
        {"POST ", CHTTPRequest::kMethodGet},
    };
    for (const auto& [word, method] : cases) {
        EXPECT_EQ(CHTTPRequest::MethodFromWord(word), method) << word;
    }
}

}  // namespace
