// The plain HTTP client against the stand-in analytics service: how each kind of reply
// ends a request, what goes on the wire, keep-alive reuse, and connect and look-up
// failures.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client_test_support.h"
#include "datareport/transport/c_httpclient.h"
#include "datareport/transport/socket_layer.h"

namespace {

using client_test::Get;
using client_test::kPatientMs;
using client_test::kShortMs;
using client_test::Outcome;
using client_test::RequestsSince;
using datareport::CHttpClient;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;


// One route for each way a reply can end. TINY_CHUNKS stands where an array belongs, so this text
// is not valid JSON until Script() has replaced it.
constexpr const char* kScript = R"({
  "routes": {
    "/length": {"body": "hello"},
    "/chunked": {"chunks": ["hel", "lo, ", "world"]},
    "/no-length": {"length": "none", "body": "runs to the close"},
    "/no-content": {"status": 204, "reason": "No Content", "length": "none", "body": ""},
    "/not-found": {"status": 404, "reason": "Not Found", "body": "nope"},
    "/garbage": {"raw": "<html>no reply at all</html>\r\n\r\n"},
    "/early-close": {"body": "0123456789", "close_after": 42},
    "/silence": {"silence": 5},
    "/head-then-silence": {"raw": "HTTP/1.1 200 OK\r\nContent-Le", "silence": 5},
    "/pieces": {"body_size": 300, "write_size": 64},
    "/big": {"body_size": 5000},
    "/keep": {"keep_alive": true, "body": "kept"},
    "/keep-then-hang-up": {"keep_alive": true, "hang_up": true, "body": "bye"},
    "/drop": {"close_after": 0},
    "/cut-after-status": {"raw": "HTTP/1.1 200"},
    "/tiny-chunks": {"chunks": TINY_CHUNKS}
  }
})";

// The script with 300 chunks of one byte each: about six bytes on the wire per body byte.
std::string Script() {
    // The array is built as text: the first element has no comma before it, the other 299 do.
    std::string chunks = "[";
    for (int i = 0; i < 300; ++i) {
        chunks += i == 0 ? "\"x\"" : ", \"x\"";
    }
    chunks += "]";
    std::string script = kScript;
    // The mark TINY_CHUNKS is 11 characters long, which is the length replaced. If the mark were
    // absent, find would give npos and replace would throw std::out_of_range.
    script.replace(script.find("TINY_CHUNKS"), 11, chunks);
    return script;
}

// One server serves every test in this process. It starts at the first call, with port 0 meaning
// not started, so a failed start is tried again at the next call. Its record of requests grows
// from test to test, which is why the fixture works with a mark.
StandInHTTPServer& Service() {
    static StandInHTTPServer server;
    if (server.Port() == 0) {
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function must return a reference. SetUp() checks the port afterwards.
        EXPECT_TRUE(client_test::StartService(server, Script())) << server.ErrorOutput();
    }
    return server;
}

// Gives each test a fresh client pointed at the shared server, together with a mark in the
// server's record that separates this test's requests from earlier ones.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        datareport::StartSocketLayer();
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on with
        // port 0.
        ASSERT_NE(Service().Port(), 0);
        // Taken after the service is up and before the client sends anything, so that
        // NewRequests() holds just what this test caused.
        before_ = Service().Requests().size();
        client_.SetHost("127.0.0.1");
        client_.SetPort(static_cast<uint16_t>(Service().Port()));
        client_.SetTimeout(kPatientMs);
    }

    // Index 0 of the result is this test's first request, whatever the earlier tests sent.
    std::vector<RecordedRequest> NewRequests() const { return RequestsSince(Service(), before_); }

    // With true, the client looks names up on the calling thread; the look-up tests below make
    // their own client where they need the other mode.
    CHttpClient client_{true};
    size_t before_ = 0;
};

// ---- How each reply ends a request ---------------------------------------------------------

struct ReplyCase {
    const char* name;
    const char* path;
    // Replaces the patient time-out from SetUp(). The silent routes use the short one so that
    // running out takes 300 ms, not 30 s.
    uint32_t timeoutMs;
    int32_t code;
    // Expected to be 0 where the request ends without a usable reply, as with garbage or silence.
    int32_t status;
    std::string body;
};

