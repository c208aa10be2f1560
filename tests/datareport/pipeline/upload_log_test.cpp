// The upload of stored statistics: the device configuration (over TLS, from the stand-in
// analytics service) decides, then one pass sends every line of the report files in name
// order as signed statistics requests, deletes the files whose lines all went out and
// keeps only the unsent lines of the others; lines are read field by field.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datareport/files/file_reading.h"
#include "datareport/files/file_writing.h"
#include "datareport/identity/c_hardwareidcache.h"
#include "datareport/identity/os_version.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/c_uploadlog.h"
#include "datareport/pipeline/device_config_reply.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/report_texts.h"
#include "datareport/transport/client_test_support.h"
#include "datareport/transport/socket_layer.h"
#include "report_test_support.h"

namespace {

using client_test::Eventually;
using datareport::CReportContext;
using datareport::CUploadLog;
using report_test::HasQueryKey;
using report_test::QueryValue;
using test_support::ReadWholeFile;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;
using test_support::TempDirectory;
using test_support::TestAuthority;

// The default of 100 seconds ago lies well inside the age limit for counter lines, while three
// days ago lies outside it.
std::string Now(int64_t secondsAgo = 100) { return std::to_string(datareport::WallClockSeconds() - secondsAgo); }

// A counter line of 19 fields with the given time, channel and user id.
std::string CounterLine(const std::string& time, const std::string& channel = "chan",
                        const std::string& userId = "uid-1") {
    // The fields stand in the order of the query keys BuildLineQuery makes from them: 42 becomes
    // log_dur, 3 becomes cur, and so on to the 1 and 0 of del and buf. The SDK version comes last,
    // so cutting at the last tab gives a line of 18 fields.
    return time + "\tsession-0\tguid-c\t42\t3\t1\t2\t1\t1\t2\t1\t1\t1\t0\tvellmark\t1.0\t" + channel + "\t" + userId +
           "\tzr-cpp-2.2.5";
}

// A failure line of 12 fields.
std::string FailureLine(const std::string& time, const std::string& userId) {
    // The third field, guid-f, is sent twice, as guid and as fguid. The host comes last, so
    // cutting at the last tab removes just that.
    return time + "\tsession-0\tguid-f\t8\tvellmark\t1.0\tchan\t" + userId +
           "\tzr-cpp-2.2.5\tods_action_log\t1\t127.0.0.1";
}

void UploadLogWriteFile(const std::string& path, const std::string& text) {
    // The path is cut after its last slash, so the folder is made before the file. The stream
    // below is a temporary that closes at the end of its statement, which puts the whole text in
    // the file before a context looks for it.
    ASSERT_TRUE(datareport::EnsureDirectory(path.substr(0, path.rfind('/') + 1)));
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
    struct stat status {};
    // A folder counts as existing too, and a failure of stat for whatever reason counts as
    // absence.
    return ::stat(path.c_str(), &status) == 0;
}

// One set of servers serves the whole suite. Members are destroyed in reverse order, so both
// servers go before the folder that holds their certificate files.
struct Services {
    TempDirectory folder;
    TestAuthority authority;
    StandInHTTPServer report;      // plain: reports and statistics
    StandInHTTPServer deviceConfig;  // TLS: the device configuration
    bool started = false;
};

// Tests choose the answer through the channel field of a line, which is sent as "from": "fail-me"
// gets a 500 and "slow-line" an answer held back for one second.
constexpr const char* kReportScript =
    R"({"query_routes": [["fail-me", {"status": 500}], ["slow-line", {"delay": 1.0}]]})";
// The user id decides: "closed" gets a configuration with open 0, "garbage" gets data that cannot
// be read, and other users fall through to the route with open 1.
constexpr const char* kDeviceScript = R"({
  "query_routes": [
    ["uid=closed", {"device_config": {"plain": "{\"tzConfig\":{\"open\":0}}", "time": 1700000123}}],
    ["uid=garbage", {"body": "{\"code\": 1, \"data\": \"@@@\", \"time\": 5}"}]
  ],
  "routes": {
    "/api/getDeviceConfig": {"device_config": {"plain": "{\"tzConfig\":{\"open\":1}}", "time": 1700000123}}
  }
})";

