/*
 * Guards the list and its key with one mutex, so a client and its look-up thread see both change
 * together.
 */
#include "datareport/transport/c_addrinfoholder.h"

namespace datareport {

void CAddrInfoHolder::Store(AddrInfoPtr list, const std::string& lookedUpFor) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
    lookedUpFor_ = lookedUpFor;
}

void CAddrInfoHolder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.reset();
    lookedUpFor_.clear();
}

bool CAddrInfoHolder::HasList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_ != nullptr;
}

bool CAddrInfoHolder::HoldsFor(const std::string& lookedUpFor) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_ != nullptr && lookedUpFor_ == lookedUpFor;
}

AddrInfoPtr CAddrInfoHolder::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    lookedUpFor_.clear();
    // Moving out leaves list_ null, so HasList and HoldsFor answer false until the next Store.
    return std::move(list_);
}

}  // namespace datareport
