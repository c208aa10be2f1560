// The report front object over a stand-in report thread: Init's checks and timers,
// batches of at most 20 events, silent mode, Run and Exit, the machine id in the
// registry, machine-id callbacks, the session record and the standard events.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datareport/files/file_locks.h"
#include "datareport/front/basic_data_report.h"
#include "datareport/identity/c_registrystore.h"
#include "datareport/packfile/c_packfile.h"
#include "datareport/packfile/pack_format.h"
#include "datareport/text/text_conversion.h"
#include "datareport/text/text_helpers.h"
#include "datareport/threads/c_threadtimers.h"
#include "fake_report_thread.h"
#include "datareport/pipeline/report_test_support.h"
#include "support/case_in_child.h"
#include "support/pack_file_sharing.h"

namespace {

using client_test::Eventually;
using datareport::CPackFile;
using datareport::CRegistryStore;
using datareport::SPackRecord;
using datareport::CThreadTimers;
using datareport::KeyValueMap;
using qxdata_report_telvo::BasicDataReport;
using test_support::FakeReportThread;

// The records of the pack file at path, read as its format says; none when it is missing.
std::vector<SPackRecord> RecordsIn(const std::string& path) {
    std::vector<SPackRecord> records;
    std::ifstream in(path, std::ios::binary);
    if (in.good()) {
        EXPECT_TRUE(datareport::ParsePackFile(std::string(std::istreambuf_iterator<char>(in), {}), records)) << path;
    }
    return records;
}

// The front with its protected helpers open to the tests.
class FrontUnderTest : public BasicDataReport<FakeReportThread> {
public:
    using BasicDataReport::BasicDataReport;
    using BasicDataReport::KeepSessionRecord;
    using BasicDataReport::RestoreRecords;
    using BasicDataReportBase::queues_;
    using BasicDataReportBase::restoredRecords_;
};

constexpr const char* kFirstKey = FrontUnderTest::kFirstMachineIdKey;
constexpr const char* kSecondKey = FrontUnderTest::kSecondMachineIdKey;

class DataReportTest : public ::testing::Test {
protected:
    FrontUnderTest& Front() { return front_; }
    FakeReportThread& Thread() { return front_.GetReportThread(); }
    bool Init(uint32_t heartbeatMs = 30000, uint32_t switches = 0, bool debug = false) {
        return front_.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", heartbeatMs, nullptr, u"",
                           switches, debug);
    }
    // As Init, with the session's unsent events kept in (and restored from) the pack file at path.
    bool InitWithPackFile(const std::string& path) {
        return front_.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                           datareport::Utf8ToUtf16(path), 0, false);
    }
    std::vector<KeyValueMap> Events(size_t count) {
        std::vector<KeyValueMap> events;
        for (size_t i = 0; i < count; ++i) {
            events.push_back({{"eid", "e" + std::to_string(i)}});
        }
        return events;
    }

    test_support::TempDirectory registryRoot_;
    CRegistryStore registry_{registryRoot_.Path() + "config"};
    int computed_ = 0;
    FrontUnderTest front_{registry_, [this] {
                         ++computed_;
                         return std::string("0123456789abcdef0123456789abcdef");
                     }};
};

TEST_F(DataReportTest, InitRefusesBadArgumentsAndLeavesNoTimers) {
    const size_t timersBefore = CThreadTimers::Instance().Count();
    struct Case {
        std::u16string url;
        std::string appKey;
        std::string product;
        uint32_t heartbeat;
    };
    const Case refused[] = {
        {u"u", "pas", "vellmark", 4999},
        {u"u", "", "vellmark", 30000},
        {u"u", "pas", "", 30000},
        {u"", "pas", "vellmark", 30000},
    };
    for (const Case& test : refused) {
        EXPECT_FALSE(Front().Init(test.url, test.appKey, test.product, test.heartbeat, nullptr, u"", 0, false));
        EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore);
    }
    Thread().canCreate = false;
    EXPECT_FALSE(Init());
    EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore);
    EXPECT_EQ(Front().HeartbeatTimer(), 0u);
    EXPECT_EQ(Front().State(), FrontUnderTest::kMade);
}

TEST_F(DataReportTest, InitStartsTheSessionWithTwoTimersAndASuspendedThread) {
    const size_t timersBefore = CThreadTimers::Instance().Count();
    int window = 0;
    const std::u16string packPath = datareport::Utf8ToUtf16(registryRoot_.Path() + "pack.bin");
    ASSERT_TRUE(Front().Init(u"https://a/d.gif", "pas", "vellmark", 5000, &window, packPath, 4, true));
    EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore + 2);
    EXPECT_EQ(Front().State(), FrontUnderTest::kInitialised);
    EXPECT_EQ(Thread().createdWith, u"");
    EXPECT_EQ(Thread().resumes, 0);
    EXPECT_EQ(Front().Window(), &window);
    EXPECT_EQ(Front().PackFile(), packPath);
    EXPECT_EQ(Front().GetDefaultUrl(), u"https://a/d.gif");
    EXPECT_EQ(Front().EventSwitches(), 4u);
    EXPECT_TRUE(Front().GetOutputDebugString());
    const std::string sessionId = Front().GetSessionId();
    EXPECT_EQ(sessionId.size(), 36u);
    EXPECT_EQ(Thread().sessionId, sessionId);
    EXPECT_EQ(Thread().product, "vellmark");
    EXPECT_EQ(Thread().startCallbacks.size(), 2u) << "the machine id, then the pack file";
    EXPECT_TRUE(Thread().keepsLeftovers);
    Front().SetMachineId("m");  // so that Exit need not wait for it
    Front().Exit(false, 0);
    EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore);
}

