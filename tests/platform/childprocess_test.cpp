/*
 * Runs CChildProcess against real programs to check its pipes, start errors, exit codes, sessions,
 * killing and detaching. The tests share one order of calls: PreparePipes makes the ends the
 * parent keeps, Spawn starts the program and answers 0 or an errno value, ReadToEnd gathers what
 * the child wrote, and HasEnded is polled until the exit code can be read. Children and the
 * reaper's pending list belong to the whole test process, so the fixture waits after each test
 * until both are cleared.
 */
#include "platform/c_childprocess.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/c_childreaper.h"
#include "platform/process_posix.h"
#include "support/child_processes.h"

namespace {

using test_support::IsUncollectedChild;
using test_support::WaitUntil;
using test_support::ZombieChildren;

// Reads a pipe until its writers are gone.
std::string ReadToEnd(int fd) {
    std::string text;
    // The pipe is polled, not read in one blocking call. If the writers outlast WaitUntil's
    // patience, the expectation fails and the text gathered so far is still returned.
    EXPECT_TRUE(WaitUntil([&] {
        char buffer[1024];
        const int64_t got = ReadPipe(fd, buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            return false;
        }
        bool writersGone = false;
        // A read of 0 bytes alone does not prove the end, as the child may just be slow. The end
        // is reached when nothing is waiting and no writer is left; bytes arriving between the
        // read and the peek make the count non-zero and lead to another round. A read error stops
        // the polling too.
        return got < 0 || (PeekPipe(fd, writersGone) == 0 && writersGone);
    }));
    return text;
}

class ChildProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A child may end a little after the test body does, so this waits for it to be collected.
        // A leftover would otherwise be counted against the next test.
        EXPECT_TRUE(WaitUntil([] { return ZombieChildren().empty(); }));
        EXPECT_TRUE(WaitUntil([] { return CChildReaper::Get().GetPendingCount() == 0; }));
    }
};

TEST_F(ChildProcessTest, StreamsNotRedirectedAreTheNullDevice) {
    CChildProcess child;
    CChildProcess::Pipes pipes;
    CChildProcess::StdStreams streams;
    streams.redirectOutput = true;
    ASSERT_TRUE(child.PreparePipes(streams, pipes));
    EXPECT_FALSE(pipes.inputWrite.IsValid());
    EXPECT_FALSE(pipes.errorRead.IsValid());
    // readlink inherits descriptors 0 and 2 from the shell, so its two lines name what Spawn put
    // there. Its own output goes through the one redirected stream.
    ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "readlink /proc/self/fd/0 /proc/self/fd/2"}), 0);
    EXPECT_EQ(ReadToEnd(pipes.outputRead.Get()), "/dev/null\n/dev/null\n");
}

TEST_F(ChildProcessTest, ParentEndsAreNonBlockingAndNotInherited) {
    CChildProcess child;
    CChildProcess::Pipes pipes;
    ASSERT_TRUE(child.PreparePipes({true, true, true}, pipes));
    for (const CFileHandle* end : {&pipes.inputWrite, &pipes.outputRead, &pipes.errorRead}) {
        ASSERT_TRUE(end->IsValid());
        // O_NONBLOCK is a status flag of the open file and FD_CLOEXEC a flag of the descriptor,
        // hence the two different fcntl queries.
        EXPECT_NE(::fcntl(end->Get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(end->Get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // The child lists its open descriptors: only its three standard streams (and the
    // one the listing itself opens) may be there.
    ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "exec ls /proc/self/fd"}), 0);
    pipes.inputWrite.Reset();
    // exec puts ls in the shell's place, so no descriptor of a waiting shell is involved. A leaked
    // parent end would add a further number to this list.
    EXPECT_EQ(ReadToEnd(pipes.outputRead.Get()), "0\n1\n2\n3\n");
    EXPECT_EQ(ReadToEnd(pipes.errorRead.Get()), "");
}

TEST_F(ChildProcessTest, ErrorStreamHasItsOwnPipe) {
    CChildProcess child;
    CChildProcess::Pipes pipes;
    ASSERT_TRUE(child.PreparePipes({false, true, true}, pipes));
    ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "echo out; echo err >&2"}), 0);
    // Reading one pipe to its end before the other works because both texts are tiny. A child that
    // filled the error pipe meanwhile would block and never close its output.
    EXPECT_EQ(ReadToEnd(pipes.outputRead.Get()), "out\n");
    EXPECT_EQ(ReadToEnd(pipes.errorRead.Get()), "err\n");
}

TEST_F(ChildProcessTest, KillEndsTheChildAndIsRefusedOnceCollected) {
    CChildProcess child;
    CChildProcess::Pipes pipes;
    ASSERT_TRUE(child.PreparePipes({}, pipes));
    // The sleep is far longer than the test, so the child is certainly still running at the next
    // check.
    ASSERT_EQ(child.Spawn({"sleep", "30"}), 0);
    EXPECT_FALSE(child.HasEnded());
    EXPECT_TRUE(child.Kill());
    // The signal takes effect some time after Kill returns, so the end has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return child.HasEnded(); }));
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: SIGKILL
    // is 9, which gives 137.
    EXPECT_EQ(child.GetExitCode(), 128 + SIGKILL);
    EXPECT_FALSE(child.Kill()) << "a collected child's id may already belong to another";
}

