// The events the front object builds itself (the session record, custom, error and timed
// events, their debug lines) and the event builders of the exported interface.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datareport/front/basic_data_report.h"
#include "datareport/front/c_eventdescriptions.h"
#include "datareport/front/event_builders.h"
#include "datareport/front/report_events.h"
#include "datareport/identity/c_registrystore.h"
#include "datareport/text/text_helpers.h"
#include "fake_report_thread.h"
#include "datareport/pipeline/report_test_support.h"

namespace {

using datareport::KeyValueMap;
using datareport::SBuiltEvent;
using qxdata_report_telvo::SessionInfo;
using test_support::FakeReportThread;

// The front on a fake report thread, with a tick counter the test moves.
class TestFront : public qxdata_report_telvo::BasicDataReport<FakeReportThread> {
public:
    using BasicDataReport::BasicDataReport;
    uint32_t tick = 1000;

protected:
    // Time stands still unless a test moves tick, so a measured duration is exact and does not
    // depend on how fast the machine runs.
    uint32_t CurrentTick() const override { return tick; }
};

// A global because the sink is a plain function with no object behind it. It outlives each
// fixture, so SetUp empties it to keep one test's lines out of the next.
std::vector<std::string> g_debugLines;
void CollectDebugLine(const std::string& line) { g_debugLines.push_back(line); }

class ReportEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_debugLines.clear();
        // Installed before Init so that lines written during start-up are collected too.
        datareport::SetDebugLineSink(&CollectDebugLine);
        ASSERT_TRUE(front_.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr, u"", 0,
                                true));
        front_.SetMachineId("0123456789abcdef0123456789abcdef");
    }
    void TearDown() override {
        // Exit comes before the sink is removed, so a line written while shutting down still has
        // somewhere to go.
        front_.Exit(false, 0);
        datareport::SetDebugLineSink(nullptr);
    }

    // Every event the front handed to the report thread, in order.
    std::vector<KeyValueMap> Sent() {
        // Flattens the batches into one list of copies, so callers need not know how events were
        // grouped when they were handed over.
        std::vector<KeyValueMap> events;
        for (const FakeReportThread::Batch& batch : front_.GetReportThread().batches) {
            events.insert(events.end(), batch.events.begin(), batch.events.end());
        }
        return events;
    }
    // With nothing sent this gives an empty map, so a following at() throws and fails the test
    // instead of reading back() of an empty vector.
    KeyValueMap LastSent() {
        const std::vector<KeyValueMap> events = Sent();
        return events.empty() ? KeyValueMap() : events.back();
    }

    // A session that InitSessionInfo accepts as it stands. Passport and the access time flag keep
    // their defaults; tests change single fields from here.
    static SessionInfo UpdaterSession() {
        SessionInfo info;
        info.channel = "pc_mPelto";
        info.runSource = "click";
        info.clientVersion = "1.0";
        info.updateVersion = "1.0";
        info.language = "zh_cn";
        return info;
    }

    // Declaration order matters: the registry store is built on the directory's path and the front
    // on the store. Destruction runs in reverse, so the front goes first and the directory last.
    test_support::TempDirectory registryRoot_;
    datareport::CRegistryStore registry_{registryRoot_.Path() + "config"};
    TestFront front_{registry_, [] { return std::string("0123456789abcdef0123456789abcdef"); }};
};

TEST_F(ReportEventsTest, TheSessionRecordCarriesTheGivenFieldsUnderTheirKeys) {
    SessionInfo info = UpdaterSession();
    // The record replaces this channel text: "null_channel" comes out as "OTHER_channel", both in
    // the record built here and in the report thread's common parameters.
    info.channel = "null_channel";
    info.passport = "P-1234";
    ASSERT_TRUE(front_.InitSessionInfo(info));
    const KeyValueMap record = datareport::BuildSessionRecord(info, "s", "pas", "vellmark");
    EXPECT_EQ(record.at("act"), "zhwebevent");
    EXPECT_EQ(record.at("cha"), "OTHER_channel");
    EXPECT_EQ(record.at("rso"), "click");
    EXPECT_EQ(record.at("ive"), "1.0");
    EXPECT_EQ(record.at("uve"), "1.0");
    EXPECT_EQ(record.at("lla"), "zh_cn");
    EXPECT_EQ(record.at("pas"), "P-1234");
    EXPECT_EQ(record.at("sdk_ver"), "zr-cpp-2.2.5");
    EXPECT_EQ(record.count("qxuid"), 0u) << "an empty field is left out";
    EXPECT_EQ(record.count("ati"), 1u);
    // The flag was untouched until now and the record had "ati", so leaving out the access time
    // has to be asked for.
    info.addAccessTime = false;
    EXPECT_EQ(datareport::BuildSessionRecord(info, "s", "pas", "vellmark").count("ati"), 0u);

    // The record is the report thread's common parameters; the passport never shows in a
    // debug line.
    ASSERT_FALSE(front_.GetReportThread().commonParams.empty());
    EXPECT_EQ(front_.GetReportThread().commonParams.back().at("cha"), "OTHER_channel");
    ASSERT_FALSE(g_debugLines.empty());
    for (const std::string& line : g_debugLines) {
        EXPECT_EQ(line.find("P-1234"), std::string::npos) << line;
    }
}