// GoogleTest finds this by argument-dependent look-up and prints the case by name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class HttpClientReplyTest : public HttpClientTest, public ::testing::WithParamInterface<ReplyCase> {};

// Runs once per ReplyCase. Code, status and body are compared separately because a failed request
// can still deliver the other two: the 404 case ends with kHttpStatusNotOk, yet gives status 404
// and the body "nope".
TEST_P(HttpClientReplyTest, EndsWithTheExpectedCode) {
    const ReplyCase& c = GetParam();
    client_.SetTimeout(c.timeoutMs);
    const Outcome outcome = Get(client_, c.path);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_FALSE(client_.IsConnected()) << "no keep-alive asked: the connection is closed";
    // One arrival also for the failing cases: a request that fails on a new connection is not sent
    // a second time.
    EXPECT_EQ(NewRequests().size(), 1u);
}

// The lambda at the end turns each case's name into part of the test name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpClientReplyTest,
    ::testing::Values(ReplyCase{"content_length", "/length", kPatientMs, datareport::kHttpOk, 200, "hello"},
                      ReplyCase{"chunked", "/chunked", kPatientMs, datareport::kHttpOk, 200, "hello, world"},
                      // Neither length nor chunks: complete as soon as its head ends.
                      ReplyCase{"no_length_complete_at_its_head", "/no-length", kPatientMs, datareport::kHttpOk, 200,
                                ""},
                      ReplyCase{"no_content", "/no-content", kPatientMs, datareport::kHttpStatusNotOk, 204, ""},
                      ReplyCase{"not_found_with_body", "/not-found", kPatientMs, datareport::kHttpStatusNotOk, 404,
                                "nope"},
                      ReplyCase{"garbage", "/garbage", kPatientMs, datareport::kHttpMalformed, 0, ""},
                      ReplyCase{"early_close", "/early-close", kPatientMs, datareport::kHttpReceiveFailed, 0, ""},
                      ReplyCase{"silence", "/silence", kShortMs, datareport::kHttpReceiveTimeout, 0, ""},
                      ReplyCase{"silence_inside_the_head", "/head-then-silence", kShortMs,
                                datareport::kHttpReceiveTimeout, 0, ""},
                      ReplyCase{"reply_in_small_pieces", "/pieces", kPatientMs, datareport::kHttpOk, 200,
                                std::string(300, 'x')}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The limit counts bytes as received, not body bytes. A one-byte chunk travels as "1\r\nx\r\n", 6
// bytes, so 300 of them make 1800 before the head is added, well over 1000 although the body is
// only 300. The second half shows that the same client works again once the limit is raised.
TEST_F(HttpClientTest, ReplyBeyondTheLimitIsRefused) {
    client_.SetReplyLimit(1000);
    EXPECT_EQ(Get(client_, "/big").code, datareport::kHttpReplyTooLarge);
    EXPECT_EQ(Get(client_, "/tiny-chunks").code, datareport::kHttpReplyTooLarge)
        << "300 body bytes, but nearly 2000 on the wire";
    client_.SetReplyLimit(datareport::kDefaultReplyLimit);
    EXPECT_EQ(Get(client_, "/tiny-chunks").body, std::string(300, 'x'));
    const Outcome outcome = Get(client_, "/big");
    EXPECT_EQ(outcome.code, datareport::kHttpOk);
    EXPECT_EQ(outcome.body.size(), 5000u);
}

// With wantBody false the request still succeeds and reports its status; only the body is left
// out.
TEST_F(HttpClientTest, BodyOnlyWhenWanted) {
    const Outcome outcome = Get(client_, "/length", false, false);
    EXPECT_EQ(outcome.code, datareport::kHttpOk);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.body.empty());
}

// ---- What goes on the wire ------------------------------------------------------------------