Services& TheServices() {
    static Services services;
    if (!services.started) {
        // The steps run in this order because the device service needs the certificate made first.
        // If one fails, started stays false, so a later call tries again and SetUpTestSuite
        // reports the servers' error output.
        services.started =
            test_support::MakeTestAuthority(services.folder.Path() + "ca", "Upload Test", services.authority) &&
            client_test::StartService(services.report, kReportScript) &&
            client_test::StartService(services.deviceConfig, kDeviceScript, services.authority.serverCertificate,
                                      services.authority.serverKey);
    }
    return services;
}

class UploadLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(TheServices().started) << TheServices().report.ErrorOutput()
                                           << TheServices().deviceConfig.ErrorOutput();
        // The device-configuration host is trusted through the test authority; the TLS
        // context is remade with it.
        datareport::SetTlsTrustFile(TheServices().authority.caCertificate);
        datareport::StopTlsLayer();
        ASSERT_TRUE(datareport::StartTlsLayer(false));
    }

    void SetUp() override {
        // The servers keep the requests of earlier tests, so each test remembers how many there
        // were and looks only at those that came after.
        reportBefore_ = TheServices().report.Requests().size();
        deviceBefore_ = TheServices().deviceConfig.Requests().size();
    }

    std::string Folder() const { return temp_.Path() + "reports/"; }
    std::vector<RecordedRequest> Statistics() const {
        return client_test::RequestsSince(TheServices().report, reportBefore_);
    }
    std::vector<RecordedRequest> DeviceRequests() const {
        return client_test::RequestsSince(TheServices().deviceConfig, deviceBefore_);
    }

    TempDirectory temp_;
    // Declared after temp_, whose path it uses. These members exist before a test body makes its
    // context and outlive it, so the context works in this folder and with these endpoints from
    // start to end.
    report_test::ScopedReportFolder folder_{temp_.Path() + "reports/"};
    // The two empty arguments leave the service without fallback addresses, which bounds the
    // number of attempts the tests count for a failing line.
    report_test::ScopedEndpoints endpoints_{TheServices().report.Port(), {}, {}, TheServices().deviceConfig.Port()};
    size_t reportBefore_ = 0;
    size_t deviceBefore_ = 0;
};

