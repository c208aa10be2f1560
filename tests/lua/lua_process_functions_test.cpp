/*
 * Drives the Lua Process object with real child processes and checks starting, argument passing,
 * exit detection, detaching, collection and error texts. Scripts run through the fixture's Run,
 * Eval and Error, and keep the object in the global p when later calls need it. Children report
 * through files under root_, since their streams are not redirected, and the C++ side polls those
 * files, HasExited or /proc, because a child runs on its own schedule.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "lua/lua_process_functions.h"
#include "lua_fixture.h"

namespace {

using lua_test::LuaFileTest;

// An upper bound only: WaitFor returns as soon as its condition holds, so the long limit costs
// time in failing runs alone.
constexpr auto kPatience = std::chrono::seconds(30);

class LuaProcessTest : public LuaFileTest {
protected:
    void SetUp() override {
        LuaFileTest::SetUp();
        RegisterProcessLuaFunctions();
        // Scripts build paths as root .. 'name', the same plain joining that ReadRootFile does, so
        // both sides name the same file.
        lua_pushstring(L(), root_.c_str());
        lua_setglobal(L(), "root");
    }

    // A missing file gives an empty string, just like an empty one, which lets callers poll before
    // the child has created it.
    std::string ReadRootFile(const std::string& relative) const {
        std::ifstream in(root_ + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Polls until pred holds or the patience runs out.
    template <class Pred>
    bool WaitFor(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // The condition is tested before the clock, so it gets one more chance after the last
        // sleep even when the deadline has passed.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The process id a child wrote to the file, or 0.
    pid_t ChildPid(const std::string& relative) {
        pid_t pid = 0;
        // The newline is the last thing echo writes. Without that test, a half-written "12" of
        // "1234" could pass for the id. On a timeout pid stays 0, so callers must check it.
        WaitFor([&] {
            const std::string text = ReadRootFile(relative);
            if (text.empty() || text.back() != '\n') return false;
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        });
        return pid;
    }

    // True while the process exists and is not a zombie waiting to be collected.
    static bool IsRunning(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the
        // reliable mark. In "812 (sleep) S" it stands at index 10 and the state letter at index
        // 12.
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }
};

TEST_F(LuaProcessTest, StartsAnArgumentListAndSeesTheEnd) {
    EXPECT_EQ(Run("p = Process.Create() p:Start({command = {'/bin/sh', '-c', 'exit 3'}})"), "");
    EXPECT_TRUE(WaitFor([&] { return Eval("return p:HasExited()") == "true"; }));
    // The standard streams are not redirected: there is no output to pump.
    EXPECT_EQ(Eval("return tostring(p:PumpOutput()) .. tostring(p:HasOutputWaiting()) .. p:DrainOutputBuffer()"),
              "falsefalse");
}

TEST_F(LuaProcessTest, ArgumentsReachTheChildAsTheyAre) {
    // sh -c takes the argument after the script as $0: the number arrives as its text, and
    // the text with a semicolon and a quote reaches the child unchanged, not a shell.
    EXPECT_EQ(Run("p = Process.Create() p:Start({command = {'/bin/sh', '-c', "
                  "'printf \"%s|%s\" \"$0\" \"$1\" > \"$2\"', 3, 'a;b\\'c', root .. 'args.txt'}})"),
              "");
    // Only after the exit is the file sure to be complete.
    EXPECT_TRUE(WaitFor([&] { return Eval("return p:HasExited()") == "true"; }));
    EXPECT_EQ(ReadRootFile("args.txt"), "3|a;b'c");
}

TEST_F(LuaProcessTest, AnIdleProcessHasExited) {
    EXPECT_EQ(Eval("return Process.Create():HasExited()"), "true");
}

TEST_F(LuaProcessTest, AStartWithoutACommandIsLogged) {
    // A failed start goes to the log and raises no Lua error, hence the empty result.
    EXPECT_EQ(Run("Process.Create():Start({})"), "");
    EXPECT_TRUE(Logged("Process start failed: "));
    // Without this, the first failure's line would satisfy the second check as well.
    console.Clear();
    EXPECT_EQ(Run("Process.Create():Start({command = {'/no/such/program'}})"), "");
    EXPECT_TRUE(Logged("Process start failed: "));
}

TEST_F(LuaProcessTest, ADetachedChildOutlivesItsObject) {
    // exec replaces the shell but keeps its process id, so the number written by echo is that of
    // the sleep under test.
    EXPECT_EQ(Run("local p = Process.Create() p:Start({command = {'/bin/sh', '-c', "
                  "'echo $$ > \"$0\"; exec sleep 60', root .. 'detached.pid'}}) p:Detach() p = nil "
                  "collectgarbage() collectgarbage()"),
              "");
    const pid_t pid = ChildPid("detached.pid");
    // Must stop the test on 0, because kill with process id 0 signals the caller's whole process
    // group.
    ASSERT_GT(pid, 0);
    // Ending a child takes a moment, so an immediate check could find it running even if the
    // collection had killed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(IsRunning(pid));
    ::kill(pid, SIGKILL);
}

TEST_F(LuaProcessTest, ACollectedChildIsEnded) {
    EXPECT_EQ(Run("p = Process.Create() p:Start({command = {'/bin/sh', '-c', "
                  "'echo $$ > \"$0\"; exec sleep 60', root .. 'owned.pid'}})"),
              "");
    const pid_t pid = ChildPid("owned.pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(IsRunning(pid));
    EXPECT_EQ(Run("p = nil collectgarbage() collectgarbage()"), "");
    // A killed child may stay in /proc as a zombie, which IsRunning already counts as gone.
    EXPECT_TRUE(WaitFor([&] { return !IsRunning(pid); }));
}

TEST_F(LuaProcessTest, MisuseRaisesLuaErrors) {
    // The messages are compared whole, position included. A call with a colon does not count the
    // object, so the table is argument #1 in p:Start(t) but #2 in Process.Start(p, t).
    const struct {
        std::string code;
        std::string message;
    } cases[] = {
        {"Process.Create():Start({command = {'/bin/sh', '-c', 'exit 0', true}})",
         "t:1: bad data in argument #1 at array index #4 to 'Start' (string expected, got boolean)"},
        {"local p = Process.Create() Process.Start(p, {command = {{}}})",
         "t:1: bad data in argument #2 at array index #1 to 'Start' (string expected, got table)"},
        {"Process.Create():Start('ls')", "t:1: bad argument #1 to 'Start' (table expected, got string)"},
        {"Process.Start(5, {})", "t:1: bad argument #1 to 'Start' (Process expected, got number)"},
        {"Process.HasExited(Process)", "t:1: bad argument #1 to 'HasExited' (Process expected, got table)"},
        {"local p = Process.Create() p:__gc() p:HasExited()", "t:1: invalid Process"},
        {"Process.Create():Start(setmetatable({}, {__index = function() error('no field') end}))",
         "t:1: no field"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.code), c.message) << c.code;
    }
    // A command that is no table starts nothing.
    EXPECT_EQ(Run("Process.Create():Start({command = 'ls'})"), "");
    EXPECT_TRUE(Logged("Process start failed: "));
}

}  // namespace
