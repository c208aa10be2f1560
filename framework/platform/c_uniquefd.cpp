#include "platform/c_uniquefd.h"

#include <unistd.h>

CUniqueFd& CUniqueFd::operator=(CUniqueFd&& other) noexcept {
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

void CUniqueFd::Reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // The descriptor is gone after close() even when it reports EINTR on Linux,
        // so retrying could close a descriptor another thread just opened.
        ::close(fd_);
    }
    fd_ = fd;
}

int CUniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
