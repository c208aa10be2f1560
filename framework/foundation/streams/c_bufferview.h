#pragma once

#include "foundation/streams/i_buffer.h"

// Read-only window over bytes that someone else owns; never copies or frees them.
class CBufferView : public IBuffer {
public:
    CBufferView() = default;
    CBufferView(const void* data, uint32_t size);
    // Views the other buffer's bytes as they are now (and takes its flags); it must not
    // outlive a change of that buffer.
    explicit CBufferView(const IBuffer& other);

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    uint32_t Write(const void*, uint32_t) override { return 0; }
    int64_t TellRead() const override { return readPos_; }
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override { return 0; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    bool IsBuffer() const override { return true; }
    uint32_t GetSize() const override { return size_; }
    uint32_t GetPos() const override { return readPos_; }
    const uint8_t* GetData() const override { return data_; }
    const uint8_t* GetDataAt(uint32_t offset) const override;

    // A view never changes the bytes it looks at.
    virtual bool Assign(const void*, uint32_t) { return false; }
    virtual uint32_t WriteAt(uint32_t, const void*, uint32_t) { return 0; }
    virtual uint8_t* GetWritableDataAt(uint32_t) { return nullptr; }

private:
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t readPos_ = 0;
};