TEST_F(ReportEventsTest, ASessionWithoutARequiredTextChangesNothing) {
    // Blanks one field per round through a pointer to member, leaving the others valid, so each
    // refusal can only come from that field.
    for (std::string SessionInfo::*field : {&SessionInfo::channel, &SessionInfo::runSource,
                                            &SessionInfo::clientVersion}) {
        SessionInfo info = UpdaterSession();
        info.*field = "";
        EXPECT_FALSE(front_.InitSessionInfo(info));
    }
    EXPECT_TRUE(front_.GetReportThread().commonParams.empty());
}

TEST_F(ReportEventsTest, CustomEventsCutTheirTextsAndLeaveOutWhatIsNotGiven) {
    // 120 bytes are cut to 99. Empty texts and a duration of -1 count as not given and leave no
    // key behind, while the 0 sent further down is a real duration and appears as "0".
    ASSERT_TRUE(front_.SendCustomEvent(std::string(120, 'e'), "", "", -1, false));
    KeyValueMap event = LastSent();
    EXPECT_EQ(event.at("act"), "ods_action_log");
    EXPECT_EQ(event.at("eid"), std::string(99, 'e'));
    EXPECT_EQ(event.count("eid_desc"), 0u);
    EXPECT_EQ(event.count("content"), 0u);
    EXPECT_EQ(event.count("dur"), 0u);
    EXPECT_EQ(event.count("ati"), 0u);

    // Two-byte letters: the cut ends before a letter rather than inside it.
    const std::string letters = [] {
        std::string text;
        // Sixty letters make 120 bytes. A cut at 99 would fall inside the fiftieth letter, which
        // takes bytes 98 and 99 counted from 0, so 49 whole letters or 98 bytes remain.
        for (int i = 0; i < 60; ++i) text += "\xC3\xA9";
        return text;
    }();
    ASSERT_TRUE(front_.SendCustomEvent(letters, "d", "c", 0, true));
    event = LastSent();
    EXPECT_EQ(event.at("eid"), letters.substr(0, 98));
    EXPECT_EQ(event.at("eid_desc"), "d");
    EXPECT_EQ(event.at("content"), "c");
    EXPECT_EQ(event.at("dur"), "0");
    EXPECT_EQ(event.count("ati"), 1u);

    // The id is the one text that must be present; the others may be empty.
    EXPECT_FALSE(front_.SendCustomEvent("", "d", "c", 0, true));
}

TEST_F(ReportEventsTest, ErrorEventsPutErrorBeforeTheirId) {
    ASSERT_TRUE(front_.SendErrorEventEx("x", "boom", "", -1, false));
    EXPECT_EQ(LastSent().at("eid"), "error/x");
    EXPECT_EQ(LastSent().at("content"), "boom");

    // The null middle piece is skipped without leaving a double slash. No description is
    // registered under these names, so "eid_desc" is left out instead of being sent empty.
    ASSERT_TRUE(front_.SendErrorEvent("a_undescribed", nullptr, "b_undescribed"));
    const KeyValueMap event = LastSent();
    EXPECT_EQ(event.at("eid"), "error/a_undescribed/b_undescribed");
    EXPECT_EQ(event.count("content"), 0u);
    EXPECT_EQ(event.count("eid_desc"), 0u);
    EXPECT_FALSE(front_.SendErrorEvent(nullptr, "c", "s"));
}

TEST_F(ReportEventsTest, TimedEventsSendTheirDuration) {
    struct Case {
        const char16_t* eid;
        uint32_t elapsed;
        const char* dur;
    };
    // The same 25300 ticks are sent as 5300 for "showup" but in full for "loading", so the
    // adjustment depends on the event id. A "showup" of 9999 is short enough to pass unchanged.
    for (const Case& c : {Case{u"showup", 25300, "5300"}, Case{u"loading", 25300, "25300"},
                          Case{u"showup", 9999, "9999"}}) {
        ASSERT_TRUE(front_.PostEventStart(c.eid));
        // The tick is never reset between rounds, so only the distance from the latest start may
        // count. "showup" is started twice, and its second duration would be far above 9999 if the
        // first start were still in use.
        front_.tick += c.elapsed;
        ASSERT_TRUE(front_.PostEventDurEnd(c.eid, u"desc"));
        EXPECT_EQ(LastSent().at("dur"), c.dur);
        EXPECT_EQ(LastSent().at("eid_desc"), "desc");
    }
    // An end without a matching start has nothing to measure from and is refused.
    EXPECT_FALSE(front_.PostEventDurEnd(u"never_started", nullptr));
}

TEST_F(ReportEventsTest, WithTheSwitchesOffRunAndExitSendNoStandardEvent) {
    front_.Run();
    front_.PostHeartBeatEvent();
    // Sent() reaches back to SetUp, so this also shows that Init and SetMachineId hand over no
    // event.
    EXPECT_TRUE(Sent().empty());
}