TEST_F(HttpClientTest, RequestTextOfGetAndPost) {
    // BuildRequestText() only composes text, so this host is never looked up or contacted.
    client_.SetHost("report.example.invalid");
    // The path comes without a leading slash and gains one. A GET drops the body it is given, so
    // the length is 0 and not the 7 of "ignored".
    EXPECT_EQ(client_.BuildRequestText(false, false, "d.gif?a=1", "ignored"),
              "GET /d.gif?a=1 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Connection: Close\r\n"
              "Host: report.example.invalid\r\n"
              "Cache-Control: no-cache\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    // The first flag chooses the Connection value and the second chooses POST. A path that already
    // starts with a slash gains no second one.
    EXPECT_EQ(client_.BuildRequestText(true, true, "/up", "abc"),
              "POST /up HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Connection: Keep-Alive\r\n"
              "Host: report.example.invalid\r\n"
              "Cache-Control: no-cache\r\n"
              "Content-Length: 3\r\n"
              "\r\n"
              "abc");
    // An empty path becomes "/", and a POST without a body still states its length.
    const std::string emptyPost = client_.BuildRequestText(false, true, "", "");
    EXPECT_EQ(emptyPost.substr(0, emptyPost.find("\r\n")), "POST / HTTP/1.1");
    EXPECT_NE(emptyPost.find("Content-Length: 0\r\n"), std::string::npos);
    // The literal is a single backslash followed by "odd". A leading backslash counts as a start
    // of the path, so no slash is put before it.
    const std::string backslash = client_.BuildRequestText(false, false, "\\odd", "");
    EXPECT_EQ(backslash.substr(0, backslash.find("\r\n")), "GET \\odd HTTP/1.1") << "sent unchanged";
}

TEST_F(HttpClientTest, ServerSeesTheRequestAndThePostBody) {
    int32_t status = 0;
    bool keepAlive = false;
    std::string body;
    // Calls Request() directly because the Get() helper always asks for a GET with an empty body.
    // The path again lacks its slash, and the request line below shows it added.
    ASSERT_EQ(client_.Request(false, true, "length?x=1", "payload bytes", true, status, keepAlive, body),
              datareport::kHttpOk);
    const std::vector<RecordedRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /length?x=1 HTTP/1.1");
    // Compares the whole list, so a header that is added, missing or moved fails the test.
    EXPECT_EQ(requests[0].HeaderNames(), (std::vector<std::string>{"Accept", "Content-Type", "Connection", "Host",
                                                                   "Cache-Control", "Content-Length"}));
    // The Host header carries the host alone, without the port, even though the service listens on
    // one of its own.
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1");
    // "payload bytes" is 7 + 1 + 5 = 13 bytes.
    EXPECT_EQ(requests[0].Header("Content-Length"), "13");
    EXPECT_EQ(requests[0].body, "payload bytes");
}

// Path and host are both written into the request head, where a line break would end the line and
// turn the rest into further header lines. Such a request is refused before anything is sent, and
// the empty record at the end confirms it.
TEST_F(HttpClientTest, LineBreaksInPathOrHostAreRefused) {
    EXPECT_EQ(Get(client_, "/length\r\nX-Injected: 1").code, datareport::kHttpRequestRefused);
    client_.SetHost(std::string("127.0.0.1\r\nX: y"));
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpRequestRefused);
    EXPECT_TRUE(NewRequests().empty()) << "nothing was sent";
}

// ---- Keep-alive ----------------------------------------------------------------------------

TEST_F(HttpClientTest, KeptConnectionCarriesTheNextRequest) {
    // Four requests over three connections: the first two share one, the third opens its own and
    // closes it, and the fourth has to open another.
    Outcome first = Get(client_, "/keep", true);
    ASSERT_EQ(first.code, datareport::kHttpOk);
    EXPECT_TRUE(first.keepAlive);
    EXPECT_TRUE(client_.IsConnected());
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    // A request without the wish closes a kept connection first and its own after it.
    ASSERT_EQ(Get(client_, "/keep", false).code, datareport::kHttpOk);
    EXPECT_FALSE(client_.IsConnected());
    // Asks for keep-alive again after a request that did not, to show that the third connection
    // was not kept for it.
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);

    const std::vector<RecordedRequest> requests = NewRequests();
    // A fatal check, because the lines below index up to 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
    EXPECT_EQ(requests[2].Header("Connection"), "Close");
    EXPECT_NE(requests[3].connection, requests[2].connection);
}

