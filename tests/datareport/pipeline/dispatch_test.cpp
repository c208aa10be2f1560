// The dispatch map, its dispatchers and connection threads against the stand-in
// analytics service: the attempt counters of a pass, fallback addresses, re-posts and
// drops, back-off after failures, one thread per host key, quick quit, and the request
// text of each kind of item.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "datareport/files/file_reading.h"
#include "datareport/pipeline/c_connectnotification.h"
#include "datareport/pipeline/c_connectqueue.h"
#include "datareport/pipeline/c_quickquitnotification.h"
#include "datareport/pipeline/c_reportconnect.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/transport/client_test_support.h"
#include "report_test_support.h"

namespace {

using client_test::Eventually;
using datareport::CConnectData;
using datareport::CReportConnect;
using datareport::CReportContext;
using datareport::CReportCounters;
using datareport::CReportDispatchMap;
using report_test::AttemptCounters;
using report_test::QueryValue;
using report_test::SuiteService;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;
using test_support::TempDirectory;

// The rid value marks ordinary items, so tests that mix several kinds can pick these out of the
// recorded requests with QueryValue.
constexpr const char* kReportPath = "/d.gif?rid=ods_action_log&smkdata=0";

// Builds the plain item the tests start from. Fields not set here keep their defaults, and a test
// that needs a POST, an age or an earlier pass changes them on the returned copy before sending
// it.
CConnectData Item(const std::string& path = kReportPath, const std::string& content = "&key=k&time=1&eid=x") {
    CConnectData item;
    item.path = path;
    item.content = content;
    item.act = "ods_action_log";
    return item;
}

// A report context and its dispatch map, started, with the report files in a folder of
// their own.
struct Pipeline {
    // The context must know the map before Start, since a test may send as soon as the constructor
    // returns.
    Pipeline() : folder(temp.Path()) {
        context.SetDispatchMap(&dispatchMap);
        dispatchMap.Start();
    }

    uint64_t Count(CReportCounters::ECounter counter) { return context.GetCounters().Read()[counter]; }

    // Declaration order matters here: the folder needs the path of temp, and the map takes the
    // address of the context. Destruction runs in reverse, so the map goes first, while the
    // context and the report folder it works with still exist.
    TempDirectory temp;
    report_test::ScopedReportFolder folder;
    CReportContext context{"zr-cpp-2.2.5"};
    CReportDispatchMap dispatchMap{&context};
};

// The suite's service; each test uses paths of its own.
constexpr const char* kServiceScript = R"({
  "query_routes": [["refuse_me", {"status": 500}]],
  "routes": {
    "/seq.gif": [{"status": 500}, {"status": 500}, {"status": 200}],
    "/down.gif": {"status": 503},
    "/old.gif": {"status": 500},
    "/fail.gif": {"status": 500, "delay": 0.3},
    "/slow.gif": {"delay": 1.0},
    "/ok": {"body": "answer"},
    "/bad": {"status": 500}
  }
})";

class DispatchTest : public ::testing::Test {
protected:
    // One service process serves the whole suite, so its scripted answers and its record of
    // requests outlive a single test.
    static void SetUpTestSuite() { SuiteService::Start(kServiceScript); }
    static void TearDownTestSuite() { SuiteService::Stop(); }

    // Marks the point in the shared record where this test begins. The exact request counts below
    // rely on it, as they must not include what earlier tests sent.
    void SetUp() override {
        ASSERT_NE(SuiteService::Port(), 0);
        service_.Mark();
    }

    static uint16_t Port() { return static_cast<uint16_t>(SuiteService::Port()); }
    std::vector<RecordedRequest> Requests() const { return service_.Requests(); }

    SuiteService service_;
};

TEST_F(DispatchTest, APassTriesTheHostTwiceThenAFallbackAddress) {
    report_test::ScopedEndpoints endpoints(Port(), {"127.0.0.1"});
    Pipeline pipeline;
    // This path answers 500, 500 and then 200, which uses up both attempts at the host and makes
    // the first attempt at the fallback succeed.
    pipeline.dispatchMap.Send("localhost", Port(), Item("/seq.gif?rid=ods_action_log"));
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsSent) == 1; }));

    const std::vector<RecordedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(AttemptCounters(requests), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(requests[0].Header("Host"), "localhost");
    EXPECT_EQ(requests[1].Header("Host"), "localhost");
    EXPECT_EQ(requests[2].Header("Host"), "127.0.0.1");
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.Header("Connection"), "Close");
    }
    // One item made three requests: one first and two repeated, or counted by outcome, two failed
    // and one succeeded. The pass itself did not fail, because the fallback answered within it.
    EXPECT_EQ(pipeline.Count(CReportCounters::kHandedOn), 1u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kFirstRequests), 1u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kRepeatedRequests), 2u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kRequestsFailed), 2u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kRequestsSucceeded), 1u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kPassesFailed), 0u);
}

