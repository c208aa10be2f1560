#pragma once

#include <mutex>
#include <string>

#include "datareport/identity/c_machineroot.h"
#include "datareport/identity/c_registrystore.h"

namespace datareport {

// Holds the hardware id, computed once per process on first request. Concurrent first
// callers wait for the one computation and get the same text.
class CHardwareIdCache {
public:
    // The process's cache, reading this machine and the user's registry store. It is never
    // destroyed: library threads may ask for the id during process exit.
    static CHardwareIdCache& Instance();

    CHardwareIdCache(CMachineRoot root, CRegistryStore registry);
    CHardwareIdCache(const CHardwareIdCache&) = delete;
    CHardwareIdCache& operator=(const CHardwareIdCache&) = delete;

    void Get(std::string& out);

private:
    std::mutex lock_;
    CMachineRoot root_;
    CRegistryStore registry_;
    bool computed_ = false;
    std::string hardwareId_;
};

}  // namespace datareport
