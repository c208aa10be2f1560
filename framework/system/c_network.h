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

    // The local IPv4 addresses in dotted form, known to the first start-up only. They are
    // looked up (and a failure logged) on the first call, not by the start-up: a machine
    // whose own name the hosts file lacks asks its name server, which may never answer,
    // and a program that never needs the addresses must not wait for it as it starts.
    const std::set<std::string>& GetLocalAddresses() const;

    // Start-ups not yet released, process-wide.
    static int32_t GetReferenceCount();
    // True between a successful first start-up and the last release.
    static bool IsStarted();

private:
    // Answers whether this was the first start-up and it succeeded.
    static bool StartUp();
    void LookUpAddresses(const std::string& hostName) const;

    std::string hostName_;
    mutable bool lookUpPending_ = false;
    mutable std::set<std::string> localAddresses_;
};
