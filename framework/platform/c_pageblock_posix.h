#pragma once

#include <cstddef>
#include <cstdint>

// Zero-filled memory taken straight from the system in whole pages. Taking and giving it
// back are single system calls that touch no allocator lock, so a crashed process can
// still use them.
class CPageBlock {
public:
    CPageBlock() = default;
    ~CPageBlock() { Free(); }
    CPageBlock(const CPageBlock&) = delete;
    CPageBlock& operator=(const CPageBlock&) = delete;

    // Replaces the block with one of at least size bytes; false (and no block) when the
    // system has none to give or size is 0.
    bool Allocate(size_t size);
    void Free();

    uint8_t* GetData() const { return data_; }
    size_t GetSize() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
