#pragma once

#include <cstdint>
#include <vector>

// What one wait of a thread watches: the descriptors that can bring it work and the
// longest time it may block. Every service that can wake the thread adds its own; the
// first descriptor that becomes ready, or the time limit, ends the wait.
class CWaitSet {
public:
    // One watched descriptor and what is waited for on it.
    struct SDescriptor {
        int fd = -1;
        bool read = false;   // data to read (or a closed peer)
        bool write = false;  // room to write
    };

    // A negative limit waits without one until a descriptor is ready.
    explicit CWaitSet(int32_t longestMs) : timeoutMs_(longestMs) {}

    // Watches fd; a negative fd, or one with nothing to wait for, is left out.
    void Add(int fd, bool read, bool write);
    void AddReadable(int fd) { Add(fd, true, false); }
    // Shortens the wait to at most milliseconds (0: do not block at all).
    void Limit(uint32_t milliseconds);

    // Milliseconds the wait may block; negative for no limit.
    int32_t GetTimeout() const { return timeoutMs_; }
    const std::vector<SDescriptor>& GetDescriptors() const { return descriptors_; }

    // Blocks until a descriptor is ready or the limit passes (signals do not end it early).
    // True when a descriptor ended it.
    bool Wait() const;

private:
    std::vector<SDescriptor> descriptors_;
    int32_t timeoutMs_;
};
