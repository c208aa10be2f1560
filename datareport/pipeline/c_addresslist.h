#pragma once

#include <string>
#include <vector>

#include "datareport/threads/c_criticalsection.h"

namespace datareport {

// A list of addresses that stand in for a host of the analytics service, with a lock of
// its own: the strategy thread replaces it while connection threads pick from it.
class CAddressList {
public:
    CAddressList() = default;
    explicit CAddressList(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
    CAddressList(const CAddressList&) = delete;
    CAddressList& operator=(const CAddressList&) = delete;

    // The entry at the monotonic millisecond count modulo the length: a cheap spread over
    // the list. Empty for an empty list.
    std::string Pick();
    void Replace(std::vector<std::string> addresses);
    std::vector<std::string> Snapshot();

private:
    CCriticalSection lock_;
    std::vector<std::string> addresses_;
};

}  // namespace datareport
