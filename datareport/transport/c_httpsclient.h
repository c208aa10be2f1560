#pragma once

#include "datareport/crypto/openssl_handles.h"
#include "datareport/transport/c_httpclientbase.h"

namespace datareport {

// The client over TLS (port 443 by default). The peer must present a certificate that
// the shared TLS context trusts, for the host name (or address) the client was given; the
// name is sent with the handshake.
class CHttpsClient : public CHttpClientBase {
public:
    explicit CHttpsClient(bool directLookupOnly = false);
    ~CHttpsClient() override;

protected:
    int32_t CheckReady() override;
    int32_t OpenTransport() override;
    EIo Write(const char* data, size_t size, size_t& written) override;
    EIo Read(char* buffer, size_t size, size_t& got) override;
    bool HasBufferedData() override;
    void CloseTransport() override;
    STransferCodes TransferCodes() const override;

private:
    // Turns the answer of a TLS call into a transfer step.
    EIo Classify(int result);

    SslContextPtr context_;
    SslPtr ssl_;
};

}  // namespace datareport
