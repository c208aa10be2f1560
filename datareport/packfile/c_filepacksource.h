#pragma once

#include <cstdint>
#include <vector>

#include "datareport/packfile/i_packsource.h"

namespace datareport {

// Pack bytes read from an open file through a buffer, from the file's start up to the
// size it had when the source was made. The descriptor stays the caller's.
class CFilePackSource : public IPackSource {
public:
    static constexpr size_t kBufferSize = 64 * 1024;

    explicit CFilePackSource(int fd);

    // False when the file's size could not be learnt (then nothing can be read).
    bool IsValid() const { return valid_; }

    bool Read(void* to, size_t size) override;
    bool Skip(uint64_t size) override;
    uint64_t Remaining() const override { return size_ - offset_; }
    uint64_t Offset() const override { return offset_; }

private:
    // Fills the buffer from the file at offset_; false on a failed read.
    bool Refill();

    int fd_;
    bool valid_ = false;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    std::vector<char> buffer_;
    size_t bufferStart_ = 0;  // index of the byte at offset_
    size_t bufferEnd_ = 0;
};

}  // namespace datareport
