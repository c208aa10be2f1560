/*
 * Runs real child programs through CProcess and checks their output, exit codes and life time. The
 * usual path is Start, then PumpOutput to move bytes from the pipe into a buffer of fixed size and
 * DrainOutputBuffer to append them to a string, repeated until PumpOutput answers false, then
 * HasExited, which stores the code GetExitCode returns. Close lets go of a running child, while
 * destroying the object ends it. The fixture captures log text and checks after each test that no
 * zombie child remains.
 */
#include "system/c_process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/text/c_logline.h"
#include "support/child_processes.h"

namespace {

using test_support::IsRunningChild;
using test_support::IsUncollectedChild;
using test_support::WaitUntil;
using test_support::ZombieChildren;

std::string capturedLog;

void CaptureLog(const std::string& text) {
    capturedLog += text;
}

bool NoHeader() {
    return false;
}

const LogOutput kCapture{&CaptureLog, &NoHeader};

// Builds a start of /bin/sh with output redirected. The word after the script becomes $0, so the
// extra arguments begin at $1 and "$@" holds exactly them.
CProcess::StartInfo Shell(const std::string& script, std::vector<std::string> extra = {}) {
    CProcess::StartInfo info;
    info.arguments = {"/bin/sh", "-c", script, "sh"};
    info.arguments.insert(info.arguments.end(), extra.begin(), extra.end());
    info.redirectOutput = true;
    return info;
}

// Pumps and drains until the process reports that nothing more can come.
std::string ReadAllOutput(CProcess& process) {
    std::string text;
    // Draining has to alternate with pumping: a full buffer takes no more bytes, so without it the
    // child would block on a full pipe and the output would never end.
    const bool finished = WaitUntil([&] {
        if (!process.PumpOutput()) {
            return true;
        }
        EXPECT_LE(process.GetOutput().GetSize(), CProcess::kOutputCapacity);
        process.DrainOutputBuffer(text);
        return false;
    });
    EXPECT_TRUE(finished) << "the output never ended";
    process.DrainOutputBuffer(text);
    return text;
}

int32_t WaitForExitCode(CProcess& process) {
    EXPECT_TRUE(WaitUntil([&] { return process.HasExited(); })) << "the child never ended";
    return process.GetExitCode();
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        capturedLog.clear();
        SetLogOutput(&kCapture);
    }

    void TearDown() override {
        SetLogOutput(nullptr);
        // Whatever a test started, killed or detached must have been collected.
        EXPECT_TRUE(WaitUntil([] { return ZombieChildren().empty(); }))
            << "zombie children left behind: " << ZombieChildren().size();
    }
};

