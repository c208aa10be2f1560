#include "net/c_truststore.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "net/c_httprequest.h"

namespace {

// The bundle's bytes; empty when it is missing or cannot be read.
std::string ReadBundle() {
    CTextFile file(CPath(CHTTPRequest::kCABundlePath), IFile::READ);
    CBuffer bytes;
    if (file.IsOpen()) {
        file.ReadAll(bytes);
    }
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

// Adds every PEM certificate of text to the store; text that is no certificate adds nothing.
void AddCertificates(X509_STORE* store, const std::string& text) {
    if (text.empty()) {
        return;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) {
        return;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    BIO_free(bio);
}

}  // namespace

CTrustStore& CTrustStore::Get() {
    // Lives in static storage and is never destroyed: nothing at exit then frees OpenSSL
    // objects behind the library's own clean-up.
    alignas(CTrustStore) static unsigned char storage[sizeof(CTrustStore)];
    static CTrustStore* store = ::new (static_cast<void*>(storage)) CTrustStore();
    return *store;
}

void CTrustStore::StartLoadingSystemStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (system_ != nullptr || loading_) {
            return;
        }
        loading_ = true;
    }
    // A request that takes the lock first reads the store itself; the thread then finds
    // it read. The thread is let go: the store is never destroyed, and a program that
    // leaves at once (_exit) must not hold on to it; those who need the read finished
    // wait for its flag.
    std::thread([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        GetSystemStore();
        // The TLS library's state of this thread goes now, not as the thread ends, which
        // may be after whoever waits for the flag has gone on to the library's clean-up.
        OPENSSL_thread_stop();
        loading_ = false;
        loaded_.notify_all();
    }).detach();
    // A program that ends without shutting its HTTP manager down (an early failure) still
    // waits for the read before the TLS library's own clean-up at exit runs.
    static const bool joinedAtExit = std::atexit([] { Get().FinishLoadingSystemStore(); }) == 0;
    static_cast<void>(joinedAtExit);
}

void CTrustStore::FinishLoadingSystemStore() {
    std::unique_lock<std::mutex> lock(mutex_);
    loaded_.wait(lock, [this] { return !loading_; });
}

X509_STORE* CTrustStore::GetSystemStore() {
    if (system_ == nullptr) {
        system_.reset(X509_STORE_new());
        ++systemLoads_;
        const char* file = X509_get_default_cert_file();
        if (system_ != nullptr && X509_STORE_load_file(system_.get(), file) != 1) {
            // Fewer trusted certificates never let more peers through: the bundle's go on.
            LOG_LINE << "The system's trusted certificates could not be read from " << file << kEndLine;
        }
    }
    return system_.get();
}

CTrustStore::StorePtr CTrustStore::Build(const std::string& bundle) {
    X509_STORE* system = GetSystemStore();
    StorePtr store(X509_STORE_new());
    if (store == nullptr || system == nullptr) {
        return nullptr;
    }
    ++builds_;
    // The flags libcurl gives a store it reads itself, so that peers are judged exactly
    // as before: chains are built from the trusted certificates first, and a trusted
    // intermediate certificate anchors a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509* certificate = X509_OBJECT_get0_X509(object)) {
            X509_STORE_add_cert(store.get(), certificate);
        } else if (X509_CRL* list = X509_OBJECT_get0_X509_CRL(object)) {
            X509_STORE_add_crl(store.get(), list);
        }
    }
    // The system's certificate folder is searched by name when a chain needs it.
    X509_STORE_load_path(store.get(), X509_get_default_cert_dir());
    AddCertificates(store.get(), bundle);
    // Reading ends on a "no more PEM" error (and a missing folder leaves one too);
    // libcurl must not take it for a failure of its own TLS set-up.
    ERR_clear_error();
    return store;
}

X509_STORE* CTrustStore::Acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string bundle = ReadBundle();
    if (current_ == nullptr || bundle != bundle_) {
        current_ = Build(bundle);
        bundle_ = std::move(bundle);
    }
    if (current_ == nullptr || X509_STORE_up_ref(current_.get()) != 1) {
        return nullptr;
    }
    return current_.get();
}
