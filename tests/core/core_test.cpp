/*
 * Exercises the core from start-up to shutdown: banner, registered elements, command line,
 * autoexec, data reporter, configuration file, frames and random texts. Start-up is checked on
 * what the shared core left behind, since Init runs once per program; tests that change flags,
 * count frames or shut down build a CCore of their own. Those extra cores still share the console,
 * the system and the frame task list, so a test must undo whatever the fixture's reset does not
 * cover. Hooks in the services structure take the place of real services and record their calls.
 */
#include "core/c_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/c_consolecommand.h"
#include "console/c_cvar.h"
#include "core/core_fixture.h"
#include "foundation/documents/c_phpvalue.h"
#include "foundation/files/c_path.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The Lua side makes these two as Lua console commands; these stand-ins take their place
// should it not have, so that a written configuration can always be read back here.
void HistoryAppendHandler(CConsoleContext& context) {
    context.console->AddInputHistory(0, context.GetArg(0));
}
void HistoryAppendLuaHandler(CConsoleContext& context) {
    context.console->AddInputHistory(1, context.GetArg(0));
}
CConsoleCommand g_historyAppend("ConsoleHistoryAppend", HistoryAppendHandler, 1);
CConsoleCommand g_historyAppendLua("ConsoleHistoryAppendLua", HistoryAppendLuaHandler, 1);
// A command that carries a password, as the account login's commands do.
CConsoleCommand g_secretLogin("SecretLogin", [](CConsoleContext&) {}, 0, CConsoleElement::kFlagSensitive);

// A log line without its header.
std::string WithoutHeader(const std::string& line) {
    // Drops a leading bracketed header together with its colon, so "[x]:text" becomes "text"; a
    // line without one comes back unchanged.
    std::smatch match;
    return std::regex_search(line, match, std::regex(R"(^\[[^\]]*\]:)")) ? match.suffix().str() : line;
}

// ---- Start-up -----------------------------------------------------------------------------

TEST_F(CoreTest, InitLogsTheBannerFirst) {
    // Init logs before the test can switch log headers off.
    std::vector<std::string> lines;
    for (const std::string& line : shared->startupLines) {
        lines.push_back(WithoutHeader(line));
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Vellmark Updater v0.2.0.0");
    // The rule under the title is as long as the title itself, here 25 characters.
    EXPECT_EQ(lines[1], std::string(lines[0].size(), '='));
    // The day is padded with a space, so both "Mar  5" and "Mar 15" fit the pattern.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Build date: [A-Z][a-z]{2} [ 1-3][0-9] \d{4} \d\d:\d\d:\d\d)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << lines[3];
    // The logged time has to be the stored start date, not a second reading of the clock, which
    // could differ by a second.
    EXPECT_EQ(core->startDate.FormatDate(0, u'/') + u" " + core->startDate.FormatTime(), UTF8ToWide(lines[3]));
}

TEST_F(CoreTest, InitKeepsTheIdentityTextsAndFolders) {
    EXPECT_EQ(core->productName, kProductName);
    EXPECT_EQ(core->consoleTitle, kConsoleTitle);
    EXPECT_EQ(core->rootWord, shared->root.string());
    EXPECT_EQ(core->userFolder, kUserFolder);
    EXPECT_EQ(core->version, kVersion);
    EXPECT_EQ(system->GetRootDirectory(), shared->root.string());
    EXPECT_TRUE(fs::is_directory(shared->userDirectory));
    // In the core's paths "~" stands for the user folder, not for $HOME: "~/x" ends up in
    // Documents/Rathen/Updater under the scratch home.
    EXPECT_EQ(CPath("~/x").GetSystemPathString(), shared->userDirectory.string() + "x");
    EXPECT_NE(CFrameTaskList::GetInstance(), nullptr);
}

// The reporter check at the end reads a flag saved right after Init. Looking the command up now
// would depend on test order, because other tests here start the reporter and so add its commands
// to the shared console.
TEST_F(CoreTest, InitRegistersTheCoreElements) {
    struct Case {
        const char* name;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"core_sleep", "true"},
        {"core_sleepBackground", "true"},
        {"core_fps", "0.0"},
        {"server_dataReportServerIp", "127.0.0.1"},
        {"server_dataReportServerPort", "6480"},
        {"server_dataReportStandbyServerIp", "127.0.0.1"},
        {"server_dataReportStandbyServerPort", "6481"},
        {"con_maxInputHistory", "64"},
        {"php_printDebugInfo", "false"},
    };
    for (const Case& c : cases) {
        // Set with a name and no value changes nothing and returns the current value as text.
        EXPECT_THAT(Run(std::string("Set ") + c.name), ElementsAre(c.value)) << c.name;
    }
    for (const char* command : {"Quit", "MakeDate", "Not", "VerifyArchive"}) {
        EXPECT_NE(console->FindElement(command), nullptr) << command;
    }
    // The data reporter's commands come only with the reporter.
    EXPECT_FALSE(shared->reporterCommandsAfterInit);
}

