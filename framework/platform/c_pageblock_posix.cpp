/*
 * Keeps at most one private anonymous mapping, together with the length needed to unmap it.
 */
#include "platform/c_pageblock_posix.h"

#include <sys/mman.h>

bool CPageBlock::Allocate(size_t size) {
    Free();
    if (size == 0) {
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<uint8_t*>(data);
    size_ = size;
    return true;
}

void CPageBlock::Free() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        // Cleared so that a second Free, such as the destructor's, does nothing.
        data_ = nullptr;
        size_ = 0;
    }
}
