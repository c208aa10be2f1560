/*
 * Runs the built-in console commands as text through the core fixture and checks the three places
 * where their effects show: the results handed back, the output of the calling context and the
 * lines on the console itself. Commands with no further effect are rows of one table. The others
 * have tests of their own, which first replace a service, the clock or the random source, or make
 * files in a scratch folder, and then look at the system state. Console state lasts from one Run
 * to the next within a test, so later calls can read what earlier ones set.
 */
#include "core/console_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/c_consolecommand.h"
#include "core/c_core.h"
#include "core/core_fixture.h"
#include "foundation/files/c_path.h"
#include "foundation/text/number_format.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using R = std::vector<std::string>;

// ---- Commands whose whole effect is their results and output ----------------------------------

struct CommandCase {
    const char* name;
    std::string text;
    // An empty list means that no result was given, while a list holding "" means one empty
    // result. The cases rely on this difference.
    R results;
    std::string output;  // what the context's output received
    R consoleLines;  // what reached the console itself (log lines, messages)
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

// CoreTest is already a fixture, so the parameter comes in through WithParamInterface and not
// through TestWithParam, which would bring a second test base class.
class CommandTableTest : public CoreTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTableTest, GivesItsResultsAndOutput) {
    const CommandCase& c = GetParam();
    std::string output;
    EXPECT_EQ(Run(c.text, &output), c.results);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(ConsoleLines(), c.consoleLines);
}

