// The data reporter against a real redis-server: lines in order, the standby server, no
// server at all, a killed and restarted server, error replies, the reconnection rule on
// its own clock, a stop in the middle of a batch, a peer that never answers, the queue's
// bound; and the player-login text.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_fixture.h"
#include "net/c_datareport.h"
#include "net/c_playerloginevent.h"
#include "support/child_processes.h"
#include "support/redis_server.h"

namespace {

using http_test::LogCapture;
using test_support::RedisServer;
using test_support::SilentListener;
using test_support::UnusedLoopbackPort;
using test_support::WaitUntil;

constexpr std::chrono::seconds kPatience{30};

class DataReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        reporter_.SetClock([this] { return now_.load(); });
    }

    // Waits until the server's list holds count lines.
    bool WaitForLines(const RedisServer& server, long long count) {
        return WaitUntil([&] { return server.Length(CDataReport::kListName) >= count; }, kPatience);
    }

    LogCapture log_;
    std::atomic<int64_t> now_{1000};
    CDataReport reporter_;
};

TEST_F(DataReportTest, LinesArriveInOrderAsSingleElements) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    reporter_.SetServer("127.0.0.1", redis.Port());
    reporter_.SetStandbyServer("127.0.0.1", UnusedLoopbackPort());
    std::vector<std::string> expected;
    // Lines queued before the worker runs wait for it.
    for (int i = 0; i < 5; ++i) {
        expected.push_back("early=" + std::to_string(i));
        reporter_.PostLine(expected.back());
    }
    EXPECT_EQ(reporter_.GetQueuedCount(), 5u);
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultUnknown);
    ASSERT_TRUE(reporter_.StartWorker());
    EXPECT_FALSE(reporter_.StartWorker());

    std::vector<std::string> batch;
    for (int i = 0; i < 200; ++i) {
        batch.push_back("key=value " + std::to_string(i) + "&b=" + std::string(i % 7, 'x'));
    }
    batch.push_back(std::string("nul\0inside", 10));
    batch.push_back("");
    reporter_.PostLines(batch);
    expected.insert(expected.end(), batch.begin(), batch.end());
    for (int i = 0; i < 50; ++i) {
        expected.push_back("late=" + std::to_string(i));
        reporter_.PostLine(expected.back());
    }

    // Counted once the worker read each reply, which comes after the server stored the line.
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == expected.size(); }, kPatience));
    EXPECT_EQ(redis.List(CDataReport::kListName), expected);
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultSuccess);
    EXPECT_EQ(reporter_.GetDeliveredCount(), expected.size());
    EXPECT_EQ(reporter_.GetDroppedCount(), 0u);
    reporter_.Stop();
    EXPECT_FALSE(reporter_.HasWorker());
}

TEST_F(DataReportTest, StandbyServerTakesOverWhenTheMainOneIsDown) {
    RedisServer standby;
    ASSERT_TRUE(standby.Start());
    reporter_.SetServer("127.0.0.1", UnusedLoopbackPort());
    reporter_.SetStandbyServer("127.0.0.1", standby.Port());
    ASSERT_TRUE(reporter_.StartWorker());
    reporter_.PostLine("to=standby");
    ASSERT_TRUE(WaitForLines(standby, 1));
    EXPECT_EQ(standby.List(CDataReport::kListName), std::vector<std::string>{"to=standby"});
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultSuccess);
}

TEST_F(DataReportTest, WithoutAnyServerLinesAreDropped) {
    reporter_.SetServer("127.0.0.1", UnusedLoopbackPort());
    // An empty or unresolvable entry fails like an unreachable server.
    reporter_.SetStandbyServer("", 6379);
    ASSERT_TRUE(reporter_.StartWorker());
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetFirstConnectResult() != 0; }, kPatience));
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultFailed);
    reporter_.PostLines({"a=1", "b=2"});
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDroppedCount() == 2; }, kPatience));
    EXPECT_EQ(reporter_.GetDeliveredCount(), 0u);
}

TEST_F(DataReportTest, KilledServerIsReconnectedOnlyAfterFifteenSeconds) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    reporter_.SetServer("127.0.0.1", redis.Port());
    ASSERT_TRUE(reporter_.StartWorker());
    reporter_.PostLine("before=kill");
    // The worker must have read the reply: a server killed between storing the line and
    // answering leaves the line delivered but counted as dropped.
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == 1; }, kPatience));
    ASSERT_EQ(redis.Length(CDataReport::kListName), 1);

    redis.Kill();
    ASSERT_TRUE(redis.Start(redis.Port()));
    // The lost connection is noticed, and a new one is not tried within 15 s of the last.
    now_ = 1015;
    reporter_.PostLine("inside=the rule");
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDroppedCount() == 1; }, kPatience));

    now_ = 1031;
    reporter_.PostLine("after=reconnect");
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == 2; }, kPatience));
    EXPECT_EQ(redis.List(CDataReport::kListName), std::vector<std::string>{"after=reconnect"});
    EXPECT_EQ(reporter_.GetDroppedCount(), 1u);
}