TEST_F(CoreTest, PhpDebugCvarDrivesTheParser) {
    Run("Set php_printDebugInfo 1");
    EXPECT_TRUE(CPHPValue::GetPrintDebugInfo());
    // The fixture's reset does not touch this cvar, so the test puts it back itself; the parser's
    // switch is shared by the whole program.
    Run("Reset php_printDebugInfo");
    EXPECT_FALSE(CPHPValue::GetPrintDebugInfo());
}

// ---- Command line ---------------------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    // The complete flag word, compared for equality, so an unexpected extra bit fails the case
    // too.
    uint32_t flags;
    std::string autoExec;
    std::vector<std::string> scripts;  // system paths run as Lua files, in order
};

// GoogleTest calls this to show the parameter in messages; the case's name is printed instead of
// its raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandLineTest : public CoreTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, AppliesTheFrameworkOptions) {
    const CommandLineCase& c = GetParam();
    CCore fresh;
    std::vector<std::string> scripts;
    // The hook records each script's path instead of running it, so the files named in the cases
    // need not exist.
    fresh.services.luaRunFile = [&](const CPath& path) { scripts.push_back(path.GetSystemPathString()); };
    fresh.ProcessCommandLine(c.arguments, false);
    EXPECT_EQ(fresh.flags, c.flags);
    EXPECT_EQ(fresh.autoExec, c.autoExec);
    EXPECT_EQ(scripts, c.scripts);
}

const uint32_t kNoRead = CCore::kFlagNoConfigRead;
const uint32_t kNoWrite = CCore::kFlagNoConfigWrite;

// The options -autoexec and -script take the next argument as their value even when it starts with
// a dash: {"-autoexec", "-noconfig"} stores the text "-noconfig" and leaves the flags at 0. With
// nothing after them they do nothing. Names must match in full and in case, so "-noconfigs" is
// unknown and skipped, as are words without a dash.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Nothing", {}, 0, "", {}},
        CommandLineCase{"NoConfigSetsBothBits", {"-noconfig"}, kNoRead | kNoWrite, "", {}},
        CommandLineCase{"NoConfigWriteOnlyStopsWriting", {"-noconfigwrite"}, kNoWrite, "", {}},
        CommandLineCase{"NamesAreCaseSensitive", {"-Noconfig", "-NOCONFIGWRITE"}, 0, "", {}},
        CommandLineCase{"WithoutDashIsNoOption", {"noconfig", "", "autoexec", "x"}, 0, "", {}},
        CommandLineCase{"LoneDashIsIgnored", {"-", "-noconfigwrite"}, kNoWrite, "", {}},
        CommandLineCase{"UnknownOptionsAreIgnored", {"-resume", "-noconfigs", "-update"}, 0, "", {}},
        CommandLineCase{"LaterAutoexecWins", {"-autoexec", "Echo a", "-autoexec", "Echo b"}, 0, "Echo b", {}},
        CommandLineCase{"AutoexecTakesADashedValue", {"-autoexec", "-noconfig"}, 0, "-noconfig", {}},
        CommandLineCase{"AutoexecAtTheEndIsIgnored", {"-noconfigwrite", "-autoexec"}, kNoWrite, "", {}},
        CommandLineCase{"ScriptRunsItsFile", {"-script", "/opt/s/run.lua", "-noconfig"}, kNoRead | kNoWrite, "",
                        {"/opt/s/run.lua"}},
        CommandLineCase{"ScriptTakesADashedValue", {"-script", "/-noconfig"}, 0, "", {"/-noconfig"}},
        CommandLineCase{"ScriptAtTheEndRunsNothing", {"-autoexec", "A", "-script"}, 0, "A", {}},
        CommandLineCase{"ScriptsRunInOrder", {"-script", "/a.lua", "x", "-script", "/b.lua"}, 0, "",
                        {"/a.lua", "/b.lua"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, RelativeScriptPathsStartAtTheRootFolder) {
    CCore fresh;
    std::vector<std::string> scripts;
    fresh.services.luaRunFile = [&](const CPath& path) { scripts.push_back(path.GetSystemPathString()); };
    fresh.ProcessCommandLine({"-script", "rel/run.lua"}, false);
    ASSERT_EQ(scripts.size(), 1u);
    // The root already ends in a slash, so the relative path is simply appended.
    EXPECT_EQ(scripts[0], shared->root.string() + "rel/run.lua");
}

TEST_F(CoreTest, CommandLineIsLoggedPieceByPiece) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    // Each piece is logged by itself and becomes its own console line. Three arguments give seven
    // lines: the opening, three quoted texts, two commas and the closing. An empty argument still
    // shows as a pair of quotes.
    const std::vector<Case> cases = {
        {{}, {"Command line: { ", " }"}},
        {{"-noconfig"}, {"Command line: { ", "\"-noconfig\"", " }"}},
        {{"a b", "", "-x"}, {"Command line: { ", "\"a b\"", ", ", "\"\"", ", ", "\"-x\"", " }"}},
    };
    for (const Case& c : cases) {
        console->Clear();
        CCore fresh;
        fresh.ProcessCommandLine(c.arguments, true);
        EXPECT_EQ(ConsoleLines(), c.lines);
    }
}