TEST(TextCutTest, ACutNeverSplitsAUtf8Sequence) {
    const std::string text = "ab\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, b, a 3-byte and a 4-byte letter
    const struct {
        size_t maxBytes;
        size_t kept;
    } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {6, 5}, {8, 5}, {9, 9}, {20, 9}};
    // The letters end at bytes 1, 2, 5 and 9. A limit of 4 falls inside the 3-byte letter and
    // drops back to 2, and 8 falls inside the 4-byte one and drops back to 5. A limit beyond the
    // text keeps all 9 bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(datareport::CutUtf8(text, c.maxBytes), text.substr(0, c.kept)) << c.maxBytes;
    }
    // Bytes that are not UTF-8 are cut where asked.
    EXPECT_EQ(datareport::CutUtf8(std::string(8, '\x80'), 5), std::string(5, '\x80'));
}

// ---- Event builders -----------------------------------------------------------------

class EventBuildersTest : public ::testing::Test {
protected:
    // Runs once for the suite. The descriptions stay in the shared instance afterwards, so the
    // names carry a prefix that other tests do not use.
    static void SetUpTestSuite() {
        datareport::CEventDescriptions::Instance().Set("builders_updater", "U");
        datareport::CEventDescriptions::Instance().Set("builders_success", "S");
    }
};

TEST_F(EventBuildersTest, PathsJoinTheirPiecesAndTakeTheirDescriptions) {
    SBuiltEvent event;
    ASSERT_TRUE(datareport::BuildEventWithSrc("builders_updater", "builders_success", nullptr, nullptr, event));
    EXPECT_EQ(event.path, "builders_updater/builders_success");
    EXPECT_EQ(event.description, "U/S");

    // The event still holds "U/S" from the call above, so a builder has to overwrite the
    // description even when it finds none.
    ASSERT_TRUE(datareport::BuildEventWithSrc("nobody", "knows", "", nullptr, event));
    EXPECT_EQ(event.path, "nobody/knows");
    EXPECT_EQ(event.description, "") << "nothing described it";

    ASSERT_TRUE(datareport::BuildEventWithSrc("nobody", "knows", "nobody/knows", nullptr, event));
    EXPECT_EQ(event.description, "") << "a description equal to the path says nothing";

    // An empty piece is skipped like a null one, giving "e/p2" and not "e//p2".
    ASSERT_TRUE(datareport::BuildSimpleEvent("e", "", "p2", nullptr, 5, event));
    EXPECT_EQ(event.path, "e/p2");
    EXPECT_EQ(event.durMs, 5);

    // Here a negative duration is refused, whereas SendCustomEvent takes -1 to mean that none was
    // given.
    EXPECT_FALSE(datareport::BuildEventWithDur("e", -1, nullptr, event));
    EXPECT_FALSE(datareport::BuildEventWithSrc(nullptr, "src", nullptr, nullptr, event));
}

TEST_F(EventBuildersTest, SiteEventsReverseTheHostAndEscapeThePath) {
    SBuiltEvent event;
    // The host labels are turned round, h1.h2.h3 to h3.h2.h1. In the path each slash becomes ".2f"
    // and a dot is doubled, so "/p/q.r" turns into ".2fp.2fq..r" and adds no further level to the
    // event path.
    ASSERT_TRUE(datareport::BuildSiteEvent("OpenUrl", u"http://h1.h2.h3/p/q.r", event));
    EXPECT_EQ(event.path, "OpenUrl/h3.h2.h1/.2fp.2fq..r");
    ASSERT_TRUE(datareport::BuildSiteEvent("OpenUrl", u"chrome://h1.h2.h3/p/q.r", event));
    // rfind with position 0 can match only at the start, which makes this a prefix test. The same
    // host under chrome: is filed below "local." instead of its reversed name.
    EXPECT_EQ(event.path.rfind("OpenUrl/local.", 0), 0u) << event.path;
}

TEST_F(EventBuildersTest, GameInfoAndFixedActionEvents) {
    std::string path;
    // The slash in "x/y" becomes an underscore, since a slash would otherwise read as a break
    // between pieces of the id.
    ASSERT_TRUE(datareport::BuildGameInfoEventId("e", "s", u"g", u"srv", u"x/y", u"", path));
    EXPECT_NE(path.find("/From=x_y"), std::string::npos) << path;

    SBuiltEvent event;
    ASSERT_TRUE(datareport::BuildFailInfo(u"step", 0, u"E1", u"text", event));
    EXPECT_EQ(event.extra.at("is_numerator"), "N");
    EXPECT_EQ(event.extra.at("fla"), "Y");

    // Missing values are treated in two ways: "gam" and "gse" fall back to "default", while "pas"
    // and "ref" get no key.
    ASSERT_TRUE(datareport::BuildCustomInfo(nullptr, u"custom", event));
    EXPECT_EQ(event.extra.at("gam"), "default");
    EXPECT_EQ(event.extra.at("gse"), "default");
    EXPECT_EQ(event.extra.count("pas"), 0u);
    EXPECT_EQ(event.extra.count("ref"), 0u);
}

}  // namespace
