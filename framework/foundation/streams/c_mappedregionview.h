#pragma once

#include <memory>

#include "foundation/streams/c_mappedregion.h"
#include "foundation/streams/i_buffer.h"

// Read-only window over part of a shared file mapping; keeps the mapping alive for as
// long as the window exists, so an archive entry can outlive the reader it came from.
class CMappedRegionView : public IBuffer {
public:
    CMappedRegionView() = default;
    // A window that does not lie wholly inside the region shows no bytes.
    CMappedRegionView(std::shared_ptr<const CMappedRegion> region, uint64_t offset, uint32_t length);

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    // The mapping is read-only: nothing is ever written.
    uint32_t Write(const void*, uint32_t) override { return 0; }
    int64_t TellRead() const override { return readPos_; }
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override { return size_; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    bool IsBuffer() const override { return true; }
    uint32_t GetSize() const override { return size_; }
    uint32_t GetPos() const override { return readPos_; }
    const uint8_t* GetData() const override { return data_; }
    const uint8_t* GetDataAt(uint32_t offset) const override;

private:
    std::shared_ptr<const CMappedRegion> region_;
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t readPos_ = 0;
};
