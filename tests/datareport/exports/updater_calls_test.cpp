// The shared library as the updater uses it: its ten functions in the updater's order,
// from one thread, against the stand-in analytics service. The events reach the service
// with the session record, and Exit sends what was queued.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "datareport/qxdata_report_telvo.h"
#include "support/stand_in_server.h"

namespace {

using test_support::RecordedRequest;

// The value of key in a request target's query, still URL-escaped.
std::string QueryValue(const std::string& target, const std::string& key) {
    const std::string marker = key + "=";
    for (size_t at = target.find_first_of("?&"); at != std::string::npos; at = target.find('&', at + 1)) {
        if (target.compare(at + 1, marker.size(), marker) == 0) {
            const size_t begin = at + 1 + marker.size();
            const size_t end = target.find('&', begin);
            return target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
    }
    return std::string();
}

TEST(UpdaterCallsTest, TheUpdatersTenCallsReportItsEvents) {
    test_support::StandInHTTPServer service;
    ASSERT_TRUE(service.Start("{}", std::string(), std::string(), "analytics_service.py"));
    test_support::TempDirectory folder;
    ASSERT_TRUE(folder.IsValid());
    // The library reads where its service is on first use.
    const std::string address = "127.0.0.1:" + std::to_string(service.Port());
    for (const char* name : {"QXDATA_REPORT_REPORT_HOST", "QXDATA_REPORT_STRATEGY_HOST", "QXDATA_REPORT_DEVICE_HOST"}) {
        ::setenv(name, address.c_str(), 1);
    }
    ::setenv("QXDATA_REPORT_LOG_FOLDER", (folder.Path() + "reports/").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder.Path() + "config").c_str(), 1);

    namespace qx = qxdata_report_telvo;
    const std::string machineId = qx::GetMachineIdTimeout(10000);
    EXPECT_EQ(machineId.size(), 32u) << machineId;
    const qx::EidDescPtrPair descriptions[] = {{"updater", u"启动器"}, {"run", u"启动"}, {nullptr, nullptr}};
    EXPECT_TRUE(qx::AddEidDescList(descriptions));
    ASSERT_TRUE(qx::Init(u"http://statistics.invalid/data.do", "pas", "vellmark", 30000, nullptr, u"", 0, true));
    qx::SetOutputDebugString(true);
    qx::SessionInfo info;
    info.channel = "pc_mPelto";
    info.runSource = "click";
    info.clientVersion = "1.0";
    info.updateVersion = "1.0";
    info.language = "zh_cn";
    info.operatingSystem = qx::GetOsPlatformVersion();
    EXPECT_EQ(info.operatingSystem.rfind("Linux", 0), 0u) << info.operatingSystem;
    EXPECT_TRUE(qx::InitSessionInfo(info));
    qx::Run();
    EXPECT_TRUE(qx::PostSessionInfo(info));
    EXPECT_TRUE(qx::PostEventWithSrc("updater", "run", ""));
    EXPECT_TRUE(qx::PostEventWithSrc("updater", "start_game", ""));
    qx::Exit(true, 10000);

    std::vector<RecordedRequest> reports;
    for (const RecordedRequest& request : service.Requests()) {
        if (request.path == "/d.gif") {
            reports.push_back(request);
        }
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(QueryValue(reports[0].target, "eid"), "updater/run");
    EXPECT_EQ(QueryValue(reports[1].target, "eid"), "updater/start_game");
    // "启动器/启动", the descriptions of the two pieces.
    EXPECT_EQ(QueryValue(reports[0].target, "eid_desc"), "%E5%90%AF%E5%8A%A8%E5%99%A8/%E5%90%AF%E5%8A%A8");
    for (const RecordedRequest& report : reports) {
        EXPECT_EQ(report.signature, "ok");
        EXPECT_EQ(QueryValue(report.target, "cha"), "pc_mPelto");
        EXPECT_EQ(QueryValue(report.target, "rso"), "click");
        EXPECT_EQ(QueryValue(report.target, "mid"), machineId);
        EXPECT_EQ(QueryValue(report.target, "session_id"), qx::GetSessionId());
    }
}

}  // namespace
