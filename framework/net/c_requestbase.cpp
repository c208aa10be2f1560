#include "net/c_requestbase.h"

#include <utility>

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
