/*
 * Appends every written byte to one growing string and exposes that string's memory by size and
 * offset.
 */
#include "foundation/text/c_stringstream.h"

#include <algorithm>
#include <limits>

CStringStream::CStringStream() {
    text_.reserve(16);
}

uint32_t CStringStream::Write(const void* src, uint32_t len) {
    if (src == nullptr || len == 0) {
        return 0;
    }
    text_.append(static_cast<const char*>(src), len);
    return len;
}

uint32_t CStringStream::GetSize() const {
    return static_cast<uint32_t>(std::min<size_t>(text_.size(), std::numeric_limits<uint32_t>::max()));
}

// Good only until the next Write, which may reallocate the string.
const uint8_t* CStringStream::GetData() const {
    return reinterpret_cast<const uint8_t*>(text_.data());
}

const uint8_t* CStringStream::GetDataAt(uint32_t offset) const {
    // An offset equal to the size passes and points just past the last written byte.
    if (offset > text_.size()) {
        return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(text_.data()) + offset;
}
