// The front object with the real report thread against the stand-in analytics service:
// a session's events reach the service with the session record and the machine id, Exit
// keeps to its limit when the service hangs or another process holds the pack file,
// leaving the busy thread what it uses, and every event posted is sent, kept in the pack
// file or counted as dropped in the last statistics line, whether or not Exit's wait ran
// out.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "datareport/front/basic_data_report.h"
#include "datareport/front/data_report.h"
#include "datareport/identity/c_registrystore.h"
#include "datareport/packfile/c_packfile.h"
#include "datareport/packfile/pack_format.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportcounters.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/report_test_support.h"
#include "datareport/pipeline/report_thread_impl.h"
#include "datareport/text/text_conversion.h"
#include "datareport/transport/client_test_support.h"
#include "support/pack_file_sharing.h"

namespace {

using client_test::Eventually;
using datareport::KeyValueMap;
using qxdata_report_telvo::BasicDataReport;
using qxdata_report_telvo::ReportThreadImpl;
using report_test::QueryValue;
using report_test::ScopedEnvironment;
using report_test::SuiteService;
using test_support::RecordedRequest;
using test_support::TempDirectory;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

class TestFront : public BasicDataReport<ReportThreadImpl> {
public:
    using BasicDataReport::BasicDataReport;
    using BasicDataReport::KeepSessionRecord;
};

class DataReportServiceTest : public ::testing::Test {
protected:
    // Events named "silent" reach a host that takes the request and never answers.
    static void SetUpTestSuite() {
        SuiteService::Start(R"({"query_routes": [["eid=hang", {"silence": 10}], ["eid=silent", {"silence": 600}]]})");
    }
    static void TearDownTestSuite() { SuiteService::Stop(); }

    void SetUp() override {
        ASSERT_NE(SuiteService::Port(), 0);
        service_.Mark();
        endpoints_ = std::make_unique<report_test::ScopedEndpoints>(SuiteService::Port());
        front_ = std::make_unique<TestFront>(datareport::CRegistryStore(temp_.Path() + "config"),
                                             [] { return std::string(kMachineId); });
    }
    void TearDown() override {
        front_.reset();
        endpoints_.reset();
    }

    std::vector<RecordedRequest> Reports() const { return service_.Reports(); }

    // A session on the pack file at path, with the service up, sends the events "held"
    // numbered 0 to posted - 1 that an earlier one left there or beside it, each once, and
    // nothing else; nothing is left for a later run.
    void NextSessionSendsEachOnce(const std::string& path, int posted) {
        endpoints_ = std::make_unique<report_test::ScopedEndpoints>(SuiteService::Port());
        ASSERT_TRUE(front_->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr,
                                 datareport::Utf8ToUtf16(path), 0, false));
        front_->Run();
        ASSERT_TRUE(client_test::Eventually([&] {
            front_->OnTimerTick();
            return Reports().size() >= static_cast<size_t>(posted) && test_support::NamesBeside(path).empty();
        })) << Reports().size() << " events sent";
        front_->Exit(true, 30000);
        std::multiset<std::string> numbers;
        for (const RecordedRequest& report : Reports()) {
            EXPECT_EQ(QueryValue(report.target, "eid"), "held");
            numbers.insert(QueryValue(report.target, "n"));
        }
        EXPECT_EQ(numbers.size(), static_cast<size_t>(posted));
        EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), static_cast<size_t>(posted))
            << "each event once";
        EXPECT_TRUE(test_support::NamesBeside(path).empty()) << "nothing is left for a later run";
    }

    bool Start() {
        if (!front_->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr, u"", 0, true)) {
            return false;
        }
        front_->KeepSessionRecord({{"act", "zhwebevent"},
                                   {"session_id", front_->GetSessionId()},
                                   {"cha", "pc_mPelto"},
                                   {"rso", "click"},
                                   {"ive", "1.0"},
                                   {"ati", "20231114221320"}});
        front_->Run();
        return true;
    }

    bool Post(const std::string& eid) {
        return front_->PostImmediately(front_->GetDefaultUrl(),
                                       {{{"act", "ods_action_log"}, {"eid", eid}, {"src", "click"}}}, nullptr, nullptr);
    }

    SuiteService service_;
    TempDirectory temp_;
    report_test::ScopedReportFolder folder_{temp_.Path() + "reports/"};
    std::unique_ptr<report_test::ScopedEndpoints> endpoints_;
    std::unique_ptr<TestFront> front_;
};