TEST_F(DispatchTest, WithoutFallbacksAPassIsTwoRequestsAndTheFifthFailedPassDrops) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    const auto start = std::chrono::steady_clock::now();
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/down.gif"));
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsDropped) == 1; }));
    const auto spent = std::chrono::steady_clock::now() - start;

    // A pass owns four counter values, two for the host and two for a fallback, and the value sent
    // is (pass - 1) * 4 + attempt. Without fallbacks the last two go unused, so the first pass
    // sends 1 and 2, the second 5 and 6, and the fifth 17 and 18.
    EXPECT_EQ(AttemptCounters(Requests()), (std::vector<int>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18}));
    // Five passes fail but only four lead to a re-post, as the fifth failure drops the item
    // instead.
    EXPECT_EQ(pipeline.Count(CReportCounters::kPassesFailed), 5u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kReposted), 4u);
    EXPECT_EQ(pipeline.Count(CReportCounters::kItemsSent), 0u);
    // A service that refuses everything does not see all passes at once: with nothing
    // else waiting, the connection waits 100, 200, 400 and 800 ms between them.
    EXPECT_GE(spent, std::chrono::milliseconds(1500));
}

TEST_F(DispatchTest, ItemsTheServiceRefusesDoNotHoldBackTheOthers) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    for (int i = 0; i < 10; ++i) {
        // The service matches refuse_me in the query and answers 500, although the path is the
        // same one the good items use.
        pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/d.gif?rid=refuse_me"));
    }
    for (int i = 0; i < 45; ++i) {
        pipeline.dispatchMap.Send("127.0.0.1", Port(), Item());
    }
    // Waiting after each refusal (100 ms, doubling) held the good items for minutes.
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsSent) == 45; }));
    // Counts the requests that arrived before the first good one. Ten refused items at two
    // requests each give 20; a larger number would mean that a refused item got its second pass
    // ahead of the waiting good items.
    size_t refusedFirst = 0;
    for (const RecordedRequest& request : Requests()) {
        if (QueryValue(request.target, "rid") == "ods_action_log") {
            break;
        }
        ++refusedFirst;
    }
    EXPECT_EQ(refusedFirst, 20u) << "each refused item had one pass (two requests) before the good ones";
    // The refused items may still have passes left at this point, so the map is stopped here
    // rather than left to work through their back-off.
    pipeline.dispatchMap.Stop();
}

TEST_F(DispatchTest, AnItemOlderThanSevenDaysDropsAtItsFirstFailure) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    CConnectData old = Item("/old.gif");
    // One second past the age limit, so the result does not depend on how the exact boundary is
    // treated.
    old.requestTime = datareport::WallClockSeconds() - CReportDispatchMap::kMaxItemAgeSeconds - 1;
    pipeline.dispatchMap.Send("127.0.0.1", Port(), old);
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsDropped) == 1; }));
    // The old item still gets a full first pass of two requests: age is no reason to refuse
    // sending, it only rules out a re-post after the failure.
    EXPECT_EQ(AttemptCounters(Requests()), (std::vector<int>{1, 2}));
    EXPECT_EQ(pipeline.Count(CReportCounters::kReposted), 0u);
}

TEST_F(DispatchTest, AFailedItemGoesBehindTheItemsQueuedAfterIt) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/fail.gif?rid=a"));
    // The path delays its answer by 0.3 seconds. Once its first request is recorded, the
    // connection is busy with item a, which leaves time to queue b and c behind it.
    ASSERT_TRUE(Eventually([&] { return !Requests().empty(); }));
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/d.gif?rid=b"));
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/d.gif?rid=c"));
    ASSERT_TRUE(Eventually([&] { return Requests().size() >= 5; }));

    std::vector<std::string> order;
    for (const RecordedRequest& request : Requests()) {
        // Joins the item and its attempt counter, so "a5" is item a on the first attempt of its
        // second pass.
        order.push_back(QueryValue(request.target, "rid") + QueryValue(request.target, "EC"));
    }
    // Item a keeps failing and may have sent more by now, so only the first five requests are
    // compared.
    order.resize(5);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a5"}));
}

