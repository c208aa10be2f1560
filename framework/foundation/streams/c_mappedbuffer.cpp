/*
 * Reads a window of a memory-mapped view and unmaps the whole view when it is closed, destroyed or
 * assigned over. The constructor takes the view from the caller, and Read and Peek then work on
 * the window alone. A move hands over both view and window and empties the source, so the view is
 * unmapped once.
 */
#include "foundation/streams/c_mappedbuffer.h"

#include <sys/mman.h>

#include <utility>

CMappedBuffer::CMappedBuffer(const uint8_t* data, uint32_t length, void*& viewBase, size_t viewLength)
    : viewBase_(viewBase), viewLength_(viewBase != nullptr ? viewLength : 0) {
    // Nulling the caller's pointer marks the handover. It happens even when the window is then
    // rejected, so Close still unmaps the view.
    viewBase = nullptr;
    bool inside = data != nullptr;
    if (inside && viewBase_ != nullptr) {
        // The window must lie wholly inside the view: reading past a mapping is a fault.
        const auto base = reinterpret_cast<uintptr_t>(viewBase_);
        const auto first = reinterpret_cast<uintptr_t>(data);
        // Subtracting instead of adding avoids overflow. With a view of 4096 bytes and a window
        // starting at 4000, 96 bytes are left, so a length of 100 is refused.
        inside = first >= base && first - base <= viewLength_ && length <= viewLength_ - (first - base);
    }
    if (inside) {
        data_ = data;
        length_ = length;
        size_ = length;
    }
}

CMappedBuffer::CMappedBuffer(CMappedBuffer&& other) noexcept {
    TakeFrom(other);
}

CMappedBuffer& CMappedBuffer::operator=(CMappedBuffer&& other) noexcept {
    if (this != &other) {
        // The old view must be unmapped before TakeFrom overwrites its address, or nothing could
        // release it.
        Close();
        TakeFrom(other);
    }
    return *this;
}

CMappedBuffer::~CMappedBuffer() {
    Close();
}

void CMappedBuffer::TakeFrom(CMappedBuffer& other) {
    viewBase_ = std::exchange(other.viewBase_, nullptr);
    viewLength_ = std::exchange(other.viewLength_, 0);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    size_ = std::exchange(other.size_, 0);
    readPos_ = std::exchange(other.readPos_, 0);
}

void CMappedBuffer::Close() {
    // A window built without a view base has nothing to unmap. Clearing the fields afterwards
    // makes a second Close do nothing.
    if (viewBase_ != nullptr) {
        munmap(viewBase_, viewLength_);
    }
    viewBase_ = nullptr;
    viewLength_ = 0;
    data_ = nullptr;
    length_ = 0;
    size_ = 0;
    readPos_ = 0;
}

uint32_t CMappedBuffer::Read(void* dst, uint32_t len) {
    const uint32_t n = CopyFromMemory(data_, size_, readPos_, dst, len);
    readPos_ += n;
    return n;
}

uint32_t CMappedBuffer::Peek(void* dst, uint32_t len) {
    return CopyFromMemory(data_, size_, readPos_, dst, len);
}

uint32_t CMappedBuffer::Write(const void* src, uint32_t len) {
    // Views are mapped read-only; a store into one would fault the process.
    (void)src;
    (void)len;
    return 0;
}

bool CMappedBuffer::SeekRead(int64_t offset, int32_t origin) {
    return SeekInMemory(size_, readPos_, offset, origin);
}

const uint8_t* CMappedBuffer::GetDataAt(uint32_t offset) const {
    // The limit is the window's size, not the view's, so bytes of the mapping past the window are
    // not handed out.
    if (data_ == nullptr || offset > size_) {
        return nullptr;
    }
    return data_ + offset;
}
