#pragma once

#include <memory>

#include "foundation/streams/i_buffer.h"

// Growable heap buffer that owns its bytes; writes append, reads consume from a read position.
class CBuffer : public IBuffer {
public:
    CBuffer() = default;
    // Allocates initialCapacity bytes up front (size and read position 0).
    explicit CBuffer(uint32_t initialCapacity);
    // Copies the source's bytes into storage of exactly that size, and its flags; read position 0.
    explicit CBuffer(const IBuffer& other);
    CBuffer(const CBuffer& other);
    CBuffer(CBuffer&& other) noexcept;
    CBuffer& operator=(const CBuffer& other);
    CBuffer& operator=(CBuffer&& other) noexcept;
    ~CBuffer() override = default;

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override { return readPos_; }
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override { return size_; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    bool IsBuffer() const override { return true; }
    uint32_t GetSize() const override { return size_; }
    uint32_t GetPos() const override { return readPos_; }
    const uint8_t* GetData() const override { return data_.get(); }
    // Null when there is no storage or offset lies beyond it.
    const uint8_t* GetDataAt(uint32_t offset) const override;

    // Writes len bytes at offset, growing as needed; returns the count written.
    virtual uint32_t WriteAt(uint32_t offset, const void* src, uint32_t len);
    virtual uint8_t* GetWritableData() { return data_.get(); }
    virtual uint8_t* GetWritableDataAt(uint32_t offset);
    // Replaces the content with len bytes from src (the read position stays).
    virtual bool Assign(const void* src, uint32_t len);

    uint32_t GetCapacity() const { return capacity_; }

    // Reallocates to exactly n bytes, keeping the first min(size, n); n = 0 frees the storage.
    bool SetCapacity(uint32_t n);
    bool Reserve(uint32_t n);
    // Adds n uninitialised bytes at the end and returns them; null for n = 0 or when growth fails.
    uint8_t* AppendSpace(uint32_t n);
    void Truncate(uint32_t n);
    void Clear();
    // Exchanges storage, size and positions; each object keeps its own flags.
    void Swap(CBuffer& other) noexcept;

    // Capacity that doubling from `capacity` (at least 1) reaches to hold `needed` bytes,
    // capped at the 32-bit limit; 0 when `needed` itself does not fit in 32 bits.
    static uint32_t GrownCapacity(uint32_t capacity, uint64_t needed);

private:
    std::unique_ptr<uint8_t[]> data_;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
    uint32_t readPos_ = 0;
};
