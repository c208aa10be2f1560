// The report context's lines and the local report files: golden statistics and failure
// lines at a fixed clock, file names, rights and locks, the counters' day rollover and
// where the files go.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "datareport/files/file_reading.h"
#include "datareport/files/file_writing.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportcounters.h"
#include "datareport/pipeline/c_reportfile.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/text/text_helpers.h"
#include "report_test_support.h"
#include "support/stand_in_server.h"

namespace {

using datareport::CReportContext;
using datareport::CReportCounters;
using report_test::ScopedFixedClock;
using test_support::ReadWholeFile;
using test_support::TempDirectory;

// Checks what the report classes leave on disk and what the settings functions make of their text
// input. The file tests share a fixture that points the process-wide report folder and service
// endpoints at a fresh directory. They mark the upload as begun, write lines, close the files and
// read them back. The held clock makes times and file names exact, so only the report id has to be
// masked before a whole line is compared. The later tests change environment variables, the debug
// sink or the current folder, which belong to the whole process, so they undo this before they
// end.
mode_t ModeOf(const std::string& path) {
    // Zeroed first, because the check below does not stop the function: a path that cannot be read
    // yields mode 0 and fails the caller's comparison as well.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // st_mode also holds the file type, so a regular file's 0100600 has to be cut down to 0600
    // before it can be compared.
    return status.st_mode & 0777;
}

// The line's report id (third field) replaced by "<id>", after checking its form.
std::string WithoutReportId(std::string line) {
    // The line needs at least three tabs. For "1700000042", "session-1" and a 32-digit id the tabs
    // stand at 10, 20 and 53, so the id starts at 21 and is 53 - 20 - 1 = 32 characters long.
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    const size_t third = line.find('\t', second + 1);
    const std::string id = line.substr(second + 1, third - second - 1);
    EXPECT_EQ(id.size(), 32u) << line;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    return line.replace(second + 1, third - second - 1, "<id>");
}

// gtest builds a new fixture for each test, so no test sees the files of another.
class ReportFilesTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so nothing is written when there is no
    // temporary folder.
    void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }

    std::string Folder() const { return temp_.Path() + "reports/"; }

    // Must stay the first member: folder_ reads its path while being built, and members are
    // destroyed in reverse, so the folder setting is reset while the directory object still
    // exists.
    TempDirectory temp_;
    // Nothing is offered in these tests; the service endpoints only need to exist.
    report_test::ScopedEndpoints endpoints_{test_support::UnusedLoopbackPort()};
    report_test::ScopedReportFolder folder_{temp_.Path() + "reports/"};
};

// The upload is not marked as started, so both calls must return without a trace. Checking for the
// folder, not just for a file, also shows that building a context creates nothing.
TEST_F(ReportFilesTest, LinesAreMadeOnlyOnceTheUploadBegan) {
    ScopedFixedClock clock;
    CReportContext context("zr-cpp-2.2.5");
    context.WriteStatisticsLine(false, false);
    context.WriteFailureLine("8", "\tods_action_log\t0\t127.0.0.1", true);
    EXPECT_FALSE(datareport::IsFolder(Folder()));
}