TEST_F(DispatchTest, EachHostKeyHasItsOwnDispatcherAndThread) {
    StandInHTTPServer second;
    ASSERT_TRUE(client_test::StartService(second, "{}")) << second.ErrorOutput();
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item());
    // Same host but another port, which makes a separate key. The third send repeats the first key
    // and must reuse its dispatcher, hence three sends and two dispatchers.
    pipeline.dispatchMap.Send("127.0.0.1", static_cast<uint16_t>(second.Port()), Item());
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item());
    EXPECT_EQ(pipeline.dispatchMap.DispatcherCount(), 2u);
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsSent) == 3; }));
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(second.Requests().size(), 1u);

    // Port 80 is left out of the key; any other port is appended to the host without a separator.
    EXPECT_EQ(CReportDispatchMap::HostKey("h", 80), "h");
    EXPECT_EQ(CReportDispatchMap::HostKey("h", 8080), "h8080");
}

TEST_F(DispatchTest, QuickQuitSendsTwentyFirstPassItemsOnceAndDropsTheRest) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    pipeline.dispatchMap.Send("127.0.0.1", Port(), Item("/slow.gif?rid=slow"));
    ASSERT_TRUE(Eventually([&] { return !Requests().empty(); }));
    // While the connection waits for the slow answer, 30 new items and one on its second
    // pass queue up.
    for (int i = 0; i < 30; ++i) {
        pipeline.dispatchMap.Send("127.0.0.1", Port(), Item());
    }
    CConnectData second = Item("/d.gif?rid=second");
    // One pass already counted makes this item ineligible for the quick quit, which sends only
    // items still on their first pass.
    second.tries = 1;
    ASSERT_TRUE(pipeline.dispatchMap.Resend("127.0.0.1", Port(), second));
    // The counts below are read without polling, so Stop must not return before the connection
    // thread has finished its last requests and dropped what remains.
    pipeline.dispatchMap.Stop();

    const std::vector<RecordedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 21u);
    // Request 0 is the slow one that was already under way, so the check of the twenty quick-quit
    // items starts at 1. Their counter stays at 1 because none is tried twice.
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(QueryValue(requests[i].target, "EC"), "1");
        EXPECT_EQ(QueryValue(requests[i].target, "rid"), "ods_action_log");
    }
    EXPECT_EQ(pipeline.Count(CReportCounters::kItemsSent), 21u);
    // Behind the slow item 31 items waited, 30 new and one on its second pass. Twenty were sent,
    // which leaves 11 to drop.
    EXPECT_EQ(pipeline.Count(CReportCounters::kItemsDropped), 11u);
    EXPECT_EQ(pipeline.dispatchMap.DispatcherCount(), 0u);
}

