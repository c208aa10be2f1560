/*
 * Serves reads from a fixed window of a shared file mapping. The constructor checks the window and
 * takes a share of the region; Read, Peek and SeekRead then leave bounds checks to the memory
 * helpers of IBuffer.
 */
#include "foundation/streams/c_mappedregionview.h"

#include <utility>

CMappedRegionView::CMappedRegionView(std::shared_ptr<const CMappedRegion> region, uint64_t offset,
                                     uint32_t length) {
    const uint8_t* bytes = region != nullptr ? region->GetBytes(offset, length) : nullptr;
    if (bytes != nullptr) {
        region_ = std::move(region);
        data_ = bytes;
        size_ = length;
    }
}

uint32_t CMappedRegionView::Read(void* dst, uint32_t len) {
    // n is either len or 0, so a refused read leaves the position unchanged.
    const uint32_t n = CopyFromMemory(data_, size_, readPos_, dst, len);
    readPos_ += n;
    return n;
}

uint32_t CMappedRegionView::Peek(void* dst, uint32_t len) {
    return CopyFromMemory(data_, size_, readPos_, dst, len);
}

bool CMappedRegionView::SeekRead(int64_t offset, int32_t origin) {
    return SeekInMemory(size_, readPos_, offset, origin);
}

const uint8_t* CMappedRegionView::GetDataAt(uint32_t offset) const {
    if (data_ == nullptr || offset > size_) {
        return nullptr;
    }
    return data_ + offset;
}
