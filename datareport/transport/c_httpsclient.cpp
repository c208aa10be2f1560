/*
 * Runs the base client's transfers over OpenSSL: OpenTransport takes a reference to the shared TLS
 * context, ties a new SSL object to the connected socket and drives the handshake within the
 * time-out. Write and Read then move data through that object, and Classify turns a failed step
 * into what to wait for or how it ended. CloseTransport ends the session, and a later
 * OpenTransport starts again with a new object.
 */
#include "datareport/transport/c_httpsclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "datareport/transport/broken_pipe_guard.h"
#include "datareport/transport/socket_layer.h"

namespace datareport {

namespace {

bool IsAddressLiteral(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

CHttpsClient::CHttpsClient(bool directLookupOnly) : CHttpClientBase(directLookupOnly, 443) {}

// Close runs here because virtual calls made from the base destructor would no longer reach this
// class's overrides.
CHttpsClient::~CHttpsClient() { Close(); }

int32_t CHttpsClient::CheckReady() { return IsTlsSocketLayerAvailable() ? kHttpOk : kHttpNotStarted; }

int32_t CHttpsClient::OpenTransport() {
    // The context is taken once a peer is connected: its first making reads the system's
    // trusted authorities, which a host that cannot be looked up or reached never needs.
    context_ = AcquireTlsContext();
    if (!context_) {
        return kHttpNoTlsContext;
    }
    // SSL_get_error also looks at this thread's error queue, so an old entry would make a mere
    // wait look like a failure.
    ERR_clear_error();
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_) {
        return kHttpTlsObjectFailed;
    }
    if (SSL_set_fd(ssl_.get(), socket_) != 1) {
        return kHttpTlsBindFailed;
    }
    // The peer is checked against the name the client was given: an address literal
    // against the certificate's addresses, a host name against its names (and sent as the
    // server name).
    const std::string host = GetHost();
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl_.get());
    if (IsAddressLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) != 1) {
            return kHttpTlsObjectFailed;
        }
    } else {
        // A wildcard must fill its whole label: "*.b.c" can still match, "a*.b.c" cannot.
        X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl_.get(), host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
            return kHttpTlsObjectFailed;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    // The time-out covers the whole handshake, not one wait: with 5000 ms allowed and 3200 spent,
    // the next wait gets 1800.
    for (;;) {
        int result = 0;
        {
            CBrokenPipeGuard guard;
            result = SSL_connect(ssl_.get());
        }
        if (result == 1) {
            return kHttpOk;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            SetLastError(error == SSL_ERROR_SYSCALL ? errno : static_cast<int32_t>(SSL_get_verify_result(ssl_.get())));
            return kHttpTlsHandshakeFailed;
        }
        const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
        const int64_t left = static_cast<int64_t>(GetTimeout()) - spent;
        if (left <= 0 || !WaitForSocket(error == SSL_ERROR_WANT_WRITE, left)) {
            SetLastError(ETIMEDOUT);
            return kHttpTlsHandshakeTimeout;
        }
    }
}

// Must directly follow the failed call on the same thread. The answer names the direction the
// socket must be ready for, which may differ from the call's: a write can need a read first.
CHttpClientBase::EIo CHttpsClient::Classify(int result) {
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return EIo::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return EIo::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return EIo::Closed;
        case SSL_ERROR_SYSCALL:
            SetLastError(errno);
            return EIo::Failed;
        default:
            return EIo::Failed;
    }
}

CHttpClientBase::EIo CHttpsClient::Write(const char* data, size_t size, size_t& written) {
    if (!ssl_) {
        return EIo::Failed;
    }
    CBrokenPipeGuard guard;
    ERR_clear_error();
    // The context allows partial writes, so Done may come with written below size; the caller has
    // to go on from there.
    const int result = SSL_write_ex(ssl_.get(), data, size, &written) == 1 ? 1 : 0;
    return result == 1 ? EIo::Done : Classify(result);
}

CHttpClientBase::EIo CHttpsClient::Read(char* buffer, size_t size, size_t& got) {
    if (!ssl_) {
        return EIo::Failed;
    }
    CBrokenPipeGuard guard;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), buffer, size, &got) == 1 ? 1 : 0;
    return result == 1 ? EIo::Done : Classify(result);
}

// Bytes already decrypted no longer make the socket readable, so waiting on the socket alone could
// stall with data at hand.
bool CHttpsClient::HasBufferedData() { return ssl_ && SSL_pending(ssl_.get()) > 0; }

void CHttpsClient::CloseTransport() {
    if (ssl_) {
        CBrokenPipeGuard guard;
        // A first answer of 0 means our close notice went out but the peer's has not come; the
        // second call looks for it, and its result is not needed.
        if (SSL_is_init_finished(ssl_.get()) && SSL_shutdown(ssl_.get()) == 0) {
            SSL_shutdown(ssl_.get());
        }
        ERR_clear_error();
    }
    ssl_.reset();
}

CHttpClientBase::STransferCodes CHttpsClient::TransferCodes() const {
    return STransferCodes{kHttpTlsWriteFailed, kHttpTlsWriteTimeout, kHttpTlsReadFailed, kHttpTlsReadTimeout};
}

}  // namespace datareport