TEST_F(ReportFilesTest, StatisticsAndFailureLinesAreGolden) {
    ScopedFixedClock clock;  // 2023-11-14 22:13:20.123 UTC
    CReportContext context("zr-cpp-2.2.5");
    // These two calls fill the text fields of both lines. Their order on the line is not the
    // argument order: version, channel and user id follow the product, and "passport" appears in
    // neither line.
    context.SetSessionIdAndProduct("session-1", "vellmark");
    context.SetSessionTexts("passport", "uid-7", "pc_mPelto", "1.0");
    CReportCounters& counters = context.GetCounters();
    // Raised unevenly so that the counts can be told apart where possible: three handed on, one
    // reposted, two sent, two repeated requests and one of each other counter. They appear in the
    // expected line as 3 1 2 1 1 2 1 1 1.
    const CReportCounters::ECounter raised[] = {
        CReportCounters::kHandedOn,      CReportCounters::kHandedOn,          CReportCounters::kHandedOn,
        CReportCounters::kReposted,      CReportCounters::kItemsSent,         CReportCounters::kItemsSent,
        CReportCounters::kPassesFailed,  CReportCounters::kFirstRequests,     CReportCounters::kRepeatedRequests,
        CReportCounters::kRepeatedRequests, CReportCounters::kRequestsSucceeded, CReportCounters::kRequestsFailed,
        CReportCounters::kItemsDropped};
    for (const auto counter : raised) {
        counters.Raise(counter);
    }
    // Opens the gate for both kinds of line. It comes before the clock moves, so the 42 seconds
    // count as elapsed time.
    context.GetStrategy().SetUploadStarted();
    // 22:13:20.123 becomes 22:14:02.123. The file names carry this later time, which shows that a
    // file is named when its first line is written and not when the context is built.
    clock.Advance(42000);
    context.WriteStatisticsLine(false, false);
    // The second argument begins with a tab because it is appended as it stands after the library
    // version, adding three more fields.
    context.WriteFailureLine("8", "\tods_action_log\t0\t127.0.0.1", true);
    context.CloseFiles();

    const std::string reportFile = Folder() + "report20231114221402123.log";
    const std::string failureFile = Folder() + "err/report_err20231114221402123.log";
    const std::string statistics = ReadWholeFile(reportFile);
    const std::string failure = ReadWholeFile(failureFile);
    // Stops the test here when nothing was written, since the masking below needs a line with
    // tabs. The message gives the number of entries found in the folder.
    ASSERT_FALSE(statistics.empty()) << datareport::ListFolder(Folder()).size();
    EXPECT_EQ(WithoutReportId(statistics),
              "1700000042\tsession-1\t<id>\t42\t3\t1\t2\t1\t1\t2\t1\t1\t1\t0\tvellmark\t1.0\tpc_mPelto\tuid-7\t"
              "zr-cpp-2.2.5\r\n");
    EXPECT_EQ(WithoutReportId(failure),
              "1700000042\tsession-1\t<id>\t8\tvellmark\t1.0\tpc_mPelto\tuid-7\tzr-cpp-2.2.5\tods_action_log\t0\t"
              "127.0.0.1\r\n");

    // Only the user may enter the folders or read the files.
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    EXPECT_EQ(ModeOf(Folder() + "err"), 0700u);
    EXPECT_EQ(ModeOf(reportFile), 0600u);
    EXPECT_EQ(ModeOf(failureFile), 0600u);
}

TEST_F(ReportFilesTest, EmptySessionTextsKeepTheOnesBefore) {
    ScopedFixedClock clock;
    CReportContext context("zr-cpp-2.2.5");
    context.SetSessionIdAndProduct("s", "p");
    context.SetSessionTexts("", "uid-1", "channel-1", "1.0");
    // Only the version is given this time. The user id and channel of the call before must
    // survive, while "1.0" gives way to "2.0".
    context.SetSessionTexts("", "", "", "2.0");
    context.GetStrategy().SetUploadStarted();
    context.WriteFailureLine("3", "\tact\t1\thost", true);
    context.CloseFiles();
    // The folder is listed instead of naming the file, so this test depends on the texts alone and
    // not on the time stamp.
    const std::vector<std::string> names = datareport::ListFolder(Folder() + "err/");
    ASSERT_EQ(names.size(), 1u);
    const std::string line = ReadWholeFile(Folder() + "err/" + names[0]);
    EXPECT_NE(line.find("\tp\t2.0\tchannel-1\tuid-1\tzr-cpp-2.2.5\t"), std::string::npos) << line;
}

TEST_F(ReportFilesTest, OneFileServesUntilClosedAndTheNextLineOpensAnother) {
    ScopedFixedClock clock;
    CReportContext context("zr-cpp-2.2.5");
    context.GetStrategy().SetUploadStarted();
    context.WriteStatisticsLine(false, false);
    // One millisecond is enough to change the stamp. The second line still joins the open file, so
    // no name ending in 124 may turn up.
    clock.Advance(1);
    context.WriteStatisticsLine(false, false);
    context.CloseFiles();
    context.CloseFiles();  // a second close without lines changes nothing
    clock.Advance(1);
    context.WriteStatisticsLine(false, false);
    context.CloseFiles();

    const std::vector<std::string> names = datareport::ListFolder(Folder());
    EXPECT_EQ(names, (std::vector<std::string>{"report20231114221320123.log", "report20231114221320125.log"}));
    const std::string first = ReadWholeFile(Folder() + names[0]);
    // Each line ends in a single line feed, so two of them mean that both early lines are in the
    // first file.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
}

