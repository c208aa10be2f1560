#include "datareport/threads/c_thread.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <system_error>

namespace datareport {

void BlockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CThread::~CThread() { Reset(); }

template <class Body>
void CThread::Launch(Body body) {
    if (IsRunning()) {
        return;
    }
    CloseEndedHandle();
    auto state = std::make_shared<SEndState>();
    try {
        // The work goes before the end is reported: an owner that stopped waiting for the
        // thread itself (see Join) learns of the end only from the state, and may free
        // what the work refers to right after.
        auto work = std::make_unique<Body>(std::move(body));
        thread_ = std::thread([state, work = std::move(work)]() mutable {
            BlockBrokenPipeSignal();
            try {
                (*work)();
            } catch (...) {
                // A runnable that throws ends its thread quietly.
            }
            work.reset();
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
            }
            state->ended.notify_all();
        });
        state_ = std::move(state);
    } catch (const std::system_error&) {
        state_.reset();
    }
}

void CThread::Start(CRunnable& runnable) {
    if (IsRunning()) {
        return;
    }
    holder_ = std::make_shared<CRunnableHolder>(&runnable);
    Launch([holder = holder_] { holder->Run(); });
    if (!HasHandle()) {
        holder_.reset();
    }
}

void CThread::Start(std::shared_ptr<CRunnable> runnable) {
    if (IsRunning()) {
        return;
    }
    holder_ = std::make_shared<CRunnableHolder>(std::move(runnable));
    Launch([holder = holder_] { holder->Run(); });
    if (!HasHandle()) {
        holder_.reset();
    }
}

void CThread::Start(void (*function)(void*), void* argument) {
    if (function == nullptr) {
        return;
    }
    Launch([function, argument] { function(argument); });
}

void CThread::Join() {
    if (thread_.joinable()) {
        thread_.join();
    } else if (state_) {
        // A thread that a bounded wait gave up on: it no longer has a handle to join,
        // only its end to wait for.
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->ended.wait(lock, [this] { return state_->done; });
    }
    state_.reset();
}

bool CThread::Join(uint32_t milliseconds) {
    if (!state_) {
        return true;
    }
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->done; })) {
            // The owner may never look at this thread again (the library's front lives
            // until the process ends): a thread nobody joins would keep its stack to the
            // end, so it is let go now, and the end state stays to be waited for.
            if (thread_.joinable()) {
                thread_.detach();
            }
            return false;
        }
    }
    // The work is done; only the thread's last steps remain.
    if (thread_.joinable()) {
        thread_.join();
    }
    state_.reset();
    return true;
}

bool CThread::IsRunning() const {
    if (!state_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->done;
}

void CThread::CloseEndedHandle() {
    if (thread_.joinable()) {
        thread_.join();
    }
    state_.reset();
}

void CThread::Reset() {
    if (thread_.joinable()) {
        if (IsRunning()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    state_.reset();
    holder_.reset();
}

}  // namespace datareport