TEST_F(UploadLogTest, OnePassSendsTheStoredLinesAndKeepsOnlyTheUnsentOnes) {
    const std::string time = Now();
    const std::string old = Now(3 * 86400);
    // Of the five lines only the first and the last can be sent: the second is three days old, the
    // third is empty and the fourth has 18 fields. The unusable ones are dropped rather than kept,
    // or the file could not be deleted. The last line has no line ending and must still go out.
    UploadLogWriteFile(Folder() + "report20231101000000000.log",
              CounterLine(time) + "\r\n" + CounterLine(old) + "\r\n\r\n" +
                  CounterLine(time).substr(0, CounterLine(time).rfind('\t')) + "\r\n" + CounterLine(time, "second"));
    // The failing line stands in the middle, so the test also shows that the pass goes on to "c"
    // after it.
    UploadLogWriteFile(Folder() + "report20231102000000000.log",
              CounterLine(time, "a") + "\r\n" + CounterLine(time, "fail-me") + "\r\n" + CounterLine(time, "c") + "\r\n");
    UploadLogWriteFile(Folder() + "err/report_err20231101000000000.log", FailureLine(time, "") + "\r\n");
    UploadLogWriteFile(Folder() + "other.log", "not a report file\r\n");
    // A folder whose name fits the pattern of a report file must be left alone, as must other.log,
    // whose name does not fit.
    ASSERT_TRUE(datareport::EnsureDirectory(Folder() + "report_folder.log/"));

    CReportContext context("zr-cpp-2.2.5");
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetMachineId("machine-1");
    context.SetMachineId("machine-2");  // the first one stays
    // This call brings the user id and so sets the upload going; the session, product and machine
    // id are set before it because the configuration request carries them.
    context.SetSessionTexts("", "uid-1", "chan", "1.0");
    // The second counter file stays, so it cannot be waited for. The failure file is the last in
    // order, and its removal shows that the pass got past the others.
    ASSERT_TRUE(Eventually([&] {
        return !Exists(Folder() + "report20231101000000000.log") &&
               !Exists(Folder() + "err/report_err20231101000000000.log") &&
               context.GetUploadLog().IsStatisticsTimerStarted();
    }));
    EXPECT_TRUE(context.GetStrategy().IsUploadStarted());

    std::string hardwareId;
    datareport::CHardwareIdCache::Instance().Get(hardwareId);
    const std::vector<RecordedRequest> device = DeviceRequests();
    ASSERT_EQ(device.size(), 1u);
    // The device id is machine-1, which shows that the second SetMachineId had no effect.
    EXPECT_EQ(device[0].target, "/api/getDeviceConfig?sys=10&uid=uid-1&appkey=vellmark&deviceid=machine-1&hmid=" +
                                    datareport::UrlEscape(hardwareId) + "&EC=1");

    // In name order: the first counter file, the second, then the failure file; the line
    // that fails is tried twice (no fallback addresses).
    std::vector<std::string> sent;
    for (const RecordedRequest& request : Statistics()) {
        // EC holds the number of the attempt, so a line tried again appears twice, ending in 1 and
        // then 2.
        sent.push_back(QueryValue(request.target, "rid") + ":" + QueryValue(request.target, "from") + ":" +
                       QueryValue(request.target, "EC"));
        EXPECT_EQ(request.signature, "ok") << request.target;
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"zhlogtotal:chan:1", "zhlogtotal:second:1", "zhlogtotal:a:1",
                                              "zhlogtotal:fail-me:1", "zhlogtotal:fail-me:2", "zhlogtotal:c:1",
                                              "zhlogfail:chan:1"}));
    const std::vector<RecordedRequest> statistics = Statistics();
    ASSERT_EQ(statistics.size(), 7u);
    const std::string& counter = statistics[0].target;
    // The request names the session that uploads, while log_seid further down names the earlier
    // session that wrote the line.
    EXPECT_EQ(QueryValue(counter, "session_id"), "session-1");
    EXPECT_EQ(QueryValue(counter, "telvo_mid"), datareport::UrlEscape(hardwareId));
    EXPECT_EQ(QueryValue(counter, "sys"), "10");
    EXPECT_EQ(QueryValue(counter, "mbos"), datareport::UrlEscape(datareport::ReadOsVersionText()));
    EXPECT_EQ(QueryValue(counter, "imei"), "machine-1");
    EXPECT_EQ(QueryValue(counter, "log_time"), time);
    // Only the length of the yyyymmdd day is checked, as the day itself depends on when the test
    // runs.
    EXPECT_EQ(QueryValue(counter, "logdate").size(), 8u);
    EXPECT_EQ(QueryValue(counter, "log_seid"), "session-0");
    EXPECT_EQ(QueryValue(counter, "del"), "1");
    EXPECT_EQ(QueryValue(counter, "buf"), "0");
    EXPECT_EQ(QueryValue(counter, "uid"), "uid-1");
    EXPECT_EQ(QueryValue(counter, "sdkver"), "zr-cpp-2.2.5");
    // The first and the last occurrence are the same only if the key appears once. The stored line
    // has a version field of its own, so a second one added from the context would show here.
    EXPECT_EQ(counter.find("sdkver="), counter.rfind("sdkver=")) << "one SDK version only: " << counter;
    const std::string& failure = statistics[6].target;
    // The stored user id was empty, so its key is left out altogether instead of being sent
    // without a value.
    EXPECT_FALSE(HasQueryKey(failure, "uid")) << failure;
    EXPECT_EQ(QueryValue(failure, "fguid"), "guid-f");
    EXPECT_EQ(QueryValue(failure, "fcode"), "8");
    EXPECT_EQ(QueryValue(failure, "fact"), "ods_action_log");
    EXPECT_EQ(QueryValue(failure, "host"), "127.0.0.1");
    EXPECT_FALSE(HasQueryKey(failure, "logdate"));

    // The file with the failed line keeps that line alone; the rest is untouched.
    EXPECT_EQ(ReadWholeFile(Folder() + "report20231102000000000.log"), CounterLine(time, "fail-me") + "\r\n");
    EXPECT_EQ(ReadWholeFile(Folder() + "other.log"), "not a report file\r\n");
    EXPECT_TRUE(datareport::IsFolder(Folder() + "report_folder.log"));
}