TEST_F(CoreTest, LoggedCommandLineHidesSecrets) {
    // The command has to be known to the console before the line is logged, since its sensitive
    // flag is what marks the text as secret.
    console->AddElement(&g_secretLogin);
    CCore fresh;
    fresh.ProcessCommandLine({"-autoexec", "SecretLogin bob hunter2"}, true);
    const std::vector<std::string> lines = ConsoleLines();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    // Only the log hides the password; the stored text stays whole because it is executed later.
    EXPECT_EQ(fresh.autoExec, "SecretLogin bob hunter2");
}

// ---- Autoexec and the data reporter ---------------------------------------------------------

TEST_F(CoreTest, AutoExecRunsItsTextAndLogsIt) {
    CCore fresh;
    fresh.autoExec = "Set autoexecRan yes; Echo done";
    fresh.ExecuteAutoExec();
    // This runs in a new context, so the value is found only because Set stored it in the console
    // and not in the autoexec's own context.
    EXPECT_THAT(Run("Set autoexecRan"), ElementsAre("yes"));
    // The console is the context's output, so the echo shows there after the log line.
    EXPECT_THAT(ConsoleLines(), ElementsAre("AutoExec: Set autoexecRan yes; Echo done", "done"));
}

TEST_F(CoreTest, EmptyAutoExecLogsNothing) {
    CCore fresh;
    fresh.ExecuteAutoExec();
    EXPECT_THAT(ConsoleLines(), IsEmpty());
}

TEST_F(CoreTest, DataReporterStartsOnlyWhenAsked) {
    struct Started {
        std::string host;
        int32_t port;
        std::string standbyHost;
        int32_t standbyPort;
    };
    std::vector<Started> starts;
    CCore fresh;
    fresh.services.dataReportStart = [&](const std::string& h, int32_t p, const std::string& sh, int32_t sp) {
        starts.push_back({h, p, sh, sp});
    };
    // The empty autoexec text and the unset startDataReport make this call do nothing.
    fresh.ExecuteAutoExec();
    EXPECT_TRUE(starts.empty());

    Run("Set server_dataReportServerIp 10.1.2.3; Set server_dataReportStandbyServerPort 7000");
    fresh.startDataReport = true;
    fresh.ExecuteAutoExec();
    // The cvars belong to the shared console and outlive this test; the start-up test expects
    // their defaults.
    Run("Reset server_dataReportServerIp; Reset server_dataReportStandbyServerPort");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].host, "10.1.2.3");
    EXPECT_EQ(starts[0].port, 6480);
    EXPECT_EQ(starts[0].standbyHost, "127.0.0.1");
    EXPECT_EQ(starts[0].standbyPort, 7000);
    // The commands are added even though a hook took the place of the real reporter.
    EXPECT_NE(console->FindElement("TestDataReport"), nullptr);
    EXPECT_NE(console->FindElement("PrintDataReportFirstConnectResult"), nullptr);
}

TEST_F(CoreTest, DataReporterCommandsUseTheReporter) {
    CCore::GetInstance()->StartDataReport();  // adds the commands; no reporter behind them
    int32_t posted = 0;
    core->services.dataReportPostTestEvent = [&] { ++posted; };
    core->services.dataReportFirstConnectResult = [] { return std::string("kFirstConnectResultSuccess"); };
    console->Clear();
    Run("PrintDataReportFirstConnectResult; TestDataReport");
    // A single TestDataReport posts a thousand events, and the hook is called once for each.
    EXPECT_EQ(posted, 1000);
    const std::vector<std::string> lines = ConsoleLines();
    // One line comes from the connect result and three from the timing of the test events.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "kFirstConnectResultSuccess");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(start time:\d+)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(end time:\d+)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(elapse time:\d+)"))) << lines[3];
}

// ---- Configuration --------------------------------------------------------------------------