TEST_F(DataReportTest, ConnectionAttemptsAreAtLeastSixteenSecondsApart) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    reporter_.SetServer("127.0.0.1", redis.Port());
    struct Step {
        int64_t now;
        bool connects;
    };
    for (const Step& step : std::vector<Step>{{100, true}, {110, false}, {115, false}, {116, true}, {131, false}}) {
        now_ = step.now;
        EXPECT_EQ(reporter_.Connect(), step.connects) << step.now;
    }
    // A refused attempt does not count as one: 132 is 16 s after the last real attempt.
    now_ = 132;
    EXPECT_TRUE(reporter_.Connect());
}

// The id of every client connection the server holds but the asking one.
std::vector<std::string> OtherClientIds(const RedisServer& redis) {
    std::vector<std::string> ids;
    test_support::RedisReplyPtr reply = redis.Command("CLIENT LIST TYPE normal");
    if (!reply || reply->type != REDIS_REPLY_STRING) {
        return ids;
    }
    const std::string list(reply->str, reply->len);
    const std::regex entry("id=(\\d+) [^\\n]* cmd=([^ \\n]+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it) {
        if ((*it)[2] != "client|list") {
            ids.push_back((*it)[1]);
        }
    }
    return ids;
}

size_t CountLogLines(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : LogCapture::Lines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST_F(DataReportTest, ErrorRepliesCountAsDeliveredOnTheSameConnection) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    reporter_.SetServer("127.0.0.1", redis.Port());
    ASSERT_TRUE(reporter_.StartWorker());
    reporter_.PostLine("first=ok");
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == 1; }, kPatience));
    const std::vector<std::string> connection = OtherClientIds(redis);
    ASSERT_EQ(connection.size(), 1u);

    // Each kind of error reply the server may give: a key of another type, a server out of
    // its memory limit. Between the kinds the clock passes the reconnection rule, so a
    // reporter that took an error for a lost connection would reconnect (and drop lines).
    struct Kind {
        const char* name;
        const char* prefix;
        const char* enter;
        const char* leave;
    };
    const std::vector<Kind> kinds = {
        {"wrong type", "WRONGTYPE", "SET rathen_data_report not-a-list", "DEL rathen_data_report"},
        {"out of memory", "OOM", "CONFIG SET maxmemory 1", "CONFIG SET maxmemory 0"},
    };
    uint64_t sent = 1;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(redis.Command(kind.enter));
        for (int round = 0; round < 3; ++round) {
            now_ += 100;
            std::vector<std::string> lines;
            for (int i = 0; i < 40; ++i) {
                lines.push_back(std::string(kind.name) + "=" + std::to_string(round) + "." + std::to_string(i));
            }
            reporter_.PostLines(lines);
            sent += lines.size();
            ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == sent; }, kPatience))
                << reporter_.GetDeliveredCount() << " of " << sent << ", dropped " << reporter_.GetDroppedCount();
        }
        ASSERT_TRUE(redis.Command(kind.leave));
    }
    EXPECT_EQ(reporter_.GetDroppedCount(), 0u);
    EXPECT_EQ(reporter_.GetErrorReplyCount(), sent - 1);
    EXPECT_EQ(OtherClientIds(redis), connection);

    // The server takes lines again on the same connection.
    reporter_.PostLine("last=ok");
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetDeliveredCount() == sent + 1; }, kPatience));
    EXPECT_EQ(redis.List(CDataReport::kListName), std::vector<std::string>{"last=ok"});
    EXPECT_EQ(OtherClientIds(redis), connection);
    reporter_.Stop();
    for (const Kind& kind : kinds) {
        EXPECT_EQ(CountLogLines(std::string("with an error: ") + kind.prefix), 1u) << kind.name << LogCapture::All();
    }
}

