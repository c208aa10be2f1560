// The report thread against the stand-in analytics service: the golden request of an
// event with its signature checked against OpenSSL's MD5, the common parameters, the
// strategy fetched at its start, silent mode, the last batches before a stop, and a stop
// that gives up on a busy thread without freeing what it uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "datareport/crypto/reply_keys.h"
#include "datareport/identity/c_hardwareidcache.h"
#include "datareport/pipeline/c_connectqueue.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportcounters.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/report_texts.h"
#include "datareport/pipeline/report_thread_impl.h"
#include "datareport/transport/client_test_support.h"
#include "report_test_support.h"

namespace {

using client_test::Eventually;
using datareport::KeyValueMap;
using qxdata_report_telvo::ReportThreadImpl;
using report_test::OpenSslMd5Hex;
using report_test::QueryValue;
using report_test::SuiteService;
using test_support::RecordedRequest;
using test_support::TempDirectory;

// The strategy the service hands out: one GET fallback address, a 30 s keep-alive limit
// and the stop-old-SDK digit 1.
constexpr const char* kReportThreadServiceScript = R"({
  "routes": {
    "/zhsdkinfo.php": {"strategy_plain":
      "0109127.0.0.900000000000000030000000000000000000000000000000000000000001"}
  }
})";

int ReportThreadClosedPort();

class ReportThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteService::Start(kReportThreadServiceScript); }
    static void TearDownTestSuite() { SuiteService::Stop(); }

    void SetUp() override {
        ASSERT_NE(SuiteService::Port(), 0);
        service_.Mark();
        endpoints_ = std::make_unique<report_test::ScopedEndpoints>(SuiteService::Port());
    }
    void TearDown() override { endpoints_.reset(); }

    std::vector<RecordedRequest> Reports() const { return service_.Reports(); }

    // Points the hosts at a port nothing listens on (a thread takes them when it is
    // made), then makes and starts a thread that keeps at its stop what it could not hand
    // over, for TakeLeftovers.
    void StartWithTheServiceDown(std::unique_ptr<ReportThreadImpl>& thread) {
        const int port = ReportThreadClosedPort();
        ASSERT_NE(port, 0);
        endpoints_.reset();
        endpoints_ = std::make_unique<report_test::ScopedEndpoints>(port);
        thread = std::make_unique<ReportThreadImpl>(&stopOldSdk_);
        thread->KeepLeftoversAtStop(true);
        ASSERT_TRUE(thread->Create(u""));
        thread->Resume();
    }

    static bool Queue(ReportThreadImpl& thread, const std::vector<KeyValueMap>& events) {
        return thread.QueueBatch(u"https://report/d.gif", events.begin(), events.end(), 1, nullptr, nullptr);
    }

    SuiteService service_;
    TempDirectory temp_;
    report_test::ScopedReportFolder folder_{temp_.Path()};
    std::unique_ptr<report_test::ScopedEndpoints> endpoints_;
    std::atomic<bool> stopOldSdk_{false};
};

TEST_F(ReportThreadTest, AnEventGoesOutAsTheGoldenSignedRequest) {
    report_test::ScopedFixedClock clock;
    ReportThreadImpl thread(&stopOldSdk_);
    thread.SetCommonParams(
        {{"act", "zhwebevent"}, {"ati", "20231114221320"}, {"session_id", "s-1"}, {"cha", "pc_mPelto"}, {"mid", "m-1"}});
    ASSERT_TRUE(thread.Create(u""));
    EXPECT_EQ(thread.UserAgent(), u"HttpPost by qxdata_report");
    ASSERT_TRUE(Queue(thread, {{{"act", "ods_action_log"}, {"eid", "update begin"}, {"src", "click"}}}));
    thread.Resume();
    ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
    thread.Stop(30000);
    EXPECT_TRUE(thread.HasEnded());

    const std::vector<RecordedRequest> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string id = QueryValue(reports[0].target, "action");
    ASSERT_EQ(id.size(), 32u);
    std::string hardwareId;
    datareport::CHardwareIdCache::Instance().Get(hardwareId);
    const std::string key = OpenSslMd5Hex("ods_action_log1700000000" + datareport::GetSigningKeyText());
    EXPECT_EQ(reports[0].requestLine,
              "GET /d.gif?rid=ods_action_log&smkdata=0&EC=1&action=" + id + "&sdkver=zr-cpp-2.2.5&key=" + key +
                  "&time=1700000000&cha=pc_mPelto&eid=update%20begin&mid=m-1&sdk_ver=zr-cpp-2.2.5&session_id=s-1"
                  "&src=click&telvo_mid=" +
                  datareport::UrlEscape(hardwareId) + " HTTP/1.1");
    EXPECT_EQ(reports[0].signature, "ok");
    EXPECT_EQ(reports[0].Header("Connection"), "Close");
}

