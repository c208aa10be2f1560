/*
 * Passes a growing count to waiting threads under one mutex; the first Complete or Abandon ends
 * the growth, and later updates change nothing.
 */
#include "launcher/update/c_partprogress.h"

void CPartProgress::Publish(uint64_t saved) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count never falls here: after 100, publishing 80 or 100 changes nothing and wakes
        // nobody.
        if (state_ != EState::kGrowing || saved <= available_) {
            return;
        }
        available_ = saved;
    }
    changed_.notify_all();
}

void CPartProgress::Complete(uint64_t total) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != EState::kGrowing) {
            return;
        }
        available_ = total;
        state_ = EState::kComplete;
    }
    changed_.notify_all();
}

void CPartProgress::Abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != EState::kGrowing) {
            return;
        }
        state_ = EState::kAbandoned;
    }
    changed_.notify_all();
}

CPartProgress::EState CPartProgress::Wait(uint64_t have, uint64_t& available) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With have at 100, a count of 100 keeps waiting; 101 or an ended state returns.
    changed_.wait(lock, [&] { return state_ != EState::kGrowing || available_ > have; });
    available = available_;
    return state_;
}
