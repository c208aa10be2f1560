/*
 * Counts start-ups process-wide and puts off the host address lookup until it is asked for. Both
 * constructors go through StartUp, and only one that raises the count from zero can leave a lookup
 * pending, which GetLocalAddresses then runs once, keeping the result in the object. No destructor
 * gives a start-up back, so each counted one needs its own Release.
 */
#include "system/c_network.h"

#include <vector>

#include "foundation/text/c_logline.h"
#include "platform/network_posix.h"
#include "system/c_system.h"

namespace {

// Process-wide, main thread only, like the framework's other singletons.
int32_t referenceCount = 0;
bool started = false;

}  // namespace

CNetwork::CNetwork() {
    if (!StartUp()) {
        return;
    }
    std::string hostName;
    int error = 0;
    // A failure here leaves the start-up counted, so Release is still due; only the address set
    // stays empty.
    if (!GetLocalHostName(hostName, error)) {
        LOG_LINE << "gethostname() failed: "
                 << CSystem::FormatErrorText(static_cast<uint32_t>(error)) << kEndLine;
        return;
    }
    hostName_ = hostName;
    lookUpPending_ = true;
}

CNetwork::CNetwork(const std::string& hostName) {
    if (StartUp()) {
        hostName_ = hostName;
        lookUpPending_ = true;
    }
}

const std::set<std::string>& CNetwork::GetLocalAddresses() const {
    if (lookUpPending_) {
        // Cleared before the lookup, so a failed one is not repeated and later calls return the
        // empty set.
        lookUpPending_ = false;
        LookUpAddresses(hostName_);
    }
    return localAddresses_;
}

bool CNetwork::StartUp() {
    if (referenceCount != 0) {
        ++referenceCount;
        return false;
    }
    int error = 0;
    // On failure the count stays 0, so the next object constructed tries again as the first.
    if (!IgnoreBrokenPipeSignal(error)) {
        LOG_LINE << "WSAStartup() failed: "
                 << CSystem::FormatErrorText(static_cast<uint32_t>(error)) << kEndLine;
        return false;
    }
    referenceCount = 1;
    started = true;
    return true;
}

void CNetwork::LookUpAddresses(const std::string& hostName) const {
    std::vector<std::string> addresses;
    std::string errorText;
    if (!ResolveIPv4Addresses(hostName, addresses, errorText)) {
        LOG_LINE << "gethostbyname() failed: " << errorText << kEndLine;
        return;
    }
    localAddresses_.insert(addresses.begin(), addresses.end());
}

void CNetwork::Release() {
    if (referenceCount <= 0) {
        return;
    }
    --referenceCount;
    if (referenceCount == 0) {
        // Nothing to shut down in the socket layer itself; SIGPIPE stays ignored, as
        // the program set it at entry and other users of sockets may still write.
        started = false;
    }
}

int32_t CNetwork::GetReferenceCount() {
    return referenceCount;
}

bool CNetwork::IsStarted() {
    return started;
}