TEST_F(DispatchTest, NothingGoesOutsideTheStartedTime) {
    report_test::ScopedEndpoints endpoints(Port());
    TempDirectory temp;
    report_test::ScopedReportFolder folder(temp.Path());
    CReportContext context("zr-cpp-2.2.5");
    // Built by hand instead of through Pipeline, whose constructor would already have started the
    // map.
    CReportDispatchMap dispatchMap(&context);
    context.SetDispatchMap(&dispatchMap);
    dispatchMap.Send("127.0.0.1", Port(), Item());
    dispatchMap.Start();
    dispatchMap.Stop();
    dispatchMap.Send("127.0.0.1", Port(), Item());
    // Both sends, the one before Start and the one after Stop, must leave no trace: no dispatcher,
    // no count as handed on and no request.
    EXPECT_EQ(dispatchMap.DispatcherCount(), 0u);
    EXPECT_EQ(context.GetCounters().Read()[CReportCounters::kHandedOn], 0u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(DispatchTest, APostItemCarriesItsActInTheTargetAndItsContentInTheBody) {
    report_test::ScopedEndpoints endpoints(Port());
    Pipeline pipeline;
    // The content holds "&x=1" so that a body leaking into the target would show up as a query key
    // x.
    CConnectData post = Item("/d.gif?rid=p&smkdata=0", "payload&x=1");
    post.postFlag = 1;
    post.act = "my act";
    pipeline.dispatchMap.Send("127.0.0.1", Port(), post);
    ASSERT_TRUE(Eventually([&] { return pipeline.Count(CReportCounters::kItemsSent) == 1; }));
    const std::vector<RecordedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "payload&x=1");
    // The act travels as the item parameter with its space percent-encoded; QueryValue hands the
    // value back undecoded.
    EXPECT_EQ(QueryValue(requests[0].target, "item"), "my%20act");
    EXPECT_FALSE(report_test::HasQueryKey(requests[0].target, "x"));
}

// The text is built by a static function from the item, the attempt and the SDK version alone, so
// this test needs no service and no thread.
TEST(ConnectRequestTextTest, EachKindOfItemHasItsText) {
    struct Case {
        const char* what;
        CConnectData item;
        int attempt;
        std::string text;
    };
    // The act is the same in every case and shows up in the expected text only for the POST.
    const auto make = [](std::string path, std::string content, std::string reportId, int tries, int postFlag,
                         uint8_t encode) {
        CConnectData item;
        item.path = std::move(path);
        item.content = std::move(content);
        item.reportId = std::move(reportId);
        item.act = "act";
        item.tries = tries;
        item.postFlag = postFlag;
        item.encodeFlag = encode;
        return item;
    };
    // The counter follows the pass: tries 3 and attempt 2 give (3 - 1) * 4 + 2 = 10, while tries 0
    // gives the bare attempt. A missing leading slash is added, and the counter is joined by "?"
    // or "&", or by nothing if the path already ends in "?". A leading "&" in the content is not
    // doubled, and the SDK version is left out where the content names its own.
    const Case cases[] = {
        {"report item, third pass", make(kReportPath, "&key=k&time=1&q=2", "ID", 3, 0, 0), 2,
         "/d.gif?rid=ods_action_log&smkdata=0&EC=10&action=ID&sdkver=zr-cpp-2.2.5&key=k&time=1&q=2"},
        {"synchronous GET: path and counter only", make("/zhsdkinfo.php?ver=1", "ignored", "", 0, 0, 0), 1,
         "/zhsdkinfo.php?ver=1&EC=1"},
        {"path without slash or mark", make("api", "", "", 0, 0, 0), 4, "/api?EC=4"},
        {"path ending in the mark", make("/x?", "c", "ID", 1, 0, 0), 1, "/x?EC=1&action=ID&sdkver=zr-cpp-2.2.5&c"},
        {"content naming its SDK version", make("/x", "&sdkver=own", "ID", 1, 0, 0), 1, "/x?EC=1&action=ID&sdkver=own"},
        {"content starting with its SDK version", make("/x", "sdkver=own", "ID", 1, 0, 0), 1,
         "/x?EC=1&action=ID&sdkver=own"},
        {"encoded content", make("/x", "Y29udGVudA==", "ID", 1, 0, 1), 1,
         "/x?EC=1&enc=b64&action=ID&sdkver=zr-cpp-2.2.5&Y29udGVudA=="},
        {"POST", make("/x", "body", "ID", 1, 1, 0), 1, "/x?EC=1&action=ID&sdkver=zr-cpp-2.2.5&item=act"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(CReportConnect::BuildRequestText(test.item, test.attempt, "zr-cpp-2.2.5"), test.text) << test.what;
    }
}

TEST_F(DispatchTest, SynchronousRequestsAreSilent) {
    report_test::ScopedEndpoints endpoints(Port());
    TempDirectory temp;
    report_test::ScopedReportFolder folder(temp.Path());
    CReportContext context("zr-cpp-2.2.5");
    context.GetStrategy().SetUploadStarted();
    // The two null lists mean no fallback addresses, so a failing request ends after two attempts
    // at the host.
    CReportConnect connection("127.0.0.1", Port(), &context, nullptr, nullptr);
    std::string reply;
    EXPECT_TRUE(connection.Get("/ok", 0, "content", reply));
    EXPECT_EQ(reply, "answer");
    // The reply still holds "answer" from the call before, so the empty string checked next shows
    // that a failed request clears it.
    EXPECT_FALSE(connection.Get("/bad", 0, "", reply));
    EXPECT_EQ(reply, "");
    // The files are closed before the folder is examined, so the check below sees the final state
    // on disk.
    context.CloseFiles();

    EXPECT_EQ(AttemptCounters(Requests()), (std::vector<int>{1, 1, 2}));
    // The content given to this GET is absent from the target; a synchronous request carries its
    // path and the counter only.
    EXPECT_EQ(Requests()[0].target, "/ok?EC=1");
    for (const uint64_t count : context.GetCounters().Read()) {
        EXPECT_EQ(count, 0u);
    }
    // The failed request to /bad must not leave an error folder behind either.
    EXPECT_FALSE(datareport::IsFolder(temp.Path() + "err"));
}

// A listener that notes the first byte of every connection and closes it at once: a TLS
// handshake begins with 0x16, a clear request with a letter.
class FirstByteListener {
public:
    // The port in the address is zero, so the system picks a free one and getsockname reads it
    // back. If a step fails, the port stays 0 and no thread starts, which the test checks before
    // using the listener.
    FirstByteListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdown makes the blocked accept return with an error, which ends Serve. The descriptor
    // is closed only after the join, so the thread cannot call accept on a number that has since
    // been reused.
    ~FirstByteListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }

    uint16_t Port() const { return port_; }
    // Returns a copy taken under the lock, since the serving thread may append at the same time.
    std::string FirstBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstBytes_;
    }

private:
    // Takes connections one after another until accept fails. A peer that closes without sending
    // adds nothing to the record.
    void Serve() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            char first = 0;
            if (::recv(connection, &first, 1, 0) == 1) {
                // The byte is stored before the connection is closed. A client that sees its
                // attempt fail through that close can therefore count on the byte being in the
                // record.
                std::lock_guard<std::mutex> lock(mutex_);
                firstBytes_.push_back(first);
            }
            ::close(connection);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Started in the constructor body, when the mutex and the string declared below already exist,
    // and joined in the destructor before they are destroyed.
    std::thread thread_;
    std::mutex mutex_;
    std::string firstBytes_;
};

