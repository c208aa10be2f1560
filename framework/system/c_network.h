#pragma once

#include <cstdint>
#include <set>
#include <string>

// Starts the framework's socket layer, counted process-wide so that start-ups and
// releases pair up; the first start-up also notes the local host's IPv4 addresses.
class CNetwork {
public:
    // Counted start-up of this machine's networking; never fails outwardly (failures
    // are logged and the later network calls report their own errors).
    CNetwork();
    // The same, looking up hostName in place of this machine's own name.
    explicit CNetwork(const std::string& hostName);

    // Counted release; the last one shuts the socket layer down. Nothing at count 0.
    void Release();

    // The local IPv4 addresses in dotted form, filled by the first start-up only.
    const std::set<std::string>& GetLocalAddresses() const { return localAddresses_; }

    // Start-ups not yet released, process-wide.
    static int32_t GetReferenceCount();
    // True between a successful first start-up and the last release.
    static bool IsStarted();

private:
    // Answers whether this was the first start-up and it succeeded.
    static bool StartUp();
    void LookUpAddresses(const std::string& hostName);

    std::set<std::string> localAddresses_;
};