class ConfigTest : public CoreTest {
protected:
    void SetUp() override {
        // The base set-up comes first because its reset empties the services; a script hook
        // installed before it would be lost.
        CoreTest::SetUp();
        // Joining an empty name leaves a trailing slash, which makes this text comparable with the
        // root directory the system reports.
        otherRoot = shared->scratch / "other" / "";
        fs::create_directories(otherRoot);
        config = shared->userDirectory / "config.gcl";
        // Removes a folder as well as a file, because one test puts a folder under the
        // configuration's name.
        fs::remove_all(config);
        fs::remove(shared->root / "main.lua");
        fs::remove(otherRoot / "main.lua");
        core->services.luaRunFile = [this](const CPath& path) { scripts.push_back(path.GetSystemPathString()); };
        // A configuration being read back names these two commands, so the console must know them
        // before LoadConfig runs.
        console->AddElement(&g_historyAppend);
        console->AddElement(&g_historyAppendLua);
    }

    void TearDown() override {
        fs::remove_all(config);
        CoreTest::TearDown();
    }

    fs::path otherRoot;
    fs::path config;
    std::vector<std::string> scripts;
};

TEST_F(ConfigTest, ConfigurationRunsBeforeTheStartScriptIsLookedUp) {
    WriteFile(config, "SetRootDirectory \"" + otherRoot.string() + "\"\nSet configRan 1\n");
    WriteFile(shared->root / "main.lua", "-- the default root's script\n");
    WriteFile(otherRoot / "main.lua", "-- the configured root's script\n");

    core->LoadConfig(true);

    // The configuration has already moved the root when main.lua is looked up, so only the script
    // in the new root runs. Looking it up first would run the default root's script.
    EXPECT_THAT(scripts, ElementsAre((otherRoot / "main.lua").string()));
    EXPECT_EQ(system->GetRootDirectory(), otherRoot.string());
    // The folders are logged after the configuration has run, so the root shown is the one it
    // chose.
    EXPECT_THAT(ConsoleLines(), ElementsAre("User directory: " + shared->userDirectory.string(),
                                            "Root directory: " + otherRoot.string()));
}

TEST_F(ConfigTest, NoConfigKeepsTheRootAndStillRunsTheStartScript) {
    WriteFile(config, "SetRootDirectory \"" + otherRoot.string() + "\"\n");
    WriteFile(shared->root / "main.lua", "\n");
    WriteFile(otherRoot / "main.lua", "\n");
    // The read flag skips the configuration file only; the start script still runs, from the
    // unchanged root.
    core->flags = CCore::kFlagNoConfigRead | CCore::kFlagNoConfigWrite;

    core->LoadConfig(false);

    EXPECT_THAT(scripts, ElementsAre((shared->root / "main.lua").string()));
    EXPECT_EQ(system->GetRootDirectory(), shared->root.string());
    EXPECT_THAT(ConsoleLines(), IsEmpty());
}

TEST_F(ConfigTest, StartScriptRunsInTheScriptEngine) {
    core->services.luaRunFile = nullptr;  // the Lua manager itself
    WriteFile(shared->root / "main.lua", "Console.Execute('Set fromMainLua yes')\n");
    core->LoadConfig(false);
    // The variable exists only if the script really ran and its console command reached the shared
    // console.
    EXPECT_THAT(Run("Set fromMainLua"), ElementsAre("yes"));
}

TEST_F(CoreTest, MissingScriptOptionFileIsReportedAndStartUpGoesOn) {
    CCore fresh;
    // No hook is set, so the path goes to the real script engine, whose message is the only
    // console line. The option after the missing script is still applied.
    fresh.ProcessCommandLine({"-script", (shared->scratch / "missing.lua").string(), "-noconfigwrite"}, false);
    EXPECT_THAT(ConsoleLines(), ElementsAre("File not found."));
    EXPECT_EQ(fresh.flags, CCore::kFlagNoConfigWrite);
}

TEST_F(ConfigTest, MissingFilesAreSkippedSilently) {
    // Set-up removed the configuration and both start scripts. Unlike a script named with -script,
    // an absent main.lua is no error and logs nothing.
    core->LoadConfig(false);
    EXPECT_THAT(scripts, IsEmpty());
    EXPECT_THAT(ConsoleLines(), IsEmpty());
}

