#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// What a reader of a growing ".part" file learns from the transfer that writes it: how
// many of its first bytes are safely in the file, and whether the transfer ended with
// every byte good or its bytes were given up. Shared between the transfer thread (which
// publishes), the thread that settles transfers (which completes or abandons) and the
// reader; every member is safe to call from any thread.
class CPartProgress {
public:
    enum class EState { kGrowing, kComplete, kAbandoned };

    // The file now holds at least its first saved bytes. Ignored once the state is final.
    void Publish(uint64_t saved);
    // The transfer ended and its file of total bytes is good. Ignored once final.
    void Complete(uint64_t total);
    // The bytes are void (a failed or stopped transfer): a reader stops and leaves the
    // file alone. Ignored once final.
    void Abandon();

    // Waits until more than have bytes are in the file or the state is final; returns
    // the state, with the bytes in the file in available.
    EState Wait(uint64_t have, uint64_t& available);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t available_ = 0;
    EState state_ = EState::kGrowing;
};
