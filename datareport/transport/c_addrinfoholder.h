#pragma once

#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>

namespace datareport {

// Frees an address list of getaddrinfo.
struct CAddrInfoFree {
    void operator()(addrinfo* list) const {
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
    }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, CAddrInfoFree>;

// The address list of the last look-up of a client, shared with the client's look-up
// thread, which may still be running when the client gives up waiting for it. Each list
// carries the name and port it was looked up for.
class CAddrInfoHolder {
public:
    // Replaces the held list (the old one is freed).
    void Store(AddrInfoPtr list, const std::string& lookedUpFor);
    void Clear();
    bool HasList() const;
    // Whether the held list was looked up for this name and port.
    bool HoldsFor(const std::string& lookedUpFor) const;
    // Hands the list over and holds none afterwards; empty when there is none.
    AddrInfoPtr Take();

private:
    mutable std::mutex mutex_;
    AddrInfoPtr list_;
    std::string lookedUpFor_;
};

}  // namespace datareport