TEST_F(ProcessTest, ReadsOutputFarLargerThanItsBufferCompletely) {
    // 3000 numbered lines, about 30 KB: the buffer holds 4096 bytes at a time.
    CProcess process;
    process.Start(Shell("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done"));
    ASSERT_GT(process.GetProcessId(), 0);
    EXPECT_EQ(process.GetOutput().GetCapacity(), CProcess::kOutputCapacity);

    std::string expected;
    // The lines add up to 70 + 720 + 8100 + 20000 = 28890 bytes, so a buffer of 4096 has to be
    // filled at least eight times and the order must survive each refill.
    for (int i = 0; i < 3000; ++i) {
        expected += "line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(ReadAllOutput(process), expected);
    EXPECT_EQ(WaitForExitCode(process), 0);
    EXPECT_TRUE(capturedLog.empty()) << capturedLog;
}

TEST_F(ProcessTest, FullBufferLeavesTheRestInThePipeUntilDrained) {
    CProcess process;
    // 10000 bytes are more than two fillings of the 4096 byte buffer, so 5904 are still to come
    // when it is first full.
    process.Start(Shell("head -c 10000 /dev/zero | tr '\\0' x"));
    ASSERT_TRUE(WaitUntil([&] {
        process.PumpOutput();
        return process.GetOutput().GetSize() == CProcess::kOutputCapacity;
    }));
    // Full: pumping neither grows the buffer nor ends the stream.
    EXPECT_TRUE(process.PumpOutput());
    EXPECT_EQ(process.GetOutput().GetSize(), CProcess::kOutputCapacity);
    EXPECT_EQ(process.GetOutput().GetCapacity(), CProcess::kOutputCapacity);

    std::string text = ReadAllOutput(process);
    EXPECT_EQ(text, std::string(10000, 'x'));
}

struct ExitCase {
    const char* name;
    std::string script;
    // For a child ended by a signal this is 128 plus the signal number, as shells report it:
    // SIGTERM is 15, which gives 143.
    int32_t expected;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessExitCodeTest : public ProcessTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProcessExitCodeTest, HasExitedStoresTheChildsCode) {
    CProcess process;
    process.Start(Shell(GetParam().script));
    EXPECT_EQ(WaitForExitCode(process), GetParam().expected);
    // Asked again, the answer and the code stay.
    EXPECT_TRUE(process.HasExited());
    EXPECT_EQ(process.GetExitCode(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ProcessExitCodeTest,
    ::testing::Values(ExitCase{"Success", "exit 0", 0}, ExitCase{"One", "exit 1", 1},
                      ExitCase{"Seven", "exit 7", 7}, ExitCase{"Highest", "exit 255", 255},
                      ExitCase{"AfterOutput", "echo hello; exit 3", 3},
                      ExitCase{"KilledBySignal", "kill -TERM $$", 128 + SIGTERM}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, HasExitedIsFalseWhileTheChildRuns) {
    CProcess::StartInfo info = Shell("read line");
    info.redirectInput = true;  // nothing is ever written, so the read waits
    CProcess waiting;
    waiting.Start(info);
    EXPECT_FALSE(waiting.HasExited());
    // -1 stands for no code yet; it lies outside 0 to 255, so it cannot be mistaken for a child's
    // answer.
    EXPECT_EQ(waiting.GetExitCode(), -1);
}

TEST_F(ProcessTest, NonRedirectedInputReadsNothing) {
    CProcess process;
    // read fails at once on end of input. If the child had the test's own standard input, it could
    // wait there instead of reaching exit 9.
    process.Start(Shell("if read line; then exit 0; else exit 9; fi"));
    EXPECT_EQ(WaitForExitCode(process), 9);
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatim) {
    // Each argument comes back NUL-terminated, so any byte but NUL shows.
    const std::vector<std::string> arguments = {
        "two words",  "quote\"inside", "semi;colon; echo injected", "$HOME",
        "`id`",       "$(id)",         "back\\slash\\",             "",
        "*",          "'single'",      "line\nfeed",                "tab\there",
        "|",          "&& false",      "> /tmp/never",              "ünïcödé",
    };
    CProcess process;
    // Had the arguments been put through a second shell, $HOME and `id` would come back expanded
    // and the empty one would vanish.
    process.Start(Shell("for a in \"$@\"; do printf '%s\\0' \"$a\"; done", arguments));
    std::string expected;
    for (const std::string& argument : arguments) {
        expected += argument;
        expected.push_back('\0');
    }
    EXPECT_EQ(ReadAllOutput(process), expected);
    EXPECT_EQ(WaitForExitCode(process), 0);
}

TEST_F(ProcessTest, ProgramIsFoundOnThePathAndNotThroughAShell) {
    CProcess::StartInfo info;
    // No shell is named here: a;b must stay one argument and $PATH must stay text, although echo
    // itself is looked up on the search path.
    info.arguments = {"echo", "a;b", "$PATH"};
    info.redirectOutput = true;
    CProcess process;
    process.Start(info);
    EXPECT_EQ(ReadAllOutput(process), "a;b $PATH\n");
    EXPECT_EQ(WaitForExitCode(process), 0);
}

TEST_F(ProcessTest, DrainDropsCarriageReturnsButCountsThem) {
    CProcess process;
    process.Start(Shell("printf 'line one\\r\\n'"));
    ASSERT_TRUE(WaitUntil([&] {
        process.PumpOutput();
        // printf writes "line one" plus a carriage return and a line feed, 8 + 2 = 10 bytes.
        return process.GetOutput().GetSize() == 10;
    }));
    EXPECT_TRUE(process.HasOutputWaiting());
    std::string text = "before:";
    // Ten bytes leave the buffer though nine are appended; the count covers what was taken, and
    // the text already in the string is kept.
    EXPECT_EQ(process.DrainOutputBuffer(text), 10u);
    EXPECT_EQ(text, "before:line one\n");
    EXPECT_FALSE(process.HasOutputWaiting());
    EXPECT_EQ(process.DrainOutputBuffer(text), 0u);
}

TEST_F(ProcessTest, PumpAnswersTrueWhileARunningChildIsSilentAndFalseOnceDone) {
    CProcess::StartInfo info = Shell("read line; echo done");
    info.redirectInput = true;
    CProcess process;
    process.Start(info);
    // The child waits in read, so there is nothing to fetch; true here means that output may still
    // come, not that some arrived.
    EXPECT_TRUE(process.PumpOutput());
    EXPECT_FALSE(process.HasOutputWaiting());
    EXPECT_FALSE(process.HasExited());
    process.Close();  // closes the input pipe too, so the child's read ends
    EXPECT_FALSE(process.PumpOutput()) << "no pipe after Close";
}

TEST_F(ProcessTest, PumpIsFalseOnceAnEndedChildWasDrained) {
    CProcess process;
    process.Start(Shell("echo last words"));
    EXPECT_EQ(WaitForExitCode(process), 0);
    // Ended, but its output is still waiting: it is read before the answer turns false.
    EXPECT_TRUE(process.PumpOutput());
    std::string text;
    process.DrainOutputBuffer(text);
    EXPECT_EQ(text, "last words\n");
    EXPECT_FALSE(process.PumpOutput());
}

TEST_F(ProcessTest, ClosedOutputEndsThePumpEvenWhileTheChildRuns) {
    // exec >&- closes the child's standard output while the shell lives on in read, so the end of
    // the stream and the end of the process come apart.
    CProcess::StartInfo info = Shell("echo bye; exec >&-; read line");
    info.redirectInput = true;
    CProcess process;
    process.Start(info);
    EXPECT_EQ(ReadAllOutput(process), "bye\n");
    EXPECT_FALSE(process.HasExited());
}

TEST_F(ProcessTest, DestroyingARunningProcessEndsTheChild) {
    pid_t pid = 0;
    {
        CProcess process;
        // exec replaces the shell by sleep, so the process id held is that of the sleeping program
        // and ending it leaves no grandchild behind.
        process.Start(Shell("exec sleep 30"));
        pid = process.GetProcessId();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(IsRunningChild(pid));
    }
    EXPECT_TRUE(WaitUntil([&] { return !IsUncollectedChild(pid); }))
        << "the child outlived its process object";
}

TEST_F(ProcessTest, CloseLeavesTheChildRunningAfterDestruction) {
    pid_t pid = 0;
    {
        CProcess process;
        process.Start(Shell("exec sleep 30"));
        pid = process.GetProcessId();
        ASSERT_GT(pid, 0);
        // Close gives up the child without ending it; the id is copied beforehand because the
        // object answers -1 afterwards.
        process.Close();
        EXPECT_EQ(process.GetProcessId(), -1);
        EXPECT_TRUE(process.HasExited()) << "no child is held after Close";
    }
    EXPECT_TRUE(IsRunningChild(pid));
    // Once it ends the reaper collects it; the fixture checks that no zombie stays.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return !IsUncollectedChild(pid); }));
}

TEST_F(ProcessTest, DestroyingAnEndedUncheckedProcessLeavesNoZombie) {
    pid_t pid = 0;
    {
        CProcess process;
        process.Start(Shell("exit 0"));
        pid = process.GetProcessId();
        // State Z means the child has ended but has not been collected. HasExited is not called in
        // this test, so the collecting must come about through the destruction.
        ASSERT_TRUE(WaitUntil([&] { return test_support::ReadProcessStatus(pid).state == 'Z'; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return !IsUncollectedChild(pid); }));
}

TEST_F(ProcessTest, StartFailureIsLoggedAndLeavesNoChild) {
    CProcess::StartInfo info;
    info.arguments = {"/nonexistent/program", "arg"};
    info.redirectOutput = true;
    CProcess process;
    // Start returns nothing here, so a failure shows through the log line, the id -1 and HasExited
    // answering true.
    process.Start(info);
    EXPECT_EQ(capturedLog.rfind("Process start failed: ", 0), 0u) << capturedLog;
    EXPECT_NE(capturedLog.find("No such file"), std::string::npos) << capturedLog;
    EXPECT_EQ(process.GetProcessId(), -1);
    EXPECT_TRUE(process.HasExited());
    EXPECT_FALSE(process.PumpOutput());
}

TEST_F(ProcessTest, EmptyArgumentListIsAFailedStart) {
    CProcess process;
    process.Start(CProcess::StartInfo{});
    EXPECT_EQ(capturedLog.rfind("Process start failed: ", 0), 0u) << capturedLog;
    EXPECT_TRUE(process.HasExited());
}

TEST_F(ProcessTest, UnstartedProcessHasNoChildAndNoPipe) {
    CProcess process;
    EXPECT_TRUE(process.HasExited());
    EXPECT_EQ(process.GetExitCode(), -1);
    EXPECT_FALSE(process.PumpOutput());
    std::string text;
    EXPECT_EQ(process.DrainOutputBuffer(text), 0u);
}

TEST_F(ProcessTest, NonRedirectedOutputNeverReachesThePump) {
    CProcess::StartInfo info = Shell("echo hidden");
    info.redirectOutput = false;
    CProcess process;
    process.Start(info);
    EXPECT_EQ(WaitForExitCode(process), 0);
    EXPECT_FALSE(process.PumpOutput());
    EXPECT_FALSE(process.HasOutputWaiting());
}

TEST_F(ProcessTest, StartsAgainAfterAFinishedRun) {
    CProcess process;
    process.Start(Shell("echo first; exit 4"));
    EXPECT_EQ(ReadAllOutput(process), "first\n");
    EXPECT_EQ(WaitForExitCode(process), 4);

    // The same object is used again: output and exit code of the first run must not show in the
    // second.
    process.Start(Shell("echo second; exit 5"));
    EXPECT_EQ(ReadAllOutput(process), "second\n");
    EXPECT_EQ(WaitForExitCode(process), 5);
}

TEST_F(ProcessTest, ChildDoesNotInheritAnIgnoredBrokenPipeSignal) {
    // The program ignores SIGPIPE; its children must start with the default action.
    struct sigaction previous;
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    CProcess probe;
    // grep reads the status of its own process after the exec. An ignored signal stays ignored
    // across exec, so a SIGPIPE left ignored would show in this mask.
    probe.Start(Shell("exec grep '^SigIgn' /proc/self/status"));
    ::sigaction(SIGPIPE, &previous, nullptr);
    const std::string line = ReadAllOutput(probe);
    ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
    // "SigIgn:" and the tab take 8 characters; the rest is a hexadecimal mask in which signal n is
    // bit n - 1. SIGPIPE is 13 on Linux, so the tested bit is 0x1000.
    const unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

}  // namespace
