/*
 * Sets up SIGPIPE handling for socket code and answers questions about host names and numeric
 * addresses. The signal can be ignored for the whole process or blocked for the calling thread.
 * Functions return a bool and pass details through out-parameters, either an errno value or a
 * message text.
 */
#include "platform/network_posix.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process_posix.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

bool IgnoreBrokenPipeSignal(int& error) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

bool BlockBrokenPipeSignalOnThisThread(int& error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // pthread_sigmask returns the error number itself and does not set errno.
    error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return error == 0;
}

bool GetLocalHostName(std::string& name, int& error) {
    char buffer[256] = {};
    // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
    // gethostname cuts it without a terminator.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    name = buffer;
    return true;
}

bool ResolveIPv4Addresses(const std::string& name, std::vector<std::string>& addresses,
                          std::string& errorText) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    if (result != 0) {
        // For EAI_SYSTEM the real cause is in errno; other codes have their own text.
        errorText = result == EAI_SYSTEM ? ErrorNumberText(errno) : ::gai_strerror(result);
        return false;
    }
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) {
            continue;
        }
        // The linear search keeps the resolver's order. The list is not cleared at the start, so
        // entries the caller already had stay and also count as repeats.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    return true;
}

bool IsIPAddressText(const std::string& text) {
    in_addr address4{};
    in6_addr address6{};
    return inet_pton(AF_INET, text.c_str(), &address4) == 1 || inet_pton(AF_INET6, text.c_str(), &address6) == 1;
}
