/*
 * Checks how an external program is started, what it inherits and when waiting for it ends. Shell
 * scripts play the program: they write what they see to a temporary file, which the test reads
 * once WaitUntilDone has returned. The wait ends when the program signals the event it holds as
 * descriptor 3, or when it exits. Prepare has to come before Start, so the fixture calls it for
 * each of its tests.
 */
#include "platform/c_inspectorprocess_posix.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_processes.h"

namespace {

using test_support::ZombieChildren;

// A descriptor of ours without close-on-exec, at a number no shell uses for itself.
constexpr int kStrayDescriptor = 50;

class InspectorProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/inspector_process_test.XXXXXX";
        const int fd = ::mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // mkstemp has created the file and filled in its name; only the name is needed, as the
        // script opens the file itself.
        output_ = pattern;
        ASSERT_TRUE(inspector_.Prepare());
    }
    void TearDown() override { ::unlink(output_.c_str()); }

    // Starts /bin/sh with script; "$1" in the script is the output file.
    bool StartShell(const std::string& script) {
        // With "sh -c script", the next argument becomes $0 and the one after it $1, hence the
        // extra "sh" before the output path.
        char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                              const_cast<char*>(script.c_str()), const_cast<char*>("sh"),
                              const_cast<char*>(output_.c_str()), nullptr};
        return inspector_.Start("/bin/sh", argv);
    }

    std::string ReadOutput() const {
        std::ifstream file(output_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    CInspectorProcess inspector_;
    std::string output_;
};

TEST_F(InspectorProcessTest, ProgramGetsTheNullDeviceAndItsEventOnly) {
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD gives the lowest free number from 50 upwards and leaves close-on-exec off. If 50 is
    // taken the number differs, and the check below stops the test.
    const int stray = ::fcntl(opened, F_DUPFD, kStrayDescriptor);
    ::close(opened);
    ASSERT_EQ(stray, kStrayDescriptor);
    // The shell's own descriptors, looked at by readlink (a child that inherits them).
    ASSERT_TRUE(StartShell(
        "for fd in 0 1 2 3 50; do"
        "  if [ -e /proc/$$/fd/$fd ]; then echo \"$fd $(readlink /proc/$$/fd/$fd)\" >> \"$1\";"
        "  else echo \"$fd -\" >> \"$1\"; fi;"
        "done"));
    ::close(stray);
    ASSERT_TRUE(inspector_.WaitUntilDone());
    // The "-" for 50 shows that the stray descriptor was closed for the program although it would
    // have survived exec.
    EXPECT_EQ(ReadOutput(), "0 /dev/null\n1 /dev/null\n2 /dev/null\n3 anon_inode:[eventfd]\n50 -\n");
    EXPECT_TRUE(ZombieChildren().empty());
}

TEST_F(InspectorProcessTest, SignalledEventEndsTheWaitWhileTheProgramRuns) {
    // An eventfd takes an 8-byte integer, here 1 in little-endian order. The pid is written before
    // the signal, so it can be read once the wait ends, and exec lets sleep keep that pid.
    ASSERT_TRUE(StartShell("echo $$ > \"$1\"; printf '\\001\\000\\000\\000\\000\\000\\000\\000' >&3; exec sleep 60"));
    ASSERT_TRUE(inspector_.WaitUntilDone());
    const pid_t pid = std::stoi(ReadOutput());
    EXPECT_EQ(::kill(pid, 0), 0);  // still there
    ::kill(pid, SIGKILL);
    int status = 0;
    // This succeeds only if the child has not been collected yet, so the wait must have left the
    // running program alone.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST_F(InspectorProcessTest, ProgramThatEndsWithoutSignallingEndsTheWaitAndIsCollected) {
    ASSERT_TRUE(StartShell("exit 3"));
    ASSERT_TRUE(inspector_.WaitUntilDone());
    EXPECT_TRUE(ZombieChildren().empty());
    EXPECT_FALSE(inspector_.WaitUntilDone());  // nothing left to wait for
}

TEST_F(InspectorProcessTest, OnlyAbsolutePathsOfExistingProgramsStart) {
    char* const argv[] = {const_cast<char*>("sh"), nullptr};
    // The shell exists on a usual PATH, so this would start if names were searched for there.
    EXPECT_FALSE(inspector_.Start("sh", argv));
    EXPECT_FALSE(inspector_.Start("/nonexistent/dump_report.exe", argv));
    EXPECT_FALSE(inspector_.WaitUntilDone());
}

// Stands outside the fixture because its SetUp already calls Prepare.
TEST(InspectorProcessPrepareTest, StartNeedsPreparing) {
    CInspectorProcess inspector;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    EXPECT_FALSE(inspector.Start("/bin/true", argv));
}

}  // namespace