TEST_F(UploadLogTest, LinesMadeAfterTheUploadBeganAreOfferedAndKeptWhenNotTaken) {
    CReportContext context("zr-cpp-2.2.5");
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetMachineId("machine-1");
    context.SetSessionTexts("", "uid-1", "chan", "1.0");
    ASSERT_TRUE(Eventually([&] { return context.GetUploadLog().IsStatisticsTimerStarted(); }));

    context.WriteFailureLine("9", "\tods_action_log\t0\t127.0.0.1", false);
    // The request is checked without waiting, since the line is sent within the call once the
    // upload has begun.
    ASSERT_EQ(Statistics().size(), 1u);
    EXPECT_EQ(QueryValue(Statistics()[0].target, "rid"), "zhlogfail");
    EXPECT_EQ(QueryValue(Statistics()[0].target, "fcode"), "9");

    // Not taken (the service fails it): the line goes to the failure file.
    context.SetSessionTexts("", "", "fail-me", "");
    context.WriteFailureLine("9", "\tods_action_log\t0\t127.0.0.1", false);
    context.WriteStatisticsLine(true, true);  // once: one attempt, then the file
    context.CloseFiles();
    // One request from the line that was taken, two attempts for the failure line and a single one
    // for the statistics line.
    EXPECT_EQ(Statistics().size(), 4u);
    const std::vector<std::string> failures = datareport::ListFolder(Folder() + "err/");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(ReadWholeFile(Folder() + "err/" + failures[0]).find("\tfail-me\t"), std::string::npos);
    const std::vector<std::string> reports = datareport::ListFolder(Folder());
    EXPECT_EQ(reports.size(), 2u) << "err/ and one report file";
}

TEST_F(UploadLogTest, NothingIsUploadedWithoutAUserIdCall) {
    UploadLogWriteFile(Folder() + "report20231101000000000.log", CounterLine(Now()) + "\r\n");
    CReportContext context("zr-cpp-2.2.5");
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetMachineId("machine-1");
    // That nothing happens cannot be waited for, so the test leaves time in which an upload would
    // have shown itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(DeviceRequests().empty());
    EXPECT_TRUE(Statistics().empty());
    EXPECT_FALSE(context.GetUploadLog().IsStatisticsTimerStarted());
    EXPECT_TRUE(Exists(Folder() + "report20231101000000000.log"));
}

TEST_F(UploadLogTest, ARefusingConfigurationLeavesTheFilesUntilAnotherUserIsAllowed) {
    const std::string line = CounterLine(Now());
    UploadLogWriteFile(Folder() + "report20231101000000000.log", line + "\r\n");
    CReportContext context("zr-cpp-2.2.5");
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetMachineId("machine-1");
    // Two users in a row, one refused by a readable configuration and one by an unreadable reply;
    // neither may start the upload.
    context.SetSessionTexts("", "closed", "chan", "1.0");
    context.SetSessionTexts("", "garbage", "", "");
    ASSERT_TRUE(Eventually([&] { return DeviceRequests().size() >= 2; }));
    // The pause gives a repeated request or a wrongly started pass time to appear before the
    // counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(DeviceRequests().size(), 2u) << "each user id is asked for once";
    EXPECT_TRUE(Statistics().empty());
    EXPECT_EQ(ReadWholeFile(Folder() + "report20231101000000000.log"), line + "\r\n");
    EXPECT_FALSE(context.GetStrategy().IsUploadStarted());

    // A new user id leads to a new question to the device service, so an earlier refusal is not
    // final for the context.
    context.SetSessionTexts("", "open-user", "", "");
    ASSERT_TRUE(Eventually([&] { return !Exists(Folder() + "report20231101000000000.log"); }));
    EXPECT_EQ(QueryValue(DeviceRequests().back().target, "uid"), "open-user");
    EXPECT_EQ(Statistics().size(), 1u);
}