struct WriteCase {
    const char* name;
    std::string rootWord;  // remembered by SetRootDirectory; empty: none
    std::vector<std::string> consoleHistory;  // oldest first
    std::vector<std::string> luaHistory;
    std::string writerText;  // what a config writer adds; empty: no writer
    // The whole file, compared byte for byte, so the order of the parts and the line endings count
    // as well.
    std::string bytes;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

class WriteConfigTest : public ConfigTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteConfigTest, WritesTheExpectedBytes) {
    const WriteCase& c = GetParam();
    // The fixture has remembered an empty root word, and for that WriteConfig writes no
    // SetRootDirectory line.
    if (!c.rootWord.empty()) {
        system->SetRootDirectory(c.rootWord, true);
    }
    for (const std::string& line : c.consoleHistory) {
        console->AddInputHistory(0, line);
    }
    for (const std::string& line : c.luaHistory) {
        console->AddInputHistory(1, line);
    }
    if (!c.writerText.empty()) {
        // The writer refers to the test's parameter; the fixture's reset drops it from the shared
        // core when the test ends.
        core->configWriters.push_back([&c](ITextStream& stream) { stream << c.writerText; });
    }
    core->WriteConfig();
    EXPECT_EQ(ReadFile(config), c.bytes);
}

// The order in the file is root word, console history, Lua history, then the writers' text. Quotes
// and backslashes get a backslash, and bytes outside ASCII become hex escapes, so the two bytes c3
// a9 are written as \xc3\xa9. The root is stored as the word that was given, such as "process",
// not as the folder it leads to.
INSTANTIATE_TEST_SUITE_P(
    Contents, WriteConfigTest,
    ::testing::Values(
        WriteCase{"Empty", "", {}, {}, "", ""},
        WriteCase{"RootWordIsEscaped", "/g\\a\"me/\xc3\xa9", {}, {}, "",
                  "SetRootDirectory \"/g\\\\a\\\"me/\\xc3\\xa9\"\n"},
        WriteCase{"RootWordAsGiven", "process", {}, {}, "", "SetRootDirectory \"process\"\n"},
        WriteCase{"HistoriesOldestFirstWithLf",
                  "",
                  {"Echo one", "Set x \"a b\""},
                  {"print(1)"},
                  "",
                  "ConsoleHistoryAppend \"Echo one\"\n"
                  "ConsoleHistoryAppend \"Set x \\\"a b\\\"\"\n"
                  "ConsoleHistoryAppendLua \"print(1)\"\n"},
        WriteCase{"WritersComeLast", "process", {"Echo one"}, {}, "Set extra 1\n",
                  "SetRootDirectory \"process\"\nConsoleHistoryAppend \"Echo one\"\nSet extra 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, WrittenConfigurationIsPrivateAndLeavesNoTemporaryFile) {
    WriteFile(config, "old\n");
    // The old file starts out readable by others, so the 0600 found below must come from the write
    // and cannot be left over.
    fs::permissions(config, fs::perms(0644), fs::perm_options::replace);
    console->AddInputHistory(0, "Echo new");
    core->WriteConfig();
    EXPECT_EQ(ReadFile(config), "ConsoleHistoryAppend \"Echo new\"\n");
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms(0600));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared->userDirectory)) {
        names.push_back(entry.path().filename().string());
    }
    // A temporary file left behind would appear here as a second name.
    EXPECT_THAT(names, ElementsAre("config.gcl"));
}

TEST_F(ConfigTest, FailedWriteIsLoggedAndKeepsWhatWasThere) {
    // A folder in the way cannot be replaced by the file.
    fs::create_directories(config / "inside");
    core->WriteConfig();
    EXPECT_TRUE(fs::is_directory(config / "inside"));
    // The failure ends in a single log line; nothing is thrown, and the folder with its content
    // stays.
    EXPECT_THAT(ConsoleLines(), ElementsAre("Failed to open config file"));
}

TEST_F(ConfigTest, WrittenConfigurationReadsBack) {
    const std::string word = otherRoot.string();
    system->SetRootDirectory(word, true);
    // These entries hold quotes, brackets, a dollar sign and bytes outside ASCII, so they come
    // back equal only if the writer's escaping and the console's parsing agree.
    console->AddInputHistory(0, "Echo \"quoted [x] $y\"");
    console->AddInputHistory(0, "Not 1");
    console->AddInputHistory(1, "print(\"\xe4\xb8\xad\")");
    // Copies, not references: the live histories are emptied before the file is read.
    const std::deque<std::string> consoleHistory = console->GetInputHistory(0);
    const std::deque<std::string> luaHistory = console->GetInputHistory(1);
    core->WriteConfig();

    // Wipes the live state, so that whatever is found after LoadConfig can only have come from the
    // file.
    system->SetRootDirectory("", true);
    console->GetInputHistory(0).clear();
    console->GetInputHistory(1).clear();
    core->LoadConfig(false);

    EXPECT_EQ(system->GetRootDirectory(), word);
    // The word is remembered again after loading, so a later write would put it into the file once
    // more.
    EXPECT_EQ(system->GetRememberedRootWord(), word);
    EXPECT_EQ(console->GetInputHistory(0), consoleHistory);
    EXPECT_EQ(console->GetInputHistory(1), luaHistory);
}

