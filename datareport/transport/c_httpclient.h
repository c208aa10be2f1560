/*
 * Supplies the base class with a transport that is the bare TCP socket, with nothing to set up or
 * free beyond it.
 */
#pragma once

#include "datareport/transport/c_httpclientbase.h"

namespace datareport {

// The plain HTTP/1.1 client of the library (port 80 by default).
class CHttpClient : public CHttpClientBase {
public:
    explicit CHttpClient(bool directLookupOnly = false);
    ~CHttpClient() override;

protected:
    int32_t CheckReady() override;
    int32_t OpenTransport() override { return kHttpOk; }
    EIo Write(const char* data, size_t size, size_t& written) override;
    EIo Read(char* buffer, size_t size, size_t& got) override;
    // Read takes bytes straight from the socket, so a poll shows the base everything that is
    // waiting.
    bool HasBufferedData() override { return false; }
    void CloseTransport() override {}
    STransferCodes TransferCodes() const override;
};

}  // namespace datareport
