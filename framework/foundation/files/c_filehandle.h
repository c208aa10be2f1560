#pragma once

#include <unistd.h>

#include <utility>

// Owns one open file descriptor and closes it when it goes.
class CFileHandle {
public:
    CFileHandle() = default;
    explicit CFileHandle(int fd) : fd_(fd) {}
    ~CFileHandle() { Close(); }

    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    CFileHandle(CFileHandle&& other) noexcept : fd_(other.Release()) {}
    CFileHandle& operator=(CFileHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes fd instead.
    void Reset(int fd = -1) {
        Close();
        fd_ = fd;
    }

    // Closes the descriptor; false when the close reported an error (data
    // that the system still held for the file may be lost).
    bool Close() {
        if (fd_ < 0) {
            return true;
        }
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0;
    }

private:
    int fd_ = -1;
};