// With year -1, MakeDate gives no result if there is no time either, but one empty result if an
// hour is given. Month 13 of 2020 carries over to January 2021. ColorFromString takes a minimum
// and a maximum number of decimals: with 1 and 2, 1 becomes 1.0 and 0.125 becomes 0.13; a minimum
// alone fixes the number, and neither means four. A Return inside brackets ends the outer text
// too, so the Echo around it prints nothing. A missing file is reported to the context's output by
// EchoFile, but to the console by ExecuteFile.
INSTANTIATE_TEST_SUITE_P(
    BuiltIns, CommandTableTest,
    ::testing::Values(
        CommandCase{"Echo", "Echo \"two words\"", {}, "two words\n", {}},
        CommandCase{"PutsIsEcho", "Puts hi", {}, "hi\n", {}},
        CommandCase{"EchoNeedsItsArgument", "Echo", {}, "", {"Insufficient number of arguments to command 'Echo', have 0 expected at least 1"}},
        CommandCase{"NotOfZero", "Not 0", {"1"}, "", {}},
        CommandCase{"NotOfTrue", "Not TRUE", {"0"}, "", {}},
        CommandCase{"NotOfNumber", "Not 0.5", {"0"}, "", {}},
        CommandCase{"NotOfWord", "Not abc", {"1"}, "", {}},
        CommandCase{"U8BytecodesOfLetterAndLineFeed", "U8Bytecodes \"A\\n\"", {"\\x41\\x0a"}, "", {}},
        CommandCase{"U8BytecodesOfUtf8", "U8Bytecodes \xc3\xa9", {"\\xc3\\xa9"}, "", {}},
        CommandCase{"U8BytecodesOfNothing", "U8Bytecodes \"\"", {""}, "", {}},
        CommandCase{"MakeDateOfDay", "MakeDate 2020 1 3", {"2020-01-03"}, "", {}},
        CommandCase{"MakeDateWithTime", "MakeDate 2020 1 3 16 19 54", {"2020-01-03 16:19:54"}, "", {}},
        CommandCase{"MakeDateCarriesTheMonth", "MakeDate 2020 13 1", {"2021-01-01"}, "", {}},
        CommandCase{"MakeDateTimeWithoutYear", "MakeDate -1 1 1 5", {""}, "", {}},
        CommandCase{"MakeDateWithNeither", "MakeDate -1 1 1", {}, "", {}},
        CommandCase{"MakeDateBefore1970", "MakeDate 1969 12 31", {""}, "", {}},
        CommandCase{"MakeUnixTimestampOfEpoch", "MakeUnixTimestamp 1970 1 1", {"0"}, "", {}},
        CommandCase{"MakeUnixTimestampWithTime", "MakeUnixTimestamp 2020 1 3 16 19 54", {"1578068394"}, "", {}},
        CommandCase{"MakeUnixTimestampBefore1970", "MakeUnixTimestamp 1969 12 31 23 59 59", {"-1"}, "", {}},
        CommandCase{"FormatTimeDefaultFormat", "FormatTime 0 false", {"Thu, 01 Jan 1970 00:00:00"}, "", {}},
        CommandCase{"FormatTimeOwnFormat", "FormatTime 86400 0 %Y-%m-%d", {"1970-01-02"}, "", {}},
        CommandCase{"FormatTimeOfNoNumber", "FormatTime abc false %Y", {"1970"}, "", {}},
        CommandCase{"FormatTimeOfNegative", "FormatTime -1 false", {""}, "", {}},
        CommandCase{"ColorFromStringFourDecimals", "ColorFromString \"1 0.5 0.25\"", {"1.0000 0.5000 0.2500 1.0000"},
                    "", {}},
        CommandCase{"ColorFromStringMinimumOnly", "ColorFromString #ff0000 2", {"1.00 0.00 0.00 1.00"}, "", {}},
        CommandCase{"ColorFromStringRange", "ColorFromString \"1 0.5 0.25 0.125\" 1 2", {"1.0 0.5 0.25 0.13"}, "", {}},
        CommandCase{"ReturnHandsBackItsArguments", "Return a \"b c\"", {"a", "b c"}, "", {}},
        CommandCase{"ReturnStopsTheText", "Return a; Echo never", {"a"}, "", {}},
        CommandCase{"ReturnInsideBracketsStopsAll", "Echo [Return x]; Echo never", {"x"}, "", {}},
        CommandCase{"EvalJoinsItsArguments", "Eval Return x y", {"x", "y"}, "", {}},
        CommandCase{"EvalRunsOneText", "Eval \"Echo one; Echo two\"", {}, "one\ntwo\n", {}},
        CommandCase{"ProcDefinesAProcedure", "Proc greet {who} {Echo $who}; greet bob", {}, "bob\n", {}},
        CommandCase{"CmdIsProc", "Cmd twice {a} {Return $a $a}; twice z", {"z", "z"}, "", {}},
        CommandCase{"SetReadsACvar", "Set core_sleep", {"true"}, "", {}},
        CommandCase{"SetOnACommandDoesNothing", "Set Echo 5; Set Echo", {}, "", {}},
        CommandCase{"SetWithoutValueOnUnknownName", "Set unknownName", {}, "", {}},
        CommandCase{"ResetOfUnknownName", "Reset unknownName", {}, "", {}},
        CommandCase{"HelpOfUnknownName", "Help unknownName", {}, "", {}},
        CommandCase{"HelpOfACommand", "Help Echo", {}, "", {"No help available"}},
        CommandCase{"GetDefaultConsoleTitle", "GetDefaultConsoleTitle", {"Vellmark Console"}, "", {}},
        CommandCase{"CryptRandHexOfNegative", "CryptRandHex -5", {""}, "", {}},
        CommandCase{"CryptRandHexOfZero", "CryptRandHex 0", {""}, "", {}},
        CommandCase{"EchoFileOfMissingFile", "EchoFile /nonexistent/file.txt", {}, "File not found\n", {}},
        CommandCase{"ExecuteFileOfMissingFile", "ExecuteFile /nonexistent/file.gcl", {}, "", {"File not found."}},
        CommandCase{"PrintPHPArray", "PrintPHPArray \"a:2:{i:0;s:1:\\\"x\\\";s:1:\\\"k\\\";i:5;}\"", {}, "",
                    {"ARRAY:", "  0, STRING: x", "  k, INT: 5"}},
        CommandCase{"CmdListFiltersByName", "CmdList makeunix", {}, "", {"MakeUnixTimestamp"}},
        CommandCase{"CvarListFiltersByName", "CvarList dataReportServerP", {}, "",
                    {"server_dataReportServerPort = 6480"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Commands with effects beyond their results ------------------------------------------------

TEST_F(CoreTest, QuitAndExitSetTheExitCode) {
    struct Case {
        const char* text;
        int32_t code;
    };
    for (const Case& c : std::vector<Case>{{"Quit 3", 3}, {"Quit", 0}, {"Exit 7", 7}, {"Quit abc", 0},
                                           {"Exit -2", -2}, {"Quit 99999999999", INT32_MAX}}) {
        // Clears the request left by the previous case and plants a code that no case expects, so
        // a command that failed to set either one would be noticed.
        system->SetQuit(false, 12345);
        Run(c.text);
        EXPECT_TRUE(system->IsQuitting()) << c.text;
        EXPECT_EQ(system->GetExitCode(), c.code) << c.text;
    }
}

TEST_F(CoreTest, SetMakesResetsAndListsStringVariables) {
    // The value that creates the variable also becomes its default. Reset therefore returns to
    // "hello" and not to an empty string, even after the second Set. Both the list filter and
    // Reset ignore case.
    EXPECT_THAT(Run("Set madeBySet hello"), ElementsAre("hello"));
    EXPECT_THAT(Run("Set madeBySet \"new value\""), ElementsAre("new value"));
    EXPECT_THAT(Run("Set madeBySet"), ElementsAre("new value"));
    Run("CvarList madebyset");
    EXPECT_THAT(ConsoleLines(), ElementsAre("madeBySet = \"new value\""));
    EXPECT_THAT(Run("Reset MADEBYSET"), ElementsAre("hello"));
    EXPECT_THAT(Run("Set madeBySet"), ElementsAre("hello"));
}

TEST_F(CoreTest, SetAndResetTypedVariables) {
    // Only the leading number of "99x" is taken, and the result shows the stored value instead of
    // the typed text.
    EXPECT_THAT(Run("Set server_dataReportServerPort 99x"), ElementsAre("99"));
    EXPECT_THAT(Run("Reset server_dataReportServerPort"), ElementsAre("6480"));
}

TEST_F(CoreTest, ClearEmptiesTheConsoleHistory) {
    // CmdList writes to the console itself, which gives Clear something to remove. The ASSERT
    // keeps the test from passing on a console that was empty anyway.
    Run("Echo a; CmdList quit");
    ASSERT_FALSE(ConsoleLines().empty());
    Run("Clear");
    EXPECT_THAT(ConsoleLines(), IsEmpty());
}

TEST_F(CoreTest, SetRootDirectoryMovesAndRemembersTheRoot) {
    // The empty last component adds a trailing separator, the form in which the root directory is
    // reported.
    const fs::path target = shared->scratch / "elsewhere" / "";
    std::vector<std::string> told;
    core->services.luaAddScriptDirectory = [&](const std::string& root) { told.push_back(root); };
    Run("SetRootDirectory \"" + shared->scratch.string() + "/elsewhere\"");
    EXPECT_EQ(system->GetRootDirectory(), target.string());
    // The remembered word stays as it was typed, without the separator, while the Lua side is told
    // the normalised directory once.
    EXPECT_EQ(system->GetRememberedRootWord(), shared->scratch.string() + "/elsewhere");
    EXPECT_THAT(told, ElementsAre(target.string()));
    EXPECT_THAT(Run("SystemPath /data/x.txt"), ElementsAre(target.string() + "data/x.txt"));
}

TEST_F(CoreTest, SystemPathResolvesFrameworkPaths) {
    // The leading slash stands for the framework's root, not that of the disk. The step "a/.." is
    // resolved in the text, so no folder named a has to exist, and "~/" leads to the user
    // directory.
    EXPECT_THAT(Run("SystemPath /a/../b.txt"), ElementsAre(shared->root.string() + "b.txt"));
    EXPECT_THAT(Run("SystemPath ~/config.gcl"), ElementsAre(shared->userDirectory.string() + "config.gcl"));
}

TEST_F(CoreTest, StartTestRunsAScriptBelowTheRoot) {
    std::vector<std::string> scripts;
    // Stands in for the Lua side and records the path instead of running it. Without an argument
    // the script name is "test".
    core->services.luaRunFile = [&](const CPath& path) { scripts.push_back(path.GetSystemPathString()); };
    Run("StartTest; StartTest smoke");
    EXPECT_THAT(scripts, ElementsAre(shared->root.string() + "scripts/test.lua",
                                     shared->root.string() + "scripts/smoke.lua"));
}

TEST_F(CoreTest, CryptRandHexDrawsFromTheSecureSource) {
    // The digits come from the lowest four bits upwards, so 0x89abcdef yields fedcba98. Ten digits
    // need a second value, of which only the first two digits, fe, are used.
    core->SetRandomSource([](uint32_t& value) {
        value = 0x89abcdef;
        return true;
    });
    EXPECT_THAT(Run("CryptRandHex 10"), ElementsAre("fedcba98fe"));
    core->SetRandomSource(nullptr);
    // With the replacement removed the digits are unpredictable, so only their form is checked. A
    // length of 33 is odd and one more than four full values of eight digits, which covers a
    // partly used last value.
    const R results = Run("CryptRandHex 33");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(std::regex_match(results[0], std::regex("[0-9a-f]{33}"))) << results[0];
}

TEST_F(CoreTest, TimeReportsTheMicrosecondsOnTheConsole) {
    // The difference 1235567 - 1000 gives the 1,234,567 expected below, large enough to need two
    // separators. The clock repeats its last reading if it is asked more than twice, so it cannot
    // run past the end of the list.
    std::vector<uint64_t> readings = {1000, 1235567};
    size_t next = 0;
    core->SetClock([&] { return readings[std::min(next++, readings.size() - 1)]; });
    std::string output;
    const R results = Run("Time {Echo measured; Return dropped}", &output);
    // Output of the timed text still goes to the caller, but its results are discarded, and the
    // duration appears on the console and not as a result.
    EXPECT_THAT(results, IsEmpty());
    EXPECT_EQ(output, "measured\n");
    EXPECT_THAT(ConsoleLines(), ElementsAre("1,234,567 \xce\xbcs"));
}

TEST_F(CoreTest, TimeOfNothingIsShort) {
    Run("Time \"\"");
    const std::vector<std::string> lines = ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    // The match holds iterators into lines[0], so lines has to outlive it; matching a temporary
    // string would leave them dangling.
    const std::smatch match = [&] {
        std::smatch m;
        std::regex_match(lines[0], m, std::regex("([0-9,]+) \xce\xbcs"));
        return m;
    }();
    ASSERT_FALSE(match.empty()) << lines[0];
    std::string digits = match[1].str();
    // std::stoull stops at the first comma and would read "1,234" as 1, so the separators go
    // first. The bound is one second, generous enough for a busy machine.
    std::erase(digits, ',');
    EXPECT_LT(std::stoull(digits), 1000000u);
}

TEST_F(CoreTest, CurrentTimeIsNow) {
    // Readings taken before and after bracket the reported time, so the test holds even if the
    // second changes in between.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const R results = Run("CurrentTime");
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(results.size(), 1u);
    const int64_t reported = std::stoll(results[0]);
    EXPECT_GE(reported, before);
    EXPECT_LE(reported, after);
}

TEST_F(CoreTest, FormatTimeDefaultsToLocalTime) {
    // In the POSIX form a positive offset lies west of Greenwich, so UTC+5 is five hours behind
    // and the epoch falls on 19:00 of the day before. tzset makes the C library take up the
    // change. The checks are EXPECTs, which do not leave the test on failure, so the zone is put
    // back below.
    setenv("TZ", "UTC+5", 1);
    tzset();
    EXPECT_THAT(Run("FormatTime 0 \"\" %H"), ElementsAre("00"));  // "" reads as false
    EXPECT_THAT(Run("FormatTime 0 true %H"), ElementsAre("19"));
    EXPECT_THAT(Run("FormatTime 0"), ElementsAre("Wed, 31 Dec 1969 19:00:00"));
    unsetenv("TZ");
    tzset();
}

TEST_F(CoreTest, SystemMemoryInfoWritesElevenLines) {
    Run("SystemMemoryInfo");
    const std::vector<std::string> lines = ConsoleLines();
    // The number of lines must be asserted before the loop and the last check index into them.
    ASSERT_EQ(lines.size(), 11u);
    const std::string size = R"(\d+(\.\d\d)? (bytes|KB|MB|GB))";
    const std::vector<std::string> patterns = {
        "System:",
        "-------------------",
        "Physical: " + size + " / " + size,
        "Virtual: " + size + " / " + size,
        "Page File: " + size + " / " + size,
        "",
        "This process:",
        "-------------------",
        "Physical: " + size + R"( \(\d+\))",
        "Virtual: " + size + R"( \(\d+\))",
        "Virtual Limit: " + size + R"( \(\d+\))",
    };
    for (size_t i = 0; i < patterns.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << i << ": " << lines[i];
    }
    // The pattern above only proves the form. This compares the last line with the actual total,
    // both shortened and as the exact number of bytes.
    EXPECT_EQ(lines[10], "Virtual Limit: " + FormatByteSize(system->GetTotalVirtualMemory()) + " (" +
                             std::to_string(system->GetTotalVirtualMemory()) + ")");
}

// Files made for one test in a folder of their own.
class FileCommandTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The folder is named after the running test, so tests of this fixture do not meet each
        // other's files.
        folder = shared->scratch / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
    }
    void TearDown() override {
        fs::remove_all(folder);
        CoreTest::TearDown();
    }
    fs::path folder;
};

TEST_F(FileCommandTest, EchoFileWritesEveryLine) {
    // Both kinds of line ending come out as a plain line feed, the empty line is kept, and the
    // last line gains no line feed because the file has none there.
    WriteFile(folder / "lines.txt", "one\r\ntwo\n\nthree");
    std::string output;
    Run("EchoFile \"" + (folder / "lines.txt").string() + "\"", &output);
    EXPECT_EQ(output, "one\ntwo\n\nthree");
}

TEST_F(FileCommandTest, ExecuteFileRunsConsoleText) {
    // The carriage return must not end up in the value, which has to read back as "made". The
    // variable outlasts the file, and the script's Echo goes to the console.
    WriteFile(folder / "script.gcl", "Set fromScriptFile made\r\nEcho ran\n");
    Run("ExecuteFile \"" + (folder / "script.gcl").string() + "\"");
    EXPECT_THAT(Run("Set fromScriptFile"), ElementsAre("made"));
    EXPECT_THAT(ConsoleLines(), ElementsAre("ran"));
}

TEST_F(FileCommandTest, CopyFileAndSyncFileCopy) {
    WriteFile(folder / "a.txt", "payload");
    Run("CopyFile \"" + (folder / "a.txt").string() + "\" \"" + (folder / "b.txt").string() + "\"");
    EXPECT_EQ(ReadFile(folder / "b.txt"), "payload");
    Run("SyncFile \"" + (folder / "a.txt").string() + "\" \"" + (folder / "c.txt").string() + "\"");
    EXPECT_EQ(ReadFile(folder / "c.txt"), "payload");
    // The outcome is not reported, not even for a source that is missing.
    std::string output;
    EXPECT_THAT(Run("CopyFile \"" + (folder / "none").string() + "\" \"" + (folder / "d.txt").string() + "\"",
                    &output),
                IsEmpty());
    EXPECT_EQ(output, "");
    EXPECT_FALSE(fs::exists(folder / "d.txt"));
}

TEST_F(FileCommandTest, StartInstanceStartsThisProgramWithTheArgument) {
    // This test program, started again, only lists its tests into a file.
    const fs::path listing = folder / "listing.json";
    // The quotes make one console argument out of two options. Listing instead of running matters:
    // an instance that ran its tests would come back to this one and start yet another.
    Run("StartInstance \"--gtest_list_tests --gtest_output=json:" + listing.string() + "\"");
    // Both waiting loops share this limit, so together they take no more than about a minute
    // before the test fails instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(listing) || fs::file_size(listing) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the new instance wrote no listing";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Written whole once the program ends; wait until the text closes.
    std::string text;
    // The file can be seen half written, so one closing brace is not enough. The text must also
    // name this very test, which shows that the listing came from the same program.
    while ((text = ReadFile(listing)).find_last_of('}') == std::string::npos ||
           text.find("StartInstanceStartsThisProgramWithTheArgument") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(text.find("\"testsuites\""), std::string::npos);
}

TEST_F(CoreTest, ConsoleTitleCommandsActOnlyWhileTheConsoleIsInUse) {
    CSystemConsole& textConsole = CSystemConsole::Instance();
    ASSERT_FALSE(textConsole.IsOpen());
    const std::string before = textConsole.GetTitle();
    Run("SetSystemConsoleTitle ignored");
    EXPECT_EQ(textConsole.GetTitle(), before);

    // A console the program runs inside of copies its output to standard output.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    // Output is sent to the sink before the console is marked as present, so that nothing it
    // copies mixes with the test program's own output.
    textConsole.SetStandardOutput(sink);
    textConsole.SetConsolePresent(true);
    Run("SetSystemConsoleTitle \"A title\"");
    EXPECT_EQ(textConsole.GetTitle(), "A title");
    Run("ResetSystemConsoleTitle");
    EXPECT_EQ(textConsole.GetTitle(), kConsoleTitle);
    // Undone in this order so that the console no longer refers to the sink when its descriptor is
    // closed.
    textConsole.SetConsolePresent(false);
    textConsole.SetStandardOutput(1);
    ::close(sink);
}

TEST_F(CoreTest, HelpPassesTheFurtherArguments) {
    // A command whose help hands back what it was given.
    class HelpfulCommand : public CConsoleCommand {
    public:
        HelpfulCommand() : CConsoleCommand("Helpful", [](CConsoleContext&) {}, 0) {}
        void PrintHelp(CConsoleContext& context) override {
            // Only the arguments after the command's name arrive here: "Help helpful a b" gives a
            // and b. The name itself is found whatever its case.
            for (const CConsoleValue& arg : context.args) {
                context.AddResult("help:" + arg.ToString());
            }
        }
    };
    // The console is given the element's address, so the object is static and stays alive beyond
    // the test body and the fixture's clean-up.
    static HelpfulCommand helpful;
    console->AddElement(&helpful);
    EXPECT_THAT(Run("Help helpful a b"), ElementsAre("help:a", "help:b"));
}

// googletest runs suites whose names end in DeathTest before the others, when fewer threads are
// likely to exist.
TEST(CrashCommandDeathTest, CrashFaults) {
    // In this style the child process starts the program afresh and runs just this test, instead
    // of going on from a fork that may have inherited locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The console is built inside the statement, so it exists only in the child that dies. It is
    // made current before the commands are registered, since RegisterConsoleCommands is not told
    // which console to use. The empty pattern accepts whatever is written to standard error; only
    // the death counts.
    EXPECT_DEATH(
        {
            CConsole console;
            console.MakeCurrent();
            RegisterConsoleCommands();
            CStringStream output;
            CConsoleContext context(console, output);
            console.Execute(context, "Crash");
        },
        "");
}

}  // namespace
}  // namespace core_test