TEST_F(HttpClientTest, ConnectionOlderThanTheLimitIsReplaced) {
    // With a limit of 0 a kept connection is already too old when the next request comes. Both
    // requests succeed, but on different connections.
    client_.SetKeepAliveLimit(0);
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    const std::vector<RecordedRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

// A client that can tell when the peer's close of its connection has arrived.
class ObservedHttpClient : public CHttpClient {
public:
    using CHttpClient::CHttpClient;
    // Asks the kernel without waiting (time-out 0) and without reading, so the check leaves the
    // connection's data as it was. POLLRDHUP has to be requested to be reported; POLLHUP is
    // reported in any case.
    bool PeerClosed() {
        pollfd entry{socket_, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
};

// The second of two requests that want keep-alive, after a first whose reply granted it.
struct SecondRequestCase {
    const char* name;
    const char* firstPath;
    // Whether the service hangs up after the first reply (the request waits until the
    // close has reached the client).
    bool closedBeforeTheSecond;
    const char* secondPath;
    int32_t code;
    // For each arrival of the second request at the service, whether it came on the
    // connection of the first.
    std::vector<bool> arrivalsOnTheFirstConnection;
};

void PrintTo(const SecondRequestCase& c, std::ostream* os) { *os << c.name; }

class HttpClientSecondRequestTest : public HttpClientTest, public ::testing::WithParamInterface<SecondRequestCase> {};

// Pins down when a request may go twice: only if it went out on a kept connection that ended
// without a single byte of reply. On a new connection, or once a reply has begun, the failure is
// final, since the service may already have acted on the request.
TEST_P(HttpClientSecondRequestTest, GoesAgainOnlyAfterNoReplyOnTheKeptConnection) {
    const SecondRequestCase& c = GetParam();
    // A client of its own, because client_ has no PeerClosed(). The fixture still supplies the
    // service and the mark in its record.
    ObservedHttpClient client(true);
    client.SetHost("127.0.0.1");
    client.SetPort(static_cast<uint16_t>(Service().Port()));
    client.SetTimeout(kPatientMs);
    ASSERT_EQ(Get(client, c.firstPath, true).code, datareport::kHttpOk);
    ASSERT_TRUE(client.IsConnected()) << "the reply granted keep-alive";
    if (c.closedBeforeTheSecond) {
        // Without this wait the second request could be sent before the close arrives, and the
        // case would test a different path from run to run.
        ASSERT_TRUE(client_test::Eventually([&] { return client.PeerClosed(); }));
    }
    const Outcome second = Get(client, c.secondPath, true);
    EXPECT_EQ(second.code, c.code);

    const std::vector<RecordedRequest> requests = NewRequests();
    // Entry 0 is the first request and the rest are arrivals of the second. For {true, false} that
    // makes 3 entries: entry 1 shares the connection of entry 0 and entry 2 does not. The check is
    // fatal because the loop indexes by the expected count.
    ASSERT_EQ(requests.size(), 1 + c.arrivalsOnTheFirstConnection.size())
        << "the second request reaches the service once, or twice when its first send got no reply "
           "on the connection that was open before it";
    for (size_t i = 0; i < c.arrivalsOnTheFirstConnection.size(); ++i) {
        EXPECT_EQ(requests[1 + i].path, c.secondPath);
        EXPECT_EQ(requests[1 + i].connection == requests[0].connection, c.arrivalsOnTheFirstConnection[i])
            << "arrival " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, HttpClientSecondRequestTest,
    ::testing::Values(
        // The closed connection is replaced before the send, not found dead by a failed one.
        SecondRequestCase{"peer_closed_the_kept_connection", "/keep-then-hang-up", true, "/keep", datareport::kHttpOk,
                          {false}},
        // The request went out on a connection of its own, which ended without a reply:
        // the service may have counted it, so it does not go again.
        SecondRequestCase{"peer_closed_the_kept_connection_and_the_new_one_ends_without_a_reply",
                          "/keep-then-hang-up", true, "/drop", datareport::kHttpReceiveFailed, {false}},
        // The kept connection ended without a reply: once more on a new one, and no more.
        SecondRequestCase{"kept_connection_ends_without_a_reply", "/keep", false, "/drop",
                          datareport::kHttpReceiveFailed, {true, false}}),
    [](const ::testing::TestParamInfo<SecondRequestCase>& info) { return std::string(info.param.name); });

// The counterpart of the "/drop" case above: there nothing comes back and the request goes once
// more, while here a few bytes arrive first and it does not.
TEST_F(HttpClientTest, ReplyCutOnAKeptConnectionFailsWithoutSendingAgain) {
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    ASSERT_TRUE(client_.IsConnected());
    // The server began to answer, so it may have acted on the request: a second copy
    // could count it twice.
    const Outcome cut = Get(client_, "/cut-after-status", true);
    EXPECT_EQ(cut.code, datareport::kHttpReceiveFailed);
    // The bytes received do contain 200, but the head never ended, so no status is reported from
    // it.
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.body, "");
    EXPECT_FALSE(client_.IsConnected());
    const std::vector<RecordedRequest> requests = NewRequests();
    // The request for "/keep" and a single arrival of the cut one, on the same connection; a
    // resend would make it 3.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/cut-after-status");
    EXPECT_EQ(requests[1].connection, requests[0].connection);
}

// ---- Start, connect and look-up failures ------------------------------------------------------

TEST_F(HttpClientTest, NothingBeforeTheSocketLayerStartsOrWithoutHost) {
    // The socket layer is shared by the whole process, so it is started again right after the one
    // request that needs it stopped.
    datareport::StopSocketLayer();
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpNotStarted);
    datareport::StartSocketLayer();
    // The layer is running by now, so the missing host is the only reason left for this request to
    // fail.
    client_.SetHost("");
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpNoHost);
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HttpClientTest, RefusedConnectionReportsItsError) {
    // Nothing listens on this port, so the loopback interface refuses at once and the patient
    // time-out plays no part.
    client_.SetPort(static_cast<uint16_t>(test_support::UnusedLoopbackPort()));
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpConnectFailed);
    // GetLastError() gives the errno value of the failed connect.
    EXPECT_EQ(client_.GetLastError(), ECONNREFUSED);
}