TEST(SecureConnectTest, ASecureRequestNeverFallsBackToClearText) {
    FirstByteListener listener;
    ASSERT_NE(listener.Port(), 0);
    report_test::ScopedEndpoints endpoints(listener.Port());
    TempDirectory temp;
    report_test::ScopedReportFolder folder(temp.Path());
    CReportContext context("zr-cpp-2.2.5");
    datareport::CAddressList fallback({"127.0.0.1"});
    // Host and fallback are the same loopback address, so the listener sees the attempts at both.
    // A clear GET among them would add a "G" to the record.
    CReportConnect connection("127.0.0.1", listener.Port(), &context, &fallback, &fallback);
    std::string reply;
    EXPECT_FALSE(connection.GetSecure("/api/getDeviceConfig?sys=10", 0, "", reply));
    // Two attempts to the host and two to the fallback address, each a TLS handshake.
    EXPECT_EQ(listener.FirstBytes(), std::string(4, '\x16'));
}

TEST(ConnectQueueTest, ItemsComeByKeyThenArrivalAndTheQueueIsBounded) {
    datareport::CConnectQueue queue;
    CConnectData item = Item();
    // Pushed first but with the highest key, so it has to come out after the two items with key 0.
    item.orderKey = 5;
    item.act = "late";
    ASSERT_TRUE(queue.Push(item));
    // The same object is changed and pushed again, so the checks on act also show that the queue
    // keeps its own copy of what was pushed.
    item.orderKey = 0;
    item.act = "first";
    ASSERT_TRUE(queue.Push(item));
    item.act = "second";
    ASSERT_TRUE(queue.Push(item));
    EXPECT_EQ(queue.Count(), 3u);

    std::shared_ptr<CConnectData> taken;
    EXPECT_NE(dynamic_cast<datareport::CConnectNotification*>(queue.WaitNext(taken).get()), nullptr);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->act, "first");
    // TakeNext yields the next item without going through a notification. "first" and "second"
    // share key 0 and come out in order of arrival.
    EXPECT_EQ(queue.TakeNext()->act, "second");
    // A quick quit overtakes the connect notifications that still wait.
    queue.QuickQuit();
    EXPECT_NE(dynamic_cast<datareport::CQuickQuitNotification*>(queue.WaitNext(taken).get()), nullptr);
    // The pointer held "first" until this call, so WaitNext must reset it when the notification
    // brings no item.
    EXPECT_FALSE(taken);
    // The quit is still reported after its notification was taken, and a wait of zero is enough to
    // see it.
    EXPECT_TRUE(queue.WaitForQuickQuit(0));
    // The item with key 5 is still queued; clearing it lets the loop below fill the queue from
    // zero up to its exact limit.
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0u);

    for (size_t i = 0; i < datareport::CConnectQueue::kMaxPendingItems; ++i) {
        ASSERT_TRUE(queue.Push(item));
    }
    // One item beyond the limit is refused, and the count stays put, so nothing already queued is
    // pushed out to make room.
    EXPECT_FALSE(queue.Push(item));
    EXPECT_EQ(queue.Count(), datareport::CConnectQueue::kMaxPendingItems);
}

}  // namespace
