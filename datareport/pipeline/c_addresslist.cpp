/*
 * Each method copies or swaps under the list's lock, so a picked string outlives a later
 * replacement.
 */
#include "datareport/pipeline/c_addresslist.h"

#include "datareport/threads/c_clock.h"

namespace datareport {

std::string CAddressList::Pick() {
    CScopedLock lock(lock_);
    if (addresses_.empty()) {
        // Without this return the modulo below would divide by zero.
        return std::string();
    }
    return addresses_[GetTickCount32() % addresses_.size()];
}

void CAddressList::Replace(std::vector<std::string> addresses) {
    CScopedLock lock(lock_);
    addresses_ = std::move(addresses);
}

std::vector<std::string> CAddressList::Snapshot() {
    CScopedLock lock(lock_);
    return addresses_;
}

}  // namespace datareport