TEST_F(ReportFilesTest, ATakenNameIsPassedOverAndAnOldFileStartsOnANewLine) {
    ScopedFixedClock clock;
    ASSERT_TRUE(datareport::EnsureDirectory(Folder()));
    const std::string stem = Folder() + "report20231114221320123";
    // Another writer holds the plain name; the numbered one holds half a line.
    const int holder = ::open((stem + ".log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // The temporary stream is destroyed at the end of this statement, so "half" is on disk before
    // the report file opens.
    std::ofstream(stem + "1.log", std::ios::binary) << "half";

    datareport::CReportFile file;
    ASSERT_TRUE(file.Open(Folder() + "report"));
    EXPECT_EQ(file.CurrentPath(), stem + "1.log");
    ASSERT_TRUE(file.WriteLine("whole"));
    file.Close();
    ::close(holder);
    // The missing line end is supplied before the new line, so the old half line and "whole" do
    // not run together.
    EXPECT_EQ(ReadWholeFile(stem + "1.log"), "half\r\nwhole\r\n");

    // With all 101 names held, nothing opens and the line is lost quietly.
    std::vector<int> held;
    // Index 0 is the plain name and 1 to 100 are the numbered ones. The earlier holder and report
    // file must be closed by now, or LOCK_NB would make the flock below fail at once. The clock
    // has not moved, so the stem is still the one the next Open tries.
    for (int i = 0; i <= 100; ++i) {
        const std::string name = i == 0 ? stem + ".log" : stem + std::to_string(i) + ".log";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
    }
    datareport::CReportFile refused;
    EXPECT_FALSE(refused.Open(Folder() + "report"));
    // Writing after a failed Open must be harmless and report false.
    EXPECT_FALSE(refused.WriteLine("lost"));
    for (const int fd : held) {
        ::close(fd);
    }
}

// Reading does not reset the counters within a day. Two raised at 22:13 and one at 23:13 make 3,
// which the first read after midnight still returns; that read then clears them, so the second one
// gives 0.
TEST(ReportCountersTest, CountersAddUpThroughADayAndClearAfterItsLastRead) {
    ScopedFixedClock clock;  // 22:13 UTC
    CReportCounters counters;
    counters.Raise(CReportCounters::kHandedOn);
    counters.Raise(CReportCounters::kHandedOn);
    EXPECT_EQ(counters.Read()[CReportCounters::kHandedOn], 2u);
    counters.Raise(CReportCounters::kItemsDropped);
    clock.Advance(3600 * 1000);  // 23:13, the same day
    CReportCounters::Counts counts = counters.Read();
    EXPECT_EQ(counts[CReportCounters::kHandedOn], 2u);
    EXPECT_EQ(counts[CReportCounters::kItemsDropped], 1u);
    counters.Raise(CReportCounters::kHandedOn);
    clock.Advance(3600 * 1000);  // 00:13 of the next day
    counts = counters.Read();
    EXPECT_EQ(counts[CReportCounters::kHandedOn], 3u) << "the first line of a day still carries the totals";
    counts = counters.Read();
    EXPECT_EQ(counts[CReportCounters::kHandedOn], 0u);
    EXPECT_EQ(counts[CReportCounters::kItemsDropped], 0u);
}

TEST(ReportFolderTest, FolderComesFromTheSettingTheEnvironmentOrTheCurrentFolder) {
    struct Case {
        const char* logFolder;
        const char* dataHome;
        const char* home;
        std::string expected;
    };
    // The rows go down the order of choice: the report setting, an absolute data folder, the home
    // folder, then "log/". A relative data folder is passed over. The result ends in exactly one
    // slash, whether or not the input had one.
    const Case cases[] = {
        {"/srv/reports", "/data", "/home/u", "/srv/reports/"},
        {nullptr, "/data/", "/home/u", "/data/ferrow/qxgame/log/reportsdk/"},
        {nullptr, "relative", "/home/u", "/home/u/.local/share/ferrow/qxgame/log/reportsdk/"},
        {nullptr, nullptr, nullptr, "log/"},
    };
    // Null removes the variable, so a value from the row before cannot leak into the next.
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    // Copied into a string because the pointer from getenv may no longer hold once setenv changes
    // the variable.
    const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    for (const Case& test : cases) {
        set("QXDATA_REPORT_LOG_FOLDER", test.logFolder);
        set("XDG_DATA_HOME", test.dataHome);
        set("HOME", test.home);
        EXPECT_EQ(datareport::ReportLogFolder(), test.expected);
    }
    datareport::SetReportLogFolder("/override");
    EXPECT_EQ(datareport::ReportLogFolder(), "/override/");
    // An empty text withdraws the override, which would otherwise stay in force for later tests.
    datareport::SetReportLogFolder("");
    ::unsetenv("QXDATA_REPORT_LOG_FOLDER");
    ::unsetenv("XDG_DATA_HOME");
    set("HOME", savedHome.empty() ? nullptr : savedHome.c_str());
}

// Lines the library wrote to its debug sink while a test ran.
std::vector<std::string>& ReportFilesSinkLines() {
    // The capture function has no object to write to, so the lines live in a static that is built
    // on first use.
    static std::vector<std::string> lines;
    return lines;
}
void ReportFilesCaptureLine(const std::string& line) { ReportFilesSinkLines().push_back(line); }

// The pack file's bound reads digits with an optional K, M or G (any case); a set value
// that is not such a size, or is under 4 KiB, gives the default bound and one warning line
// that names the variable, the value as one line, and the bound used. Unset or empty is
// the default without a word.
TEST(ServiceSettingsTest, ThePackFileBoundReadsASizeAndSaysWhenItCannot) {
    constexpr uint64_t kDefault = 64ull << 20;
    // The suffixes are powers of 1024: "8k" is 8192 and passes, while "1k" is 1024 and falls under
    // 4096. "2G" is 2147483648, one more than a signed 32-bit number can hold.
    const struct {
        const char* value;
        uint64_t bound;
        const char* shown;  // the value as the warning line shows it; none when silent
    } cases[] = {
        {"", kDefault, nullptr},
        {"4096", 4096, nullptr},
        {"64K", 64ull << 10, nullptr},
        {"1M", 1ull << 20, nullptr},
        {"2G", 2ull << 30, nullptr},
        {"8k", 8ull << 10, nullptr},
        {"1k", kDefault, "\"1k\" is under"},
        {"4095", kDefault, "\"4095\" is under"},
        {"0", kDefault, "\"0\" is under"},
        {"1M ", kDefault, "\"1M \" is no size"},
        {"1.5M", kDefault, "\"1.5M\" is no size"},
        {"abc", kDefault, "\"abc\" is no size"},
        {"-1", kDefault, "\"-1\" is no size"},
        {"1T", kDefault, "\"1T\" is no size"},
        {"64M\n2", kDefault, "\"64M\\n2\" is no size"},
    };
    datareport::SetDebugLineSink(&ReportFilesCaptureLine);
    for (const auto& test : cases) {
        // Cleared for each row so that the line count below belongs to this value alone.
        ReportFilesSinkLines().clear();
        ::setenv("QXDATA_REPORT_PACK_FILE_LIMIT", test.value, 1);
        // The variable is read anew at each call, otherwise the later rows would get the first
        // row's bound.
        EXPECT_EQ(datareport::PackFileByteLimit(), test.bound) << test.value;
        if (test.shown == nullptr) {
            // front() is evaluated only if the check fails, and then there is a line to show.
            EXPECT_TRUE(ReportFilesSinkLines().empty()) << test.value << ": " << ReportFilesSinkLines().front();
            continue;
        }
        ASSERT_EQ(ReportFilesSinkLines().size(), 1u) << test.value;
        const std::string& line = ReportFilesSinkLines()[0];
        EXPECT_NE(line.find(std::string("QXDATA_REPORT_PACK_FILE_LIMIT=") + test.shown), std::string::npos) << line;
        EXPECT_NE(line.find("the default, 64M"), std::string::npos) << line;
        // The first line feed must be the last character. The value "64M\n2" would break this if
        // it were printed raw.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line << ": one line";
    }
    datareport::SetDebugLineSink(nullptr);
    ::unsetenv("QXDATA_REPORT_PACK_FILE_LIMIT");
    ReportFilesSinkLines().clear();
    // With the variable gone the bound is the same as for the empty value.
    EXPECT_EQ(datareport::PackFileByteLimit(), kDefault);
}

TEST(ServiceSettingsTest, EndpointsReadHostAndPort) {
    struct Case {
        std::string text;
        bool reads;
        std::string host;
        uint16_t port;
    };
    // A missing port takes the 80 passed in below, and brackets are stripped from the host. Ports
    // run from 1 to 65535; 65536 would wrap to 0 in the 16-bit field. Without brackets a second
    // colon is refused, since host and port could not be told apart.
    const Case cases[] = {
        {"report.example.invalid", true, "report.example.invalid", 80},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:443", true, "::1", 443},
        {"[::1]", true, "::1", 80},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:8x", false, "", 0},
        {"a:1:2", false, "", 0},
        {"host\r\nX: y", false, "", 0},
        {"two words", false, "", 0},
        {"[::1", false, "", 0},
    };
    for (const Case& test : cases) {
        datareport::SServiceEndpoint endpoint;
        EXPECT_EQ(datareport::ParseServiceEndpoint(test.text, 80, endpoint), test.reads) << test.text;
        // Host and port are compared only on success; their values in the refused rows are
        // fillers.
        if (test.reads) {
            EXPECT_EQ(endpoint.host, test.host) << test.text;
            EXPECT_EQ(endpoint.port, test.port) << test.text;
        }
    }
    const datareport::SServiceEndpoints defaults = datareport::DefaultServiceEndpoints();
    EXPECT_EQ(defaults.report.port, 80);
    EXPECT_EQ(defaults.deviceConfig.port, 443);
    EXPECT_EQ(defaults.getFallback.size(), 6u);
    EXPECT_EQ(defaults.postFallback.size(), 6u);
    for (const std::string* host : {&defaults.report.host, &defaults.strategy.host, &defaults.deviceConfig.host}) {
        // ".invalid" has 8 characters, a top-level name reserved so that it does not resolve. The
        // length test comes first and keeps size() - 8 from wrapping on a short host.
        EXPECT_TRUE(host->size() > 8 && host->compare(host->size() - 8, 8, ".invalid") == 0) << *host;
    }
}

TEST(ReportFolderTest, EnsureDirectoryMakesParentsAndRefusesFiles) {
    TempDirectory temp;
    ASSERT_TRUE(temp.IsValid());
    EXPECT_TRUE(datareport::EnsureDirectory(temp.Path() + "a/b/log/"));
    EXPECT_TRUE(datareport::IsFolder(temp.Path() + "a/b/log"));
    // The parent made along the way is as private as the report folder itself.
    EXPECT_EQ(ModeOf(temp.Path() + "a/b"), 0700u);
    // A folder that already exists counts as success, with or without the closing slash.
    EXPECT_TRUE(datareport::EnsureDirectory(temp.Path() + "a/b/log"));
    std::ofstream(temp.Path() + "file") << "x";
    EXPECT_FALSE(datareport::EnsureDirectory(temp.Path() + "file"));
    // A plain file cannot be a parent, so the call fails instead of replacing it.
    EXPECT_FALSE(datareport::EnsureDirectory(temp.Path() + "file/below"));
    EXPECT_FALSE(datareport::EnsureDirectory(""));
}

TEST(ReportFolderTest, WithoutADataFolderTheFilesGoToLogInTheCurrentFolder) {
    TempDirectory temp;
    ASSERT_TRUE(temp.IsValid());
    char saved[4096];
    // The current folder belongs to the whole process, so it is kept here and restored at the end.
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(::chdir(temp.Path().c_str()), 0);
    {
        ScopedFixedClock clock;
        report_test::ScopedEndpoints endpoints(test_support::UnusedLoopbackPort());
        report_test::ScopedReportFolder folder("log/");
        // Built last in this block and so destroyed first, while its clock, endpoints and folder
        // setting still hold and the relative path still leads into the temporary folder.
        CReportContext context("zr-cpp-2.2.5");
        EXPECT_EQ(context.GetLogFolder(), "log/");
        context.GetStrategy().SetUploadStarted();
        context.WriteStatisticsLine(false, false);
        context.CloseFiles();
    }
    // The absolute path proves where "log/" ended up. A failure here does not end the test, so the
    // current folder is still restored below.
    EXPECT_FALSE(ReadWholeFile(temp.Path() + "log/report20231114221320123.log").empty());
    ASSERT_EQ(::chdir(saved), 0);
}

}  // namespace
