/*
 * Checks the general Lua function library by installing it on the fixture's manager and console,
 * then running Lua chunks, console text and script frames against it. Outcomes are read as result
 * texts, as errors caught by pcall, or as console output, where finished lines (Lines) are kept
 * apart from the last, still open one (OpenLine). Time for scripts stands still unless a test
 * changes now, and paused scripts go on when a test calls Frame. Functions that need a system
 * layer are tested with a second fixture, which installs the library again with a host that has
 * one.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/c_consolecommand.h"
#include "foundation/text/number_format.h"
#include "lua/c_luascript.h"
#include "lua/lua_functions.h"
#include "lua_fixture.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace {

using lua_test::LuaFileTest;

// ---- A console command with three required arguments, for _C and Cmd ----

std::vector<std::string> g_joinArgs;

// Returns the joined text and the argument count as two results, so "a", "b", "3" gives "ab3" and
// "3". The separate arguments are kept in g_joinArgs, which outlives a single test and is
// therefore cleared first.
void JoinHandler(CConsoleContext& context) {
    g_joinArgs.clear();
    std::string joined;
    for (int32_t i = 0; i < context.GetArgCount(); ++i) {
        g_joinArgs.push_back(context.GetArg(i));
        joined += context.GetArg(i);
    }
    context.AddResult(joined);
    context.AddResult(std::to_string(context.GetArgCount()));
}

CConsoleCommand g_joinCommand("JoinThree", JoinHandler, 3);

// The library installed on the fixture's manager and console, with a host the test owns.
class LuaLibraryTest : public LuaFileTest {
protected:
    // The base has to run first, since it makes the console and the manager current before the
    // library is registered on them. The host is given no system layer here, and randomHex returns
    // a fixed letter so that its output is predictable.
    void SetUp() override {
        LuaFileTest::SetUp();
        SLuaLibraryHost host;
        host.random = &random;
        host.randomHex = [](uint32_t length) { return std::string(length, 'a'); };
        host.consoleTitle = [] { return std::string("Vellmark Console"); };
        RegisterLuaFunctionLibrary(host);
        console.AddElement(&g_joinCommand);
    }

    // The console's output line that is still open.
    std::string OpenLine() const { return WideToUTF8(console.GetOutput().back().text); }

    // The host holds a pointer to this generator, so it has to stay in place while Lua functions
    // can still be called. Default construction gives it the same seed in each test.
    std::mt19937 random;
};

// ---- The descriptors ----

TEST_F(LuaLibraryTest, InstallsTheThirtySevenFunctionsInOrderWithTheirTexts) {
    // An entry is the table name, a bar, then the signature. An empty table name means a global
    // function, while "PHP" and "System" name the table that holds the function.
    std::vector<std::string> listed;
    for (const CLuaFunctionDescriptor* d : lua->GetDescriptors()) {
        listed.push_back(d->table + "|" + d->returns + " " + d->name + "(" + d->arguments + ")");
        EXPECT_FALSE(d->isMethod) << d->name;
    }
    // The list is compared as a whole, so adding, removing, moving or rewording a descriptor fails
    // here until this list follows.
    const std::vector<std::string> expected = {
        "|void dprint(...)",
        "|void print(...)",
        "|void println(...)",
        "|void quit(number status = 0)",
        "|void yield()",
        "|void wait(number milliseconds)",
        "|thread newthread()",
        "|void include(filename)",
        "|void where(number level = 1)",
        "|void vardump(...)",
        "|mixed varexport(mixed var[, boolean return = false])",
        "|string serialize(mixed var)",
        "|mixed printr(mixed var[, boolean return = false])",
        "|string _V(string name)",
        "|... _C(string name, ...)",
        "|... Cmd(string command)",
        "|void Puts(...)",
        "|string Set(string name[, string value])",
        "|void StartInstance(string args = '')",
        "|string URLEncode(string s)",
        "PHP|table Deserialize(string data)",
        "|string CryptRandHex(number length)",
        "|string GetDefaultConsoleTitle()",
        "|void SetSystemConsoleTitle(string title)",
        "|table Explode(string delimiter, string string)",
        "|string Implode(string delimiter, table elements)",
        "|number{4} ColorFromString(string color)",
        "|string StringRepeat(string s, number repeats)",
        "|void Sleep()",
        "|number RandomInt(number low, number high)",
        "|number RandomFloat(number low, number high)",
        "|string Filename_AppendSuffix(string filename, string suffix)",
        "System|number Microseconds()",
        "System|void MakeDir(string path)",
        "|number RandomNormalDist(number mean, number deviation)",
        "|table JSONToTable(string json)",
        "|string TableToJSON(table t)",
    };
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(Eval("return type(PHP.Deserialize)"), "function");
    EXPECT_EQ(Eval("return type(System.Microseconds)"), "function");
}

TEST_F(LuaLibraryTest, FourFunctionsAreConsoleCommandsToo) {
    const struct {
        const char* name;
        int32_t minArgs;
    } commands[] = {{"RandomInt", 2}, {"RandomFloat", 2}, {"Filename_AppendSuffix", 2}, {"JSONToTable", 1}};
    for (const auto& command : commands) {
        CConsoleElement* element = console.FindElement(command.name);
        ASSERT_NE(element, nullptr) << command.name;
        EXPECT_EQ(element->GetKind(), CConsoleElement::kKindLuaCommand);
        EXPECT_EQ(element->GetMinArgs(), command.minArgs);
    }
    // Being installed in Lua does not by itself make a function a console command.
    EXPECT_EQ(console.FindElement("TableToJSON"), nullptr);
    EXPECT_EQ(Console("Filename_AppendSuffix a.txt _2"), std::vector<std::string>{"a_2.txt"});
    // Equal bounds leave 4 as the one possible number, so the check does not depend on the
    // generator.
    EXPECT_EQ(Console("RandomInt 4 4"), std::vector<std::string>{"4"});
    // With too few arguments the command gives no results, and the reason goes to the console's
    // log.
    EXPECT_TRUE(Console("RandomInt 4").empty());
    EXPECT_TRUE(Logged("Insufficient number of arguments to command 'RandomInt', have 1 expected at least 2"));
}

// ---- Output ----

struct PrintCase {
    std::string name;
    std::string code;
    std::string text;  // a regular expression when it starts with '^'
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its output instead
// of the raw bytes of the struct.
void PrintTo(const PrintCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaPrintTextTest : public LuaLibraryTest, public ::testing::WithParamInterface<PrintCase> {};

// Addresses differ from run to run, so texts that hold one are matched by pattern and the others
// exactly. A regular expression has to match the whole open line, not just a part of it.
TEST_P(LuaPrintTextTest, WritesTheTextFormOnTheOpenLine) {
    const PrintCase& c = GetParam();
    EXPECT_EQ(Run(c.code), "");
    EXPECT_TRUE(Lines().empty()) << "print ends no line";
    if (!c.text.empty() && c.text[0] == '^') {
        EXPECT_TRUE(std::regex_match(OpenLine(), std::regex(c.text))) << OpenLine();
    } else {
        EXPECT_EQ(OpenLine(), c.text);
    }
}

// Numbers come out in fixed-point form with up to six decimals: 0.1 + 0.2 is really
// 0.30000000000000004 and prints as 0.3, while 5e-324 keeps its zeros as 0.000000. Values follow
// each other without a separator. A table's address has a 0x prefix and sixteen digits, while
// functions, threads and userdata have bare hex digits.
const PrintCase kPrintCases[] = {
    {"Two", "print(2)", "2"},
    {"PointThree", "print(0.1 + 0.2)", "0.3"},
    {"OneThird", "print(1/3)", "0.333333"},
    {"Negative", "print(-2.5)", "-2.5"},
    // Every digit of the double nearest 1e300: the formatter has no buffer to overrun.
    {"Huge", "print(1e300)",
     "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
     "832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081"
     "119038967640880074652742780142494579258788820056842838115669472196386865459400540160"},
    {"NegativeHuge", "print(-1.7976931348623157e308)", DoubleToString(-DBL_MAX, 0, 6)},
    {"Tiny", "print(5e-324)", "0.000000"},
    {"Infinity", "print(1/0, -1/0)", "#INF#INF"},
    {"NaN", "print(0/0)", "#NAN"},
    {"SeveralValuesWithoutSeparator", "print('a', nil, true, false, 7)", "aniltruefalse7"},
    {"NoArguments", "print()", ""},
    {"Table", "print({})", "^table:0x[0-9a-f]{16}"},
    {"Function", "print(print)", "^function:[0-9a-f]+"},
    {"TableThenFunction", "print({}, print)", "^table:0x[0-9a-f]{16}function:[0-9a-f]+"},
    {"Thread", "print(coroutine.create(function() end))", "^thread:[0-9a-f]+"},
    {"Userdata", "print(io.stdout)", "^userdata:[0-9a-f]+"},
};

// The case name becomes part of the test name, so it has to be unique in the list and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(LuaLibrary, LuaPrintTextTest, ::testing::ValuesIn(kPrintCases),
                         [](const ::testing::TestParamInfo<PrintCase>& info) { return info.param.name; });

TEST_F(LuaLibraryTest, PrintTakesEveryDoubleSafely) {
    // Extremes of every kind reach the number formatter and come out as fixed-point text.
    const double values[] = {DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 9007199254740993.0, 1e15 + 0.3, -0.0};
    for (const double value : values) {
        // Print leaves its line open, so without this the next value would be added to the text of
        // the one before.
        console.Clear();
        // The value is pushed from C++ so that the exact double arrives, with no number text for
        // Lua to parse.
        lua_pushnumber(L(), value);
        lua_setglobal(L(), "v");
        EXPECT_EQ(Run("print(v)"), "");
        EXPECT_EQ(OpenLine(), DoubleToString(value, 0, 6));
        // The longest case is -DBL_MAX: a sign and 309 digits, and even a point with six decimals
        // would bring it to no more than 317 characters.
        EXPECT_LE(OpenLine().size(), 320u);
    }
}

TEST_F(LuaLibraryTest, PrintlnEndsALinePerValue) {
    EXPECT_EQ(Run("println('a', 2, nil)"), "");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"a", "2", "nil"}));
    console.Clear();
    // Without values no line is ended, unlike dprint, which logs one empty line when called
    // without arguments.
    EXPECT_EQ(Run("println()"), "");
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(OpenLine(), "");
}

// The text is already on the open line when the header is added, so the header follows it. The
// header names the library's source file, and its line number is matched as any digits so that
// edits there don't break the test. TearDown resets the setting.
TEST_F(LuaLibraryTest, PrintlnWithHeadersPutsTheHeaderAfterTheText) {
    con_addLogHeader.value = true;
    EXPECT_EQ(Run("println('x')"), "");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(Lines()[0], std::regex("x\\[0x.*lua_functions\\.cpp\\(\\d+\\)\\]:"))) << Lines()[0];
}

// Numbers use fourteen significant digits here, not the six decimals of print. A text is cut at
// its first zero byte, so 'a\0b' logs as "a".
TEST_F(LuaLibraryTest, DprintLogsEachValueOnItsOwnLine) {
    EXPECT_EQ(Run("dprint(1/3, 'a\\0b')"), "");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"0.33333333333333", " ", "a", ""}));
    console.Clear();
    EXPECT_EQ(Run("dprint()"), "");
    EXPECT_EQ(Lines(), std::vector<std::string>{""});
    console.Clear();
    EXPECT_EQ(Run("dprint(nil, true, {})"), "");
    const std::vector<std::string> lines = Lines();
    // Three values make six lines, because a further line follows each value. The values are
    // therefore at the even indexes 0, 2 and 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "nil");
    EXPECT_EQ(lines[2], "boolean:true");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("table:0x[0-9a-f]{16}"))) << lines[4];
}

TEST_F(LuaLibraryTest, PutsLogsTextsAndNumbersOnly) {
    EXPECT_EQ(Run("Puts('s', nil, 3, {}, 'a\\0b')"), "");
    // Values that are neither text nor number are skipped without an error, and a zero byte inside
    // a text is kept. The explicit length 3 is needed because the literal alone would end at that
    // byte.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"s", "3", std::string("a\0b", 3)}));
}

// ---- Script control ----

TEST_F(LuaLibraryTest, WaitAndYieldNeedAScript) {
    // Error runs its code on the manager's main state, where there is no script that could be
    // paused.
    EXPECT_EQ(Error("wait(10)"), "t:1: cannot yield from master state");
    EXPECT_EQ(Error("yield()"), "t:1: cannot yield from master state");
}

// The wake time is the clock at the call plus the delay, 1000 + 100 = 1100. A frame at 1099 leaves
// the script paused, and one at exactly 1100 resumes it.
TEST_F(LuaLibraryTest, WaitResumesOnTheFirstFrameThatIsDue) {
    now = 1000;
    lua->RunScript("wait(100) done = true", "=script");
    ASSERT_EQ(lua->GetScripts().size(), 1u);
    EXPECT_EQ(lua->GetScripts()[0]->GetWakeTime(), 1100u);
    now = 1099;
    lua->Frame();
    EXPECT_EQ(Eval("return done"), "nil");
    now = 1100;
    lua->Frame();
    EXPECT_EQ(Eval("return done"), "true");
    EXPECT_TRUE(lua->GetScripts().empty());
}

TEST_F(LuaLibraryTest, YieldResumesOnTheNextFrame) {
    now = 50;
    // RunScript runs the text at once up to its first yield, so step is still nil afterwards. The
    // clock stays at 50 throughout, which shows that a yield waits for a frame and not for time to
    // pass, and a single frame passes a single yield.
    lua->RunScript("yield() step = 1 yield() step = 2", "=script");
    EXPECT_EQ(Eval("return step"), "nil");
    lua->Frame();
    EXPECT_EQ(Eval("return step"), "1");
    lua->Frame();
    EXPECT_EQ(Eval("return step"), "2");
    EXPECT_TRUE(lua->GetScripts().empty());
}

// Here pcall is a C call between wait and the script, and a coroutine can't be suspended across
// it. The error becomes the result of pcall, so the script runs on to its end and is removed.
TEST_F(LuaLibraryTest, WaitThatCannotYieldRaisesLuasError) {
    lua->RunScript("ok, message = pcall(wait, 10)", "=script");
    EXPECT_TRUE(lua->GetScripts().empty());
    EXPECT_EQ(Eval("return ok"), "false");
    EXPECT_EQ(Eval("return message"), "attempt to yield across metamethod/C-call boundary");
}

// The function starts at once, inside the newthread call. If it finishes there, its script is gone
// when newthread returns; if it pauses, the script stays in the list until a later frame completes
// it.
TEST_F(LuaLibraryTest, NewthreadDeletesAFinishedScriptAndKeepsAPausedOne) {
    EXPECT_EQ(Eval("local t = newthread(function() ran = true end) return type(t)"), "thread");
    EXPECT_EQ(Eval("return ran"), "true");
    EXPECT_TRUE(lua->GetScripts().empty());

    EXPECT_EQ(Run("newthread(function() yield() later = true end)"), "");
    EXPECT_EQ(lua->GetScripts().size(), 1u);
    EXPECT_EQ(Eval("return later"), "nil");
    lua->Frame();
    EXPECT_EQ(Eval("return later"), "true");
    EXPECT_TRUE(lua->GetScripts().empty());
    EXPECT_EQ(lua->GetCurrentScript(), nullptr);
}

// The returned thread is the one that called newthread, not the new one, hence the comparison with
// co. An error inside the new script is logged and doesn't reach the caller, whereas a wrong
// argument is raised in the caller.
TEST_F(LuaLibraryTest, NewthreadReturnsTheCallersThreadAndReportsErrors) {
    EXPECT_EQ(Eval("local co = coroutine.create(function() return newthread(function() end) end) "
                   "local _, t = coroutine.resume(co) return t == co"),
              "true");
    EXPECT_EQ(Run("newthread(function() error('inside') end)"), "");
    EXPECT_TRUE(Logged("inside"));
    EXPECT_TRUE(lua->GetScripts().empty());
    EXPECT_EQ(Error("newthread(5)"), "t:1: bad argument #1 to 'newthread' (function expected, got number)");
    // Only the function moves to the new script; extra arguments stay behind.
    EXPECT_EQ(Run("newthread(function() extra = 1 end, 2, 3)"), "");
    EXPECT_EQ(Eval("return extra"), "1");
}

// The file is run again at each include, so the counter reaches 2. Its globals stay visible to the
// caller afterwards, and Windows line ends are accepted.
TEST_F(LuaLibraryTest, IncludeRunsAFileInTheCaller) {
    WriteRootFile("lib.lua", "included = (included or 0) + 1\r\nlocal x = 'a'\r\nlast = x .. 'b'\r\n");
    EXPECT_EQ(Run("include('/lib.lua') include('/lib.lua')"), "");
    EXPECT_EQ(Eval("return included"), "2");
    EXPECT_EQ(Eval("return last"), "ab");
}

TEST_F(LuaLibraryTest, IncludeErrorsNameTheFile) {
    WriteRootFile("bad.lua", "x = = 1\n");
    WriteRootFile("fails.lua", "\nerror('from the file')\n");
    WriteRootFile("where.lua", "\n\nposition = where()\n");
    EXPECT_EQ(Error("include('/missing.lua')"), "t:1: File not found");
    const std::string syntax = Error("include('/bad.lua')");
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The rest of the message is the Lua parser's own wording and is left unchecked.
    EXPECT_EQ(syntax.rfind(root_ + "bad.lua:1:", 0), 0u) << syntax;
    EXPECT_EQ(Error("include('/fails.lua')"), root_ + "fails.lua:2: from the file");
    EXPECT_EQ(Run("include('/where.lua')"), "");
    EXPECT_EQ(Eval("return position"), root_ + "where.lua:3: ");
}

TEST_F(LuaLibraryTest, WhereGivesThePositionOfALevel) {
    EXPECT_EQ(Eval("return where()"), "t:1: ");
    // Level 1 is the code that calls where, and level 2 is its caller, here the second line of the
    // chunk. Results go through locals because a direct return of the call would be a tail call,
    // which drops the calling function's frame. A level beyond the stack gives an empty text.
    EXPECT_EQ(Eval("local function f() local p = where(2) return p end\nlocal p = f() return p"), "t:2: ");
    EXPECT_EQ(Eval("return where(50)"), "");
}

// There is no upper limit because a sleep may overshoot on a busy machine. A missing or negative
// time is accepted without an error.
TEST_F(LuaLibraryTest, SleepBlocksForTheGivenTime) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("Sleep(20) Sleep() Sleep(-5)"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// ---- Console bridge ----

TEST_F(LuaLibraryTest, VReadsVariablesOnly) {
    EXPECT_EQ(Eval("return _V('con_addLogHeader')"), "false");
    // The raised error value is nil; the explanation is in the console output. A command name such
    // as JoinThree fails with the same wording as an unknown name.
    EXPECT_EQ(Eval("local ok, e = pcall(_V, 'nothing') return tostring(ok) .. ' ' .. tostring(e)"), "false nil");
    EXPECT_EQ(Eval("local ok, e = pcall(_V, 'JoinThree') return ok"), "false");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Can't read 'nothing': no such variable",
                                                 "Can't read 'JoinThree': no such variable"}));
}

// Arguments reach the command as texts, so the number 3 becomes part of "ab3". A failed call
// raises an error and puts its reason in the console output.
TEST_F(LuaLibraryTest, CCallsElementsWithTheirMinimum) {
    std::vector<std::string> results;
    EXPECT_EQ(Run("return _C('JoinThree', 'a', 'b', 3)", &results), "");
    EXPECT_EQ(results, (std::vector<std::string>{"ab3", "3"}));
    // The extra parentheses cut the results of pcall to the first one, because Eval reports
    // anything other than one result as a count.
    EXPECT_EQ(Eval("return (pcall(_C, 'JoinThree', 'a', 'b'))"), "false");
    EXPECT_EQ(Eval("return (pcall(_C, 'NoSuchThing'))"), "false");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Insufficient number of arguments to command 'JoinThree', have 2 expected at least 3",
                           "Invalid command name: 'NoSuchThing'"}));
    // A variable called through _C takes its argument as its new value.
    EXPECT_EQ(Eval("Set('lib_v', 'a') return _C('lib_v', 'b')"), "b");
    EXPECT_EQ(Eval("return _V('lib_v')"), "b");
}

TEST_F(LuaLibraryTest, CmdRunsConsoleTextAndReturnsItsResults) {
    std::vector<std::string> results;
    EXPECT_EQ(Run("return Cmd('JoinThree x y z')", &results), "");
    EXPECT_EQ(results, (std::vector<std::string>{"xyz", "3"}));
    EXPECT_EQ(g_joinArgs, (std::vector<std::string>{"x", "y", "z"}));
    // Run appends to the vector, so old results have to be removed before the next check.
    results.clear();
    EXPECT_EQ(Run("return Cmd('')", &results), "");
    EXPECT_TRUE(results.empty());
}

// Reading an unknown name gives nil and doesn't create the variable; passing a value does create
// it. The returned text is the value after the call.
TEST_F(LuaLibraryTest, SetReadsWritesAndCreatesVariables) {
    EXPECT_EQ(Eval("return Set('lib_new')"), "nil");
    EXPECT_EQ(console.FindElement("lib_new"), nullptr);
    EXPECT_EQ(Eval("return Set('lib_new', 'v1')"), "v1");
    EXPECT_EQ(Eval("return _V('lib_new')"), "v1");
    EXPECT_EQ(Eval("return Set('lib_new')"), "v1");
    EXPECT_EQ(Eval("return Set('lib_new', 2)"), "2");
    EXPECT_EQ(Eval("return Set('con_addLogHeader', 'true')"), "true");
    // Switches the header off again at once, so that it can't change lines logged later in this
    // test.
    con_addLogHeader.value = false;
    // A name that a command holds makes no variable.
    EXPECT_EQ(Eval("return Set('JoinThree', 'v')"), "nil");
    EXPECT_EQ(console.FindElement("JoinThree")->GetKind(), CConsoleElement::kKindCommand);
}

// ---- Program and console functions ----

TEST_F(LuaLibraryTest, ConsoleTitles) {
    EXPECT_EQ(Eval("return GetDefaultConsoleTitle()"), "Vellmark Console");
    CSystemConsole& systemConsole = CSystemConsole::Instance();
    const std::string before = systemConsole.GetTitle();
    // Not in use: the title stays.
    ASSERT_FALSE(systemConsole.IsOpen());
    EXPECT_EQ(Run("SetSystemConsoleTitle('Scripted')"), "");
    EXPECT_EQ(systemConsole.GetTitle(), before);
    // In use: it is taken (its terminal sequence goes to a descriptor the test owns).
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    systemConsole.SetStandardOutput(sink);
    systemConsole.SetConsolePresent(true);
    EXPECT_EQ(Run("SetSystemConsoleTitle('Scripted')"), "");
    EXPECT_EQ(systemConsole.GetTitle(), "Scripted");
    // The system console is one object for the whole process, so it has to be put back for later
    // tests. Its output returns to descriptor 1 before the sink is closed, otherwise it would hold
    // a closed descriptor.
    systemConsole.SetConsolePresent(false);
    systemConsole.SetStandardOutput(1);
    ::close(sink);
}

// The system layer on a home folder of the test's own.
class LuaLibrarySystemTest : public LuaLibraryTest {
protected:
    // HOME is changed before the CSystem is built so that it starts with the test's folder. The
    // path roots are set again afterwards, so framework paths lead to the test's folders whatever
    // the constructor did.
    void SetUp() override {
        LuaLibraryTest::SetUp();
        const char* home = std::getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        ASSERT_EQ(::mkdir((base_ + "/home").c_str(), 0755), 0);
        ::setenv("HOME", (base_ + "/home").c_str(), 1);
        system_ = std::make_unique<CSystem>("process", "Rathen\\Updater");
        SetPathRoots(root_, base_ + "/user/");
        // Starts from the host that the base fixture installed, so the random generator and the
        // other callbacks stay, and the second registration differs from the first in the system
        // layer.
        SLuaLibraryHost host = GetLuaLibraryHost();
        host.system = system_.get();
        RegisterLuaFunctionLibrary(host);
    }

    // The system layer goes first, while HOME still names the test's folder, and the base removes
    // that folder last.
    void TearDown() override {
        system_.reset();
        ::setenv("HOME", savedHome_.c_str(), 1);
        LuaLibraryTest::TearDown();
    }

    std::unique_ptr<CSystem> system_;
    std::string savedHome_;
};

// The call sets a flag and a code and then returns, so the rest of the chunk still runs and sets
// after. A later quit without a status replaces the 3 with 0.
TEST_F(LuaLibrarySystemTest, QuitSetsTheQuitFlagAndCode) {
    EXPECT_EQ(Run("quit(3) after = true"), "");
    EXPECT_TRUE(system_->IsQuitting());
    EXPECT_EQ(system_->GetExitCode(), 3);
    EXPECT_EQ(Eval("return after"), "true");
    EXPECT_EQ(Run("quit()"), "");
    EXPECT_EQ(system_->GetExitCode(), 0);
    EXPECT_EQ(Error("quit('x')"), "t:1: bad argument #1 to 'quit' (number expected, got string)");
}

TEST_F(LuaLibrarySystemTest, MicrosecondsCountFromTheSystemLayersStart) {
    // The format gives the count as whole digits, which avoids the rounding or exponent that Lua's
    // default number text can bring with large values.
    const double first = std::stod(Eval("return string.format('%.0f', System.Microseconds())"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double second = std::stod(Eval("return string.format('%.0f', System.Microseconds())"));
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second - first, 2000.0);
    // The layer is asked last, so its count can't be smaller than the one Lua got if both start
    // from the same moment.
    EXPECT_LE(second, static_cast<double>(system_->GetMicroseconds()));
}

TEST_F(LuaLibraryTest, WithoutASystemLayerQuitAndMicrosecondsRaise) {
    EXPECT_EQ(Error("quit(1)"), "t:1: no system layer");
    EXPECT_EQ(Error("System.Microseconds()"), "t:1: no system layer");
}

// Text after the last separator counts as a file name and isn't created, so "other/c" makes just
// "other". Parents that don't exist are made on the way.
TEST_F(LuaLibraryTest, MakeDirCreatesTheLastPartOnlyWithASeparator) {
    EXPECT_EQ(Run("System.MakeDir('" + base_ + "/made/a/b/')"), "");
    EXPECT_TRUE(std::filesystem::is_directory(base_ + "/made/a/b"));
    EXPECT_EQ(Run("System.MakeDir('" + base_ + "/other/c')"), "");
    EXPECT_TRUE(std::filesystem::is_directory(base_ + "/other"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/other/c"));
}

TEST_F(LuaLibraryTest, StartInstanceStartsTheProgramWithAnArgumentListAndNoShell) {
    // The program is this test binary: it runs no test and writes its report to a file
    // whose name holds a semicolon and a blank, which a shell would have split.
    const std::string report = base_ + "/report; x.json";
    // The quotes inside the argument text keep the part with the blank together as one argument.
    // The filter also stops the new process from running this same test and starting yet another
    // one.
    EXPECT_EQ(Run("StartInstance('--gtest_filter=NoSuchTest \"--gtest_output=json:" + report + "\"')"), "");
    // The new process runs on its own, so the test looks for its report every 20 ms for up to 30
    // seconds. The check after the loop decides, whichever way the loop ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(report));
    // A split at the semicolon would have left a file with this shorter name.
    EXPECT_FALSE(std::filesystem::exists(base_ + "/report"));
}

// ---- Text functions ----

TEST_F(LuaLibraryTest, URLEncodeEscapesUnitsOfTheWideText) {
    // A blank becomes a plus sign, and the tilde is escaped although the hyphen, dot and
    // underscore are not.
    EXPECT_EQ(Eval("return URLEncode('a b/-._~')"), "a+b%2F-._%7E");
    // The Lua escapes are UTF-8 bytes. U+00FC comes out as the single byte FC and not as its two
    // UTF-8 bytes, whereas U+20AC comes out as its three UTF-8 bytes.
    EXPECT_EQ(Eval("return URLEncode('\\195\\188\\226\\130\\172')"), "%FC%E2%82%AC");
    // A surrogate pair written as two 3-byte sequences comes back as its bytes.
    EXPECT_EQ(Eval("return URLEncode('\\237\\173\\173\\237\\189\\173')"), "%ED%AD%AD%ED%BD%AD");
}

// Empty pieces between or after delimiters are kept, so 'xabyab' split at 'ab' gives "x", "y" and
// an empty piece. An empty text gives no pieces at all, and an empty delimiter leaves the text
// whole.
TEST_F(LuaLibraryTest, ExplodeSplitsAtEveryDelimiter) {
    const struct {
        std::string call;
        std::string pieces;  // joined with '|' after the count
    } cases[] = {
        {"Explode(',', 'a,,b')", "3:a||b"},
        {"Explode(',', '')", "0:"},
        {"Explode('ab', 'xabyab')", "3:x|y|"},
        {"Explode('', 'abc')", "1:abc"},
        {"Explode(',', 12)", "1:12"},
    };
    for (const auto& c : cases) {
        // The count in front is needed to tell no pieces from one empty piece, as both join to an
        // empty text.
        EXPECT_EQ(Eval("local t = " + c.call + " return #t .. ':' .. table.concat(t, '|')"), c.pieces) << c.call;
    }
}

TEST_F(LuaLibraryTest, ImplodeJoinsStringsAndNumbers) {
    EXPECT_EQ(Eval("return Implode(', ', {'a', 2, 'c'})"), "a, 2, c");
    EXPECT_EQ(Eval("return Implode(',', {})"), "");
    // The message names both the argument and the index of the bad element within the table.
    EXPECT_EQ(Error("Implode(',', {'a', true})"),
              "t:1: bad data in argument #2 at array index #2 to 'Implode' (string expected, got boolean)");
    EXPECT_EQ(Error("Implode(',', 'a')"), "t:1: bad argument #2 to 'Implode' (table expected, got string)");
}

TEST_F(LuaLibraryTest, ColorFromStringGivesFourNumbers) {
    for (const std::string text : {"#ff000080", "^rgb", "0.5 0.25 1", "nonsense"}) {
        // The expected numbers come from ParseColor itself, so this tests how the four components
        // are handed to Lua and not which texts are valid colors.
        const CColor color = ParseColor(text);
        std::vector<std::string> results;
        EXPECT_EQ(Run("return ColorFromString('" + text + "')", &results), "");
        std::vector<std::string> expected;
        for (const float component : {color.r, color.g, color.b, color.a}) {
            char buffer[32];
            // This is Lua's default format for numbers, which Run gets through lua_tostring, so
            // both sides are rounded alike.
            std::snprintf(buffer, sizeof(buffer), "%.14g", static_cast<double>(component));
            expected.push_back(buffer);
        }
        EXPECT_EQ(results, expected) << text;
    }
}

TEST_F(LuaLibraryTest, StringRepeatAndAppendSuffix) {
    EXPECT_EQ(Eval("return StringRepeat('ab', 3)"), "ababab");
    EXPECT_EQ(Eval("return StringRepeat('ab', 0) .. StringRepeat('ab', -1)"), "");
    // Four bytes times 2^30 would be 2^32 bytes, and the call is refused with an argument error.
    EXPECT_EQ(Error("StringRepeat('abcd', 2^30)"), "t:1: bad argument #2 to 'StringRepeat' (result too long)");
    EXPECT_EQ(Eval("return Filename_AppendSuffix('dir/a.txt', '_2')"), "dir/a_2.txt");
    EXPECT_EQ(Eval("return Filename_AppendSuffix('a', '_2')"), AppendFilenameSuffix("a", "_2"));
}

// In the first case print, Puts and dprint accept what they are given, so the error comes from
// StringRepeat. The wait case shows that the check for a script comes before the check of its
// argument. For a function inside a table, the message has the bare name, as with 'MakeDir'.
TEST_F(LuaLibraryTest, MisusedArgumentsRaiseLuaErrors) {
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"print(nil) Puts() dprint() StringRepeat()",
         "t:1: bad argument #1 to 'StringRepeat' (string expected, got no value)"},
        {"wait()", "t:1: cannot yield from master state"},
        {"include()", "t:1: bad argument #1 to 'include' (string expected, got no value)"},
        {"where({})", "t:1: bad argument #1 to 'where' (number expected, got table)"},
        {"_V()", "t:1: bad argument #1 to '_V' (string expected, got no value)"},
        {"_C({})", "t:1: bad argument #1 to '_C' (string expected, got table)"},
        {"Cmd()", "t:1: bad argument #1 to 'Cmd' (string expected, got no value)"},
        {"Set(nil)", "t:1: bad argument #1 to 'Set' (string expected, got nil)"},
        {"StartInstance({})", "t:1: bad argument #1 to 'StartInstance' (string expected, got table)"},
        {"URLEncode()", "t:1: bad argument #1 to 'URLEncode' (string expected, got no value)"},
        {"Explode(',')", "t:1: bad argument #2 to 'Explode' (string expected, got no value)"},
        {"ColorFromString(print)", "t:1: bad argument #1 to 'ColorFromString' (string expected, got function)"},
        {"StringRepeat('a', 'b')", "t:1: bad argument #2 to 'StringRepeat' (number expected, got string)"},
        {"Filename_AppendSuffix('a')",
         "t:1: bad argument #2 to 'Filename_AppendSuffix' (string expected, got no value)"},
        {"SetSystemConsoleTitle()", "t:1: bad argument #1 to 'SetSystemConsoleTitle' (string expected, got no value)"},
        {"System.MakeDir()", "t:1: bad argument #1 to 'MakeDir' (string expected, got no value)"},
        {"Sleep('x')", "t:1: bad argument #1 to 'Sleep' (number expected, got string)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.call), c.message) << c.call;
    }
}

}  // namespace