TEST_F(DataReportTest, PostsGoInBatchesOfTwenty) {
    EXPECT_FALSE(Front().PostImmediately(u"u", Events(3), nullptr, nullptr)) << "before Init";
    ASSERT_TRUE(Init());
    const std::pair<size_t, std::vector<size_t>> cases[] = {
        {41, {20, 20, 1}}, {45, {20, 20, 5}}, {40, {20, 20}}, {1, {1}}};
    for (const auto& [count, sizes] : cases) {
        Thread().batches.clear();
        EXPECT_TRUE(Front().PostImmediately(u"u", Events(count), nullptr, nullptr));
        EXPECT_EQ(Thread().BatchSizes(), sizes) << count;
    }
    EXPECT_EQ(Thread().batches.back().immediate, 1);
    EXPECT_EQ(Thread().batches.back().url, u"u");

    Thread().batches.clear();
    EXPECT_FALSE(Front().PostImmediately(u"", Events(1), nullptr, nullptr));
    EXPECT_FALSE(Front().PostImmediately(u"u", std::vector<KeyValueMap>(3), nullptr, nullptr));
    // Empty maps travel along with a non-empty one.
    std::vector<KeyValueMap> mixed(2);
    mixed.push_back({{"eid", "x"}});
    EXPECT_TRUE(Front().PostImmediately(u"u", mixed, nullptr, nullptr));
    EXPECT_EQ(Thread().BatchSizes(), (std::vector<size_t>{3}));

    // The priority is not tested or used.
    Thread().batches.clear();
    EXPECT_TRUE(Front().PostWithPriority(u"u", static_cast<qxdata_report_telvo::DataReportPriority>(7), Events(2),
                                         nullptr, nullptr));
    EXPECT_EQ(Thread().BatchSizes(), (std::vector<size_t>{2}));
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

TEST_F(DataReportTest, SilentModeAcceptsAndDropsAndFlushingChecksItsQueue) {
    ASSERT_TRUE(Init());
    Front().SetSilent(true);
    EXPECT_TRUE(Front().IsSilent());
    EXPECT_TRUE(Front().PostImmediately(u"u", Events(5), nullptr, nullptr));
    EXPECT_TRUE(Thread().batches.empty());
    Front().SetSilent(false);

    EXPECT_FALSE(Front().FlushWithPriority(static_cast<qxdata_report_telvo::DataReportPriority>(6)));
    EXPECT_FALSE(Front().FlushWithPriority(static_cast<qxdata_report_telvo::DataReportPriority>(-1)));
    EXPECT_TRUE(Front().FlushWithPriority(qxdata_report_telvo::kDataReportPriority5));
    Front().queues_[2].push_back({u"q", Events(21), 0, nullptr, nullptr});
    Front().Flush();
    EXPECT_EQ(Thread().BatchSizes(), (std::vector<size_t>{20, 1}));
    EXPECT_TRUE(Front().queues_[2].empty());
    EXPECT_FALSE(Front().SetMaxFlushPriority(6));
    EXPECT_TRUE(Front().SetMaxFlushPriority(3));
    EXPECT_EQ(Front().GetMaxFlushPriority(), 3u);
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

TEST_F(DataReportTest, ExitBeforeRunResumesSendsTheStartUpEventAndStops) {
    Front().Exit(true, 0);
    EXPECT_TRUE(Thread().stops.empty()) << "nothing to stop before Init";
    ASSERT_TRUE(Init(30000, 1));
    ASSERT_TRUE(Front().SetMachineId("m"));
    Front().queues_[0].push_back({u"q", Events(2), 0, nullptr, nullptr});
    Front().Exit(true, 0);
    EXPECT_EQ(Thread().resumes, 1);
    EXPECT_EQ(Front().State(), FrontUnderTest::kRunning);
    ASSERT_EQ(Thread().batches.size(), 2u);
    const KeyValueMap& startUp = Thread().batches[0].events[0];
    EXPECT_EQ(startUp.at("act"), "ods_action_log");
    EXPECT_EQ(startUp.at("eid"), "startup");
    EXPECT_EQ(startUp.at("session_id"), Front().GetSessionId());
    EXPECT_EQ(startUp.at("dty"), "pas");
    EXPECT_EQ(startUp.at("pro"), "vellmark");
    EXPECT_EQ(startUp.at("ati").size(), 14u);
    EXPECT_EQ(Thread().batches[1].url, u"q") << "the flushed queue";
    EXPECT_EQ(Thread().stops, (std::vector<uint32_t>{0}));
    EXPECT_EQ(Front().TickTimer(), 0u);
    EXPECT_EQ(Front().HeartbeatTimer(), 0u);
}

TEST_F(DataReportTest, WithTheSwitchesOffNoStandardEventIsSent) {
    ASSERT_TRUE(Init(30000, 0));
    ASSERT_TRUE(Front().SetMachineId("m"));
    Front().Run();
    Front().PostHeartBeatEvent();
    Front().Exit(true, 10000);
    EXPECT_TRUE(Thread().batches.empty());
    EXPECT_EQ(Thread().stops, (std::vector<uint32_t>{10000}));
}

TEST_F(DataReportTest, HeartbeatsReuseTheirEventAndTheTimersFireOnDispatch) {
    ASSERT_TRUE(Init(5000, 4 | 2));
    const int64_t start = CThreadTimers::NowMs();
    CThreadTimers::Instance().DispatchAt(start + 300);
    EXPECT_EQ(Thread().deliveries, 1) << "the 250 ms tick";
    EXPECT_TRUE(Thread().batches.empty());
    CThreadTimers::Instance().DispatchAt(start + 5100);
    ASSERT_EQ(Thread().batches.size(), 1u);
    EXPECT_EQ(Thread().batches[0].events[0].at("eid"), "heartbeat");
    EXPECT_EQ(Thread().batches[0].events[0].count("dur"), 1u);
    Front().PostHeartBeatEvent();
    ASSERT_EQ(Thread().batches.size(), 2u);
    EXPECT_EQ(Thread().batches[1].events[0].at("session_id"), Thread().batches[0].events[0].at("session_id"));

    Front().SetMachineId("m");
    Thread().batches.clear();
    Front().Exit(false, 0);
    std::vector<std::string> ids;
    for (const auto& batch : Thread().batches) {
        ids.push_back(batch.events[0].at("eid"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"heartbeat", "endup"}));
}

// After Exit nothing would send a post: whatever builds it, it is refused and counted with
// the dropped items. A post refused as before Init (no URL, no event with a pair) is not
// counted. A second Exit goes through its steps again, and its closing events are refused
// the same way.
TEST_F(DataReportTest, APostAfterExitIsRefusedAndCounted) {
    ASSERT_TRUE(Init(30000, FrontUnderTest::kHeartbeatEvent | FrontUnderTest::kEndUpEvent));
    ASSERT_TRUE(Front().SetMachineId("m"));
    Front().Run();
    Front().Exit(true, 1000);
    const size_t handed = Thread().batches.size();
    ASSERT_EQ(handed, 2u) << "the heartbeat and end-up events, before the stop";
    ASSERT_TRUE(Front().PostEventStart(u"timed"));
    const struct {
        const char* what;
        std::function<bool()> post;
        uint64_t events;
    } cases[] = {
        {"PostImmediately", [&] { return Front().PostImmediately(u"u", Events(3), nullptr, nullptr); }, 3},
        {"PostWithPriority",
         [&] { return Front().PostWithPriority(u"u", qxdata_report_telvo::kDataReportPriority2, Events(21), nullptr,
                                               nullptr); },
         21},
        {"SendCustomEvent", [&] { return Front().SendCustomEvent("late", "", "", -1, true); }, 1},
        {"PostCustomEvent", [&] { return Front().PostCustomEvent("late", "", "", -1, true); }, 1},
        {"SendCustomEventExt", [&] { return Front().SendCustomEventExt("late", "", "", -1, true, {{"k", "v"}}); }, 1},
        {"SendErrorEventEx", [&] { return Front().SendErrorEventEx("late", "", "", -1, true); }, 1},
        {"SendErrorEvent", [&] { return Front().SendErrorEvent("late", "content", nullptr); }, 1},
        {"PostEventDurEnd", [&] { return Front().PostEventDurEnd(u"timed", nullptr); }, 1},
    };
    uint64_t dropped = 0;
    for (const auto& test : cases) {
        EXPECT_FALSE(test.post()) << test.what;
        dropped += test.events;
        EXPECT_EQ(Thread().dropped, dropped) << test.what;
    }
    EXPECT_FALSE(Front().PostImmediately(u"", Events(1), nullptr, nullptr));
    EXPECT_FALSE(Front().PostImmediately(u"u", std::vector<KeyValueMap>(2), nullptr, nullptr));
    EXPECT_EQ(Thread().dropped, dropped);
    EXPECT_EQ(Thread().batches.size(), handed) << "nothing reached the stopped thread";

    Front().Exit(true, 1000);
    EXPECT_EQ(Thread().stops, (std::vector<uint32_t>{1000, 1000})) << "the second Exit stops again";
    EXPECT_EQ(Thread().batches.size(), handed);
    EXPECT_EQ(Thread().dropped, dropped + 2) << "its heartbeat and end-up events";
}

TEST_F(DataReportTest, TheMachineIdComesFromTheRegistryKeysInTurn) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        std::string expected;
        std::string firstAfter;
        std::string secondAfter;
    };
    const std::string computed = "0123456789abcdef0123456789abcdef";
    const std::string tooLong(33, 'a');
    const Case cases[] = {
        {"neither key", nullptr, nullptr, computed, computed, computed},
        {"both keys, different", "x", "y", "x", "x", "x"},
        {"only the second key", nullptr, "y", "y", "y", "y"},
        {"only the first key", "x", nullptr, "x", "x", "x"},
        {"a first value too long", tooLong.c_str(), "y", "y", "y", "y"},
    };
    for (const Case& test : cases) {
        test_support::TempDirectory root;
        CRegistryStore registry(root.Path() + "config");
        if (test.first != nullptr) {
            ASSERT_TRUE(registry.WriteString(kFirstKey, "mid", test.first));
        }
        if (test.second != nullptr) {
            ASSERT_TRUE(registry.WriteString(kSecondKey, "mid", test.second));
        }
        FrontUnderTest front(registry, [&] { return computed; });
        EXPECT_EQ(front.GetMachineIdTimeout(10000), test.expected) << test.what;
        std::string first;
        std::string second;
        registry.ReadString(kFirstKey, "mid", first);
        registry.ReadString(kSecondKey, "mid", second);
        EXPECT_EQ(first, test.firstAfter) << test.what;
        EXPECT_EQ(second, test.secondAfter) << test.what;
    }
}