TEST_F(HttpClientTest, UnresolvableNameFailsTheLookUp) {
    // The top-level domain .invalid is reserved and never resolves.
    client_.SetHost("analytics.vellmark.invalid");
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpLookupFailed);
    // Only non-zero is required, because the resolver's error depends on the machine, for instance
    // on whether a name server can be reached.
    EXPECT_NE(client_.GetLastError(), 0);
}

TEST_F(HttpClientTest, ConnectThatNeverCompletesTimesOut) {
    // A listener with a full accept queue drops further connection attempts unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port is left at 0, so bind() lets the kernel choose a free one; getsockname() below
    // reads it back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A backlog of 0 keeps the accept queue as short as the system allows. Nothing ever calls
    // accept(), so the queue stays full once filled.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a filler that finds the queue already full would otherwise hang in
        // connect(). The results are ignored: some fillers complete and the others stay pending.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    // The address holds the port in network byte order, while SetPort() is given host order as in
    // the other tests.
    client_.SetPort(ntohs(address.sin_port));
    client_.SetTimeout(kShortMs);
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpConnectTimeout);
    // The fillers are closed only after the request, since they must occupy the queue while the
    // client tries to connect.
    for (const int filler : fillers) {
        ::close(filler);
    }
    ::close(listener);
}

// A resolver of the tests: "two.test" gives an IPv6 loopback address (where the service
// does not listen) before the IPv4 one; "slow.test" answers 127.0.0.1 after a while.
std::atomic<int> gSlowLookUpsDone{0};
// Twice the 1000 ms time-out of the tests that use it, so a slow look-up always outlasts that
// time-out.
constexpr auto kSlowLookUp = std::chrono::milliseconds(2000);

// Has the shape of getaddrinfo(): 0 on success with the result in list, otherwise an error code.
// It reads node and copies hints for "two.test", so neither may be null there.
int TestLookUp(const char* node, const char* service, const addrinfo* hints, addrinfo** list) {
    const std::string name = node;
    if (name == "two.test") {
        addrinfo* first = nullptr;
        addrinfo* second = nullptr;
        addrinfo numeric = *hints;
        // The addresses are literals, so they are only parsed and no name service is asked.
        numeric.ai_flags |= AI_NUMERICHOST;
        // On a machine where the IPv6 literal gives no address, the name falls back to the IPv4
        // one alone.
        if (::getaddrinfo("::1", service, &numeric, &first) != 0) {
            return ::getaddrinfo("127.0.0.1", service, &numeric, list);
        }
        const int result = ::getaddrinfo("127.0.0.1", service, &numeric, &second);
        if (result != 0) {
            ::freeaddrinfo(first);
            return result;
        }
        // One literal can give several entries, so the IPv4 list is joined after the last of them.
        // The client then meets every IPv6 entry first.
        addrinfo* last = first;
        while (last->ai_next != nullptr) {
            last = last->ai_next;
        }
        last->ai_next = second;
        *list = first;
        return 0;
    }
    if (name == "slow.test") {
        std::this_thread::sleep_for(kSlowLookUp);
        const int result = ::getaddrinfo("127.0.0.1", service, hints, list);
        // Raised only after the look-up has its result, so a test that sees the count change knows
        // the look-up itself is over. The counter is atomic because this may run on the client's
        // look-up thread.
        ++gSlowLookUpsDone;
        return result;
    }
    return ::getaddrinfo(node, service, hints, list);
}

