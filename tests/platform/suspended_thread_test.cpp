#include "platform/c_suspendedthread_posix.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <thread>

#include "platform/proc_info.h"
#include "support/child_processes.h"

namespace {

using test_support::WaitUntil;

struct JobRecord {
    std::atomic<bool> ran{false};
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> signalsBlocked{false};
    int32_t result = 0;
};

int32_t RecordJob(void* argument) {
    JobRecord& record = *static_cast<JobRecord*>(argument);
    record.threadId = GetCurrentThreadId();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    record.signalsBlocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGSEGV) == 1;
    record.ran = true;
    return record.result;
}

// ThreadSanitizer keeps a thread of its own once a program has started its first thread.
#ifdef __SANITIZE_THREAD__
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif

// The threads of this process, the sanitizer's own not counted.
size_t CountThreads() {
    size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count - kRuntimeThreads;
}

TEST(SuspendedThreadTest, RunsItsJobOnlyOnceResumed) {
    JobRecord record;
    record.result = -7;
    CSuspendedThread thread;
    ASSERT_TRUE(thread.Create(&RecordJob, &record, 0x10000));
    EXPECT_TRUE(thread.IsCreated());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(record.ran);

    ASSERT_TRUE(thread.Resume());
    EXPECT_FALSE(thread.Resume());  // it runs once
    int32_t exitCode = 0;
    ASSERT_TRUE(thread.WaitForExit(exitCode));
    EXPECT_EQ(exitCode, -7);
    EXPECT_TRUE(record.ran);
    EXPECT_NE(record.threadId, GetCurrentThreadId());
    // Signals meant for the program never land on it.
    EXPECT_TRUE(record.signalsBlocked);
}

TEST(SuspendedThreadTest, ForgottenBeforeResumeItEndsWithoutItsJob) {
    // The sanitizer's thread exists from here on, whichever test ran first.
    std::thread([] {}).join();
    // The threads of earlier tests may take a moment to go; then only this one is left.
    ASSERT_TRUE(WaitUntil([] { return CountThreads() == 1; }));
    JobRecord record;
    {
        CSuspendedThread thread;
        ASSERT_TRUE(thread.Create(&RecordJob, &record, 0x10000));
        EXPECT_EQ(CountThreads(), 2u);
        thread.Forget();
        EXPECT_FALSE(thread.IsCreated());
        EXPECT_FALSE(thread.Resume());
    }
    EXPECT_FALSE(record.ran);
    EXPECT_TRUE(WaitUntil([] { return CountThreads() == 1; }));
}

TEST(SuspendedThreadTest, WaitingNeedsAResume) {
    JobRecord record;
    CSuspendedThread thread;
    int32_t exitCode = 0;
    EXPECT_FALSE(thread.WaitForExit(exitCode));  // never created
    ASSERT_TRUE(thread.Create(&RecordJob, &record, 0x10000));
    EXPECT_FALSE(thread.WaitForExit(exitCode));
    EXPECT_FALSE(record.ran);
}

// What the crash handlers do: resume the thread and wait for it from inside a handler.
CSuspendedThread* g_handlerThread = nullptr;
int32_t g_handlerExitCode = 0;
bool g_handlerWaited = false;

void ResumeFromHandler(int) {
    g_handlerWaited = g_handlerThread->Resume() && g_handlerThread->WaitForExit(g_handlerExitCode);
}

TEST(SuspendedThreadTest, ResumedAndAwaitedFromASignalHandler) {
    JobRecord record;
    record.result = 5;
    CSuspendedThread thread;
    ASSERT_TRUE(thread.Create(&RecordJob, &record, 0x10000));
    g_handlerThread = &thread;
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = &ResumeFromHandler;
    sigfillset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    std::raise(SIGUSR1);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(g_handlerWaited);
    EXPECT_EQ(g_handlerExitCode, 5);
    EXPECT_TRUE(record.ran);
}

}  // namespace