TEST_F(DataReportServiceTest, EventsCarryTheSessionRecordAndTheMachineId) {
    EXPECT_EQ(TestFront::BuiltInReportUrl(), u"https://127.0.0.1/d.gif");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Post("run"));
    ASSERT_TRUE(Post("start_game"));
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    front_->Exit(true, 30000);
    EXPECT_TRUE(front_->GetReportThread().HasEnded());

    const std::vector<RecordedRequest> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const RecordedRequest& report : reports) {
        EXPECT_EQ(QueryValue(report.target, "mid"), kMachineId);
        EXPECT_EQ(QueryValue(report.target, "cha"), "pc_mPelto");
        EXPECT_EQ(QueryValue(report.target, "session_id"), front_->GetSessionId());
        EXPECT_EQ(QueryValue(report.target, "src"), "click");
        EXPECT_FALSE(report_test::HasQueryKey(report.target, "ati")) << "the record's access time stays home";
        EXPECT_EQ(report.signature, "ok");
    }
    EXPECT_EQ(QueryValue(reports[0].target, "eid"), "run");
    EXPECT_EQ(QueryValue(reports[1].target, "eid"), "start_game");

    // After Exit a post is refused: nothing would send it.
    EXPECT_FALSE(Post("late"));
    EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(DataReportServiceTest, ExitKeepsItsLimitWhenTheServiceHangs) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Post("hang"));
    ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    front_->Exit(true, 300);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(300 + 2000));
    EXPECT_FALSE(front_->GetReportThread().HasEnded()) << "the thread waits on the hanging request";
    // TearDown destroys the front: it waits for the thread, which ends once its request
    // runs out of time, before anything it uses is freed.
}

// A port of 127.0.0.1 that nothing listens on: the service is down.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST_F(DataReportServiceTest, WhatWaitsForADownServiceAtExitIsSentByTheNextRunOnce) {
    const std::string path = temp_.Path() + "unsent.pack";
    const std::u16string packFile = datareport::Utf8ToUtf16(path);
    endpoints_.reset();
    {
        report_test::ScopedEndpoints down(ClosedPort());
        TestFront first(datareport::CRegistryStore(temp_.Path() + "config"), [] { return std::string(kMachineId); });
        ASSERT_TRUE(first.Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr, packFile, 0, false));
        first.Run();
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(first.PostImmediately(first.GetDefaultUrl(), {{{"eid", "kept"}, {"n", std::to_string(i)}}},
                                              nullptr, nullptr));
        }
        // Every item reaches the connection, which cannot send it.
        ASSERT_TRUE(Eventually([&] { return first.GetReportThread().QueuedEventCount() == 0; }));
        first.Exit(true, 30000);
        ASSERT_TRUE(first.GetReportThread().HasEnded());
    }
    std::vector<datareport::SPackRecord> stored;
    {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(datareport::ParsePackFile(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), stored));
    }
    size_t storedEvents = 0;
    for (const datareport::SPackRecord& record : stored) {
        storedEvents += record.events.size();
    }
    EXPECT_EQ(storedEvents, 100u) << "nothing that waited for the connection is lost at Exit";

    endpoints_ = std::make_unique<report_test::ScopedEndpoints>(SuiteService::Port());
    ASSERT_TRUE(front_->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr, packFile, 0, false));
    front_->Run();
    ASSERT_TRUE(Eventually([&] {
        front_->OnTimerTick();
        return Reports().size() >= 100;
    }));
    front_->Exit(true, 30000);
    std::multiset<std::string> numbers;
    for (const RecordedRequest& report : Reports()) {
        EXPECT_EQ(QueryValue(report.target, "eid"), "kept");
        numbers.insert(QueryValue(report.target, "n"));
    }
    EXPECT_EQ(numbers.size(), 100u);
    EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 100u) << "each event once";
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Another game instance holds the session's pack file (stopped in a debugger, say) from
// before the start to after Exit: Exit keeps its limit all the same, and what it could
// not write to the file is sent by the next run, once the file is free, each event once.
TEST_F(DataReportServiceTest, ExitKeepsItsLimitWhileAnotherProcessHoldsThePackFile) {
    constexpr int kPosted = 100;
    constexpr uint32_t kWaitMs = 1000;
    // Room for a loaded machine; a wait for the holder to let go lasts as long as it holds.
    constexpr auto kMargin = std::chrono::seconds(5);
    const std::string path = temp_.Path() + "unsent.pack";
    const std::u16string packFile = datareport::Utf8ToUtf16(path);
    endpoints_.reset();
    std::unique_ptr<TestFront> first;
    {
        test_support::CLockHoldingProcess holder(path);
        ASSERT_TRUE(holder.Holds());
        report_test::ScopedEndpoints down(ClosedPort());
        first = std::make_unique<TestFront>(datareport::CRegistryStore(temp_.Path() + "config"),
                                            [] { return std::string(kMachineId); });
        ASSERT_TRUE(first->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr, packFile, 0, false));
        first->Run();
        for (int i = 0; i < kPosted; ++i) {
            ASSERT_TRUE(first->PostImmediately(first->GetDefaultUrl(), {{{"eid", "held"}, {"n", std::to_string(i)}}},
                                               nullptr, nullptr));
        }
        const auto spent = test_support::TimeWhileHeld(holder, std::chrono::milliseconds(kWaitMs) + kMargin,
                                                        [&] { first->Exit(true, kWaitMs); });
        EXPECT_LT(spent, std::chrono::milliseconds(kWaitMs) + kMargin) << "Exit waited for the other process";
    }
    // The file is free now: whatever the first session still held would reach it here.
    first.reset();

    NextSessionSendsEachOnce(path, kPosted);
}

