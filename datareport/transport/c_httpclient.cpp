/*
 * Moves bytes over a non-blocking TCP socket for the base class, which does the connecting,
 * waiting and parsing. Write and Read repeat only after EINTR and turn other outcomes into EIo
 * values, on which the base polls and calls again or ends the request.
 */
#include "datareport/transport/c_httpclient.h"

#include <cerrno>
#include <sys/socket.h>

#include "datareport/transport/socket_layer.h"

namespace datareport {

CHttpClient::CHttpClient(bool directLookupOnly) : CHttpClientBase(directLookupOnly, 80) {}

// Close calls the virtual CloseTransport, so it has to run here: in the base destructor that call
// would be pure virtual.
CHttpClient::~CHttpClient() { Close(); }

int32_t CHttpClient::CheckReady() { return IsSocketLayerStarted() ? kHttpOk : kHttpNotStarted; }

CHttpClientBase::EIo CHttpClient::Write(const char* data, size_t size, size_t& written) {
    for (;;) {
        // A short count is normal, as the base sends the rest. MSG_NOSIGNAL makes a closed peer
        // show up as EPIPE instead of SIGPIPE.
        const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL);
        if (sent >= 0) {
            written = static_cast<size_t>(sent);
            return EIo::Done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return EIo::WantWrite;
        }
        SetLastError(errno);
        return EIo::Failed;
    }
}

CHttpClientBase::EIo CHttpClient::Read(char* buffer, size_t size, size_t& got) {
    for (;;) {
        const ssize_t count = ::recv(socket_, buffer, size, 0);
        if (count > 0) {
            got = static_cast<size_t>(count);
            return EIo::Done;
        }
        if (count == 0) {
            return EIo::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return EIo::WantRead;
        }
        SetLastError(errno);
        return EIo::Failed;
    }
}

CHttpClientBase::STransferCodes CHttpClient::TransferCodes() const {
    return STransferCodes{kHttpSendFailed, kHttpSendTimeout, kHttpReceiveFailed, kHttpReceiveTimeout};
}

}  // namespace datareport
