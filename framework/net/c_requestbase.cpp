#include "net/c_requestbase.h"

#include <algorithm>
#include <utility>

#include "foundation/streams/c_buffer.h"

CRequestBase::CRequestBase(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, int32_t kind,
                           uint32_t flags)
    : manager_(manager), slotIndex_(slotIndex), kind_(kind), easyHandle_(std::move(easyHandle)), flags_(flags) {}

CRequestBase::~CRequestBase() = default;

void CRequestBase::SetManaged(bool managed) {
    if (managed) {
        flags_ |= kFlagManaged;
    } else {
        flags_ &= ~kFlagManaged;
    }
}

size_t CRequestBase::ReadFromBuffer(char* destination, size_t size, size_t count, void* user) {
    auto* buffer = static_cast<CBuffer*>(user);
    const size_t wanted = size * count;
    const size_t left = buffer->GetSize() - buffer->GetPos();
    const auto bytes = static_cast<uint32_t>(std::min(wanted, left));
    return buffer->Read(destination, bytes);
}

const char* CRequestBase::DebugLabel(curl_infotype type) {
    switch (type) {
        case CURLINFO_TEXT:
            return "CURL: ";
        case CURLINFO_HEADER_IN:
            return "CURL (header in): ";
        case CURLINFO_HEADER_OUT:
            return "CURL (header out): ";
        case CURLINFO_DATA_OUT:
            return "CURL (data out): ";
        default:
            return nullptr;
    }
}
