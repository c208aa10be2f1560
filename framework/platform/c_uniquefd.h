#pragma once

// Sole owner of one file descriptor: closes it when destroyed or replaced.
class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : fd_(fd) {}
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    CUniqueFd(CUniqueFd&& other) noexcept : fd_(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept;
    ~CUniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }

    // Closes the held descriptor (if any) and takes fd instead.
    void Reset(int fd = -1);
    // Gives up ownership without closing; the object holds nothing afterwards.
    int Release();

private:
    int fd_ = -1;
};