TEST_F(DataReportTest, AnEmptyMachineIdIsNeitherKeptNorTrusted) {
    ASSERT_TRUE(registry_.WriteString(kFirstKey, "mid", ""));
    FrontUnderTest front(registry_, [] { return std::string(); });
    EXPECT_EQ(front.LoadMachineId(), "");
    std::string stored = "unread";
    EXPECT_TRUE(registry_.ReadString(kFirstKey, "mid", stored));
    EXPECT_EQ(stored, "");
    EXPECT_FALSE(registry_.ReadString(kSecondKey, "mid", stored));
}

TEST_F(DataReportTest, SetMachineIdWorksOnlyBeforeRunAndBeforeTheIdIsKnown) {
    EXPECT_EQ(Front().TryGetMachineId(), "");
    EXPECT_TRUE(Front().SetMachineId("given"));
    EXPECT_EQ(Front().TryGetMachineId(), "given");
    EXPECT_FALSE(Front().SetMachineId("other"));
    EXPECT_EQ(Front().LoadMachineId(), "given");
    EXPECT_EQ(computed_, 0);

    FrontUnderTest running(registry_, [] { return std::string("m"); });
    ASSERT_TRUE(running.Init(u"u", "a", "p", 30000, nullptr, u"", 0, false));
    running.Run();
    EXPECT_FALSE(running.SetMachineId("late"));
    // Once running, the id is waited for (here it never comes).
    EXPECT_EQ(running.GetMachineIdTimeout(20), "");
    running.GetReportThread().RunStartCallbacks();
    EXPECT_EQ(running.GetMachineIdTimeout(20), "m");
    running.Exit(false, 0);
}

void NoteMachineId(const std::string& machineId, void* seen) {
    static_cast<std::vector<std::string>*>(seen)->push_back(machineId);
}

TEST_F(DataReportTest, MachineIdCallbacksRunAtTheFirstTickAfterTheIdIsKnown) {
    std::vector<std::string> seen;
    ASSERT_TRUE(Init());
    Front().AddMachineIdCallback(&NoteMachineId, &seen);
    Front().OnTimerTick();
    EXPECT_TRUE(seen.empty());
    Thread().RunStartCallbacks();  // the report thread learns the id
    Front().OnTimerTick();
    Front().OnTimerTick();
    EXPECT_EQ(seen, (std::vector<std::string>{"0123456789abcdef0123456789abcdef"}));
    Front().AddMachineIdCallback(&NoteMachineId, &seen);
    Front().OnTimerTick();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(Thread().machineIds, (std::vector<std::string>{"0123456789abcdef0123456789abcdef"}));
    Front().Exit(false, 0);
}

std::vector<std::string>& DebugLines() {
    static std::vector<std::string> lines;
    return lines;
}

TEST_F(DataReportTest, TheSessionRecordTravelsWithTheMachineIdOnceItIsKnown) {
    DebugLines().clear();
    datareport::SetDebugLineSink([](const std::string& line) { DebugLines().push_back(line); });
    ASSERT_TRUE(Init(30000, 0, true));
    const KeyValueMap record = {{"act", "zhwebevent"}, {"cha", "pc_mPelto"}, {"session_id", "s"}};
    Front().KeepSessionRecord(record);
    const uint32_t sessionTimer = Front().SessionInfoTimer();
    EXPECT_NE(sessionTimer, 0u);
    Front().KeepSessionRecord(record);
    EXPECT_EQ(Front().SessionInfoTimer(), sessionTimer) << "set once";
    EXPECT_TRUE(Front().IsSessionInfoHanded());
    ASSERT_EQ(Thread().commonParams.size(), 2u);
    EXPECT_EQ(Thread().commonParams[0], record);

    Front().PostSessionInfo();
    EXPECT_EQ(Thread().commonParams.size(), 2u) << "nothing before the machine id is known";
    Thread().RunStartCallbacks();
    ASSERT_EQ(Thread().commonParams.size(), 3u);
    KeyValueMap withId = record;
    withId["mid"] = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(Thread().commonParams[2], withId);
    ASSERT_EQ(DebugLines().size(), 1u);
    EXPECT_EQ(DebugLines()[0],
              "PostSessionInfo[act: zhwebevent, cha: pc_mPelto, session_id: s, mid: "
              "0123456789abcdef0123456789abcdef]\n");

    Front().Exit(false, 0);
    EXPECT_EQ(Front().SessionInfoTimer(), 0u);
    datareport::SetDebugLineSink(nullptr);
}

TEST_F(DataReportTest, RestoredRecordsArePostedAtTheNextTickOnce) {
    Front().OnTimerTick();
    EXPECT_EQ(Thread().deliveries, 0) << "nothing before Init";
    ASSERT_TRUE(Init());
    Front().RestoreRecords({{u"restored", Events(2), true}, {u"restored", Events(21), true}});
    Front().OnTimerTick();
    Front().OnTimerTick();
    EXPECT_EQ(Thread().BatchSizes(), (std::vector<size_t>{2, 20, 1}));
    EXPECT_EQ(Thread().deliveries, 2);
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

TEST_F(DataReportTest, AFullQueueWithoutAPackFileLosesPostsCountedAndSaysSo) {
    ASSERT_TRUE(Init());
    Thread().full = true;
    EXPECT_FALSE(Front().PostImmediately(u"u", Events(45), nullptr, nullptr));
    EXPECT_EQ(Thread().dropped, 45u);
    EXPECT_FALSE(Front().SendCustomEvent("lost", "", "", -1, true));
    EXPECT_FALSE(Front().PostCustomEvent("lost", "", "", -1, true));
    EXPECT_FALSE(Front().SendErrorEventEx("lost", "", "", -1, true));
    EXPECT_EQ(Thread().dropped, 48u);
    // Silent mode drops by design: taken, and not counted.
    Front().SetSilent(true);
    EXPECT_TRUE(Front().PostImmediately(u"u", Events(3), nullptr, nullptr));
    EXPECT_TRUE(Front().SendCustomEvent("quiet", "", "", -1, true));
    EXPECT_EQ(Thread().dropped, 48u);
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

// Records of 20 events each, numbered through all records.
std::vector<SPackRecord> Backlog(size_t records) {
    std::vector<SPackRecord> backlog;
    for (size_t r = 0; r < records; ++r) {
        SPackRecord record{u"restored", {}, true};
        for (size_t e = 0; e < 20; ++e) {
            record.events.push_back({{"eid", "backlog"}, {"n", std::to_string(r * 20 + e)}});
        }
        backlog.push_back(std::move(record));
    }
    return backlog;
}

TEST_F(DataReportTest, AStoredBacklogComesBackWholeInStepsAndEachEventOnce) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(1000)));
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();  // asks for the first step, on the report thread
    // The caller packs what is pending to the session's own file meanwhile: the restored
    // step goes back, and still comes once.
    ASSERT_TRUE(Front().PackNotSent(datareport::Utf8ToUtf16(path)));

    std::set<std::string> seen;
    size_t received = 0;
    size_t largestStep = 0;
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        size_t step = 0;
        for (const FakeReportThread::Batch& batch : Thread().batches) {
            for (const KeyValueMap& event : batch.events) {
                seen.insert(event.at("n"));
            }
            step += batch.events.size();
        }
        received += step;
        largestStep = std::max(largestStep, step);
        Thread().batches.clear();
        return received >= 20000;
    }));
    EXPECT_EQ(received, 20000u);
    EXPECT_EQ(seen.size(), 20000u);
    EXPECT_LE(largestStep, FrontUnderTest::kRestoreStepEvents + 20) << "in steps the report thread can take";
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes once every record is read";
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

TEST_F(DataReportTest, AStepIsTakenOnlyWhenTheReportThreadHasRoom) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(300)));
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();  // asks for the first step
    Thread().queuedEvents = FrontUnderTest::kRestoreStepEvents;  // the service is slow
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        return !Thread().batches.empty();
    })) << "the first step comes at a tick once it is read";
    for (int i = 0; i < 20; ++i) {
        Front().OnTimerTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t received = 0;
    for (const FakeReportThread::Batch& batch : Thread().batches) {
        received += batch.events.size();
    }
    EXPECT_EQ(received, 2060u) << "only the first step";
    // With the queue full as well, Exit writes everything back.
    Thread().full = true;
    EXPECT_TRUE(Front().PostImmediately(u"u", Events(45), nullptr, nullptr)) << "kept in the pack file";
    EXPECT_EQ(Thread().dropped, 0u);
    Front().SetMachineId("m");
    Front().Exit(false, 0);
    const std::vector<SPackRecord> left = RecordsIn(path);
    size_t events = 0;
    for (const SPackRecord& record : left) {
        events += record.events.size();
    }
    EXPECT_EQ(events, 6000u - 2060u + 45u);
}

