/*
 * Keeps bytes in one owned heap block, with a size that appends move forward and a separate read
 * position. size_ never exceeds capacity_, which lets the writers compute the free room as
 * capacity_ - size_ without wrapping. Growth goes through SetCapacity, which moves the storage, so
 * pointers handed out earlier become invalid. When the allocation there fails, the old bytes stay
 * in place and the caller sees a short count, false or null.
 */
#include "foundation/streams/c_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr uint64_t kMaxCapacity = std::numeric_limits<uint32_t>::max();

// Storage is allocated uninitialised: growth copies over it, and bytes past the size are
// never promised to hold anything.
std::unique_ptr<uint8_t[]> AllocateStorage(uint32_t n) {
    try {
        return std::make_unique_for_overwrite<uint8_t[]>(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

CBuffer::CBuffer(uint32_t initialCapacity) {
    if (initialCapacity > 0) {
        data_ = AllocateStorage(initialCapacity);
        if (data_) {
            capacity_ = initialCapacity;
        }
    }
}

CBuffer::CBuffer(const IBuffer& other) {
    // Flags are taken before the early return, so an empty source still passes them on.
    SetFlags(other.GetFlags());
    const uint8_t* bytes = other.GetData();
    const uint32_t n = other.GetSize();
    if (bytes == nullptr || n == 0) {
        return;
    }
    data_ = AllocateStorage(n);
    if (data_) {
        std::memcpy(data_.get(), bytes, n);
        capacity_ = n;
        size_ = n;
    }
}

CBuffer::CBuffer(const CBuffer& other) : CBuffer(static_cast<const IBuffer&>(other)) {}

CBuffer::CBuffer(CBuffer&& other) noexcept
    : IBuffer(other),
      data_(std::move(other.data_)),
      capacity_(other.capacity_),
      size_(other.size_),
      readPos_(other.readPos_) {
    // The moved unique_ptr is already null. The counts must follow it to zero, or the source would
    // claim room it no longer has and a later Write would copy to null.
    other.capacity_ = 0;
    other.size_ = 0;
    other.readPos_ = 0;
}

CBuffer& CBuffer::operator=(const CBuffer& other) {
    if (this != &other) {
        // The copy is built first and then moved in, so the read position restarts at 0. If its
        // storage cannot be allocated, this buffer ends up empty.
        CBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept {
    if (this != &other) {
        SetFlags(other.GetFlags());
        data_ = std::move(other.data_);
        capacity_ = other.capacity_;
        size_ = other.size_;
        readPos_ = other.readPos_;
        other.capacity_ = 0;
        other.size_ = 0;
        other.readPos_ = 0;
    }
    return *this;
}

uint32_t CBuffer::Read(void* dst, uint32_t len) {
    const uint32_t n = CopyFromMemory(data_.get(), size_, readPos_, dst, len);
    readPos_ += n;
    return n;
}

uint32_t CBuffer::Peek(void* dst, uint32_t len) {
    return CopyFromMemory(data_.get(), size_, readPos_, dst, len);
}

bool CBuffer::SeekRead(int64_t offset, int32_t origin) {
    return SeekInMemory(size_, readPos_, offset, origin);
}

const uint8_t* CBuffer::GetDataAt(uint32_t offset) const {
    // The limit is the capacity, not the size, so the result may point at bytes not yet written.
    // An offset equal to capacity_ gives the one-past-the-end pointer.
    if (!data_ || offset > capacity_) {
        return nullptr;
    }
    return data_.get() + offset;
}

uint8_t* CBuffer::GetWritableDataAt(uint32_t offset) {
    if (!data_ || offset > capacity_) {
        return nullptr;
    }
    return data_.get() + offset;
}

uint32_t CBuffer::GrownCapacity(uint32_t capacity, uint64_t needed) {
    if (needed > kMaxCapacity) {
        return 0;
    }
    // Starting from at least 1 keeps the loop from doubling 0 forever. Capacity 100 with 250
    // needed goes to 200, then 400.
    uint64_t c = std::max<uint64_t>(capacity, 1);
    while (c < needed) {
        c *= 2;
    }
    // Doubling past the 32-bit limit stops at the limit: the bytes needed still fit.
    return static_cast<uint32_t>(std::min(c, kMaxCapacity));
}

uint32_t CBuffer::Write(const void* src, uint32_t len) {
    if (len == 0 || src == nullptr) {
        return 0;
    }
    const uint8_t* from = static_cast<const uint8_t*>(src);
    // A source inside our own bytes must be found again after the storage moves.
    const bool fromSelf = data_ && from >= data_.get() && from < data_.get() + capacity_;
    const size_t selfOffset = fromSelf ? static_cast<size_t>(from - data_.get()) : 0;

    // If growth fails, only the free room is filled: with 90 of 100 bytes used, a len of 20 writes
    // 10 bytes and returns 10.
    if (len > capacity_ - size_) {
        const uint32_t grown = GrownCapacity(capacity_, static_cast<uint64_t>(size_) + len);
        if (grown == 0 || !SetCapacity(grown)) {
            len = capacity_ - size_;
        }
        if (fromSelf) {
            from = data_.get() + selfOffset;
        }
    }
    if (len == 0) {
        return 0;
    }
    std::memmove(data_.get() + size_, from, len);
    size_ += len;
    return len;
}

uint32_t CBuffer::WriteAt(uint32_t offset, const void* src, uint32_t len) {
    if (len == 0 || src == nullptr) {
        return 0;
    }
    const uint8_t* from = static_cast<const uint8_t*>(src);
    const bool fromSelf = data_ && from >= data_.get() && from < data_.get() + capacity_;
    const size_t selfOffset = fromSelf ? static_cast<size_t>(from - data_.get()) : 0;

    // Summed in 64 bits so that an offset near the 32-bit limit cannot wrap and slip under the
    // capacity check.
    const uint64_t end = static_cast<uint64_t>(offset) + len;
    if (end > capacity_) {
        const uint32_t grown = GrownCapacity(capacity_, end);
        if (grown == 0 || !SetCapacity(grown)) {
            len = offset < capacity_ ? capacity_ - offset : 0;
        }
        if (fromSelf) {
            from = data_.get() + selfOffset;
        }
    }
    if (len == 0) {
        return 0;
    }
    std::memmove(data_.get() + offset, from, len);
    // Overwriting inside the content keeps the size. Writing beyond it raises the size to the end
    // of the write, and nothing fills a gap before offset.
    size_ = std::max(size_, offset + len);
    return len;
}

bool CBuffer::Assign(const void* src, uint32_t len) {
    if (len == 0) {
        size_ = 0;
        return true;
    }
    if (src == nullptr) {
        return false;
    }
    bool grown = true;
    uint32_t count = len;
    // Growth here goes to exactly len, without doubling. When the allocation fails, the leading
    // capacity_ bytes are still stored and the result is false.
    if (capacity_ < len) {
        const uint8_t* from = static_cast<const uint8_t*>(src);
        const bool fromSelf = data_ && from >= data_.get() && from < data_.get() + capacity_;
        if (fromSelf || !SetCapacity(len)) {
            // A source inside our own (smaller) storage cannot hold len bytes either.
            grown = false;
            count = capacity_;
        }
    }
    if (count > 0) {
        std::memmove(data_.get(), src, count);
    }
    size_ = count;
    return grown;
}

bool CBuffer::SetCapacity(uint32_t n) {
    if (n == capacity_) {
        return true;
    }
    if (n == 0) {
        data_.reset();
        capacity_ = 0;
        size_ = 0;
        return true;
    }
    // The new block is allocated before the old one is touched, so a failure changes nothing. On
    // success the read position stays, even when size_ shrinks.
    std::unique_ptr<uint8_t[]> fresh = AllocateStorage(n);
    if (!fresh) {
        return false;
    }
    const uint32_t keep = std::min(size_, n);
    if (keep > 0) {
        std::memcpy(fresh.get(), data_.get(), keep);
    }
    data_ = std::move(fresh);
    size_ = keep;
    capacity_ = n;
    return true;
}

bool CBuffer::Reserve(uint32_t n) {
    // Taking the larger value means a request never shrinks the storage.
    return SetCapacity(std::max(n, capacity_));
}

uint8_t* CBuffer::AppendSpace(uint32_t n) {
    if (n == 0) {
        return nullptr;
    }
    if (n > capacity_ - size_) {
        const uint64_t needed = static_cast<uint64_t>(size_) + n;
        if (needed > kMaxCapacity) {
            return nullptr;
        }
        // Doubles once or jumps straight to the need, whichever is larger: from 100, a need of 110
        // gives 200 and a need of 250 gives 250, where GrownCapacity would give 400. Unlike Write,
        // a failure adds nothing at all.
        const uint64_t target = std::min(std::max<uint64_t>(2ull * capacity_, needed), kMaxCapacity);
        if (!SetCapacity(static_cast<uint32_t>(target))) {
            return nullptr;
        }
    }
    uint8_t* space = data_.get() + size_;
    size_ += n;
    return space;
}

void CBuffer::Truncate(uint32_t n) {
    size_ = std::min(n, size_);
}

void CBuffer::Clear() {
    // The storage stays allocated for the next writes.
    size_ = 0;
    readPos_ = 0;
}

void CBuffer::Swap(CBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(readPos_, other.readPos_);
}