// A pack file of the longest name its folder takes, held by another process at Exit: the
// session's records go beside it, through the longest name the library makes (a side
// file's temporary file), and a later session sends each once. A name one byte longer is
// refused by Init, before anything is made.
TEST_F(DataReportServiceTest, TheLongestPackFileNameKeepsItsRecordsThroughExitWhileTheFileIsHeld) {
    constexpr int kPosted = 100;
    const std::string folder = temp_.Path() + "names/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const size_t longest = datareport::CPackFile::LongestName(folder);
    ASSERT_GT(longest, 0u);
    const std::string path = folder + std::string(longest, 'p');
    const std::u16string packFile = datareport::Utf8ToUtf16(path);
    endpoints_.reset();
    {
        report_test::ScopedEndpoints down(ClosedPort());
        TestFront refused(datareport::CRegistryStore(temp_.Path() + "config"), [] { return std::string(kMachineId); });
        EXPECT_FALSE(refused.Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr,
                                  datareport::Utf8ToUtf16(path + "p"), 0, false));
        EXPECT_TRUE(std::filesystem::is_empty(folder));

        test_support::CLockHoldingProcess holder(path);
        ASSERT_TRUE(holder.Holds());
        TestFront first(datareport::CRegistryStore(temp_.Path() + "config"), [] { return std::string(kMachineId); });
        ASSERT_TRUE(first.Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr, packFile, 0, false));
        first.Run();
        for (int i = 0; i < kPosted; ++i) {
            ASSERT_TRUE(first.PostImmediately(first.GetDefaultUrl(), {{{"eid", "held"}, {"n", std::to_string(i)}}},
                                              nullptr, nullptr));
        }
        first.Exit(true, 1000);
        EXPECT_EQ(test_support::NamesBeside(path).size(), 2u) << "the held file and one side file";
    }

    NextSessionSendsEachOnce(path, kPosted);
}