TEST_F(ReportThreadTest, TheStrategyIsFetchedOnceAtTheStartAndApplied) {
    ReportThreadImpl thread(&stopOldSdk_);
    ASSERT_TRUE(thread.Create(u"agent"));
    thread.Resume();
    ASSERT_TRUE(Eventually([&] { return stopOldSdk_.load(); }));
    datareport::CStrategy& strategy = thread.Context()->GetStrategy();
    EXPECT_EQ(strategy.GetFallbackList().Snapshot(), (std::vector<std::string>{"127.0.0.9"}));
    EXPECT_EQ(strategy.KeepAliveLimit(), 30000u);
    thread.Stop(30000);
    size_t strategyRequests = 0;
    for (const RecordedRequest& request : service_.Requests()) {
        strategyRequests += request.path == "/zhsdkinfo.php" ? 1 : 0;
        EXPECT_EQ(request.target.rfind("/zhsdkinfo.php?ver=1&EC=", 0), request.path == "/zhsdkinfo.php" ? 0u : std::string::npos);
    }
    EXPECT_EQ(strategyRequests, 1u);
}

TEST_F(ReportThreadTest, CommonParametersDropActAndTimeAndKeepAKnownMachineId) {
    ReportThreadImpl thread(&stopOldSdk_);
    thread.SetCommonParams({{"act", "zhwebevent"}, {"ati", "t"}, {"mid", "m-1"}, {"cha", "a"}});
    thread.SetCommonParams({{"cha", "b"}, {"ati", "t2"}});
    EXPECT_EQ(thread.CommonParams(), (KeyValueMap{{"cha", "b"}, {"mid", "m-1"}}));
    thread.SetCommonParams({{"cha", "c"}, {"mid", "m-2"}});
    EXPECT_EQ(thread.CommonParams(), (KeyValueMap{{"cha", "c"}, {"mid", "m-2"}}));
}

TEST_F(ReportThreadTest, SilentModeRefusesBatchesAndTheQueueIsBounded) {
    ReportThreadImpl thread(&stopOldSdk_);
    thread.SetSilent(true);
    EXPECT_TRUE(thread.IsSilent());
    EXPECT_FALSE(Queue(thread, {{{"eid", "x"}}}));
    EXPECT_EQ(thread.QueuedEventCount(), 0u);
    thread.SetSilent(false);

    const std::vector<KeyValueMap> batch(20, KeyValueMap{{"eid", "x"}});
    for (size_t queued = 0; queued + batch.size() <= ReportThreadImpl::kMaxQueuedEvents; queued += batch.size()) {
        ASSERT_TRUE(Queue(thread, batch));
    }
    EXPECT_FALSE(Queue(thread, batch));
    EXPECT_LE(thread.QueuedEventCount(), ReportThreadImpl::kMaxQueuedEvents);
    // Never resumed: the thread ends without sending anything.
    ASSERT_TRUE(thread.Create(u""));
    thread.Stop(30000);
    EXPECT_TRUE(thread.HasEnded());
    EXPECT_TRUE(Reports().empty());
}