TEST_F(ConfigTest, ShutdownWritesTheConfigurationUnlessTold) {
    console->AddInputHistory(0, "Echo kept");
    // The history belongs to the shared console, so even a new core writes it out on shutdown.
    CCore fresh;
    fresh.services.luaClose = [] {};  // the program's script state stays for the other tests
    fresh.flags = CCore::kFlagNoConfigWrite;
    fresh.Shutdown();
    EXPECT_FALSE(fs::exists(config));
    // The same core is shut down a second time, now with the flag cleared, so the flag alone
    // explains why no file appeared before.
    fresh.flags = 0;
    fresh.Shutdown();
    EXPECT_EQ(ReadFile(config), "ConsoleHistoryAppend \"Echo kept\"\n");
}

// ---- Frames ---------------------------------------------------------------------------------

// A core whose clock reads from a list of times and whose sleeps are counted.
class FrameTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The clock reads the member at each call, so a test sets the time by assigning to it
        // before the frame.
        frameCore.SetClock([this] { return now; });
        frameCore.SetSleep([this](uint32_t ms) { sleeps.push_back(ms); });
    }

    // Runs one frame at the given time; true when it slept.
    bool Frame(uint64_t at) {
        now = at;
        const size_t before = sleeps.size();
        frameCore.BeginFrame();
        frameCore.EndFrame();
        return sleeps.size() > before;
    }

    CCore frameCore;
    uint64_t now = 0;
    std::vector<uint32_t> sleeps;
};

// The core sleeps when the average of all frames since start-up is above eight a second. Frame i
// comes at i intervals, so the average is the same from the first frame on. An interval of 125000
// microseconds gives exactly eight, which does not sleep: the limit itself is not above the limit.
TEST_F(FrameTest, SleepRuleFollowsTheAverageSinceStartUp) {
    struct Case {
        const char* name;
        uint64_t interval;  // microseconds between frames, the first at one interval
        int32_t frames;
        bool sleeps;
    };
    const std::vector<Case> cases = {
        {"TenPerSecondSleeps", 100000, 20, true},
        {"EightPerSecondDoesNot", 125000, 20, false},
        {"FivePerSecondDoesNot", 200000, 20, false},
        {"ThousandPerSecondSleeps", 1000, 50, true},
    };
    for (const Case& c : cases) {
        CCore fresh;
        uint64_t at = 0;
        std::vector<uint32_t> slept;
        fresh.SetClock([&at] { return at; });
        fresh.SetSleep([&slept](uint32_t ms) { slept.push_back(ms); });
        for (int32_t i = 1; i <= c.frames; ++i) {
            at = c.interval * static_cast<uint64_t>(i);
            fresh.BeginFrame();
            fresh.EndFrame();
        }
        // Either one sleep of 1 ms for every frame or none at all; the parentheses make this a
        // count and a value, not a list.
        EXPECT_EQ(slept, std::vector<uint32_t>(c.sleeps ? c.frames : 0, 1u)) << c.name;
    }
}

TEST_F(FrameTest, FirstFrameWithoutElapsedTimeSleeps) {
    // No time has passed, so there is no average to compute; the frame counts as fast and sleeps.
    EXPECT_TRUE(Frame(0));
    EXPECT_EQ(sleeps, std::vector<uint32_t>{1});
}

TEST_F(FrameTest, SlowStartKeepsTheAverageLowUntilItRises) {
    for (uint64_t second = 1; second <= 10; ++second) {
        EXPECT_FALSE(Frame(second * 1000000));
    }
    // From now on one frame per millisecond: frames 10 + k in 10 s + k ms average above
    // eight per second only from k = 71 on.
    int32_t firstSleep = -1;
    // The average is (10 + k) / (10 + k / 1000). For k = 70 it is 80 / 10.07, about 7.94; for k =
    // 71 it is 81 / 10.071, about 8.04. The bound of 100 ends the loop if no frame ever sleeps,
    // and firstSleep then stays -1.
    for (int32_t k = 1; k <= 100 && firstSleep < 0; ++k) {
        if (Frame(10000000 + static_cast<uint64_t>(k) * 1000)) {
            firstSleep = k;
        }
    }
    EXPECT_EQ(firstSleep, 71);
}

TEST_F(FrameTest, FrameRateWindowClosesAfterOneSecond) {
    Frame(500000);
    EXPECT_EQ(frameCore.fps, 0.0f);
    EXPECT_EQ(core_fps.value, core_fps.defaultValue);
    Frame(1000000);  // exactly one second: the window has not lasted more than that
    EXPECT_EQ(frameCore.fps, 0.0f);
    Frame(1250000);
    // The window opened at 0 and closes at the first frame more than a second later: three frames
    // in 1.25 seconds make 2.4.
    EXPECT_FLOAT_EQ(frameCore.fps, 3.0f / 1.25f);
    EXPECT_EQ(core_fps.value, frameCore.fps);
    EXPECT_EQ(frameCore.fpsWindowStart, 1250000u);
    EXPECT_EQ(frameCore.fpsFrames, 0u);
    // Closing the window restarts only its own start and count; the total goes on, because the
    // sleep rule averages over all frames.
    EXPECT_EQ(frameCore.totalFrames, 3u);
    core_fps.Reset();
}

