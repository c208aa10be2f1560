/*
 * Reads a regular file forward through a buffer, using pread with its own offset so that the
 * descriptor's position is neither used nor moved. Read copies from the buffer and calls Refill
 * whenever it is used up, while Skip only moves the offsets. bufferStart_ marks the byte at
 * offset_, so both must advance together.
 */
#include "datareport/packfile/c_filepacksource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace datareport {

CFilePackSource::CFilePackSource(int fd) : fd_(fd) {
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        size_ = static_cast<uint64_t>(status.st_size);
        valid_ = true;
    }
}

bool CFilePackSource::Refill() {
    // Whatever the buffer held is discarded, so this may run only once it is used up.
    buffer_.resize(kBufferSize);
    bufferStart_ = 0;
    bufferEnd_ = 0;
    const uint64_t wanted = std::min<uint64_t>(kBufferSize, Remaining());
    while (bufferEnd_ < wanted) {
        const ssize_t got = ::pread(fd_, buffer_.data() + bufferEnd_, wanted - bufferEnd_,
                                    static_cast<off_t>(offset_ + bufferEnd_));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;  // an error, or the file shrank under us
        }
        bufferEnd_ += static_cast<size_t>(got);
    }
    return true;
}

bool CFilePackSource::Read(void* to, size_t size) {
    // A request beyond the end is refused before anything is copied.
    if (!valid_ || size > Remaining()) {
        return false;
    }
    auto* out = static_cast<char*>(to);
    const uint64_t startOffset = offset_;
    while (size > 0) {
        if (bufferStart_ == bufferEnd_ && !Refill()) {
            // Whatever was taken stays taken: the reader stops at a failed read anyway.
            offset_ = startOffset;
            // After the step back the buffer no longer starts at offset_, so it is emptied.
            bufferStart_ = bufferEnd_ = 0;
            return false;
        }
        const size_t piece = std::min(size, bufferEnd_ - bufferStart_);
        std::memcpy(out, buffer_.data() + bufferStart_, piece);
        bufferStart_ += piece;
        offset_ += piece;
        out += piece;
        size -= piece;
    }
    return true;
}

bool CFilePackSource::Skip(uint64_t size) {
    if (!valid_ || size > Remaining()) {
        return false;
    }
    const uint64_t buffered = bufferEnd_ - bufferStart_;
    // With 100 bytes buffered, skipping 40 keeps the other 60; skipping 300 empties the buffer,
    // and the next Read refills it at the new offset_.
    if (size <= buffered) {
        bufferStart_ += static_cast<size_t>(size);
    } else {
        bufferStart_ = bufferEnd_ = 0;
    }
    offset_ += size;
    return true;
}

}  // namespace datareport