// The steps taken back from the pack file are posted as older than the session's own posts,
// each step older than the one before; at Exit whatever the library still holds goes back
// to the file oldest first, whatever order it was handed over in (here the session's posts
// first), a step being read meanwhile waited for and put in its place. The file then holds
// its records in the order they were first posted, and each event once.
TEST_F(DataReportTest, WhatGoesBackAtExitGoesOldestFirst) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(300)));
    ASSERT_TRUE(InitWithPackFile(path));
    std::vector<KeyValueMap> posted;
    for (int i = 0; i < 30; ++i) {
        posted.push_back({{"eid", "new"}, {"n", std::to_string(6000 + i)}});
    }
    ASSERT_TRUE(Front().PostImmediately(u"u", posted, nullptr, nullptr));
    Thread().RunStartCallbacks();  // asks for the first step
    // Two steps posted; the tick that posts the second asks for a third.
    std::vector<int64_t> ages;
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        ages.clear();
        for (const FakeReportThread::Batch& batch : Thread().batches) {
            const int64_t age = qxdata_report_telvo::AgeOfOrder(batch.age);
            if (ages.empty() || ages.back() != age) {
                ages.push_back(age);
            }
        }
        return ages.size() >= 3;
    }));
    EXPECT_EQ(ages, (std::vector<int64_t>{0, qxdata_report_telvo::RestoredStepAge(1),
                                          qxdata_report_telvo::RestoredStepAge(2)}));
    // Nothing was sent: everything handed over comes back, in the order handed over.
    Thread().leftovers = Thread().batches;
    Front().SetMachineId("m");
    Front().Exit(false, 0);

    const std::vector<SPackRecord> left = RecordsIn(path);
    std::vector<int> numbers;
    for (const SPackRecord& record : left) {
        for (const KeyValueMap& event : record.events) {
            numbers.push_back(std::stoi(event.at("n")));
        }
    }
    ASSERT_EQ(numbers.size(), 6030u) << "every event kept";
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], static_cast<int>(i)) << "in the order first posted, each once";
    }
    EXPECT_EQ(Thread().dropped, 0u);
}

// A step taken back before any tick took it up is packed into the file again by
// PackNotSent, taken back once more, and then goes two ways: its first record to the
// report thread's queue, the rest back to the file, and at Exit what the queue held comes
// back too. Each piece of a step has an order of its own from the moment it comes back,
// so the file ends in the order the events were first posted, each once.
TEST_F(DataReportTest, AStepThatGoesTwoWaysKeepsItsOrder) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    const std::u16string packFile = datareport::Utf8ToUtf16(path);
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(5)));
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().room = 0;
    Thread().RunStartCallbacks();  // asks for the first step: the whole file
    ASSERT_TRUE(Front().PackNotSent(packFile));
    ASSERT_EQ(RecordsIn(path).size(), 5u) << "the step went back to the file";
    Thread().room = 20;
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        return !Thread().batches.empty();
    }));
    ASSERT_EQ(Front().restoredRecords_.size(), 4u) << "one record in the queue, four waiting";
    ASSERT_TRUE(Front().PackNotSent(packFile));
    Thread().leftovers = Thread().batches;
    Front().SetMachineId("m");
    Front().Exit(false, 0);
    std::vector<int> numbers;
    for (const SPackRecord& record : RecordsIn(path)) {
        for (const KeyValueMap& event : record.events) {
            numbers.push_back(std::stoi(event.at("n")));
        }
    }
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected) << "in the order first posted, each once";
}

// A step taken back while the report thread's queue fills up: its first batches are
// queued, the rest are refused and wait in memory, the session's later posts go to the
// pack file at once, and its earlier posts wait in the queue. At Exit what the queue holds
// goes in among what went to the file early, so that the file holds every event in the
// order first posted; under a bound it meets, the newest of them.
TEST_F(DataReportTest, AStepAndPostsRefusedByAFullQueueKeepTheirPlaceInTheFile) {
    const struct {
        const char* limit;
        bool bounded;
    } cases[] = {{"", false}, {"64K", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.limit);
        test_support::TempDirectory folder;
        const std::string path = folder.Path() + "unsent.pack";
        ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(300)));  // events 0 to 5999
        report_test::ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", test.limit);
        CRegistryStore registry(folder.Path() + "config");
        FrontUnderTest front(registry, [] { return std::string("0123456789abcdef0123456789abcdef"); });
        FakeReportThread& thread = front.GetReportThread();
        ASSERT_TRUE(front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                               datareport::Utf8ToUtf16(path), 0, false));
        const auto post = [&](int from, int count) {
            std::vector<KeyValueMap> events;
            for (int n = from; n < from + count; ++n) {
                events.push_back({{"eid", "new"}, {"n", std::to_string(n)}});
            }
            return front.PostImmediately(u"u", events, nullptr, nullptr);
        };
        ASSERT_TRUE(post(6000, 30));
        // The queue takes 1,000 events of the first step (of 2,060), and asks for no other.
        thread.room = 1000;
        thread.queuedEvents = FrontUnderTest::kRestoreStepEvents;
        thread.RunStartCallbacks();
        ASSERT_TRUE(Eventually([&] {
            front.OnTimerTick();
            return thread.batches.size() > 2;
        }));
        ASSERT_TRUE(post(6030, 60)) << "kept in the pack file";
        // Nothing was sent: what the queue holds comes back at Exit.
        thread.leftovers = thread.batches;
        front.SetMachineId("m");
        front.Exit(false, 0);

        std::vector<int> numbers;
        for (const SPackRecord& record : RecordsIn(path)) {
            for (const KeyValueMap& event : record.events) {
                numbers.push_back(std::stoi(event.at("n")));
            }
        }
        ASSERT_FALSE(numbers.empty());
        if (test.bounded) {
            EXPECT_LT(numbers.size(), 6090u) << "the bound was met";
        } else {
            EXPECT_EQ(numbers.size(), 6090u) << "every event kept";
        }
        // The newest, in the order first posted, each once; every other one counted.
        const int first = 6090 - static_cast<int>(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], first + static_cast<int>(i)) << "at " << i << " of " << numbers.size();
        }
        EXPECT_EQ(thread.dropped, static_cast<uint64_t>(first));
    }
}

// Lines the library wrote to its debug sink while one of these tests ran.
std::vector<std::string>& SinkLines() {
    static std::vector<std::string> lines;
    return lines;
}
void CaptureLine(const std::string& line) { SinkLines().push_back(line); }

// Another process holds the session's pack file (stopped in a debugger, say): PackNotSent
// keeps its bound all the same, and answers false with a warning line, writing nothing:
// without the file's flock it can neither tell the file nor write it. The records stay
// pending; once the file is let go, they go in, and a later run takes every record once,
// and nothing is left behind.
TEST_F(DataReportTest, PackNotSentKeepsItsBoundWhileAnotherProcessHoldsTheFile) {
    // Room for a loaded machine; a wait for the holder to let go lasts as long as it holds.
    constexpr auto kBound = std::chrono::milliseconds(FrontUnderTest::kPackNotSentWaitMs) + std::chrono::seconds(5);
    const std::string path = registryRoot_.Path() + "unsent.pack";
    const std::u16string packFile = datareport::Utf8ToUtf16(path);
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();
    Front().RestoreRecords(Backlog(3));
    {
        test_support::CLockHoldingProcess holder(path);
        ASSERT_TRUE(holder.Holds());
        bool packed = true;
        SinkLines().clear();
        datareport::SetDebugLineSink(&CaptureLine);
        const auto spent =
            test_support::TimeWhileHeld(holder, kBound, [&] { packed = Front().PackNotSent(packFile); });
        datareport::SetDebugLineSink(nullptr);
        EXPECT_FALSE(packed);
        EXPECT_LT(spent, kBound) << "PackNotSent waited for the other process";
        ASSERT_EQ(SinkLines().size(), 1u);
        EXPECT_NE(SinkLines()[0].find("another process held"), std::string::npos) << SinkLines()[0];
        EXPECT_EQ(test_support::NamesBeside(path), std::vector<std::string>{"unsent.pack"}) << "nothing written";
    }
    EXPECT_TRUE(Front().PackNotSent(packFile)) << "the file is let go";
    EXPECT_TRUE(Front().PackNotSent(packFile)) << "nothing is pending any more";
    Front().SetMachineId("m");
    Front().Exit(false, 0);

    CPackFile next(path);
    std::vector<SPackRecord> taken;
    for (int step = 0; step < 10; ++step) {
        std::vector<SPackRecord> portion;
        next.TakeRecords(SIZE_MAX, portion);
        taken.insert(taken.end(), portion.begin(), portion.end());
    }
    const std::vector<SPackRecord> backlog = Backlog(3);
    EXPECT_EQ(taken.size(), backlog.size());
    EXPECT_TRUE(std::is_permutation(taken.begin(), taken.end(), backlog.begin(), backlog.end())) << "each record once";
    EXPECT_TRUE(test_support::NamesBeside(path).empty()) << "nothing is left behind";
}

