/*
 * Writes text and log lines to a console and compares the history it keeps: line text, numbers,
 * character offsets and length. Text goes into the last, open line until a line break finishes it
 * and opens the next, which is why OutputLines leaves the last entry out. The limit in
 * con_maxOutputHistory takes effect both at a line break and in Frame, with slightly different
 * results. Log lines written on another thread wait until the console's own thread logs something
 * or calls Frame.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "console/c_console.h"
#include "console_fixture.h"
#include "foundation/text/c_logline.h"

namespace console_test {
namespace {

using R = std::vector<std::string>;

// The empty check is fatal because back() on an empty deque is undefined. ASSERT leaves only this
// helper, so the calling test goes on after a failure here.
void ExpectConsecutive(const std::deque<ConsoleLine>& output, int32_t lastNumber) {
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back().lineNumber, lastNumber);
    for (size_t i = 1; i < output.size(); ++i) {
        EXPECT_EQ(output[i].lineNumber, output[i - 1].lineNumber + 1) << "at " << i;
    }
}

TEST_F(ConsoleTest, StartsWithOneEmptyOpenLine) {
    ASSERT_EQ(console.GetOutput().size(), 1u);
    EXPECT_EQ(console.GetOutput().front().lineNumber, 0);
    EXPECT_EQ(console.GetOutput().front().charOffset, 0);
    EXPECT_TRUE(console.GetOutput().front().text.empty());
}

TEST_F(ConsoleTest, LinesCarryNumbersAndCharacterOffsets) {
    console << "ab\nc";
    // This write continues the open line, so c and d join as cd.
    console << "d\n\xc3\xa9";
    const auto& output = console.GetOutput();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].text, u"ab");
    EXPECT_EQ(output[1].text, u"cd");
    EXPECT_EQ(output[2].text, u"\u00e9");  // the open line
    EXPECT_EQ(output[1].lineNumber, 1);
    // An offset is where its line starts, line breaks included: ab and its break take 3, cd and
    // its break 3 more, giving 6.
    EXPECT_EQ(output[1].charOffset, 3);
    EXPECT_EQ(output[2].lineNumber, 2);
    EXPECT_EQ(output[2].charOffset, 6);
    EXPECT_EQ(console.GetLineCounter(), 2);
    // The counter stands at the start of the open line; the character already in that line is not
    // counted.
    EXPECT_EQ(console.GetCharCounter(), 6);
}

TEST_F(ConsoleTest, CarriageReturnsStayInTheText) {
    console << "a\r\nb\n";
    EXPECT_EQ(console.GetOutput().front().text, u"a\r");
}

TEST_F(ConsoleTest, MalformedUtf8EndsOnlyItsOwnLine) {
    console << "good\n" << "bad\xff tail\n" << "next\n";
    // The byte 0xFF cannot occur in UTF-8. The rest of its line is dropped, but the line feed
    // still ends it. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(OutputLines(), (R{"good", "bad", "next"}));
}

TEST_F(ConsoleTest, OutputHistoryIsCappedAndNumberedConsecutively) {
    con_maxOutputHistory.value = 5000;
    for (int i = 0; i < 6000; ++i) {
        console << "line " << static_cast<int32_t>(i) << kEndLine;
    }
    const auto& output = console.GetOutput();
    // After a line break the open line and 4998 finished lines remain.
    EXPECT_EQ(output.size(), 4999u);
    ExpectConsecutive(output, 6000);
    EXPECT_EQ(output[output.size() - 2].text, u"line 5999");

    // Numbering goes on after Clear; the character offset starts again.
    console.Clear();
    ASSERT_EQ(console.GetOutput().size(), 1u);
    EXPECT_EQ(console.GetOutput().front().lineNumber, 6000);
    EXPECT_EQ(console.GetOutput().front().charOffset, 0);
    console << "after" << kEndLine;
    ExpectConsecutive(console.GetOutput(), 6001);
    EXPECT_EQ(console.GetOutput().front().text, u"after");
}

TEST_F(ConsoleTest, FrameTrimsToALoweredMaximum) {
    for (int i = 0; i < 50; ++i) {
        console << "x" << kEndLine;
    }
    con_maxOutputHistory.value = 10;
    console.Frame();
    // Fifty breaks left 51 lines. Frame keeps exactly the maximum, open line included, so numbers
    // 41 to 50 remain; trimming at a line break leaves one fewer.
    EXPECT_EQ(console.GetOutput().size(), 10u);
    ExpectConsecutive(console.GetOutput(), 50);
    console.Frame();
    EXPECT_EQ(console.GetOutput().size(), 10u);
}

TEST_F(ConsoleTest, NegativeMaximumMeansNoLimitAndZeroKeepsTheOpenLine) {
    con_maxOutputHistory.value = -1;
    for (int i = 0; i < 300; ++i) {
        console << "x" << kEndLine;
    }
    console.Frame();
    EXPECT_EQ(console.GetOutput().size(), 301u);

    con_maxOutputHistory.value = 0;
    console << "y" << kEndLine;
    ASSERT_EQ(console.GetOutput().size(), 1u);
    EXPECT_EQ(console.GetOutput().front().lineNumber, 301);
}

TEST_F(ConsoleTest, LogLinesReachTheCurrentConsole) {
    LOG_LINE << "first" << kEndLine;
    LOG_LINE << "two\nlines";
    LOG_LINE;
    // A log line without kEndLine is still finished when its statement ends, and one with it gets
    // no second break. The bare LOG_LINE gives the empty entry.
    EXPECT_EQ(OutputLines(), (R{"first", "two", "lines", ""}));
}

// Log lines from other threads never touch the history themselves (it belongs to the
// console's thread): they wait for its next log line or frame, and none is lost or torn.
TEST_F(ConsoleTest, LogLinesOfOtherThreadsArriveOnTheConsolesThread) {
    con_addLogHeader.value = false;
    // Well above the 12000 lines the workers write, so trimming cannot be mistaken for a lost
    // line.
    con_maxOutputHistory.value = 100000;
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                LOG_LINE << "worker " << t << " line " << i << kEndLine;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(OutputLines().empty());
    console.Frame();
    // The line number expected next from each thread. A lost, doubled or reordered line breaks the
    // match below, and a full run ends at kLinesEach.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : OutputLines()) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "worker %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread's lines keep their order.
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLinesEach));

    // A line of the console's own thread brings the waiting ones in first.
    std::thread([] { LOG_LINE << "from a worker" << kEndLine; }).join();
    LOG_LINE << "from the console's thread" << kEndLine;
    const auto lines = OutputLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "from a worker");
    EXPECT_EQ(lines.back(), "from the console's thread");
}

TEST_F(ConsoleTest, LogHeaderFollowsItsCvar) {
    con_addLogHeader.value = true;
    LOG_LINE << "message\nsecond" << kEndLine;
    const auto lines = OutputLines();
    ASSERT_EQ(lines.size(), 2u);
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("[0x", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("]:message"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "second");  // only the first line carries the header

    Run("con_addLogHeader 0");
    LOG_LINE << "plain" << kEndLine;
    EXPECT_EQ(OutputLines().back(), "plain");
}

// Uses plain TEST because the fixture would make a console of its own current. The inner block
// ends the console's life before the checks that follow.
TEST(ConsoleInstanceTest, DestroyedConsoleHandsLogLinesBack) {
    {
        CConsole console;
        console.MakeCurrent();
        EXPECT_EQ(CConsole::GetInstance(), &console);
    }
    EXPECT_EQ(CConsole::GetInstance(), nullptr);
    LOG_LINE << "goes to stderr" << kEndLine;  // must not touch the dead console

    CConsole& instance = CConsole::CreateInstance();
    EXPECT_EQ(&CConsole::CreateInstance(), &instance);
    EXPECT_EQ(CConsole::GetInstance(), &instance);
}

}  // namespace
}  // namespace console_test