// Starts the upload of a context for user "uid-1" and machine "machine-1".
void StartUpload(CReportContext& context) {
    // The user id goes in last because it starts the upload, whose first request already carries
    // the product and the machine id.
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetMachineId("machine-1");
    context.SetSessionTexts("", "uid-1", "chan", "1.0");
}

TEST_F(UploadLogTest, AStopInTheMiddleOfAFileKeepsWhatWasNotSent) {
    const std::string time = Now();
    // The last line has no line ending on purpose: the kept part must come back byte for byte,
    // with nothing added.
    const std::string rest = CounterLine(time, "b") + "\r\n" + CounterLine(time, "c");
    // The one-second answer to the first line keeps its request open long enough for Stop to
    // arrive in the middle of the file.
    UploadLogWriteFile(Folder() + "report20231101000000000.log", CounterLine(time, "slow-line") + "\r\n" + rest);
    {
        // The block ends the context before the file is read below.
        CReportContext context("zr-cpp-2.2.5");
        StartUpload(context);
        ASSERT_TRUE(Eventually([&] { return !Statistics().empty(); }));
        // The first line is on its way; the job is told to stop meanwhile.
        context.GetUploadLog().Stop();
    }
    // The line under way when the stop came counts as sent and leaves the file; the two behind it
    // are not tried.
    EXPECT_EQ(Statistics().size(), 1u);
    EXPECT_EQ(ReadWholeFile(Folder() + "report20231101000000000.log"), rest);
}

TEST_F(UploadLogTest, AFileAnotherWriterHoldsIsPassedOver) {
    const std::string held = Folder() + "report20231101000000000.log";
    const std::string time = Now();
    UploadLogWriteFile(held, CounterLine(time, "held") + "\r\n");
    UploadLogWriteFile(Folder() + "report20231102000000000.log", CounterLine(time, "free") + "\r\n");
    // A flock belongs to the open file, not to the process, so this descriptor shuts out the
    // uploader although both run in the same process.
    const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    CReportContext context("zr-cpp-2.2.5");
    StartUpload(context);
    // Files are taken in name order, so once the second is gone the pass has already come to the
    // held one and gone past it without waiting for the lock.
    ASSERT_TRUE(Eventually([&] { return !Exists(Folder() + "report20231102000000000.log"); }));
    ::close(fd);
    ASSERT_EQ(Statistics().size(), 1u);
    EXPECT_EQ(QueryValue(Statistics()[0].target, "from"), "free");
    EXPECT_EQ(ReadWholeFile(held), CounterLine(time, "held") + "\r\n");
}

TEST(DeviceConfigReplyTest, AnythingButAnOpenConfigurationRefuses) {
    // A hundred arrays inside each other, well-formed but deeply nested, must lead to a plain
    // refusal as well.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Each reply fails at a different point: the text is empty, is not JSON or is no object; the
    // code is not 1 or is a string; the data is a number or gives no open configuration; the time
    // is absent; or text follows the object.
    const char* const replies[] = {
        "",
        "not json",
        "[]",
        R"({"code": 2, "data": "", "time": 1})",
        R"({"code": "1", "data": "", "time": 1})",
        R"({"code": 1, "data": 5, "time": 1})",
        R"({"code": 1, "data": "AAAAAAAAAAA=", "time": 1})",
        R"({"code": 1, "data": "AAAAAAAAAAA="})",
        R"({"code": 1, "data": "AAAAAAAAAAA=", "time": 1} trailing)",
        deep.c_str(),
    };
    for (const char* reply : replies) {
        EXPECT_FALSE(datareport::IsUploadAllowedByDeviceConfig(reply)) << reply;
    }
}