// A pack file's name leaves room, in its folder, for the longest name the library makes
// beside it (a side file's temporary file, 37 bytes longer): Init refuses a longer one,
// and PackNotSent a longer path of another file, each with a warning line that says why
// and without making anything; the records PackNotSent could not write stay pending, and
// the longest name takes them.
TEST_F(DataReportTest, APackFileNameLeavesRoomForEveryNameMadeBesideIt) {
    const std::string folder = registryRoot_.Path() + "names/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 37);
    // "<pack file>.<16 hex digits>.aside.~qxtmp.XXXXXX" must fit.
    const size_t longest = static_cast<size_t>(nameMax) - 37;
    EXPECT_EQ(CPackFile::LongestName(folder), longest);
    SinkLines().clear();
    datareport::SetDebugLineSink(&CaptureLine);
    const size_t timersBefore = CThreadTimers::Instance().Count();
    const std::string tooLong = folder + std::string(longest + 1, 'p');
    EXPECT_FALSE(InitWithPackFile(tooLong));
    EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore);
    EXPECT_EQ(Front().State(), FrontUnderTest::kMade);
    ASSERT_EQ(SinkLines().size(), 1u);
    EXPECT_NE(SinkLines()[0].find(std::to_string(longest + 1) + " bytes"), std::string::npos) << SinkLines()[0];
    EXPECT_NE(SinkLines()[0].find(std::to_string(longest) + " at most"), std::string::npos) << SinkLines()[0];

    const std::string path = folder + "unsent.pack";
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();
    const std::vector<SPackRecord> records = {{u"https://r/d.gif", {{{"eid", "a"}}, {{"eid", "b"}}}, true}};
    Front().RestoreRecords(records);
    EXPECT_FALSE(Front().PackNotSent(datareport::Utf8ToUtf16(tooLong)));
    EXPECT_EQ(SinkLines().size(), 2u);
    const std::string fits = folder + std::string(longest, 'q');
    ASSERT_TRUE(Front().PackNotSent(datareport::Utf8ToUtf16(fits))) << "the records stayed pending";
    EXPECT_EQ(RecordsIn(fits), records);
    datareport::SetDebugLineSink(nullptr);
    EXPECT_EQ(SinkLines().size(), 2u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::string(longest, 'q')}) << "nothing made for the longer names";
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

// The events with an "n" that the front handed to the report thread, and those a pack
// file and its side files hold (none when there is no file), each as often as it was
// found.
std::map<std::string, int> NumbersPostedAndKept(const FakeReportThread& thread, const std::string& path) {
    std::map<std::string, int> found;
    for (const FakeReportThread::Batch& batch : thread.batches) {
        for (const KeyValueMap& event : batch.events) {
            if (event.count("n") != 0) {
                ++found[event.at("n")];
            }
        }
    }
    std::vector<std::string> kept = {path};
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    for (const std::string& name : test_support::NamesBeside(path)) {
        if (name.size() > 6 && name.compare(name.size() - 6, 6, CPackFile::kSideFileSuffix) == 0) {
            kept.push_back(folder + name);
        }
    }
    for (const std::string& file : kept) {
        for (const SPackRecord& record : RecordsIn(file)) {
            for (const KeyValueMap& event : record.events) {
                ++found[event.at("n")];
            }
        }
    }
    return found;
}

// PackNotSent to the session's own file while the next step is being read from it: the
// step has left the file, so it is waited for and written back with the rest. Whatever
// happens to the process after the call, every event is posted or in the file, once.
TEST_F(DataReportTest, PackingWhileAStepIsReadKeepsThatStep) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(300)));
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();
    // The tick that posts the first step asks for the next.
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        return !Thread().batches.empty();
    }));
    ASSERT_TRUE(Front().PackNotSent(datareport::Utf8ToUtf16(path)));
    const std::map<std::string, int> found = NumbersPostedAndKept(Thread(), path);
    EXPECT_EQ(found.size(), 6000u) << "every event posted or kept";
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](const auto& entry) { return entry.second == 1; }))
        << "and none twice";
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}

// A write of the pack file that failed earlier (counted as dropped then) does not make
// PackNotSent to the session's own file fail after it wrote: its records would stay
// pending and be posted while the file holds them too.
TEST_F(DataReportTest, PackingAfterAnEarlierFailedWriteSendsEachRecordOnce) {
    const std::string folder = registryRoot_.Path() + "later";
    const std::string path = folder + "/unsent.pack";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();  // no file yet: nothing restored
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    Thread().full = true;
    EXPECT_TRUE(Front().PostImmediately(u"u", Events(5), nullptr, nullptr)) << "handed to the pack file";
    // Its write fails (the folder went), and is counted.
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        return Thread().dropped == 5;
    }));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Front().RestoreRecords(Backlog(2));
    ASSERT_TRUE(Front().PackNotSent(datareport::Utf8ToUtf16(path)));

    Thread().full = false;
    std::map<std::string, int> found;
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        found = NumbersPostedAndKept(Thread(), path);
        return found.size() >= 40 && !std::filesystem::exists(path);
    }));
    // A few more ticks: nothing more may come.
    for (int tick = 0; tick < 4; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Front().OnTimerTick();
    }
    found = NumbersPostedAndKept(Thread(), path);
    EXPECT_EQ(found.size(), 40u) << "every restored event posted";
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](const auto& entry) { return entry.second == 1; }))
        << "and none twice";
    EXPECT_EQ(Thread().dropped, 5u);
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}


// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder of the tests of the own file's spellings: "home/pack.qxdr" holding 300
// records of 20 events, a linked folder "linked" and a symbolic link "home/alias" to the
// file. Answers the file's path.
std::string MakeOwnFileFolder(const test_support::TempDirectory& temp) {
    const std::string home = temp.Path() + "home/";
    EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
    EXPECT_EQ(::symlink("home", (temp.Path() + "linked").c_str()), 0);
    EXPECT_EQ(::symlink("pack.qxdr", (home + "alias").c_str()), 0);
    EXPECT_TRUE(CPackFile::WriteNew(home + "pack.qxdr", Backlog(300)));
    return home + "pack.qxdr";
}

// Starts a session of the pack file at path (running started between Init and the start of
// the report thread) and ticks until its first step is posted: that tick asks for the next
// step, which PackNotSent then waits for.
bool StartWithFirstStep(FrontUnderTest& front, const std::string& path, const std::function<void()>& started) {
    if (!front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                    datareport::Utf8ToUtf16(path), 0, false)) {
        return false;
    }
    started();
    front.GetReportThread().RunStartCallbacks();
    return Eventually([&] {
        front.OnTimerTick();
        return !front.GetReportThread().batches.empty();
    });
}

