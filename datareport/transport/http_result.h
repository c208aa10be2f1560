#pragma once

#include <cstdint>

namespace datareport {

// The result codes of a client's Request. Callers write them into their failure lines,
// so the numbers are fixed.
enum HttpResult : int32_t {
    kHttpOk = 0,                  // status 200, reply complete
    kHttpNotStarted = 1,          // the socket layer was not started
    kHttpNoHost = 2,              // no host set
    kHttpLookupFailed = 3,        // direct name look-up failed or gave no address
    kHttpLookupNoAddress = 4,     // threaded look-up ended without an address
    kHttpLookupTimeout = 5,       // threaded look-up did not end within the time-out
    kHttpSocketFailed = 6,        // socket not made
    kHttpNonBlockingFailed = 7,   // non-blocking mode not set
    kHttpConnectFailed = 8,       // connect failed (refused, unreachable, ...)
    kHttpConnectTimeout = 9,      // connect did not complete within the time-out
    kHttpSendFailed = 10,
    kHttpSendTimeout = 11,
    kHttpReceiveFailed = 12,      // receive failed or the peer closed before the reply was complete
    kHttpReceiveTimeout = 13,     // no reply data within the time-out
    kHttpMalformed = 14,          // status line, chunk size or chunk framing
    kHttpStatusNotOk = 15,        // reply complete, status not 200
    kHttpHolderFailed = 16,       // address holder not made
    kHttpNoAddress = 17,          // no address to connect to
    kHttpLookupDataFailed = 18,   // look-up thread data not made
    kHttpNoTlsContext = 19,
    kHttpTlsObjectFailed = 20,
    kHttpTlsBindFailed = 21,
    kHttpTlsHandshakeFailed = 22, // also: the peer's certificate or name did not verify
    kHttpTlsHandshakeTimeout = 23,
    kHttpTlsWriteFailed = 24,
    kHttpTlsWriteTimeout = 25,
    kHttpTlsReadFailed = 26,
    kHttpTlsReadTimeout = 27,
    kHttpReplyTooLarge = 28,      // the reply (or its declared length) is beyond the client's limit
    kHttpRequestRefused = 29,     // CR, LF or NUL in the host or the path
};

}  // namespace datareport
