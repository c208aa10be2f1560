#pragma once

#include <cstring>

#include "foundation/streams/i_bytestream.h"

// A byte stream whose bytes may lie in memory, with direct access to them.
class IBuffer : public IByteStream {
public:
    // Whether the bytes lie in memory and the accessors below give them.
    virtual bool IsBuffer() const { return false; }
    virtual uint32_t GetSize() const { return 0; }
    virtual uint32_t GetPos() const { return 0; }
    virtual const uint8_t* GetData() const { return nullptr; }
    virtual const uint8_t* GetDataAt(uint32_t offset) const {
        (void)offset;
        return nullptr;
    }

protected:
    // All-or-nothing copy of len bytes at pos out of [data, data + size) for the memory
    // buffers: a copy past the end sets the error bit and copies nothing.
    uint32_t CopyFromMemory(const uint8_t* data, uint32_t size, uint32_t pos, void* dst, uint32_t len) {
        if (len == 0) {
            return 0;
        }
        if (dst == nullptr || data == nullptr || static_cast<uint64_t>(pos) + len > size) {
            SetError();
            return 0;
        }
        std::memcpy(dst, data + pos, len);
        return len;
    }

    // Moves pos within 0..size for the memory buffers. An unknown origin answers false and
    // leaves the error bit alone; a target outside 0..size sets it and keeps pos.
    bool SeekInMemory(uint32_t size, uint32_t& pos, int64_t offset, int32_t origin) {
        int64_t base = 0;
        switch (origin) {
            case kSeekStart: base = 0; break;
            case kSeekEnd: base = size; break;
            case kSeekCurrent: base = pos; break;
            default: return false;
        }
        // base < 2^32, so an offset this large leaves 0..size and must not overflow the sum.
        constexpr int64_t kReach = int64_t{1} << 33;
        if (offset > kReach || offset < -kReach || base + offset < 0 || base + offset > int64_t{size}) {
            SetError();
            return false;
        }
        pos = static_cast<uint32_t>(base + offset);
        return true;
    }
};