// Each of the 300 records' events is posted or kept, once, and the link to the file stays.
void ExpectEveryEventOnce(const FakeReportThread& thread, const std::string& path, const char* what) {
    const std::map<std::string, int> found = NumbersPostedAndKept(thread, path);
    EXPECT_EQ(found.size(), 6000u) << what << ": every event posted or kept";
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](const auto& entry) { return entry.second == 1; }))
        << what << ": and none twice";
    EXPECT_EQ(test_support::LinkTarget(path.substr(0, path.rfind('/') + 1) + "alias"), "pack.qxdr") << what;
}

// PackNotSent given the session's own pack file under another spelling (through "." or
// "//", a linked folder, a symbolic link to the file, a second name of it) while a step is
// being read from it: the records go behind the file's own, as with the path Init was
// given. Every event is posted or in the file, once, and a link given stays a link.
TEST_F(DataReportTest, PackNotSentToAnySpellingOfTheOwnFileKeepsEveryEventOnce) {
    const struct {
        const char* what;
        const char* spelling;  // beside the folder "home" of the pack file
    } cases[] = {
        {"a dot", "home/./pack.qxdr"},
        {"a double slash", "home//pack.qxdr"},
        {"a linked folder", "linked/pack.qxdr"},
        {"a symbolic link to the file", "home/alias"},
        {"a hard link to the file", "home/second"},
    };
    for (const auto& test : cases) {
        test_support::TempDirectory temp;
        const std::string path = MakeOwnFileFolder(temp);
        const std::string home = temp.Path() + "home/";
        FrontUnderTest front{registry_, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
        // A second name made during the session (Init refuses a file that has one).
        ASSERT_TRUE(StartWithFirstStep(front, path, [&] {
            ASSERT_EQ(::link(path.c_str(), (home + "second").c_str()), 0);
        })) << test.what;
        ASSERT_TRUE(front.PackNotSent(datareport::Utf8ToUtf16(temp.Path() + test.spelling))) << test.what;
        ExpectEveryEventOnce(front.GetReportThread(), path, test.what);
        struct stat own {};
        struct stat second {};
        ASSERT_EQ(::stat(path.c_str(), &own), 0);
        ASSERT_EQ(::stat((home + "second").c_str(), &second), 0);
        EXPECT_EQ(own.st_ino, second.st_ino) << test.what << ": the second name is still the file's";
        front.SetMachineId("m");
        front.Exit(false, 0);
    }
}

// A pack path that is the host's symbolic link to a file elsewhere: a session that reads
// the file to its end and one that writes it again leave the link as it was; the file it
// names holds the records, each posted once, and nothing is made beside the link.
TEST_F(DataReportTest, APackPathThatIsALinkStaysTheHostsLink) {
    const std::string home = registryRoot_.Path() + "home/";
    const std::string store = registryRoot_.Path() + "store/";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    const std::string link = home + "pack.qxdr";
    const std::string target = store + "store.qxdr";
    ASSERT_EQ(::symlink("../store/store.qxdr", link.c_str()), 0);
    ASSERT_TRUE(CPackFile::WriteNew(target, Backlog(3)));

    ASSERT_TRUE(InitWithPackFile(link));
    Thread().RunStartCallbacks();
    std::map<std::string, int> posted;
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        posted = NumbersPostedAndKept(Thread(), std::string());  // the posted ones only
        return posted.size() >= 60;
    }));
    EXPECT_EQ(posted.size(), 60u);
    EXPECT_FALSE(std::filesystem::exists(target)) << "the emptied file goes";
    EXPECT_TRUE(std::all_of(posted.begin(), posted.end(), [](const auto& entry) { return entry.second == 1; }))
        << "each event posted once";
    EXPECT_EQ(test_support::LinkTarget(link), "../store/store.qxdr") << "the emptied file went, the link stays";
    Front().SetMachineId("m");
    Front().Exit(false, 0);
    EXPECT_EQ(test_support::LinkTarget(link), "../store/store.qxdr");

    FrontUnderTest next{registry_, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
    ASSERT_TRUE(next.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                          datareport::Utf8ToUtf16(link), 0, false));
    next.GetReportThread().RunStartCallbacks();
    next.GetReportThread().full = true;
    std::vector<KeyValueMap> events;
    for (int i = 0; i < 45; ++i) {
        events.push_back({{"eid", "later"}, {"n", std::to_string(100 + i)}});
    }
    ASSERT_TRUE(next.PostImmediately(u"u", events, nullptr, nullptr)) << "kept in the pack file";
    next.SetMachineId("m");
    next.Exit(false, 0);
    EXPECT_EQ(test_support::LinkTarget(link), "../store/store.qxdr") << "the file written again, the link stays";
    std::map<std::string, int> kept;
    for (const SPackRecord& record : RecordsIn(target)) {
        for (const KeyValueMap& event : record.events) {
            ++kept[event.at("n")];
        }
    }
    EXPECT_EQ(kept.size(), 45u);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_EQ(NamesIn(home), std::vector<std::string>{"pack.qxdr"}) << "nothing made beside the link";
}

// A pack path that names what can hold no pack file (a folder, a fifo, a socket, a device,
// a loop of links, or a path through a file) is refused like a name that is too long:
// false before any timer or thread, one warning line that says why and shows the path
// as one line, and nothing made.
TEST_F(DataReportTest, APathThatCanHoldNoPackFileIsRefusedAloud) {
    const std::string folder = registryRoot_.Path() + "kinds/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "odd\nname\t\x1b\\").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((folder + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("loop2", (folder + "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (folder + "loop2").c_str()), 0);
    ASSERT_EQ(::symlink("folder", (folder + "to-folder").c_str()), 0);
    std::ofstream(folder + "plain") << "x";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = folder + "socket";
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    const struct {
        std::string path;
        const char* why;
        std::string shown;  // the path as the line shows it
    } cases[] = {
        {folder + "folder", "it is a folder", folder + "folder"},
        {folder + "to-folder", "it is a folder", folder + "to-folder"},
        {folder + "fifo", "it is a fifo", folder + "fifo"},
        {socketPath, "it is a socket", socketPath},
        {"/dev/null", "it is a character device", "/dev/null"},
        {folder + "loop1", "loop of symbolic links", folder + "loop1"},
        {folder + "plain/pack.qxdr", "not a folder", folder + "plain/pack.qxdr"},
        {folder + "odd\nname\t\x1b\\", "it is a folder", folder + "odd\\nname\\t\\x1b\\\\"},
    };
    const std::vector<std::string> before = NamesIn(folder);
    SinkLines().clear();
    datareport::SetDebugLineSink(&CaptureLine);
    for (const auto& test : cases) {
        SinkLines().clear();
        const size_t timersBefore = CThreadTimers::Instance().Count();
        EXPECT_FALSE(InitWithPackFile(test.path)) << test.shown;
        EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore) << test.shown;
        EXPECT_EQ(Front().State(), FrontUnderTest::kMade) << test.shown;
        if (SinkLines().size() != 1) {
            ADD_FAILURE() << test.shown << ": " << SinkLines().size() << " warning lines";
            continue;
        }
        const std::string& line = SinkLines()[0];
        EXPECT_NE(line.find("\"" + test.shown + "\""), std::string::npos) << line;
        EXPECT_NE(line.find(test.why), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line << ": one line";
        EXPECT_EQ(NamesIn(folder), before) << test.shown << ": nothing made";
    }
    datareport::SetDebugLineSink(nullptr);
    ::close(listener);
    // A file not made yet, and a dangling link, are taken: the file is made at the first write.
    ASSERT_EQ(::symlink("made-later", (folder + "dangling").c_str()), 0);
    EXPECT_TRUE(InitWithPackFile(folder + "dangling"));
    Front().SetMachineId("m");
    Front().Exit(false, 0);
}


// ---- The session's own pack file, told without a race; paths it could never write.

// Another game instance that rewrites the shared pack file over and over, as the library's
// own rewrite does: it opens the file, takes its flock, copies it unchanged to a new file
// and renames that over the path, under the flock. A process of its own, forked: it makes
// only system calls. What it has done is in memory shared with the test.
class CRewritingProcess {
public:
    struct SShared {
        std::atomic<uint64_t> renames{0};
        std::atomic<int> keptWaiting{0};  // 1 while it waits for another holder's flock
        std::atomic<int> stop{0};
    };

