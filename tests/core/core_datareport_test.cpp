// The core with its own data reporter behind it (no service hooks): StartDataReport fills
// the servers from the cvars and starts the worker, TestDataReport posts player logins that
// reach a real redis-server, the first-connect result is printed, and Shutdown stops the
// worker. Its own program: the shutdown at the end takes the shared core down.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "net/c_datareport.h"
#include "support/child_processes.h"
#include "support/redis_server.h"

namespace {

using core_test::ConsoleLines;
using core_test::CoreTest;

TEST_F(CoreTest, ReporterStartedByTheCoreDeliversTestEvents) {
    test_support::RedisServer redis;
    ASSERT_TRUE(redis.Start());
    Run("Set server_dataReportServerPort " + std::to_string(redis.Port()) +
        "; Set server_dataReportStandbyServerPort " + std::to_string(test_support::UnusedLoopbackPort()));
    core->StartDataReport();
    ASSERT_TRUE(GetDataReport().HasWorker());
    EXPECT_EQ(GetDataReport().GetServer(0).port, redis.Port());
    EXPECT_EQ(GetDataReport().GetServer(0).host, "127.0.0.1");

    Run("TestDataReport");
    ASSERT_TRUE(test_support::WaitUntil([&] { return redis.Length(CDataReport::kListName) >= 1000; },
                                        std::chrono::seconds(30)));
    const std::vector<std::string> lines = redis.List(CDataReport::kListName);
    ASSERT_EQ(lines.size(), 1000u);
    const std::regex form(
        "region=test_region&qx_uid=0&nick_name=test_nick_name&unique_id=9527&ident_id=9527&is_login=1&"
        "login_ip=127\\.0\\.0\\.1&mid=test_mid_1234567890&event_time=[0-9%A]+&event_name=PlayerLogin");
    EXPECT_TRUE(std::regex_match(lines.front(), form)) << lines.front();

    console->Clear();
    Run("PrintDataReportFirstConnectResult");
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"kFirstConnectResultSuccess"});

    core->flags |= CCore::kFlagNoConfigWrite;
    core->Shutdown();
    EXPECT_FALSE(GetDataReport().HasWorker());
}

}  // namespace
