/*
 * Runs one piece of work at a time on a std::thread and tracks its end through a state shared by
 * the object and the thread. The Start overloads wrap the work and hand it to Launch, whose thread
 * sets the done flag once the work returns or throws. IsRunning and the timed Join read that flag.
 * A Start while work is still running does nothing.
 */
#include "datareport/c_thread.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <system_error>

namespace datareport {

// The mask applies to the calling thread, so Launch has the new thread call this itself. A write
// to a closed connection then fails with EPIPE instead of ending the process.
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
    // Assigning to a std::thread that is still joinable terminates the process, so an ended thread
    // is joined first.
    CloseEndedHandle();
    // The thread holds its own reference, so it can still set done after Reset has detached it and
    // dropped state_.
    auto state = std::make_shared<SEndState>();
    try {
        thread_ = std::thread([state, body = std::move(body)]() mutable {
            BlockBrokenPipeSignal();
            try {
                body();
            } catch (...) {
                // A runnable that throws ends its thread quietly.
            }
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
        state_.reset();
    }
}

bool CThread::Join(uint32_t milliseconds) {
    if (!thread_.joinable()) {
        return true;
    }
    {
        // The lock ends with this scope, before state_.reset() can free the mutex.
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->done; })) {
            return false;
        }
    }
    // The work is done; only the thread's last steps remain.
    thread_.join();
    state_.reset();
    return true;
}

bool CThread::IsRunning() const {
    if (!thread_.joinable() || !state_) {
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