TEST_F(DataReportTest, StopSendsTheWholeBatchTheWorkerTook) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    reporter_.SetServer("127.0.0.1", redis.Port());
    ASSERT_TRUE(reporter_.StartWorker());
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetFirstConnectResult() != 0; }, kPatience));
    ASSERT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultSuccess);
    // Writes wait (at most for less than the reporter's command limit) until the stop has
    // come, so the worker is inside the batch when it sees the stop.
    ASSERT_TRUE(redis.Command("CLIENT PAUSE 1000 WRITE"));
    std::vector<std::string> batch;
    for (int i = 0; i < 500; ++i) {
        batch.push_back("line=" + std::to_string(i));
    }
    reporter_.PostLines(batch);
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetQueuedCount() == 0; }, kPatience));
    std::thread stopper([this] { reporter_.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(redis.Command("CLIENT UNPAUSE"));
    stopper.join();
    EXPECT_FALSE(reporter_.HasWorker());
    EXPECT_EQ(reporter_.GetDeliveredCount(), batch.size());
    EXPECT_EQ(reporter_.GetDroppedCount(), 0u);
    EXPECT_EQ(redis.List(CDataReport::kListName), batch);
}

TEST_F(DataReportTest, StopEndsAgainstASilentPeerAndLeavesQueuedLines) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    reporter_.SetServer("127.0.0.1", silent.Port());
    ASSERT_TRUE(reporter_.StartWorker());
    // The connection is taken by the listener's backlog; the command then waits for a reply.
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetFirstConnectResult() != 0; }, kPatience));
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultSuccess);
    reporter_.PostLine("first=1");
    ASSERT_TRUE(WaitUntil([&] { return reporter_.GetQueuedCount() == 0; }, kPatience));
    reporter_.PostLines({"a=1", "b=2", "c=3"});

    const auto start = std::chrono::steady_clock::now();
    reporter_.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reporter_.HasWorker());
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(reporter_.GetQueuedCount(), 3u);
    EXPECT_EQ(reporter_.GetDeliveredCount(), 0u);
}

TEST_F(DataReportTest, TheQueueIsBounded) {
    std::vector<std::string> lines(CDataReport::kMaxQueuedLines - 1, "x=1");
    reporter_.PostLines(lines);
    reporter_.PostLine("last=fits");
    reporter_.PostLine("one=too many");
    reporter_.PostLines({"two=too many", "three=too many"});
    EXPECT_EQ(reporter_.GetQueuedCount(), CDataReport::kMaxQueuedLines);
    EXPECT_EQ(reporter_.GetRefusedCount(), 3u);
    EXPECT_EQ(reporter_.GetFirstConnectResult(), CDataReport::kFirstConnectResultUnknown);
}

TEST(DataReportText, FirstConnectResultNames) {
    EXPECT_EQ(FirstConnectResultToString(0), "kFirstConnectResultUnknown");
    EXPECT_EQ(FirstConnectResultToString(1), "kFirstConnectResultSuccess");
    EXPECT_EQ(FirstConnectResultToString(2), "kFirstConnectResultFailed");
    EXPECT_EQ(FirstConnectResultToString(7), "kFirstConnectResultUnknown");
}

TEST(DataReportText, PlayerLoginText) {
    CPlayerLoginEvent event;
    event.SetRegion("cn north");
    event.SetQxUid(4294967295u);
    event.SetNickName("A&B=c/d\\e");
    event.SetUniqueId("u~1.2_3-4");
    event.SetIdentId(9527);
    event.SetIsLogin(true);
    event.SetIpAddress("127.0.0.1");
    event.SetMid("m id");
    const std::string text = event.ToReportText();
    const std::regex form(
        "region=cn%20north&qx_uid=4294967295&nick_name=A%26B%3Dc%2Fd%5Ce&unique_id=u~1\\.2_3-4&ident_id=9527&"
        "is_login=1&login_ip=127\\.0\\.0\\.1&mid=m%20id&"
        "event_time=\\d{4}%3A\\d{2}%3A\\d{2}%20\\d{2}%3A\\d{2}%3A\\d{2}&event_name=PlayerLogin");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    CPlayerLoginEvent empty;
    EXPECT_TRUE(empty.ToReportText().starts_with("region=&qx_uid=0&nick_name=&unique_id=&ident_id=0&is_login=0&"))
        << empty.ToReportText();
}

TEST(DataReportText, EventTimeIsLocalTime) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    CPlayerLoginEvent event;
    event.SetEventTime(1578068394);  // 2020-01-03 16:19:54 UTC
    const std::string utc = event.ToReportText();
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    const std::string east = event.ToReportText();
    if (previous != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_NE(utc.find("&event_time=2020%3A01%3A03%2016%3A19%3A54&"), std::string::npos) << utc;
    EXPECT_NE(east.find("&event_time=2020%3A01%3A04%2000%3A19%3A54&"), std::string::npos) << east;
}

}  // namespace