    CRewritingProcess(const std::string& path, const std::string& copy) {
        void* memory = ::mmap(nullptr, sizeof(SShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        shared_ = new (memory) SShared;
        pid_ = ::fork();
        if (pid_ == 0) {
            Rewrite(path.c_str(), copy.c_str(), *shared_);
        }
    }
    ~CRewritingProcess() {
        Stop();
        if (shared_ != nullptr) {
            ::munmap(shared_, sizeof(SShared));
        }
    }
    CRewritingProcess(const CRewritingProcess&) = delete;
    CRewritingProcess& operator=(const CRewritingProcess&) = delete;

    bool Runs() const { return pid_ > 0; }
    SShared& Shared() { return *shared_; }

    // Lets it finish the rewrite it is in and waits for it; true when it ended well.
    bool Stop() {
        if (pid_ <= 0) {
            return false;
        }
        shared_->stop.store(1);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    [[noreturn]] static void Rewrite(const char* path, const char* copy, SShared& shared) {
        static char buffer[64 * 1024];
        // The files it replaced last stay open, so that their inode numbers are not given
        // to the next copies: a look before a rename and one after it find two numbers.
        static int replaced[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        uint64_t made = 0;
        const timespec pause{0, 100 * 1000};
        while (shared.stop.load() == 0) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ::nanosleep(&pause, nullptr);
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                shared.keptWaiting.store(1);
                const int locked = ::flock(fd, LOCK_EX);
                shared.keptWaiting.store(0);
                if (locked != 0) {
                    ::_exit(1);
                }
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd, &held) != 0 || ::fstatat(AT_FDCWD, path, &named, 0) != 0 ||
                held.st_ino != named.st_ino) {
                ::close(fd);  // replaced meanwhile
                continue;
            }
            const int out = ::open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) {
                ::_exit(1);
            }
            for (;;) {
                const ssize_t got = ::read(fd, buffer, sizeof(buffer));
                if (got < 0) {
                    ::_exit(1);
                }
                if (got == 0) {
                    break;
                }
                if (::write(out, buffer, static_cast<size_t>(got)) != got) {
                    ::_exit(1);
                }
            }
            if (::close(out) != 0 || ::rename(copy, path) != 0) {
                ::_exit(1);
            }
            shared.renames.fetch_add(1);
            int& oldest = replaced[made++ % std::size(replaced)];
            if (oldest >= 0) {
                ::close(oldest);
            }
            oldest = fd;
            ::nanosleep(&pause, nullptr);
        }
        ::_exit(0);
    }

    SShared* shared_ = nullptr;
    pid_t pid_ = -1;
};

// Makes the window between two looks at the pack file certain: while armed, on the thread
// that armed it, every look (stat) at one of the watched paths after the first waits until
// the rewriting process has put one more copy in place, or is kept waiting by a flock
// (then nothing can be put in place until that is let go).
struct SLookWindow {
    std::atomic<bool> armed{false};
    std::atomic<std::thread::id> thread;
    std::vector<std::string> watched;
    int looks = 0;
    CRewritingProcess* rewriter = nullptr;

    void Arm(CRewritingProcess& by, std::vector<std::string> paths) {
        rewriter = &by;
        watched = std::move(paths);
        looks = 0;
        thread = std::this_thread::get_id();
        armed.store(true);
    }
    void Disarm() { armed.store(false); }

    void Look(const char* path) {
        if (!armed.load() || std::this_thread::get_id() != thread ||
            std::find(watched.begin(), watched.end(), path) == watched.end() || ++looks < 2) {
            return;
        }
        // A rename counted after this point may have been made before it: the second one
        // counted is made after it.
        CRewritingProcess::SShared& shared = rewriter->Shared();
        const uint64_t before = shared.renames.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shared.renames.load() < before + 2 && shared.keptWaiting.load() == 0 &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
};

SLookWindow& LookWindow() {
    static SLookWindow window;
    return window;
}

}  // namespace

// Every look at a file in this program passes here: the library's, linked in, as well.
extern "C" int stat(const char* __restrict path, struct stat* __restrict status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = reinterpret_cast<Stat>(::dlsym(RTLD_NEXT, "stat"));
    LookWindow().Look(path);
    return real(path, status);
}

namespace {

// Another instance rewrites the shared pack file in a loop while PackNotSent is given the
// path Init was given, or another spelling of it, with a step taken back pending: the own
// file is told without looking at what the path names (a look, then the other instance's
// rename, then a second look would find two files), and the records go behind the file's.
// Nothing is lost, nothing is there twice, and the file stays the shared pack file.
TEST_F(DataReportTest, TheOwnFileIsToldWithoutARaceWhileAnotherInstanceRewritesIt) {
    const struct {
        const char* what;
        const char* spelling;  // beside the folder "home" of the pack file; empty: the path given to Init
    } cases[] = {
        {"the same string", ""},
        {"a dot", "home/./pack.qxdr"},
        {"a double slash", "home//pack.qxdr"},
        {"a linked folder", "linked/pack.qxdr"},
        {"a symbolic link to the file", "home/alias"},
    };
    for (const auto& test : cases) {
        test_support::TempDirectory temp;
        const std::string path = MakeOwnFileFolder(temp);
        const std::string spelling = *test.spelling == '\0' ? path : temp.Path() + test.spelling;
        FrontUnderTest front{registry_, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
        std::unique_ptr<CRewritingProcess> rewriter;
        ASSERT_TRUE(StartWithFirstStep(front, path, [&] {
            rewriter = std::make_unique<CRewritingProcess>(path, temp.Path() + "rewrite.copy");
        })) << test.what;
        ASSERT_TRUE(rewriter->Runs());
        ASSERT_TRUE(Eventually([&] { return rewriter->Shared().renames.load() > 2; })) << test.what;
        LookWindow().Arm(*rewriter, {path, datareport::ResolvedFilePath(path), spelling});
        const bool packed = front.PackNotSent(datareport::Utf8ToUtf16(spelling));
        LookWindow().Disarm();
        EXPECT_TRUE(rewriter->Stop()) << test.what << ": the other instance rewrote the file throughout";
        EXPECT_TRUE(packed) << test.what;
        ExpectEveryEventOnce(front.GetReportThread(), path, test.what);
        front.SetMachineId("m");
        front.Exit(false, 0);
    }
}

// A warning line for each path, and that nothing else was written to the debug sink.
struct SRefusal {
    std::string path;
    const char* why;
};

void ExpectOneLineSaying(const SRefusal& test) {
    if (SinkLines().size() != 1) {
        ADD_FAILURE() << test.path << ": " << SinkLines().size() << " warning lines";
        return;
    }
    EXPECT_NE(SinkLines()[0].find(test.why), std::string::npos) << SinkLines()[0];
}

// The front refuses each path at Init before any timer or thread, and at PackNotSent of a
// session with records pending, each with one warning line that says why; the records
// stay pending (the next good path gets them), and a link at a refused path stays that
// link.
void ExpectRefusedAloud(FrontUnderTest& front, CRegistryStore& registry, const std::vector<SRefusal>& refusals,
                        const std::string& goodPath) {
    SinkLines().clear();
    datareport::SetDebugLineSink(&CaptureLine);
    for (const SRefusal& test : refusals) {
        SinkLines().clear();
        const std::string link = test_support::LinkTarget(test.path);
        const size_t timersBefore = CThreadTimers::Instance().Count();
        FrontUnderTest fresh{registry, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
        EXPECT_FALSE(fresh.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                                datareport::Utf8ToUtf16(test.path), 0, false))
            << test.path;
        EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore) << test.path;
        EXPECT_EQ(fresh.State(), FrontUnderTest::kMade) << test.path;
        ExpectOneLineSaying(test);
        EXPECT_EQ(test_support::LinkTarget(test.path), link) << test.path << ": the link stays";
    }

    ASSERT_TRUE(front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr,
                           datareport::Utf8ToUtf16(goodPath), 0, false));
    front.GetReportThread().RunStartCallbacks();
    const std::vector<SPackRecord> pending = Backlog(2);
    front.RestoreRecords(pending);
    for (const SRefusal& test : refusals) {
        SinkLines().clear();
        const std::string link = test_support::LinkTarget(test.path);
        struct stat before {};
        const bool there = ::lstat(test.path.c_str(), &before) == 0;
        EXPECT_FALSE(front.PackNotSent(datareport::Utf8ToUtf16(test.path))) << test.path;
        ExpectOneLineSaying(test);
        EXPECT_EQ(test_support::LinkTarget(test.path), link) << test.path << ": the link stays";
        struct stat after {};
        EXPECT_EQ(::lstat(test.path.c_str(), &after) == 0, there) << test.path;
        if (there) {
            EXPECT_EQ(after.st_ino, before.st_ino) << test.path << ": untouched";
        }
    }
    datareport::SetDebugLineSink(nullptr);
    const std::string next = goodPath + ".next";
    ASSERT_TRUE(front.PackNotSent(datareport::Utf8ToUtf16(next))) << "the records stayed pending";
    EXPECT_EQ(RecordsIn(next), pending);
    front.SetMachineId("m");
    front.Exit(false, 0);
}