std::vector<int>& StartOrder() {
    static std::vector<int> order;
    return order;
}

TEST_F(ReportThreadTest, StartCallbacksRunOnceInOrderAndTheLastBatchesStillGoOut) {
    StartOrder().clear();
    ReportThreadImpl thread(&stopOldSdk_);
    static int first = 1;
    static int second = 2;
    thread.AddStartCallback([](void* value) { StartOrder().push_back(*static_cast<int*>(value)); }, &first);
    thread.AddStartCallback(nullptr, nullptr);
    thread.AddStartCallback([](void* value) { StartOrder().push_back(*static_cast<int*>(value)); }, &second);
    ASSERT_TRUE(thread.Create(u""));
    thread.Resume();
    static bool called = false;
    const std::vector<KeyValueMap> events = {{{"eid", "last"}}};
    ASSERT_TRUE(thread.QueueBatch(u"u", events.begin(), events.end(), 1,
                                  [](qxdata_report_telvo::ReportResponed&) { called = true; }, nullptr));
    thread.Stop(30000);
    EXPECT_EQ(StartOrder(), (std::vector<int>{1, 2}));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(QueryValue(Reports()[0].target, "eid"), "last");
    EXPECT_FALSE(called) << "no batch is ever answered";
}

TEST_F(ReportThreadTest, AStopThatGivesUpLeavesTheThreadItsObjects) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto thread = std::make_unique<ReportThreadImpl>(&stopOldSdk_);
    thread->AddStartCallback([](void* wait) { static_cast<std::shared_future<void>*>(wait)->wait(); }, &opened);
    ASSERT_TRUE(thread->Create(u""));
    thread->Resume();
    const auto start = std::chrono::steady_clock::now();
    thread->Stop(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(thread->HasEnded());
    // The busy thread goes on; the object waits for it before anything is freed.
    gate.set_value();
    thread.reset();
}

// Once the leftovers were taken back (Exit keeps them in the pack file), nothing reads the
// queue again: a batch that comes later is refused whole, copied or given away, so that
// its poster keeps it or counts it instead of losing it here.
TEST_F(ReportThreadTest, ABatchThatComesAfterTheLeftoversWereTakenBackIsRefusedWhole) {
    ReportThreadImpl thread(&stopOldSdk_);
    ASSERT_TRUE(Queue(thread, {{{"eid", "queued"}}}));
    const auto leftovers = thread.TakeLeftovers();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0]->events, (std::vector<KeyValueMap>{{{"eid", "queued"}}}));

    std::vector<KeyValueMap> late = {{{"eid", "late"}, {"n", "1"}}, {{"eid", "late"}, {"n", "2"}}};
    const std::vector<KeyValueMap> copy = late;
    EXPECT_FALSE(Queue(thread, late));
    EXPECT_FALSE(thread.QueueBatch(u"https://report/d.gif", std::make_move_iterator(late.begin()),
                                   std::make_move_iterator(late.end()), 1, nullptr, nullptr));
    EXPECT_EQ(late, copy) << "the maps of a refused batch stay the caller's";
    EXPECT_EQ(thread.QueuedEventCount(), 0u);
    EXPECT_TRUE(thread.TakeLeftovers().empty()) << "nothing was queued after all";
}

// A port of 127.0.0.1 that nothing listens on: connections to it are refused at once.
int ReportThreadClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

