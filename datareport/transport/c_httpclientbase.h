#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "datareport/threads/c_thread.h"
#include "datareport/transport/c_addrinfoholder.h"
#include "datareport/transport/http_reply_parser.h"
#include "datareport/transport/http_result.h"

namespace datareport {

// The name look-up of every client: getaddrinfo, or a replacement with its signature (a
// resolver of the tests that answers slowly or with chosen addresses). Null restores
// getaddrinfo. The lists it gives are freed with freeaddrinfo.
using NameLookUpFunction = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** list);
void SetNameLookUpFunction(NameLookUpFunction function);

// What the plain and the secure client share: one connection at most, to one host and
// port, one request at a time, with every wait limited by the time-out. The two differ
// only in how bytes cross the connection, which they supply.
class CHttpClientBase {
public:
    virtual ~CHttpClientBase();
    CHttpClientBase(const CHttpClientBase&) = delete;
    CHttpClientBase& operator=(const CHttpClientBase&) = delete;

    void SetHost(const std::string& host) { host_ = host; }
    std::string GetHost() const { return host_; }
    void SetPort(uint16_t port) { port_ = port; }
    uint16_t GetPort() const { return port_; }
    // The limit of each connect, send and receive wait and of the look-up.
    void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }
    uint32_t GetTimeout() const { return timeout_; }
    // A kept connection whose last request went out this long ago or longer is closed
    // before the next request. May be called from any thread.
    void SetKeepAliveLimit(int32_t milliseconds);
    // The most reply bytes (head and body) a request takes.
    void SetReplyLimit(size_t bytes) { replyLimit_ = bytes; }

    // Sends one request and reads its reply. Returns an HttpResult; on kHttpOk the status
    // is 200. The connection stays open only when keep-alive was wanted, the reply
    // granted it and held nothing beyond its end.
    int32_t Request(bool keepAlive, bool post, const std::string& path, const std::string& body, bool wantBody,
                    int32_t& status, bool& replyKeepAlive, std::string& replyBody);

    // Ends the connection: a polite shutdown, at most 500 ms for what the peer still
    // sends, then the socket is closed.
    void Close();

    bool IsConnected() const { return socket_ >= 0; }
    // The errno (or resolver code) of the last failure; 0 after a success.
    int32_t GetLastError() const { return lastError_; }
    // Whether the next look-up runs on the calling thread (else on a look-up thread).
    bool LooksUpDirectly() const { return nextDirect_; }

    // The request text: request line and headers (then the body for a POST).
    std::string BuildRequestText(bool keepAlive, bool post, const std::string& path, const std::string& body) const;

protected:
    // directLookupOnly: never move look-ups to a thread, however slow.
    CHttpClientBase(bool directLookupOnly, uint16_t defaultPort);

    enum class EIo { Done, WantRead, WantWrite, Closed, Failed };

    // The codes each kind of client reports for its transfer failures.
    struct STransferCodes {
        int32_t sendFailed;
        int32_t sendTimeout;
        int32_t receiveFailed;
        int32_t receiveTimeout;
    };

    // Whether the client may send at all (the socket layer, for TLS the context):
    // kHttpOk or the code to fail with.
    virtual int32_t CheckReady() = 0;
    // Sets up the transport on the freshly connected socket_ (the TLS handshake).
    virtual int32_t OpenTransport() = 0;
    virtual EIo Write(const char* data, size_t size, size_t& written) = 0;
    virtual EIo Read(char* buffer, size_t size, size_t& got) = 0;
    // Bytes the transport has read from the socket but not handed out yet.
    virtual bool HasBufferedData() = 0;
    // Ends and frees the transport before the socket closes.
    virtual void CloseTransport() = 0;
    virtual STransferCodes TransferCodes() const = 0;

    // Waits until the socket is ready for reading or writing, at most milliseconds.
    bool WaitForSocket(bool forWriting, int64_t milliseconds);
    void SetLastError(int32_t error) { lastError_ = error; }

    int socket_ = -1;

private:
    class CLookUpJob;

    // kept: whether the connection is the one that was already open (else a new one, or
    // none after a failure).
    int32_t Connect(bool keepAlive, bool& kept);
    int32_t LookUp();
    int32_t ConnectToAddresses(const addrinfo* list);
    int32_t Send(const std::string& text, bool keepAlive);
    // replyStarted: whether any byte of a reply arrived (also when the reply then failed).
    int32_t Receive(bool wantBody, int32_t& status, bool& replyKeepAlive, std::string& replyBody, bool& reusable,
                    bool& replyStarted);
    // Whether a kept connection can carry another request: nothing arrived on it since
    // (data or the peer's close).
    bool IsIdleConnection();
    std::string LookUpKey() const;

    std::string host_;
    uint16_t port_;
    uint32_t timeout_ = 2000;
    std::mutex keepAliveLock_;
    int32_t keepAliveLimit_ = 60000;
    uint32_t lastSendTick_ = 0;
    size_t replyLimit_ = kDefaultReplyLimit;
    const bool fixedDirect_;
    bool nextDirect_;
    CThread lookUpThread_;
    std::shared_ptr<CAddrInfoHolder> addresses_;
    int32_t lastError_ = 0;
};

}  // namespace datareport
