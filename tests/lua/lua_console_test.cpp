/*
 * Exercises the console and its Lua bridge from both sides: command lines that run scripts, and
 * scripts that call or register console elements. The fixture registers the manager's commands and
 * the Lua functions, then adds a native command and a cvar of its own. Console() returns a
 * command's results as texts while errors and messages are read from Lines(), so many tests check
 * both. Eval() and Run() work from the script side on the same Lua state, where a failing Run()
 * gives the error text and a successful one an empty string.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console/c_consolecommand.h"
#include "console/c_consoleelement.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/console_lua_functions.h"
#include "lua_fixture.h"

namespace lua_test {
namespace {

// Calls a console element by name from Lua, as scripts do: callelement(name, ...).
int32_t CallElement(lua_State* L) {
    // The code below relies on LuaRaiseError not returning, because element is null when it is
    // called.
    const std::string name = LuaCheckString(L, 1);
    CConsoleElement* element = CConsole::GetInstance()->FindElement(name);
    if (element == nullptr) {
        LuaRaiseError("no element " + name);
    }
    // With the name gone, the element's own arguments start at index 1, where CallFromLua can read
    // them like those of an ordinary call. Its return value goes back to Lua as the number of
    // results.
    lua_remove(L, 1);
    return element->CallFromLua(L);
}

const CLuaFunctionDescriptor kCallElement("", "callelement", "...", "string name, ...", LuaNative<CallElement>);

// Hands its arguments back as results.
void ArgsHandler(CConsoleContext& context) {
    for (const CConsoleValue& arg : context.args) {
        context.AddResult(arg.ToString());
    }
}

// This command and the cvar below are globals that outlive each test, so whatever a test changes
// in them is still there when the next one starts.
CConsoleCommand g_args("Args", ArgsHandler, -1);
CCvarInt g_testCvar("test_cvar", 5);

class LuaConsoleTest : public LuaTest {
protected:
    // The base setup comes first because the registrations after it already use lua.
    void SetUp() override {
        LuaTest::SetUp();
        lua->RegisterConsoleCommands();
        RegisterSHA256();
        RegisterConsoleLuaFunctions();
        RegisterCvarLuaFunctions();
        Register(kCallElement);
        console.AddElement(&g_args);
        // Tests write 9, 12 or 3 into the cvar. Resetting it restores the 5 that others expect,
        // whatever order they run in.
        g_testCvar.Reset();
        console.AddElement(&g_testCvar);
    }

    // Gives null both when no element has the name and when the element is of another class, so
    // callers check the result before using it.
    CLuaConsoleCommand* LuaCommand(const std::string& name) {
        return dynamic_cast<CLuaConsoleCommand*>(console.FindElement(name));
    }

    // Calls PrintHelp directly with a context of its own and returns what the help handed back as
    // results. Printed help is not part of the return value; tests look for it in Lines().
    std::vector<std::string> CallHelp(CConsoleElement& element, const std::vector<std::string>& args) {
        CStringStream stream;
        CConsoleContext context(console, stream);
        for (const std::string& arg : args) {
            context.args.emplace_back(arg);
        }
        element.PrintHelp(context);
        std::vector<std::string> texts;
        for (const CConsoleValue& value : context.results) {
            texts.push_back(value.ToString());
        }
        return texts;
    }
};

// ---- Argument minimums ----------------------------------------------------------------

struct MinimumCase {
    // Also becomes part of the generated test's name, so it must be unique in the list and hold
    // only letters, digits or underscores.
    std::string name;
    int32_t kind;
    // Zero and -1 both mean that a call without arguments is accepted; only a positive value has
    // an error message to check.
    int32_t minimum;
};

class LuaCommandMinimumTest : public LuaConsoleTest, public ::testing::WithParamInterface<MinimumCase> {};

TEST_P(LuaCommandMinimumTest, ConsoleAppliesTheMinimum) {
    CConsoleElement* element = console.FindElement(GetParam().name);
    ASSERT_NE(element, nullptr) << GetParam().name;
    EXPECT_EQ(element->GetName(), GetParam().name);
    EXPECT_EQ(element->GetKind(), GetParam().kind);
    EXPECT_EQ(element->GetMinArgs(), GetParam().minimum);
    // The command is run bare only if that must be refused. A command with minimum 0 or -1 would
    // really execute here.
    if (GetParam().minimum > 0) {
        Console(GetParam().name);
        EXPECT_EQ(Lines().back(), "Insufficient number of arguments to command '" + GetParam().name +
                                      "', have 0 expected at least " + std::to_string(GetParam().minimum));
    }
}

// Kind 0 is what LuaFunctions reports, and a later test compares that same element with
// kKindCommand. The three rows of kind 3 are those that later tests also call as plain Lua
// functions.
INSTANTIATE_TEST_SUITE_P(
    LuaConsole, LuaCommandMinimumTest,
    ::testing::Values(MinimumCase{"LuaFunctions", 0, 0}, MinimumCase{"Lua", 0, 1}, MinimumCase{"LuaYield", 0, -1},
                      MinimumCase{"LuaFile", 0, 1}, MinimumCase{"LuaFileYield", 0, 1},
                      MinimumCase{"LuaManagerPrintStackSize", 0, 0}, MinimumCase{"LuaBinaryFile", 0, 1},
                      MinimumCase{"LuaStoreScript", 0, -1}, MinimumCase{"LuaDeleteCallback", 0, 1},
                      MinimumCase{"LuaCallback", 0, 1}, MinimumCase{"SHA256", 3, 1},
                      MinimumCase{"ConsoleHistoryAppend", 3, 1}, MinimumCase{"ConsoleHistoryAppendLua", 3, 1}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) { return info.param.name; });

// ---- The manager's commands -----------------------------------------------------------

TEST_F(LuaConsoleTest, LuaRunsItsArgumentsJoinedAndHandsBackResults) {
    // The four words after Lua arrive as separate arguments and become one chunk again. In the
    // quoted form below, the nil result keeps its place as an empty text instead of shortening the
    // list.
    EXPECT_EQ(Console("Lua return 1 + 2"), std::vector<std::string>{"3"});
    EXPECT_EQ(Console("Lua \"return 'a', 2, nil\""), (std::vector<std::string>{"a", "2", ""}));
    EXPECT_TRUE(Console("Lua \"error('at console')\"").empty());
    EXPECT_EQ(Lines().back(), "console:1: at console");
}

TEST_F(LuaConsoleTest, StoredScriptsRunUntilDeleted) {
    // The braces keep the script together as one argument. Storing does not run it: x is 1 after
    // the first callback and 2 after the second, and the call after the deletion leaves it at 2.
    const std::vector<std::string> stored = Console("LuaStoreScript {x = (x or 0) + 1}");
    ASSERT_EQ(stored.size(), 1u);
    Console("LuaCallback " + stored[0]);
    Console("LuaCallback " + stored[0]);
    EXPECT_EQ(Eval("return x"), "2");
    Console("LuaDeleteCallback " + stored[0]);
    Console("LuaCallback " + stored[0]);
    EXPECT_EQ(Eval("return x"), "2");

    // A compile error gives the 32-bit pattern of -1, which the other two ignore.
    EXPECT_EQ(Console("LuaStoreScript {x = = 1}"), std::vector<std::string>{"4294967295"});
    Console("LuaDeleteCallback 4294967295");
    Console("LuaCallback -1");
    // Neither ignored reference may leave a value behind on the Lua stack.
    EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaConsoleTest, LuaYieldLeavesAPausedScriptForTheFrame) {
    // The script runs at once up to the yield, so x is already 1 before any frame. Frame() resumes
    // it, and a script that has ended leaves the list.
    Console("LuaYield {x = 1 coroutine.yield() x = 2}");
    EXPECT_EQ(Eval("return x"), "1");
    EXPECT_EQ(lua->GetScripts().size(), 1u);
    lua->Frame();
    EXPECT_EQ(Eval("return x"), "2");
    EXPECT_TRUE(lua->GetScripts().empty());

    // Without an argument the empty chunk runs and ends.
    Console("LuaYield");
    EXPECT_TRUE(lua->GetScripts().empty());
}

using LuaConsoleFileTest = LuaFileTest;

TEST_F(LuaConsoleFileTest, FileCommandsRunFrameworkPaths) {
    // This fixture is LuaFileTest, not LuaConsoleTest, so the manager's commands have to be
    // registered here before they can be used.
    lua->RegisterConsoleCommands();
    // The words after the path reach the file as its varargs, so a is "one" and b is "two".
    WriteRootFile("f.lua", "local a, b = ...\nresult = tostring(a) .. tostring(b)\n");
    Console("LuaFile /f.lua one two");
    EXPECT_EQ(Eval("return result"), "onetwo");

    WriteRootFile("y.lua", "step = 1\ncoroutine.yield()\nstep = 2\n");
    Console("LuaFileYield /y.lua");
    EXPECT_EQ(Eval("return step"), "1");
    lua->Frame();
    EXPECT_EQ(Eval("return step"), "2");

    for (const std::string command : {"LuaFile /none.lua", "LuaFileYield /none.lua"}) {
        Console(command);
        EXPECT_EQ(Lines().back(), "File not found.") << command;
    }
    // The file exists, and still the command prints nothing; an unchanged line count shows that,
    // where looking at the last line would not.
    const size_t before = Lines().size();
    Console("LuaBinaryFile /f.lua");
    EXPECT_EQ(Lines().size(), before);
}

// ---- Lua console commands -------------------------------------------------------------

TEST_F(LuaConsoleTest, SHA256IsAFunctionAndACommand) {
    // The well-known digest of the three bytes abc, so the expected value does not depend on the
    // function being tested.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(Console("SHA256 abc"), std::vector<std::string>{abc});
    EXPECT_EQ(Eval("return SHA256('abc')"), abc);
    EXPECT_EQ(Eval("return SHA256('')"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A number is accepted where text is expected and hashed as its digits, while a table is
    // refused.
    EXPECT_EQ(Eval("return SHA256(12) == SHA256('12')"), "true");
    EXPECT_EQ(Run("SHA256({})"), "t:1: bad argument #1 to 'SHA256' (string expected, got table)");
}

TEST_F(LuaConsoleTest, ScriptCommandsHandBackTheirResults) {
    // The third argument is the minimum number of arguments; leaving it out gives 0, as the last
    // check on 'none' shows.
    ASSERT_EQ(Run("Console.RegisterCommand('two', function(a, b) return a .. b, 'y' end, 2) "
                  "Console.RegisterCommand('none', function() end)"),
              "");
    EXPECT_EQ(Console("two p q"), (std::vector<std::string>{"pq", "y"}));
    // The minimum is no maximum: the extra r is passed over by a function with two parameters.
    // With one argument the function is not run at all, so the concatenation never meets a nil.
    EXPECT_EQ(Console("two p q r"), (std::vector<std::string>{"pq", "y"}));
    EXPECT_TRUE(Console("none").empty());
    EXPECT_TRUE(Console("two p").empty());
    EXPECT_EQ(Lines().back(), "Insufficient number of arguments to command 'two', have 1 expected at least 2");
    EXPECT_EQ(console.FindElement("none")->GetMinArgs(), 0);

    EXPECT_EQ(Run("Console.RegisterCommand('bad', 1)"),
              "t:1: bad argument #2 to 'RegisterCommand' (function expected, got number)");
    // A refused registration must not leave a half-made element under the name.
    EXPECT_EQ(console.FindElement("bad"), nullptr);
}

TEST_F(LuaConsoleTest, HelpComesFromTheHelpFunctionOrTheDefaultText) {
    // The fourth argument is the help function. It receives the arguments of the help request, so
    // "z" comes back as its second result.
    ASSERT_EQ(Run("Console.RegisterCommand('withhelp', function() end, 0, function(x) return 'help for', x end) "
                  "Console.RegisterCommand('nohelp', function() end)"),
              "");
    EXPECT_EQ(CallHelp(*console.FindElement("withhelp"), {"z"}), (std::vector<std::string>{"help for", "z"}));

    for (const char* name : {"nohelp", "SHA256"}) {
        EXPECT_TRUE(CallHelp(*console.FindElement(name), {}).empty());
        EXPECT_EQ(Lines().back(), "No help available") << name;
    }
}

TEST_F(LuaConsoleTest, ReplacingAScriptCommandReleasesBothReferences) {
    ASSERT_EQ(Run("Console.RegisterCommand('r', function() return 1 end, 0, function() end)"), "");
    CLuaConsoleCommand* first = LuaCommand("r");
    ASSERT_NE(first, nullptr);
    // Both numbers are copied now, so nothing has to read first once the command has been
    // replaced. Two entries in the set prove that function and help have separate references.
    const std::set<int32_t> old = {first->GetFunctionReference(), first->GetHelpReference()};
    ASSERT_EQ(old.size(), 2u);

    ASSERT_EQ(Run("Console.RegisterCommand('r', function() return 2 end)"), "");
    EXPECT_EQ(Console("r"), std::vector<std::string>{"2"});
    // Freed references are handed out again, so the next two must be exactly the old pair. This
    // also needs the new function to get its reference before the old ones are freed; otherwise it
    // would hold one of them.
    std::set<int32_t> reused;
    for (int i = 0; i < 2; ++i) {
        lua_pushboolean(L(), 1);
        reused.insert(lua->CreateReference());
    }
    EXPECT_EQ(reused, old);
}

TEST_F(LuaConsoleTest, ANameHeldByAnotherKindRefusesTheCommandAndFreesItsReferences) {
    // Creating and releasing a reference reveals the number that comes next. If the refused
    // registration kept a reference, the last line would get a different number.
    lua_pushboolean(L(), 1);
    const int32_t probe = lua->CreateReference();
    lua->ReleaseReference(probe);
    // The refusal raises no Lua error, so Run() still gives an empty string.
    ASSERT_EQ(Run("Console.RegisterCommand('LuaFunctions', function() end)"), "");
    EXPECT_EQ(console.FindElement("LuaFunctions")->GetKind(), CConsoleElement::kKindCommand);
    lua_pushboolean(L(), 1);
    EXPECT_EQ(lua->CreateReference(), probe);
}

TEST_F(LuaConsoleTest, ReleasedFunctionMakesTheCommandDoNothing) {
    ASSERT_EQ(Run("Console.RegisterCommand('gone', function() return 'x' end)"), "");
    // Takes the function away behind the command's back. The command stays registered but must
    // give no result and print no line.
    lua->ReleaseReference(LuaCommand("gone")->GetFunctionReference());
    const size_t before = Lines().size();
    EXPECT_TRUE(Console("gone").empty());
    EXPECT_EQ(Lines().size(), before);
}

struct CallCase {
    std::string name;
    std::string code;
    std::string expected;
};

class LuaCallElementTest : public LuaConsoleTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LuaCallElementTest, ScriptsCallElementsByName) {
    // Level 0 makes 'fails' raise its bare text without a position, while 'failt' raises a table.
    // The cases below show that the two are handed to the caller differently.
    ASSERT_EQ(Run("Console.RegisterCommand('two', function(a, b) return a .. b, 'y' end) "
                  "Console.RegisterCommand('fails', function() error('cmd failed', 0) end) "
                  "Console.RegisterCommand('failt', function() error({}) end)"),
              "");
    console.DefineProcedure("P", {"a"}, "Args $a");
    EXPECT_EQ(Eval(GetParam().code), GetParam().expected);
    EXPECT_EQ(lua_gettop(L()), 0);
}

// An error text gives the caller no results, but an error value such as a table comes back as one.
// For Args, nil and the table arrive as empty texts, hence four commas for five arguments. Writing
// the cvar returns its new value, so 9 appears on both sides of the slash, and '12abc' is read up
// to its last digit. P runs Args, which has a result, yet a procedure called from Lua passes none
// on.
INSTANTIATE_TEST_SUITE_P(
    LuaConsole, LuaCallElementTest,
    ::testing::Values(
        CallCase{"LuaCommand", "return table.concat({callelement('two', 'a', 'b')}, ',')", "ab,y"},
        CallCase{"LuaCommandErrorText", "return select('#', callelement('fails'))", "0"},
        CallCase{"LuaCommandErrorValue", "return type((callelement('failt')))", "table"},
        CallCase{"NativeLuaCommand", "return callelement('SHA256', 'abc'):sub(1, 8)", "ba7816bf"},
        CallCase{"CommandArgumentTexts", "return table.concat({callelement('Args', 's', 2.5, true, nil, {})}, ',')",
                 "s,2.5,true,,"},
        CallCase{"CommandResults", "return callelement('Lua', 'return 7')", "7"},
        CallCase{"CvarRead", "return callelement('test_cvar')", "5"},
        CallCase{"CvarWrite", "return callelement('test_cvar', 9) .. '/' .. callelement('test_cvar')", "9/9"},
        CallCase{"CvarWriteNumberText", "return callelement('test_cvar', '12abc')", "12"},
        CallCase{"ProcedureGivesNothing", "return select('#', callelement('P', 'x'))", "0"}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

TEST_F(LuaConsoleTest, CvarTakesOnlyTextFromLua) {
    // Numbers are fine, as the cases above show, because Lua turns them into text. A table has no
    // such form, and the refused write leaves the cvar at 5.
    EXPECT_NE(Run("callelement('test_cvar', {})").find("string expected, got table"), std::string::npos);
    EXPECT_EQ(g_testCvar.value, 5);
}

// ---- Console functions ----------------------------------------------------------------

TEST_F(LuaConsoleTest, ConsoleExecuteReturnsTheResults) {
    EXPECT_EQ(Eval("return Console.Execute('test_cvar 3')"), "3");
    EXPECT_EQ(g_testCvar.value, 3);
    EXPECT_EQ(Eval("return table.concat({Console.Execute('Args a b c')}, ',')"), "a,b,c");
    // Counting with select tells no results apart from a single nil.
    EXPECT_EQ(Eval("return select('#', Console.Execute('LuaBinaryFile x'))"), "0");
}

TEST_F(LuaConsoleTest, HistoriesSurviveTheirWrittenForm) {
    // The second entry holds quotes, a dollar sign, brackets, a backslash, a line break and two
    // bytes above 127, which must all survive being written as command text and parsed again.
    const std::vector<std::string> entries = {"plain", "Echo \"q\" $d [b] \\s\nnext \xC3\xA9"};
    for (const std::string& entry : entries) {
        console.AddInputHistory(0, entry);
        console.AddInputHistory(1, "lua " + entry);
    }
    CStringStream written;
    ASSERT_TRUE(console.WriteHistory(written));
    // Emptying the histories first makes sure that what is compared below came from the written
    // text.
    for (const std::string& entry : entries) {
        ASSERT_TRUE(console.RemoveInputHistoryEntry(0, entry));
        ASSERT_TRUE(console.RemoveInputHistoryEntry(1, "lua " + entry));
    }
    Console(written.GetText());
    // The newest entry stands first, so the written commands must add the older one before the
    // newer one to restore this order.
    EXPECT_EQ(console.GetInputHistory(0), (std::deque<std::string>{entries[1], entries[0]}));
    EXPECT_EQ(console.GetInputHistory(1), (std::deque<std::string>{"lua " + entries[1], "lua " + entries[0]}));

    EXPECT_EQ(Run("ConsoleHistoryAppendLua('from lua')"), "");
    EXPECT_EQ(console.GetInputHistory(1).front(), "from lua");
    EXPECT_EQ(Run("ConsoleHistoryAppend({})"),
              "t:1: bad argument #1 to 'ConsoleHistoryAppend' (string expected, got table)");
}

TEST_F(LuaConsoleTest, CvarObjectsStandForTheirCvarUntilItIsGone) {
    EXPECT_EQ(Eval("return Console.GetCvar('test_cvar'):GetString()"), "5");
    // The lookup ignores case and gives the very same Lua object each time, not just an equal one.
    EXPECT_EQ(Eval("return rawequal(Console.GetCvar('test_cvar'), Console.GetCvar('TEST_CVAR'))"), "true");
    // An element that exists but is no cvar, such as the command Args, gives nil just like an
    // unknown name.
    EXPECT_EQ(Eval("return Console.GetCvar('no_such_cvar') == nil and Console.GetCvar('Args') == nil"), "true");
    EXPECT_EQ(Run("return Cvar.GetString(Cvar)"), "t:1: invalid Cvar");

    auto cvar = std::make_unique<CCvarString>("short_lived", "v");
    LuaPushObject(L(), static_cast<CConsoleElement*>(cvar.get()), "Cvar");
    lua_setglobal(L(), "held");
    EXPECT_EQ(Eval("return held:GetString()"), "v");
    // Lua still holds the object when its cvar is destroyed. Using it must then raise an error
    // instead of reaching the dead cvar.
    cvar.reset();
    EXPECT_EQ(Run("return held:GetString()"), "t:1: invalid Cvar");
}

// ---- The console's Lua mode and procedures --------------------------------------------

TEST_F(LuaConsoleTest, ShellLuaModeContinuesUnfinishedChunks) {
    std::string prompt;
    // The chunk is incomplete, so it is kept and the prompt changes to "Lua>> ". The next line
    // completes it to return 1 + 2, which prints 3 and brings the normal prompt back.
    console.GetShell().Execute(1, "return 1 +", nullptr);
    EXPECT_EQ(console.GetShell().GetPrompt(prompt, 1), "Lua>> ");
    console.GetShell().Execute(1, "2", nullptr);
    EXPECT_EQ(console.GetShell().GetPrompt(prompt, 1), "Lua> ");
    EXPECT_EQ(Lines().back(), "3");
}

TEST_F(LuaConsoleTest, ProcedureBindsItsParametersAndNeedsThemAll) {
    // The parameters are put into the body before Lua sees it, so x and y give return 'x' .. 'y'.
    // The third argument is ignored, but the minimum equals the number of parameters.
    ASSERT_TRUE(console.DefineProcedure("P", {"a", "b"}, "Lua \"return '$a' .. '$b'\""));
    EXPECT_EQ(Console("P x y z"), std::vector<std::string>{"xy"});
    EXPECT_TRUE(Console("P x").empty());
    EXPECT_EQ(Lines().back(), "Insufficient number of arguments to command 'P', have 1 expected at least 2");
}

}  // namespace
}  // namespace lua_test
