#pragma once

#include <openssl/x509.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The certificates that secure connections trust: the system's store and those of the
// game folder's "ca-bundle.crt". Reading the system's store costs far more than a
// connection, so it is read once per run; the store that connections share is made again
// only when the bundle's content changes.
class CTrustStore {
public:
    // The program's one trust store.
    static CTrustStore& Get();

    CTrustStore() = default;
    CTrustStore(const CTrustStore&) = delete;
    CTrustStore& operator=(const CTrustStore&) = delete;

    // The store for the bundle as it reads now (a missing or unreadable bundle adds
    // nothing), with one reference for the caller, who frees it (a TLS context takes it
    // over with SSL_CTX_set_cert_store); null when no store could be made.
    X509_STORE* Acquire();

    // Starts reading the system's store on a thread of its own, so that the first secure
    // request finds it read (or waits only for the rest of the read) instead of reading
    // it on the caller's thread. Does nothing once the store is read or being read.
    void StartLoadingSystemStore();
    // Waits for a read that StartLoadingSystemStore started; called by its owner before
    // the TLS library may be shut down.
    void FinishLoadingSystemStore();

    // How often the system's store was read and how often a shared store was made.
    uint32_t GetSystemLoadCount() const { return systemLoads_; }
    uint32_t GetBuildCount() const { return builds_; }

private:
    struct StoreFree {
        void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    };
    using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

    // The system's certificates, read on first use.
    X509_STORE* GetSystemStore();
    // A new store: the system's certificates, its certificate folder and the bundle's.
    StorePtr Build(const std::string& bundle);

    std::mutex mutex_;
    // A read of the system's store going on on a thread of its own.
    bool loading_ = false;
    std::condition_variable loaded_;
    StorePtr system_;
    StorePtr current_;
    // The bundle's bytes that current_ holds.
    std::string bundle_;
    uint32_t systemLoads_ = 0;
    uint32_t builds_ = 0;
};