TEST_F(ReportThreadTest, AServiceThatIsDownMakesEventsWaitHereInsteadOfBeingDropped) {
    std::unique_ptr<ReportThreadImpl> started;
    ASSERT_NO_FATAL_FAILURE(StartWithTheServiceDown(started));
    ReportThreadImpl& thread = *started;
    constexpr size_t kPosted = 6000;
    const std::vector<KeyValueMap> batch(20, KeyValueMap{{"eid", "waiting"}});
    for (size_t posted = 0; posted < kPosted; posted += batch.size()) {
        ASSERT_TRUE(Queue(thread, batch));
    }
    // The connection's queue fills up to its reserve; the rest waits in the report
    // thread's queue.
    const size_t connectionRoom = datareport::CConnectQueue::kMaxPendingItems - datareport::CReportDispatchMap::kResendReserve;
    ASSERT_TRUE(Eventually([&] { return thread.DispatchMap()->PendingCount() >= connectionRoom - 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At most one more: the item the connection holds, posted again after its failed
    // pass into the room kept for that.
    EXPECT_LE(thread.DispatchMap()->PendingCount(), connectionRoom + 1);
    EXPECT_GE(thread.QueuedEventCount(), kPosted - connectionRoom - 1);
    const auto counts = thread.Context()->GetCounters().Read();
    EXPECT_EQ(counts[datareport::CReportCounters::kItemsDropped], 0u);

    thread.Stop(30000);
    ASSERT_TRUE(thread.HasEnded());
    size_t leftover = 0;
    for (const auto& left : thread.TakeLeftovers()) {
        leftover += left->events.size();
    }
    // Those the connection held unsent at the stop come back as well.
    EXPECT_EQ(leftover, kPosted) << "every event is given back";
    EXPECT_EQ(thread.Context()->GetCounters().Read()[datareport::CReportCounters::kItemsDropped], 0u);
    EXPECT_TRUE(thread.TakeLeftovers().empty());
}

// The leftovers come back oldest first, whatever order they were handed in: by age (the
// records taken back from the pack file, older steps first, then the session's posts), and
// of one age in the order handed in, the events the connection held before the batches
// still queued; each batch holds events of one age, and each event comes back once.
TEST_F(ReportThreadTest, TheLeftoversComeBackOldestFirst) {
    std::unique_ptr<ReportThreadImpl> started;
    ASSERT_NO_FATAL_FAILURE(StartWithTheServiceDown(started));
    ReportThreadImpl& thread = *started;
    // More than the connection takes, so that some are held and the rest stay queued.
    constexpr int kBatches = 250;
    const int64_t ages[] = {0, -1, 0, -2, -1};
    int number = 0;
    for (int b = 0; b < kBatches; ++b) {
        const int64_t age = ages[b % 5];
        std::vector<KeyValueMap> events;
        for (int e = 0; e < 20; ++e) {
            events.push_back({{"eid", "x"}, {"n", std::to_string(number++)}, {"age", std::to_string(age)}});
        }
        ASSERT_TRUE(thread.QueueBatch(u"https://report/d.gif", events.begin(), events.end(), 1, nullptr, nullptr, age));
    }
    const size_t connectionRoom = datareport::CConnectQueue::kMaxPendingItems - datareport::CReportDispatchMap::kResendReserve;
    ASSERT_TRUE(Eventually([&] { return thread.DispatchMap()->PendingCount() >= connectionRoom - 1; }));
    thread.Stop(30000);
    ASSERT_TRUE(thread.HasEnded());

    const auto leftovers = thread.TakeLeftovers();
    std::map<int64_t, int> lastOfAge;
    std::vector<int> seen(number, 0);
    int64_t lastAge = std::numeric_limits<int64_t>::min();
    for (const auto& batch : leftovers) {
        ASSERT_FALSE(batch->events.empty());
        EXPECT_GE(batch->age, lastAge) << "oldest first";
        lastAge = batch->age;
        for (const KeyValueMap& event : batch->events) {
            EXPECT_EQ(event.at("age"), std::to_string(batch->age)) << "a batch holds events of its age only";
            const int n = std::stoi(event.at("n"));
            ++seen[n];
            auto [last, first] = lastOfAge.emplace(batch->age, n);
            if (!first) {
                EXPECT_GT(n, last->second) << "of one age, in the order handed in";
                last->second = n;
            }
        }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int count) { return count == 1; })) << "each event once";
    EXPECT_EQ(thread.Context()->GetCounters().Read()[datareport::CReportCounters::kItemsDropped], 0u);
}

}  // namespace
