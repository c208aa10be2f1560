#pragma once

#include <cstddef>

#include "foundation/streams/i_buffer.h"

// Read-only window over a memory-mapped file view that it owns and unmaps.
class CMappedBuffer : public IBuffer {
public:
    CMappedBuffer() = default;
    // Takes ownership of the mapped view [viewBase, viewBase + viewLength) (viewBase is
    // set to null) and exposes the window of `length` bytes at `data` inside it. A window
    // that does not lie inside the view is refused: the view is still taken (and unmapped
    // later) but the buffer shows no bytes.
    CMappedBuffer(const uint8_t* data, uint32_t length, void*& viewBase, size_t viewLength);
    CMappedBuffer(CMappedBuffer&& other) noexcept;
    CMappedBuffer& operator=(CMappedBuffer&& other) noexcept;
    CMappedBuffer(const CMappedBuffer&) = delete;
    CMappedBuffer& operator=(const CMappedBuffer&) = delete;
    ~CMappedBuffer() override;

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    // Every view is mapped read-only, so nothing is ever written: returns 0.
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override { return readPos_; }
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override { return size_; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    bool IsBuffer() const override { return true; }
    uint32_t GetSize() const override { return size_; }
    uint32_t GetPos() const override { return readPos_; }
    const uint8_t* GetData() const override { return data_; }
    const uint8_t* GetDataAt(uint32_t offset) const override;

    uint32_t GetLength() const { return length_; }
    bool IsMapped() const { return viewBase_ != nullptr; }

    // Unmaps the view and empties the buffer.
    void Close();

private:
    void TakeFrom(CMappedBuffer& other);

    void* viewBase_ = nullptr;
    size_t viewLength_ = 0;  // what munmap needs back
    const uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    uint32_t size_ = 0;
    uint32_t readPos_ = 0;
};
