/*
 * Gives OpenSSL's C objects to std::unique_ptr, with a deleter for each type that calls its
 * matching free function, so that an early return releases them too.
 */
#pragma once

// Owners of the OpenSSL objects the library makes.

#include <memory>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace datareport {

struct CEvpMdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CEvpCipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct CEvpCipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// SSL_CTX_free drops one reference, and an SSL keeps its own on its context, so the two owners may
// go in either order.
struct CSslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

using EvpMdContextPtr = std::unique_ptr<EVP_MD_CTX, CEvpMdContextFree>;
using EvpCipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CEvpCipherContextFree>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, CEvpCipherFree>;
using SslPtr = std::unique_ptr<SSL, CSslFree>;
using SslContextPtr = std::unique_ptr<SSL_CTX, CSslContextFree>;

}  // namespace datareport