TEST_F(FrameTest, ClockFieldsFollowTheClock) {
    Frame(3723456789);
    EXPECT_EQ(frameCore.microseconds, 3723456789u);
    // The smaller units are cut off, not rounded: 3723456.789 ms becomes 3723456.
    EXPECT_EQ(frameCore.milliseconds, 3723456u);
    EXPECT_EQ(frameCore.GetMilliseconds(), 3723456u);
    EXPECT_EQ(frameCore.seconds, 3723u);
}

// Counts the service steps of a frame in the order they run.
struct ServiceLog {
    std::vector<std::string> calls;
    // The hooks keep a pointer to this log, so no frame may run on these services once the log is
    // gone.
    void Install(SCoreServices& services) {
        services.luaFrame = [this] { calls.push_back("lua"); };
        services.httpFrame = [this] { calls.push_back("http"); };
        services.masterFrame = [this] { calls.push_back("master"); };
    }
};

class RecordingTask : public IFrameTask {
public:
    // The task writes into the caller's list, which must outlive it; deleted may be null when the
    // caller does not care about the end.
    RecordingTask(std::vector<std::string>& calls, int32_t runs, bool* deleted)
        : calls_(calls), runsLeft_(runs), deleted_(deleted) {}
    ~RecordingTask() override {
        if (deleted_ != nullptr) {
            *deleted_ = true;
        }
    }
    bool Run() override {
        calls_.push_back("task");
        // Answers true while runs are left: with 2 it says true, then false, and the frame task
        // list then deletes the task.
        return --runsLeft_ > 0;
    }

private:
    std::vector<std::string>& calls_;
    int32_t runsLeft_;
    bool* deleted_;
};

TEST_F(FrameTest, FrameRunsTheServicesInOrder) {
    ServiceLog log;
    log.Install(frameCore.services);
    bool deleted = false;
    // The task writes to the same list as the services, so one sequence shows that tasks run after
    // Lua, HTTP and the masters.
    CFrameTaskList::GetInstance()->Add(std::make_unique<RecordingTask>(log.calls, 2, &deleted));

    Frame(10);
    EXPECT_THAT(log.calls, ElementsAre("lua", "http", "master", "task"));
    Frame(20);
    EXPECT_TRUE(deleted);  // answered false on its second run
    EXPECT_EQ(CFrameTaskList::GetInstance()->GetCount(), 0u);
    Frame(30);
    EXPECT_THAT(log.calls, ElementsAre("lua", "http", "master", "task", "lua", "http", "master", "task", "lua",
                                       "http", "master"));
}

TEST_F(FrameTest, QuitFrameRunsNoServices) {
    ServiceLog log;
    log.Install(frameCore.services);
    bool deleted = false;
    CFrameTaskList::GetInstance()->Add(std::make_unique<RecordingTask>(log.calls, 5, &deleted));
    Run("Quit 4");

    // A quit request makes BeginFrame update the clock fields and stop there: no service runs and
    // no frame is counted.
    frameCore.SetClock([] { return uint64_t{2500000}; });
    frameCore.BeginFrame();

    EXPECT_THAT(log.calls, IsEmpty());
    EXPECT_EQ(frameCore.totalFrames, 0u);
    EXPECT_EQ(frameCore.fpsFrames, 0u);
    EXPECT_EQ(frameCore.microseconds, 2500000u);  // the clock still moves
    EXPECT_EQ(system->GetExitCode(), 4);
    // The list is shared by the program and the task still refers to the local log, so it has to
    // go before this test returns.
    CFrameTaskList::GetInstance()->Clear();
    EXPECT_TRUE(deleted);
}

TEST_F(FrameTest, FrameTasksAddedDuringTheWalkWaitForTheNextFrame) {
    std::vector<std::string> calls;
    class Spawning : public IFrameTask {
    public:
        explicit Spawning(std::vector<std::string>& calls) : calls_(calls) {}
        bool Run() override {
            calls_.push_back("spawner");
            // Adds to the list while the list is being walked. The new task must not run in the
            // same frame, and the spawner's own removal must not take the new task with it.
            CFrameTaskList::GetInstance()->Add(std::make_unique<RecordingTask>(calls_, 1, nullptr));
            return false;
        }

    private:
        std::vector<std::string>& calls_;
    };
    CFrameTaskList::GetInstance()->Add(std::make_unique<Spawning>(calls));
    Frame(1);
    EXPECT_THAT(calls, ElementsAre("spawner"));
    Frame(2);
    EXPECT_THAT(calls, ElementsAre("spawner", "task"));
    EXPECT_EQ(CFrameTaskList::GetInstance()->GetCount(), 0u);
}

