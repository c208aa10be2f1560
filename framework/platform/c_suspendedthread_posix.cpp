#include "platform/c_suspendedthread_posix.h"

#include <cerrno>
#include <csignal>
#include <limits.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr uint64_t kRunJob = 1;
constexpr uint64_t kQuit = 2;

bool WriteCount(int fd, uint64_t value) {
    for (;;) {
        if (::write(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool ReadCount(int fd, uint64_t& value) {
    for (;;) {
        if (::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Owns a pthread_attr_t for the length of one thread creation.
class ThreadAttributes {
public:
    ThreadAttributes() { ok_ = ::pthread_attr_init(&attributes_) == 0; }
    ~ThreadAttributes() {
        if (ok_) {
            ::pthread_attr_destroy(&attributes_);
        }
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    bool IsValid() const { return ok_; }
    pthread_attr_t* Get() { return &attributes_; }

private:
    pthread_attr_t attributes_;
    bool ok_ = false;
};

}  // namespace

CSuspendedThread::~CSuspendedThread() {
    Forget();
}

bool CSuspendedThread::Create(Job job, void* argument, size_t stackSize) {
    Forget();
    CFileHandle resumeFd(::eventfd(0, EFD_CLOEXEC));
    CFileHandle doneFd(::eventfd(0, EFD_CLOEXEC));
    ThreadAttributes attributes;
    if (!resumeFd.IsValid() || !doneFd.IsValid() || !attributes.IsValid()) {
        return false;
    }
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    const size_t size = stackSize < minimum ? minimum : stackSize;
    if (::pthread_attr_setstacksize(attributes.Get(), size) != 0 ||
        ::pthread_attr_setdetachstate(attributes.Get(), PTHREAD_CREATE_DETACHED) != 0) {
        return false;
    }
    job_ = job;
    argument_ = argument;
    resumeFd_ = std::move(resumeFd);
    doneFd_ = std::move(doneFd);

    // The thread starts with every signal blocked: signals meant for the program go to
    // its other threads, and a fault in the job itself ends the process at once rather
    // than calling a crash handler that waits for this very thread.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int error = ::pthread_create(&thread, attributes.Get(), &CSuspendedThread::Run, this);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        resumeFd_.Reset();
        doneFd_.Reset();
        return false;
    }
    state_.store(kWaiting);
    return true;
}

void* CSuspendedThread::Run(void* self) {
    CSuspendedThread& thread = *static_cast<CSuspendedThread*>(self);
    uint64_t command = 0;
    if (!ReadCount(thread.resumeFd_.Get(), command)) {
        return nullptr;
    }
    uint64_t result = 0;
    if (command == kRunJob) {
        result = static_cast<uint32_t>(thread.job_(thread.argument_));
    }
    // The last touch of the object: whoever waits may free it from here on.
    WriteCount(thread.doneFd_.Get(), result + 1);
    return nullptr;
}

bool CSuspendedThread::Resume() {
    int expected = kWaiting;
    if (!state_.compare_exchange_strong(expected, kResumed)) {
        return false;
    }
    if (!WriteCount(resumeFd_.Get(), kRunJob)) {
        state_.store(kWaiting);
        return false;
    }
    return true;
}

bool CSuspendedThread::WaitForExit(int32_t& exitCode) {
    int expected = kResumed;
    if (!state_.compare_exchange_strong(expected, kFinished)) {
        return false;
    }
    uint64_t done = 0;
    if (!ReadCount(doneFd_.Get(), done) || done == 0) {
        return false;
    }
    exitCode = static_cast<int32_t>(static_cast<uint32_t>(done - 1));
    return true;
}

void CSuspendedThread::Forget() {
    const int state = state_.exchange(kNone);
    uint64_t done = 0;
    if (state == kWaiting) {
        // Let the waiting thread end without its job.
        if (WriteCount(resumeFd_.Get(), kQuit)) {
            ReadCount(doneFd_.Get(), done);
        }
    } else if (state == kResumed) {
        // Nobody waited for the job: wait here, so that the thread no longer touches
        // this object when it goes.
        ReadCount(doneFd_.Get(), done);
    }
    resumeFd_.Reset();
    doneFd_.Reset();
}
