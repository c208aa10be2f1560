/*
 * Reads through borrowed memory with a read position of its own, so several views can walk the
 * same bytes independently.
 */
#include "foundation/streams/c_bufferview.h"

// A null pointer forces the size to 0, so a stated size is never used to read from null.
CBufferView::CBufferView(const void* data, uint32_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(data != nullptr ? size : 0) {}

CBufferView::CBufferView(const IBuffer& other)
    : data_(other.GetData()), size_(other.GetData() != nullptr ? other.GetSize() : 0) {
    SetFlags(other.GetFlags());
}

uint32_t CBufferView::Read(void* dst, uint32_t len) {
    const uint32_t n = CopyFromMemory(data_, size_, readPos_, dst, len);
    readPos_ += n;
    return n;
}

uint32_t CBufferView::Peek(void* dst, uint32_t len) {
    return CopyFromMemory(data_, size_, readPos_, dst, len);
}

bool CBufferView::SeekRead(int64_t offset, int32_t origin) {
    return SeekInMemory(size_, readPos_, offset, origin);
}

const uint8_t* CBufferView::GetDataAt(uint32_t offset) const {
    // An offset equal to size_ is accepted and gives the end pointer, which must not be read.
    if (data_ == nullptr || offset > size_) {
        return nullptr;
    }
    return data_ + offset;
}