TEST_F(UploadLogTest, AnOverlongLineIsDroppedAndTheOthersGoOut) {
    const std::string time = Now();
    // The lines here end in "\n" alone, which is accepted like "\r\n". The overlong line has to be
    // dropped for good: if it were kept as unsent, the file would never disappear and the wait
    // below would fail.
    UploadLogWriteFile(Folder() + "report20231101000000000.log",
              std::string(CUploadLog::kMaxLineBytes + 10, 'x') + "\n" + CounterLine(time) + "\n");
    CReportContext context("zr-cpp-2.2.5");
    StartUpload(context);
    ASSERT_TRUE(Eventually([&] { return !Exists(Folder() + "report20231101000000000.log"); }));
    EXPECT_EQ(Statistics().size(), 1u);
}

TEST(UploadLineTest, LinesAreReadFieldByField) {
    // The age limit is measured against this fixed time, which makes the cases with old lines
    // exact.
    report_test::ScopedFixedClock clock;  // 2023-11-14 22:13:20 UTC
    const std::string now = "1700000000";
    struct Case {
        const char* what;
        std::string line;
        bool failure;
        bool usable;
        // An empty text means that only the usability of the line is checked, not the query made
        // from it.
        std::string query;
    };
    // Fields beyond the 19th are ignored, but a missing one makes the line unusable. The age limit
    // lies between 172800 seconds (1700000000 - 1699827200, accepted) and 259200 (1700000000 -
    // 1699740800, refused). An empty channel spoils a counter line, while a failure line may lack
    // its user id. Values are escaped, so the "&" in "u&1" becomes %26 and cannot start another
    // key.
    const Case cases[] = {
        {"counter line", CounterLine(now, "c h", "u&1"), false, true,
         "&log_time=1700000000&logdate=20231114&log_seid=session-0&guid=guid-c&log_dur=42&cur=3&resume_report=1"
         "&succeed_report=2&fail_report=1&first_connect=1&retry=2&suc=1&fait=1&del=1&buf=0&appkey=vellmark&ver=1.0"
         "&from=c%20h&uid=u%261&sdkver=zr-cpp-2.2.5"},
        {"counter line with extra fields", CounterLine(now) + "\textra\tmore", false, true, ""},
        {"counter line of 18 fields", CounterLine(now).substr(0, CounterLine(now).rfind('\t')), false, false, ""},
        {"counter line ending in a tab", CounterLine(now) + "\t", false, true, ""},
        {"counter line three days old", CounterLine("1699740800"), false, false, ""},
        {"counter line two days old", CounterLine("1699827200"), false, true, ""},
        {"time that is not a number", CounterLine("17000x0000"), false, false, ""},
        // No yyyymmdd day to count them under (found by fuzzing: the date was left empty).
        {"counter line in the year 10000", CounterLine("253402387200"), false, false, ""},
        {"failure line far in the future", FailureLine("5555555555455555556", "u"), true, false, ""},
        {"empty field", CounterLine(now, ""), false, false, ""},
        {"failure line without user id", FailureLine(now, ""), true, true,
         "&log_time=1700000000&log_seid=session-0&guid=guid-f&fguid=guid-f&fcode=8&appkey=vellmark&ver=1.0&from=chan"
         "&sdkver=zr-cpp-2.2.5&fact=ods_action_log&retry=1&host=127.0.0.1"},
        {"failure line without its host", FailureLine(now, "u").substr(0, FailureLine(now, "u").rfind('\t')), true,
         false, ""},
    };
    for (const Case& test : cases) {
        std::string query;
        EXPECT_EQ(CUploadLog::BuildLineQuery(test.line, test.failure, query), test.usable) << test.what;
        if (!test.query.empty()) {
            EXPECT_EQ(query, test.query) << test.what;
        }
    }
}

}  // namespace
