/*
 * Checks log lines by swapping in an output that stores text in memory, then comparing what
 * arrives with regular expressions and fixed strings. The fixture installs its output before each
 * test body and detaches it afterwards, so a test only has to let a CLogLine go out of scope and
 * look at the captured text. Headers contain a thread id, a date and a tick count that change from
 * run to run, so they are matched by pattern rather than by value. The time stamp tests read the
 * clock on both sides of a call and retry when a tick passes in between.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/text/c_logline.h"

namespace {

// Collects what log lines emit, with a switchable header, for the duration of one test.
class LogLineTest : public testing::Test {
protected:
    // Static storage lets the capture-less lambdas in SetUp reach the list. It therefore outlives
    // a single test, which is why SetUp clears it.
    static std::vector<std::string>& Captured() {
        static std::vector<std::string> lines;
        return lines;
    }
    static bool& HeaderOn() {
        static bool on = true;
        return on;
    }

    void SetUp() override {
        Captured().clear();
        HeaderOn() = true;
        output_.write = [](const std::string& text) { Captured().push_back(text); };
        output_.addHeader = [] { return HeaderOn(); };
        // The output is installed by address, so both callbacks are set first, and TearDown must
        // detach it before output_ is destroyed with the fixture.
        SetLogOutput(&output_);
    }
    void TearDown() override { SetLogOutput(nullptr); }

    LogOutput output_;
};

std::string ThreadIdHex() {
    char text[16];
    // Eight digits and the terminator fit in the 16 bytes. A smaller id is padded with zeros, so
    // 0x4D2 becomes 000004D2.
    std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(gettid()));
    return text;
}

// The header of file(line) as a pattern, with the thread id of the test's thread.
std::string HeaderPattern(const std::string& file, int line) {
    return "\\[0x" + ThreadIdHex() + ":[0-9]{14}:[0-9]+:" + file + "\\(" + std::to_string(line) + "\\)\\]:";
}

struct EmitCase {
    const char* name;
    bool header;
    std::function<void(ITextStream&)> write;
    std::string body;  // what follows the header (or everything, without one)
};

void PrintTo(const EmitCase& c, std::ostream* os) {
    *os << c.name;
}

class LogLineEmitTest : public LogLineTest, public testing::WithParamInterface<EmitCase> {};

TEST_P(LogLineEmitTest, EmitsOneTextEndingInOneLineFeed) {
    const EmitCase& c = GetParam();
    HeaderOn() = c.header;
    {
        // The inner scope matters: the destructor of the line is what emits the text, so the
        // checks on the captured text have to come after the closing brace.
        CLogLine line("src/log_site.cpp", 42);
        c.write(line.GetStream());
        EXPECT_TRUE(Captured().empty()) << "nothing is written before the line ends";
    }
    ASSERT_EQ(Captured().size(), 1u);
    const std::string& text = Captured()[0];
    if (c.header) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, std::regex("^" + HeaderPattern("src/log_site\\.cpp", 42))))
            << text;
        // The match is anchored at the start, so its length is the length of the header, and the
        // rest must equal the body exactly, line feeds included.
        EXPECT_EQ(text.substr(match.length(0)), c.body);
    } else {
        EXPECT_EQ(text, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineEmitTest,
    testing::Values(
        EmitCase{"EmptyWithoutHeaderIsOneEmptyLine", false, [](ITextStream&) {}, "\n"},
        EmitCase{"EmptyWithHeaderIsHeaderAlone", true, [](ITextStream&) {}, "\n"},
        EmitCase{"EndLineGivesExactlyOneLineFeed", true, [](ITextStream& s) { s << "done" << kEndLine; }, "done\n"},
        EmitCase{"MissingLineFeedIsAdded", true, [](ITextStream& s) { s << "count " << int32_t{3}; }, "count 3\n"},
        EmitCase{"TwoLinesOnlyFirstHasHeader", true, [](ITextStream& s) { s << "first\nsecond"; },
                 "first\nsecond\n"},
        EmitCase{"TrailingBlankLineKept", false, [](ITextStream& s) { s << "x\n\n"; }, "x\n\n"},
        EmitCase{"NoHeaderNoExtraLineFeed", false, [](ITextStream& s) { s << "plain" << kEndLine; }, "plain\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogLineTest, HeaderOfEmptyMessageEndsWithColon) {
    { CLogLine line("a.cpp", 7); }
    ASSERT_EQ(Captured().size(), 1u);
    const std::string& text = Captured()[0];
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "]:\n");
    EXPECT_EQ(text.find(' '), std::string::npos) << "no blank after the header";
}

TEST_F(LogLineTest, MacroRecordsFileAndLine) {
    // The macro must stay on the line directly below this one, or the expected number is off.
    const int expectedLine = __LINE__ + 1;
    LOG_LINE << "from macro " << true << kEndLine;
    ASSERT_EQ(Captured().size(), 1u);
    // Compared as plain text and not as a pattern, because the path in __FILE__ may hold
    // characters that mean something in a regular expression.
    const std::string expectedSite = std::string(__FILE__) + "(" + std::to_string(expectedLine) + ")]:from macro true\n";
    const std::string& text = Captured()[0];
    ASSERT_GE(text.size(), expectedSite.size());
    EXPECT_EQ(text.substr(text.size() - expectedSite.size()), expectedSite);
}

TEST_F(LogLineTest, NullSourceFileIsEmpty) {
    CLogLine line(nullptr, 9);
    std::string header;
    line.WriteHeader(header);
    EXPECT_TRUE(std::regex_match(header, std::regex(HeaderPattern("", 9)))) << header;
}

TEST_F(LogLineTest, WriteHeaderReplacesTextAndCarriesNegativeLine) {
    CLogLine line("dir/x.cpp", -3);
    std::string header = "old text";
    line.WriteHeader(header);
    EXPECT_TRUE(std::regex_match(header, std::regex(HeaderPattern("dir/x\\.cpp", -3)))) << header;
}

TEST_F(LogLineTest, OverlongHeaderIsCutAt1023Characters) {
    const std::string path(2000, 'p');
    CLogLine line(path.c_str(), 1);
    std::string header;
    line.WriteHeader(header);
    // The cut falls inside the 2000-character path, so the line number and the closing bracket are
    // lost and the pattern below ends in p.
    EXPECT_EQ(header.size(), 1023u);
    EXPECT_TRUE(std::regex_search(header, std::regex("^\\[0x" + ThreadIdHex() + ":[0-9]{14}:[0-9]+:p+$")));

    // A path that just fits keeps the closing of the header.
    std::string stamp;
    GetLogTimestamp(stamp);
    // Counts everything but the path: 12 characters up to the thread id's colon, the stamp, and 6
    // for the closing. With a 24-character stamp that is 42, so the path gets 1023 - 42 - 2 = 979
    // characters and the header has 1021.
    const size_t fixed = std::string("[0x00000000:").size() + stamp.size() + std::string(":(1)]:").size();
    const std::string fitting(1023 - fixed - 2, 'q');  // leave room for a stamp a digit longer
    CLogLine fits(fitting.c_str(), 1);
    fits.WriteHeader(header);
    EXPECT_LT(header.size(), 1023u);
    EXPECT_EQ(header.substr(header.size() - 5), "(1)]:");
}

TEST_F(LogLineTest, NullMembersFallBackToDefaults) {
    LogOutput writeOnly;
    writeOnly.write = [](const std::string& text) { Captured().push_back(text); };
    SetLogOutput(&writeOnly);
    // Turning the fixture's switch off shows that the header expected below comes from the default
    // for a missing addHeader.
    HeaderOn() = false;  // not consulted: this output has no header switch
    { CLogLine("h.cpp", 5).GetStream() << "m" << kEndLine; }
    ASSERT_EQ(Captured().size(), 1u);
    EXPECT_TRUE(std::regex_match(Captured()[0], std::regex(HeaderPattern("h\\.cpp", 5) + "m\n")));
}

TEST(LogLineDefaultOutput, WritesToStderrWithHeaderWithoutControlBytes) {
    SetLogOutput(nullptr);
    testing::internal::CaptureStderr();
    { CLogLine("d.cpp", 3).GetStream() << "a\x1b[31mb\tc\r" << kEndLine; }
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(text, std::regex(HeaderPattern("d\\.cpp", 3) + "a\\[31mb\tc\n"))) << text;
}

// ---- Time stamps ----------------------------------------------------------------------------

std::string DateText(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
    return text;
}

TEST(LogTimestamp, IsLocalDateAndCurrentTick) {
    // The clocks are read before and after the call, so the stamp must lie between the two
    // readings. The date may equal either one, since a second can roll over during the call.
    const time_t before = std::time(nullptr);
    const uint64_t tickBefore = GetTickCountMs();
    std::string stamp = "junk";
    GetLogTimestamp(stamp);
    const uint64_t tickAfter = GetTickCountMs();
    const time_t after = std::time(nullptr);

    std::smatch match;
    ASSERT_TRUE(std::regex_match(stamp, match, std::regex("([0-9]{14}):([0-9]+)"))) << stamp;
    const std::string date = match[1];
    EXPECT_TRUE(date == DateText(before) || date == DateText(after)) << date;
    const uint64_t tick = std::stoull(match[2]);
    EXPECT_GE(tick, tickBefore);
    EXPECT_LE(tick, tickAfter);
}

TEST(LogTimestamp, SameTickGivesIdenticalStampAndNextTickANewOne) {
    // Retry until both stamps fall inside one tick, which the first attempt nearly always does.
    bool sameTickSeen = false;
    for (int attempt = 0; attempt < 1000 && !sameTickSeen; ++attempt) {
        const uint64_t t0 = GetTickCountMs();
        std::string first;
        std::string second;
        GetLogTimestamp(first);
        GetLogTimestamp(second);
        // A tick that changed during the calls may have split the two stamps, so this attempt
        // proves nothing and is repeated.
        if (GetTickCountMs() != t0) {
            continue;
        }
        sameTickSeen = true;
        EXPECT_EQ(first, second);
        EXPECT_EQ(first.substr(first.find(':') + 1), std::to_string(t0));
    }
    ASSERT_TRUE(sameTickSeen);

    std::string earlier;
    GetLogTimestamp(earlier);
    const uint64_t start = GetTickCountMs();
    // The start is read after the earlier stamp was taken, so waiting for two more ticks
    // guarantees that the later stamp has a higher tick, even if the date part is still the same.
    while (GetTickCountMs() < start + 2) {
    }
    std::string later;
    GetLogTimestamp(later);
    EXPECT_NE(earlier, later);
    EXPECT_GE(std::stoull(later.substr(later.find(':') + 1)), start + 2);
}

TEST(LogTimestamp, HeadersWithinOneTickCarryTheSameStamp) {
    CLogLine a("a.cpp", 1);
    CLogLine b("b.cpp", 2);
    bool sameTickSeen = false;
    for (int attempt = 0; attempt < 1000 && !sameTickSeen; ++attempt) {
        const uint64_t t0 = GetTickCountMs();
        std::string headerA;
        std::string headerB;
        a.WriteHeader(headerA);
        b.WriteHeader(headerB);
        if (GetTickCountMs() != t0) {
            continue;
        }
        sameTickSeen = true;
        const std::string prefix = "[0x" + ThreadIdHex() + ":";
        ASSERT_EQ(headerA.rfind(prefix, 0), 0u);
        ASSERT_EQ(headerB.rfind(prefix, 0), 0u);
        // Cuts out the text between the thread id and the file name. Only this part can be
        // compared, because the two headers differ in file and line.
        const std::string stampA = headerA.substr(prefix.size(), headerA.find(":a.cpp") - prefix.size());
        const std::string stampB = headerB.substr(prefix.size(), headerB.find(":b.cpp") - prefix.size());
        EXPECT_EQ(stampA, stampB);
    }
    ASSERT_TRUE(sameTickSeen);
}

}  // namespace
