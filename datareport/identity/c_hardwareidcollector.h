#pragma once

#include <string>

#include "datareport/identity/c_machineroot.h"
#include "datareport/identity/c_registrystore.h"

namespace datareport {

// The registry key and value in which the hardware id is kept across runs.
inline constexpr const char* kHardwareIdKey = "Software\\ferrow\\datareportsdk";
inline constexpr const char* kHardwareIdValue = "mid_2";

// Computes the hardware id: the MD5 hex digest of the processor text and four texts of
// the management information joined with "|". Without management information it is the
// value an earlier run stored, or else the digest of the processor, adapter, drive and
// firmware texts followed by "-". A new result is stored for later runs.
class CHardwareIdCollector {
public:
    CHardwareIdCollector(const CMachineRoot& root, const CRegistryStore& registry);

    std::string Collect();

    // Keeps text when it is 32 or 33 characters long and its first 32 are lower-case hex
    // digits; otherwise empties it.
    static void ValidateStoredId(std::string& text);

private:
    // Whether the management information can be read on this machine.
    bool ConnectWmi() const;
    std::string ReadStoredId() const;

    const CMachineRoot& root_;
    const CRegistryStore& registry_;
};

}  // namespace datareport