class HttpClientLookUpTest : public HttpClientTest {
protected:
    void SetUp() override {
        // The base SetUp() has to run by name, since this override replaces it; it sets up the
        // service, the mark and client_.
        HttpClientTest::SetUp();
        datareport::SetNameLookUpFunction(&TestLookUp);
    }
    // The look-up function is set for the whole process, so it is cleared here to keep later tests
    // off TestLookUp.
    void TearDown() override { datareport::SetNameLookUpFunction(nullptr); }
};

TEST_F(HttpClientLookUpTest, EveryAddressOfTheNameIsTried) {
    client_.SetHost("two.test");
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpOk);
    // The attempt on the IPv6 address never reaches the service, so only the request over IPv4 is
    // recorded.
    EXPECT_EQ(NewRequests().size(), 1u);
}

// Follows one client through both modes: it starts on a thread, turns to direct look-ups after a
// threaded one ends in time, and returns to a thread after a direct one is too slow. Each step
// depends on the mode the step before left behind.
TEST_F(HttpClientLookUpTest, LookUpsMoveBetweenThreadAndCaller) {
    CHttpClient client(false);
    client.SetHost("slow.test");
    client.SetPort(static_cast<uint16_t>(Service().Port()));
    // The time-out is well under the slow look-up and well over a quick one on a loaded machine.
    client.SetTimeout(1000);
    EXPECT_FALSE(client.LooksUpDirectly()) << "a client that may use threads starts with one";
    // The counter is global, so earlier look-ups of "slow.test" have to be cleared from it.
    gSlowLookUpsDone = 0;

    // On its thread the look-up outlasts the time-out: the request fails, the look-up goes on.
    EXPECT_EQ(Get(client, "/length").code, datareport::kHttpLookupTimeout);
    // Waits for the look-up left running. A request made earlier could run out of time again
    // instead of finding the answer ready.
    ASSERT_TRUE(client_test::Eventually([] { return gSlowLookUpsDone.load() == 1; }));
    // The next request takes the answer that the thread left.
    EXPECT_EQ(Get(client, "/length").code, datareport::kHttpOk);

    // A threaded look-up that ends in time makes the next one direct.
    client.SetHost("127.0.0.1");
    EXPECT_EQ(Get(client, "/length").code, datareport::kHttpOk);
    EXPECT_TRUE(client.LooksUpDirectly());

    // A direct look-up slower than the time-out still serves its request, and sends the
    // next look-up back to a thread.
    client.SetHost("slow.test");
    // Takes about 2000 ms against a time-out of 1000 ms and still succeeds: the time-out does not
    // cut a direct look-up short.
    EXPECT_EQ(Get(client, "/length").code, datareport::kHttpOk);
    EXPECT_FALSE(client.LooksUpDirectly());
    // One look-up on the thread and one direct. The request after the time-out added none, which
    // shows that it used the answer already there.
    EXPECT_EQ(gSlowLookUpsDone.load(), 2);
    // Of the four requests, the one that timed out in its look-up never reached the service.
    EXPECT_EQ(NewRequests().size(), 3u);
}

// The same slow name and time-out that fail on a thread succeed here, and the client stays direct
// even after a look-up slower than its time-out.
TEST_F(HttpClientLookUpTest, DirectOnlyClientNeverUsesAThread) {
    CHttpClient client(true);
    client.SetHost("slow.test");
    client.SetPort(static_cast<uint16_t>(Service().Port()));
    client.SetTimeout(1000);
    EXPECT_EQ(Get(client, "/length").code, datareport::kHttpOk);
    EXPECT_TRUE(client.LooksUpDirectly());
}

}  // namespace