// ---- Shutdown -------------------------------------------------------------------------------

TEST_F(ConfigTest, ShutdownReleasesLuaAndRequestsBeforeLibcurl) {
    std::vector<std::string> order;
    CCore fresh;
    fresh.configWriters.push_back([&](ITextStream&) { order.push_back("config"); });
    bool taskDeleted = false;
    CFrameTaskList::GetInstance()->Add(std::make_unique<RecordingTask>(order, 1, &taskDeleted));
    // Records whether the frame tasks were already deleted at this moment; they may still use what
    // the masters hold, so they have to go first.
    fresh.services.masterReleaseAll = [&] { order.push_back(taskDeleted ? "master" : "master before tasks"); };
    fresh.services.luaClose = [&] { order.push_back("lua"); };
    fresh.services.curlCleanup = [&] { order.push_back("curl"); };
    fresh.services.dataReportStop = [&] { order.push_back("datareport"); };

    fresh.Shutdown();

    // "task" is absent, so the waiting task was deleted without being run. Cleaning up libcurl has
    // to follow the release of everything that may still use it, which is why the masters and Lua
    // come before it.
    EXPECT_THAT(order, ElementsAre("config", "master", "lua", "curl", "datareport"));
}

// ---- Random texts ---------------------------------------------------------------------------

TEST_F(CoreTest, RandomHexTakesNibblesLowestFirst) {
    struct Case {
        uint32_t length;
        std::string text;
        size_t draws;
    };
    // One draw gives eight digits, so the draws are the length divided by eight, rounded up. For
    // length 10, 0x89abcdef gives fedcba98 and the two lowest nibbles of 0x01234567 add 76.
    const std::vector<Case> cases = {
        {0, "", 0},
        {1, "f", 1},
        {8, "fedcba98", 1},
        {10, "fedcba9876", 2},
        {16, "fedcba9876543210", 2},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> values = {0x89abcdef, 0x01234567, 0xffffffff};
        size_t next = 0;
        core->SetRandomSource([&](uint32_t& value) {
            value = values[next++ % values.size()];
            return true;
        });
        EXPECT_EQ(core->GetRandomHex(c.length), c.text) << c.length;
        EXPECT_EQ(next, c.draws) << c.length;
    }
}

TEST_F(CoreTest, FailedRandomDrawGivesNoText) {
    int32_t draws = 0;
    core->SetRandomSource([&](uint32_t& value) {
        // The value is set even for the failing draw, so a core that ignored the answer would
        // return zeros instead of an empty text.
        value = 0;
        return ++draws < 2;  // the second draw fails
    });
    // Twelve digits need two draws; the eight digits from the good first draw are thrown away and
    // not returned as a short text.
    EXPECT_EQ(core->GetRandomHex(12), "");
    EXPECT_EQ(draws, 2);
    EXPECT_THAT(ConsoleLines(), ElementsAre("No random hex text: the secure random generator failed"));
}

TEST_F(CoreTest, RandomHexLengthIsBounded) {
    core->SetRandomSource([](uint32_t& value) {
        value = 0x12345678;
        return true;
    });
    EXPECT_EQ(core->GetRandomHex(CCore::kMaxRandomHexLength + 1).size(), CCore::kMaxRandomHexLength);
    // Too long a request is cut to the limit, not refused. The largest length also shows that
    // rounding up to whole draws does not wrap round to a small number.
    EXPECT_EQ(core->GetRandomHex(UINT32_MAX).size(), CCore::kMaxRandomHexLength);
}

TEST_F(CoreTest, SystemRandomHexIsLowerCaseHex) {
    // The fixture has taken away any replaced source, so these draws come from the core's own one.
    // Two texts of 160 random bits practically never agree.
    const std::string a = core->GetRandomHex(40);
    const std::string b = core->GetRandomHex(40);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{40}"))) << a;
    EXPECT_NE(a, b);
}

TEST_F(CoreTest, SeededGeneratorsDiffer) {
    CCore first;
    CCore second;
    // Generators left at their default seed give equal sequences, so the test fails if SeedRandom
    // does nothing or always uses the same seed.
    first.SeedRandom();
    second.SeedRandom();
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    for (int32_t i = 0; i < 4; ++i) {
        a.push_back(first.random());
        b.push_back(second.random());
    }
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace core_test
