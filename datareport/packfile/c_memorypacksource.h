/*
 * Serves pack bytes straight from the caller's string by moving an offset. A Read or Skip beyond
 * the end fails and leaves the offset where it was.
 */
#pragma once

#include <cstring>
#include <string>

#include "datareport/packfile/i_packsource.h"

namespace datareport {

// Pack bytes held in memory (a test's, a fuzzer's); the bytes must outlive the source.
class CMemoryPackSource : public IPackSource {
public:
    explicit CMemoryPackSource(const std::string& bytes) : bytes_(bytes) {}

    bool Read(void* to, size_t size) override {
        if (size > Remaining()) {
            return false;
        }
        // An empty string's target pointer may be null, which memcpy does not allow even for zero
        // bytes.
        if (size != 0) {
            std::memcpy(to, bytes_.data() + offset_, size);
        }
        offset_ += size;
        return true;
    }
    bool Skip(uint64_t size) override {
        if (size > Remaining()) {
            return false;
        }
        offset_ += static_cast<size_t>(size);
        return true;
    }
    uint64_t Remaining() const override { return bytes_.size() - offset_; }
    uint64_t Offset() const override { return offset_; }

private:
    // Held by reference: if the string became shorter than offset_, Remaining would wrap around to
    // a huge value.
    const std::string& bytes_;
    size_t offset_ = 0;
};

}  // namespace datareport