// A pack path the session could never write is refused aloud, at Init and at PackNotSent:
// its folder does not exist, it is a link into a folder that does not exist or to a
// folder's name (never replaced by a file), or the pack file has a second name (whose
// rewrites would leave the other name on the old file).
TEST_F(DataReportTest, APathTheSessionCouldNeverWriteIsRefusedAloud) {
    const std::string folder = registryRoot_.Path() + "paths/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "there").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("missing/pack.qxdr", (folder + "into-missing").c_str()), 0);
    ASSERT_EQ(::symlink("chain-end", (folder + "chain").c_str()), 0);
    ASSERT_EQ(::symlink("../paths/missing/deeper/pack.qxdr", (folder + "chain-end").c_str()), 0);
    ASSERT_EQ(::symlink("absent/", (folder + "to-a-folder-name").c_str()), 0);
    ASSERT_EQ(::symlink("absent/..", (folder + "to-dot-dot").c_str()), 0);
    ASSERT_TRUE(CPackFile::WriteNew(folder + "named-twice.qxdr", Backlog(1)));
    ASSERT_EQ(::link((folder + "named-twice.qxdr").c_str(), (folder + "second-name.qxdr").c_str()), 0);
    const std::vector<SRefusal> refusals = {
        {folder + "missing/pack.qxdr", "its folder does not exist"},
        {folder + "into-missing", "leads into a folder that does not exist"},
        {folder + "chain", "leads into a folder that does not exist"},
        {folder + "to-a-folder-name", "names a folder, not a file"},
        {folder + "to-dot-dot", "names a folder, not a file"},
        {folder + "named-twice.qxdr", "a second name (a hard link)"},
        {folder + "second-name.qxdr", "a second name (a hard link)"},
    };
    ExpectRefusedAloud(Front(), registry_, refusals, folder + "there/pack.qxdr");
    EXPECT_EQ(NamesIn(folder + "there"), (std::vector<std::string>{"pack.qxdr.next"})) << "nothing else made";
    EXPECT_EQ(RecordsIn(folder + "second-name.qxdr"), Backlog(1));
}

// The rows of file permissions, in a process of its own whose user may not write what the
// test made: a folder it may not make files in, a pack file it may not write, one it may
// not read. Root may do all of these, so the process gives up root first.
TEST(DataReportPermissionsTest, DISABLED_APathThisUserMayNotWriteIsRefusedAloud) {
    const char* given = std::getenv("VM_TEST_PERMISSIONS_FOLDER");
    ASSERT_NE(given, nullptr);
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
        ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    }
    const std::string folder = given;
    if (::access((folder + "open").c_str(), W_OK | X_OK) != 0) {
        GTEST_SKIP() << "the test's folder " << folder << " cannot be reached by user " << ::geteuid()
                     << " (a temporary folder closed to other users)";
    }
    CRegistryStore registry(folder + "open/config");
    FrontUnderTest front{registry, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
    ExpectRefusedAloud(front, registry,
                       {{folder + "closed/pack.qxdr", "may not make files in its folder"},
                        {folder + "open/read-only.qxdr", "may not read and write it"},
                        {folder + "open/write-only.qxdr", "may not read and write it"}},
                       folder + "open/pack.qxdr");
}

TEST_F(DataReportTest, APathThisUserMayNotWriteIsRefusedAloud) {
    test_support::TempDirectory temp;
    const std::string folder = temp.Path();
    // Reachable by any user; what is in it is the test's.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder + "closed").c_str(), 0555), 0);
    ASSERT_EQ(::mkdir((folder + "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder + "open").c_str(), 0777), 0);
    ASSERT_TRUE(CPackFile::WriteNew(folder + "open/read-only.qxdr", Backlog(1)));
    ASSERT_TRUE(CPackFile::WriteNew(folder + "open/write-only.qxdr", Backlog(1)));
    ASSERT_EQ(::chmod((folder + "open/read-only.qxdr").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((folder + "open/write-only.qxdr").c_str(), 0222), 0);
    const std::string output = folder + "case.out";
    const int status = test_support::RunCaseInChild("DataReportPermissionsTest.DISABLED_APathThisUserMayNotWriteIsRefusedAloud",
                                                    {"VM_TEST_PERMISSIONS_FOLDER=" + folder}, output);
    std::ifstream in(output);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    if (said.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << said;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
    ::chmod((folder + "closed").c_str(), 0755);
}

// Init after the session's Exit starts nothing: the report thread is stopped for good,
// so it answers false with a warning line rather than true for a session that drops every
// post.
TEST_F(DataReportTest, InitAfterExitIsRefusedAloud) {
    ASSERT_TRUE(Init());
    Front().SetMachineId("m");
    Front().Exit(false, 0);
    SinkLines().clear();
    datareport::SetDebugLineSink(&CaptureLine);
    const size_t timersBefore = CThreadTimers::Instance().Count();
    EXPECT_FALSE(Init());
    datareport::SetDebugLineSink(nullptr);
    EXPECT_EQ(CThreadTimers::Instance().Count(), timersBefore);
    ASSERT_EQ(SinkLines().size(), 1u);
    EXPECT_NE(SinkLines()[0].find("Init after Exit"), std::string::npos) << SinkLines()[0];
    EXPECT_FALSE(Front().PostImmediately(u"u", Events(1), nullptr, nullptr));
}

// A second Init while the session runs, with the same pack path or another, answers false
// with a warning line and changes nothing of the running session: its timers, its session
// id, its pack file and the step it took back from it, which Exit then keeps.
TEST_F(DataReportTest, ASecondInitIsRefusedAloudAndTheSessionGoesOn) {
    const std::string path = registryRoot_.Path() + "unsent.pack";
    ASSERT_TRUE(CPackFile::WriteNew(path, Backlog(500)));
    ASSERT_TRUE(InitWithPackFile(path));
    Thread().RunStartCallbacks();
    Thread().full = true;
    // The first step is taken back; the full queue leaves it waiting here.
    ASSERT_TRUE(Eventually([&] {
        Front().OnTimerTick();
        return !Front().restoredRecords_.empty();
    }));
    const std::string session = Front().GetSessionId();
    const size_t timers = CThreadTimers::Instance().Count();
    for (const std::string& again : {path, registryRoot_.Path() + "other.pack"}) {
        SinkLines().clear();
        datareport::SetDebugLineSink(&CaptureLine);
        EXPECT_FALSE(InitWithPackFile(again)) << again;
        datareport::SetDebugLineSink(nullptr);
        ASSERT_EQ(SinkLines().size(), 1u) << again;
        EXPECT_NE(SinkLines()[0].find("refused Init while a session runs"), std::string::npos) << SinkLines()[0];
        EXPECT_EQ(Front().GetSessionId(), session);
        EXPECT_EQ(CThreadTimers::Instance().Count(), timers);
        EXPECT_EQ(Front().PackFile(), datareport::Utf8ToUtf16(path));
    }
    Front().SetMachineId("m");
    Front().Exit(false, 0);
    CPackFile next(path);
    std::vector<SPackRecord> taken;
    for (std::vector<SPackRecord> portion; next.TakeRecords(SIZE_MAX, portion), !portion.empty(); portion.clear()) {
        taken.insert(taken.end(), portion.begin(), portion.end());
    }
    const std::vector<SPackRecord> backlog = Backlog(500);
    EXPECT_TRUE(std::is_permutation(taken.begin(), taken.end(), backlog.begin(), backlog.end())) << taken.size();
}

}  // namespace