TEST_F(ChildProcessTest, ChildRunsInOurSessionOrLeadsItsOwn) {
    // A child in our session shares our terminal's fate: it gets the hang-up when we lead
    // the session and end. A child in a session of its own leads it and has no terminal.
    struct Case {
        CChildProcess::ESession session;
        bool ownSession;
    };
    for (const Case& c : {Case{CChildProcess::ESession::kShared, false}, Case{CChildProcess::ESession::kOwn, true}}) {
        CChildProcess child;
        CChildProcess::Pipes pipes;
        ASSERT_TRUE(child.PreparePipes({false, true, false}, pipes));
        // Fields 5 to 7 of the child's own stat line: process group, session, terminal.
        ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "exec awk '{ print $5, $6, $7 }' /proc/self/stat"}, c.session), 0);
        std::istringstream fields(ReadToEnd(pipes.outputRead.Get()));
        pid_t group = 0;
        pid_t session = 0;
        // Starts at -1 because 0 is a meaningful value here: it stands for no terminal.
        long terminal = -1;
        ASSERT_TRUE(fields >> group >> session >> terminal);
        if (c.ownSession) {
            // A session leader's id is also its session id and its group id. exec keeps the
            // process id, so awk reports on the very process that Spawn started.
            EXPECT_EQ(session, child.GetPid());
            EXPECT_EQ(group, child.GetPid());
            EXPECT_EQ(terminal, 0);
        } else {
            // The terminal is not compared in this case, since it depends on how the tests
            // themselves were started.
            EXPECT_EQ(session, ::getsid(0));
            EXPECT_EQ(group, ::getpgrp());
        }
        // The output can reach its end before the exit status is there to collect, so the end is
        // awaited separately.
        ASSERT_TRUE(WaitUntil([&] { return child.HasEnded(); }));
        EXPECT_EQ(child.GetExitCode(), 0);
    }
}

TEST_F(ChildProcessTest, SpawnFailureAnswersTheErrorAndStartsNothing) {
    struct Case {
        std::vector<std::string> arguments;
        int error;
    };
    // The cases are a path that does not exist, a bare name the search path lacks, a file that
    // exists but cannot be executed, and an empty argument list with no program to name.
    for (const Case& c : {Case{{"/nonexistent/program"}, ENOENT},
                          Case{{"no-such-program-on-the-path"}, ENOENT},
                          Case{{"/dev/null"}, EACCES},
                          Case{{}, EINVAL}}) {
        CChildProcess child;
        CChildProcess::Pipes pipes;
        ASSERT_TRUE(child.PreparePipes({}, pipes));
        EXPECT_EQ(child.Spawn(c.arguments), c.error)
            << (c.arguments.empty() ? std::string("(none)") : c.arguments[0]);
        EXPECT_FALSE(child.IsStarted());
        // A child that never started counts as ended, so a loop waiting for HasEnded finishes
        // after a failed start as well.
        EXPECT_TRUE(child.HasEnded());
    }
}

TEST_F(ChildProcessTest, ReaperCollectsDetachedChildrenWhenTheyEnd) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        CChildProcess child;
        CChildProcess::Pipes pipes;
        ASSERT_TRUE(child.PreparePipes({}, pipes));
        // The sleeps run from 0.0 to 0.4 seconds, so the children end at different times, the
        // later ones normally after their CChildProcess object is gone.
        ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "sleep 0." + std::to_string(i)}), 0);
        // The id must be noted before Detach, because the object no longer counts as started
        // afterwards.
        pids.push_back(child.GetPid());
        child.Detach();
        EXPECT_FALSE(child.IsStarted());
    }
    for (const pid_t pid : pids) {
        EXPECT_TRUE(WaitUntil([&] { return !IsUncollectedChild(pid); })) << pid;
    }
}

TEST_F(ChildProcessTest, ChildCollectedElsewhereReportsAnUnknownCode) {
    CChildProcess child;
    CChildProcess::Pipes pipes;
    ASSERT_TRUE(child.PreparePipes({}, pipes));
    ASSERT_EQ(child.Spawn({"/bin/sh", "-c", "exit 3"}), 0);
    siginfo_t info;
    // Without WNOHANG this blocks until the child exits, and without WNOWAIT it consumes the
    // status. The code 3 is therefore gone before HasEnded first looks for it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.GetPid()), &info, WEXITED), 0);
    EXPECT_TRUE(child.HasEnded());
    EXPECT_EQ(child.GetExitCode(), CChildProcess::kUnknownExitCode);
}

}  // namespace