// The events of a pack file, in file order.
std::vector<KeyValueMap> PackedEvents(const std::string& path) {
    std::vector<KeyValueMap> events;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return events;
    }
    std::vector<datareport::SPackRecord> records;
    EXPECT_TRUE(datareport::ParsePackFile(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), records));
    for (datareport::SPackRecord& record : records) {
        for (KeyValueMap& event : record.events) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// The fields of the last statistics line in the report files of a folder (empty when
// there is none).
std::vector<std::string> LastStatisticsLine(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("report", 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string last;
    for (const std::string& name : names) {
        std::ifstream in(folder + name, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                last = line;
            }
        }
    }
    std::vector<std::string> fields;
    size_t start = 0;
    while (!last.empty() && start <= last.size()) {
        const size_t end = std::min(last.find('\t', start), last.size());
        fields.push_back(last.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// How a session ends: its report host (silent: takes each request and never answers;
// else down: refuses connections), whether it has a pack file and its byte limit, and
// Exit's wait.
struct ExitCase {
    const char* what;
    bool silentHost;
    bool packFile;
    const char* packLimit;
    uint32_t waitMs;
};

class ExitAccountsForEveryEventTest : public DataReportServiceTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitAccountsForEveryEventTest, EachPostedEventIsSentKeptOrCountedOnce) {
    const ExitCase& test = GetParam();
    constexpr int kPosted = 300;
    const std::string path = temp_.Path() + "session.pack";
    const std::string reportFolder = temp_.Path() + "reports/";
    ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", test.packLimit);
    // The front takes its hosts when it is made.
    front_.reset();
    endpoints_.reset();
    endpoints_ = std::make_unique<report_test::ScopedEndpoints>(test.silentHost ? SuiteService::Port() : ClosedPort());
    front_ = std::make_unique<TestFront>(datareport::CRegistryStore(temp_.Path() + "config"),
                                         [] { return std::string(kMachineId); });
    ASSERT_TRUE(front_->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr,
                             test.packFile ? datareport::Utf8ToUtf16(path) : u"", 0, false));
    // The statistics lines are made as once the service's device configuration allowed it,
    // with the session texts a line needs to be sent.
    front_->GetReportThread().Context()->GetStrategy().SetUploadStarted();
    front_->GetReportThread().SetSessionTexts("", "", "pc_mPelto", "1.0");
    front_->Run();
    const std::string eid = test.silentHost ? "silent" : "kept";
    for (int i = 0; i < kPosted; ++i) {
        ASSERT_TRUE(front_->PostImmediately(front_->GetDefaultUrl(), {{{"eid", eid}, {"n", std::to_string(i)}}},
                                            nullptr, nullptr));
    }
    if (test.silentHost) {
        // The connection holds its first event in a request that is never answered.
        ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
    } else {
        ASSERT_TRUE(Eventually([&] { return front_->GetReportThread().QueuedEventCount() == 0; }));
    }
    front_->Exit(true, test.waitMs);
    const size_t requestedAtExit = Reports().size();

    const std::vector<KeyValueMap> kept = PackedEvents(path);
    std::set<std::string> keptNumbers;
    for (const KeyValueMap& event : kept) {
        EXPECT_EQ(event.at("eid"), eid);
        EXPECT_TRUE(keptNumbers.insert(event.at("n")).second) << "kept twice: " << event.at("n");
    }
    // The last statistics line counts what Exit could not keep, after the pack file's last
    // write: with what was sent and what was kept, that is every event posted.
    const std::vector<std::string> line = LastStatisticsLine(reportFolder);
    ASSERT_EQ(line.size(), datareport::CReportContext::kStatisticsFields) << test.what;
    const uint64_t sent = std::stoull(line[4 + datareport::CReportCounters::kItemsSent]);
    const uint64_t dropped = std::stoull(line[4 + datareport::CReportCounters::kItemsDropped]);
    EXPECT_EQ(sent, 0u) << test.what << ": the host answers nothing";
    EXPECT_EQ(sent + dropped + kept.size(), static_cast<uint64_t>(kPosted)) << test.what;
    if (test.packFile && test.packLimit[0] == '\0') {
        EXPECT_EQ(kept.size(), static_cast<size_t>(kPosted)) << test.what << ": the pack file has room for all";
    }

    // A thread that Exit gave up on ends once its request runs out, and sends nothing more:
    // at most the request it had on the way when the wait ran out arrives after it.
    ASSERT_TRUE(Eventually([&] { return front_->GetReportThread().HasEnded(); })) << test.what;
    EXPECT_LE(Reports().size(), requestedAtExit + 1) << test.what;
    EXPECT_EQ(PackedEvents(path).size(), kept.size()) << test.what;
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitAccountsForEveryEventTest,
    ::testing::Values(ExitCase{"silent host, pack file, the wait runs out", true, true, "", 3000},
                      ExitCase{"silent host, no pack file, the wait runs out", true, false, "", 3000},
                      ExitCase{"silent host, small pack file, the wait runs out", true, true, "4K", 3000},
                      ExitCase{"host down, small pack file, the thread ends in time", false, true, "4K", 30000},
                      ExitCase{"host down, pack file, the thread ends in time", false, true, "", 30000}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return "Case" + std::to_string(info.index); });

// An event of about 213 bytes in a pack file, with a unique id.
KeyValueMap SizedEvent(const std::string& id) {
    return {{"act", "ods_action_log"},
            {"eid", "session_event"},
            {"id", id},
            {"session_id", "0b0e5bd2-4c4f-4d6b-9a4e-6d1f3c2a7e55"},
            {"content", std::string(66, 'c')}};
}

datareport::SPackRecord SizedRecord(const std::string& prefix, int events) {
    datareport::SPackRecord record{TestFront::BuiltInReportUrl(), {}, true};
    for (int i = 0; i < events; ++i) {
        record.events.push_back(SizedEvent(prefix + std::to_string(i)));
    }
    return record;
}

// What the pack file at path and any side file left beside it hold, after a session with
// the service down: the newest events of order (every event in the order it was first
// posted), each once, within bound, filling half of it but for less than one event and one
// record's framing; every other one counted with the dropped items of the last statistics
// line, and none sent.
void ExpectTheNewestKept(const std::string& folder, const std::string& path, const std::vector<std::string>& order,
                         uint64_t bound, const std::string& what) {
    std::vector<std::string> kept;
    for (const std::string& name : test_support::NamesBeside(path)) {
        const std::string file = folder + name;
        EXPECT_LE(std::filesystem::file_size(file), bound) << what << ": " << name;
        for (const KeyValueMap& event : PackedEvents(file)) {
            kept.push_back(event.at("id"));
        }
    }
    std::set<std::string> once(kept.begin(), kept.end());
    EXPECT_EQ(once.size(), kept.size()) << what << ": an event kept twice";
    ASSERT_FALSE(kept.empty()) << what;
    // The newest ones, in order: the file ends with the newest event posted, and each kept
    // event is followed by every newer one.
    ASSERT_LE(kept.size(), order.size()) << what;
    const std::vector<std::string> newest(order.end() - static_cast<std::ptrdiff_t>(kept.size()), order.end());
    EXPECT_TRUE(kept == newest) << what << ": " << kept.size() << " kept from " << kept.front() << " to "
                                << kept.back() << ", not the newest from " << newest.front();
    uint64_t keptBytes = 0;
    for (const std::string& name : test_support::NamesBeside(path)) {
        keptBytes += std::filesystem::file_size(folder + name);
    }
    EXPECT_GT(keptBytes + 1024, bound / 2) << what << ": " << kept.size() << " events kept";
    const std::vector<std::string> line = LastStatisticsLine(folder + "reports/");
    ASSERT_EQ(line.size(), datareport::CReportContext::kStatisticsFields) << what;
    EXPECT_EQ(std::stoull(line[4 + datareport::CReportCounters::kItemsSent]), 0u) << what;
    EXPECT_EQ(std::stoull(line[4 + datareport::CReportCounters::kItemsDropped]), order.size() - kept.size())
        << what << ": the dropped items are those missing";
}

// A session of the front with the real report thread, the service down and its pack file
// at path: the statistics lines made as once the service's device configuration allowed
// it, with the session texts a line needs to be sent.
class PackFileBoundTest : public DataReportServiceTest {
protected:
    void StartWithServiceDown(const std::string& path) {
        front_.reset();
        endpoints_.reset();
        endpoints_ = std::make_unique<report_test::ScopedEndpoints>(ClosedPort());
        front_ = std::make_unique<TestFront>(datareport::CRegistryStore(temp_.Path() + "config"),
                                             [] { return std::string(kMachineId); });
        ASSERT_TRUE(front_->Init(TestFront::BuiltInReportUrl(), "pas", "vellmark", 30000, nullptr,
                                 datareport::Utf8ToUtf16(path), 0, false));
        front_->GetReportThread().Context()->GetStrategy().SetUploadStarted();
        front_->GetReportThread().SetSessionTexts("", "", "pc_mPelto", "1.0");
        front_->Run();
    }
};

// A session over a pack file beyond its bound, with the service down: two earlier
// sessions left two records of 2,500 events (about 1 MB), perhaps an older side file of
// 1,000 more; this session posts 1,000 events, takes one step back from the file (a short
// pump) or all of them (a long one), and exits.
struct OverBoundCase {
    const char* what;
    bool longPump;
    bool sideFile;
    const char* limit;
    uint64_t bound;
};

void PrintTo(const OverBoundCase& test, std::ostream* out) { *out << test.what; }

class PackFileOverItsBoundTest : public PackFileBoundTest, public ::testing::WithParamInterface<OverBoundCase> {};

// Whatever was taken back and whatever order it was handed over in, the pack file keeps the
// newest events, in the order they were first posted (the earlier sessions' records, the
// side file's, this session's posts) as long as they fit in half the bound; the files stay
// within the bound; every event missing is counted with the dropped items, once; none is
// kept twice.
TEST_P(PackFileOverItsBoundTest, TheNewestEventsAreKeptAndEveryOtherCountedOnce) {
    const OverBoundCase& test = GetParam();
    constexpr int kOldRecordEvents = 2500;
    constexpr int kSideEvents = 1000;
    constexpr int kPosted = 1000;
    const std::string path = temp_.Path() + "pack.qxdr";
    ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", test.limit);
    // Every event in the order it was first posted.
    std::vector<std::string> order;
    const auto note = [&](const datareport::SPackRecord& record) {
        for (const KeyValueMap& event : record.events) {
            order.push_back(event.at("id"));
        }
    };
    const std::vector<datareport::SPackRecord> earlier = {SizedRecord("a", kOldRecordEvents),
                                                          SizedRecord("b", kOldRecordEvents)};
    ASSERT_TRUE(datareport::CPackFile::WriteNew(path, earlier));
    note(earlier[0]);
    note(earlier[1]);
    if (test.sideFile) {
        const datareport::SPackRecord side = SizedRecord("s", kSideEvents);
        ASSERT_TRUE(datareport::CPackFile::WriteNew(path + ".0123456789abcdef.aside", {side}));
        note(side);
    }

    StartWithServiceDown(path);
    // This session's posts, handed over before anything comes back from the file.
    for (int i = 0; i < kPosted; ++i) {
        const std::string id = "new" + std::to_string(i);
        ASSERT_TRUE(front_->PostImmediately(front_->GetDefaultUrl(), {SizedEvent(id)}, nullptr, nullptr));
        order.push_back(id);
    }
    // The events the report thread holds, queued or at its connection.
    ReportThreadImpl& thread = front_->GetReportThread();
    const auto handedOver = [&] { return thread.QueuedEventCount() + thread.DispatchMap()->HeldEvents().Count(); };
    ASSERT_TRUE(Eventually([&] {
        front_->OnTimerTick();
        return test.longPump ? handedOver() == order.size() : handedOver() > static_cast<size_t>(kPosted);
    })) << test.what << ": " << handedOver() << " events handed over";
    front_->Exit(true, 30000);
    ASSERT_TRUE(front_->GetReportThread().HasEnded()) << test.what;

    ExpectTheNewestKept(temp_.Path(), path, order, test.bound, test.what);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PackFileOverItsBoundTest,
    ::testing::Values(OverBoundCase{"short pump, 1M", false, false, "1M", 1024 * 1024},
                      OverBoundCase{"long pump, 1M", true, false, "1M", 1024 * 1024},
                      OverBoundCase{"short pump, older side file, 1M", false, true, "1M", 1024 * 1024},
                      OverBoundCase{"long pump, older side file, 1M", true, true, "1M", 1024 * 1024},
                      OverBoundCase{"short pump, 256K", false, false, "256K", 256 * 1024},
                      OverBoundCase{"long pump, 256K", true, false, "256K", 256 * 1024},
                      OverBoundCase{"short pump, older side file, 256K", false, true, "256K", 256 * 1024},
                      OverBoundCase{"long pump, older side file, 256K", true, true, "256K", 256 * 1024}),
    [](const ::testing::TestParamInfo<OverBoundCase>& info) { return "Case" + std::to_string(info.index); });

// A session that posts far more than the library holds in memory while the service is
// down: its later posts go to the pack file during the session, its earlier ones stay in
// memory until Exit. The bound keeps the session's newest events all the same.
TEST_F(PackFileBoundTest, ASessionThatOverflowsMemoryKeepsItsNewestEvents) {
    constexpr int kPosted = 20000;
    const std::string path = temp_.Path() + "pack.qxdr";
    ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", "1M");
    StartWithServiceDown(path);
    std::vector<std::string> order;
    for (int i = 0; i < kPosted; ++i) {
        const std::string id = "new" + std::to_string(i);
        ASSERT_TRUE(front_->PostImmediately(front_->GetDefaultUrl(), {SizedEvent(id)}, nullptr, nullptr));
        order.push_back(id);
    }
    front_->Exit(true, 30000);
    ASSERT_TRUE(front_->GetReportThread().HasEnded());
    ExpectTheNewestKept(temp_.Path(), path, order, 1024 * 1024, "20,000 events at 1M");
}

// An event whose record alone is larger than half the bound can never be kept: it is
// dropped by itself, wherever it stands in what was posted with it, and the events around
// it and an earlier session's records, which fit, are kept in their order.
TEST_F(PackFileBoundTest, AnEventThatCanNeverFitIsDroppedAloneWhereverItStands) {
    const struct {
        const char* what;
        int before;  // small events posted with it, before and after it
        int after;
    } cases[] = {{"first", 0, 5}, {"in the middle", 5, 5}, {"last", 5, 0}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string path = temp_.Path() + "pack.qxdr";
        std::filesystem::remove(path);
        std::filesystem::remove_all(temp_.Path() + "reports/");
        std::filesystem::create_directories(temp_.Path() + "reports/");
        datareport::SPackRecord earlier{TestFront::BuiltInReportUrl(), {}, true};
        std::vector<std::string> expected;
        for (int i = 0; i < 10; ++i) {
            earlier.events.push_back({{"eid", "old"}, {"id", "old" + std::to_string(i)}});
            expected.push_back("old" + std::to_string(i));
        }
        ASSERT_TRUE(datareport::CPackFile::WriteNew(path, {earlier}));
        ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", "8K");
        StartWithServiceDown(path);
        std::vector<KeyValueMap> posted;
        for (int i = 0; i < test.before + 1 + test.after; ++i) {
            const std::string id = "new" + std::to_string(i);
            posted.push_back(i == test.before ? KeyValueMap{{"eid", "big"}, {"id", id}, {"pad", std::string(9000, 'b')}}
                                              : KeyValueMap{{"eid", "small"}, {"id", id}});
            if (i != test.before) {
                expected.push_back(id);
            }
        }
        ASSERT_TRUE(front_->PostImmediately(front_->GetDefaultUrl(), posted, nullptr, nullptr));
        front_->Exit(true, 30000);
        ASSERT_TRUE(front_->GetReportThread().HasEnded());
        std::vector<std::string> kept;
        for (const KeyValueMap& event : PackedEvents(path)) {
            kept.push_back(event.at("id"));
        }
        EXPECT_EQ(kept, expected);
        const std::vector<std::string> line = LastStatisticsLine(temp_.Path() + "reports/");
        ASSERT_EQ(line.size(), datareport::CReportContext::kStatisticsFields);
        EXPECT_EQ(std::stoull(line[4 + datareport::CReportCounters::kItemsDropped]), 1u) << "the large event alone";
        front_.reset();
    }
}

TEST(DataReportInstanceTest, TheProcessHasOneFrontObjectThatStartsUninitialised) {
    qxdata_report_telvo::DataReport* front = qxdata_report_telvo::GetDataReport();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(qxdata_report_telvo::GetDataReport(), front);
    EXPECT_EQ(front->State(), qxdata_report_telvo::DataReport::kMade);
    EXPECT_FALSE(front->PostImmediately(u"u", {{{"eid", "x"}}}, nullptr, nullptr));
    EXPECT_EQ(front->GetSessionId(), "");
}

}  // namespace
