// The TLS client against the stand-in analytics service: peers are verified (authority,
// name or address), the server name is sent, decrypted bytes waiting inside TLS are read
// before any wait, and TLS failures have their own codes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "datareport/transport/c_httpsclient.h"
#include "datareport/transport/socket_layer.h"

namespace {

using client_test::Get;
using client_test::kPatientMs;
using client_test::kShortMs;
using client_test::Outcome;
using client_test::RequestsSince;
using datareport::CHttpsClient;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;
using test_support::TempDirectory;
using test_support::TestAuthority;


constexpr const char* kScript = R"({
  "routes": {
    "/length": {"body": "secret hello"},
    "/chunked": {"chunks": ["sec", "ure"]},
    "/no-length": {"length": "none", "body": "the service closes without a TLS goodbye"},
    "/keep": {"keep_alive": true, "body": "kept"},
    "/one-record": {"keep_alive": true, "body_size": 3000},
    "/early-close": {"body": "0123456789", "close_after": 42},
    "/silence": {"silence": 5}
  }
})";

// Three authorities: one the client trusts, one it does not, and a trusted one whose
// server certificate names another host.
struct Authorities {
    TempDirectory folder;
    TestAuthority trusted;
    TestAuthority stranger;
    TestAuthority otherName;
    bool made = false;
};

Authorities& TestAuthorities() {
    static Authorities authorities;
    if (!authorities.made) {
        authorities.made =
            test_support::MakeTestAuthority(authorities.folder.Path() + "trusted", "Report Trusted", authorities.trusted) &&
            test_support::MakeTestAuthority(authorities.folder.Path() + "stranger", "Report Stranger",
                                            authorities.stranger) &&
            test_support::MakeTestAuthority(authorities.folder.Path() + "other", "Report Other", authorities.otherName,
                                            "DNS:other.vellmark.invalid");
    }
    return authorities;
}

// The trusted authorities: the first and the third (whose certificate has the wrong name).
std::string TrustFile() {
    static const std::string path = [] {
        const std::string file = TestAuthorities().folder.Path() + "trust.pem";
        std::ofstream(file) << test_support::ReadWholeFile(TestAuthorities().trusted.caCertificate)
                            << test_support::ReadWholeFile(TestAuthorities().otherName.caCertificate);
        return file;
    }();
    return path;
}

StandInHTTPServer& ServiceSignedBy(const TestAuthority& authority) {
    static std::map<std::string, std::unique_ptr<StandInHTTPServer>> services;
    std::unique_ptr<StandInHTTPServer>& service = services[authority.caCertificate];
    if (!service) {
        service = std::make_unique<StandInHTTPServer>();
        EXPECT_TRUE(client_test::StartService(*service, kScript, authority.serverCertificate, authority.serverKey))
            << service->ErrorOutput();
    }
    return *service;
}

class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(TestAuthorities().made);
        // Read when the context is made, so before the first start.
        datareport::SetTlsTrustFile(TrustFile());
    }

    void SetUp() override {
        ASSERT_TRUE(datareport::StartTlsLayer(true));
        UseService(TestAuthorities().trusted);
    }

    void UseService(const TestAuthority& authority) {
        service_ = &ServiceSignedBy(authority);
        ASSERT_NE(service_->Port(), 0);
        before_ = service_->Requests().size();
        client_.SetHost("127.0.0.1");
        client_.SetPort(static_cast<uint16_t>(service_->Port()));
        client_.SetTimeout(kPatientMs);
    }

    std::vector<RecordedRequest> NewRequests() const { return RequestsSince(*service_, before_); }

    CHttpsClient client_{true};
    StandInHTTPServer* service_ = nullptr;
    size_t before_ = 0;
};

TEST_F(HttpsClientTest, TrustedPeerByAddressAnswers) {
    const Outcome length = Get(client_, "/length");
    EXPECT_EQ(length.code, datareport::kHttpOk);
    EXPECT_EQ(length.body, "secret hello");
    const Outcome chunked = Get(client_, "/chunked");
    EXPECT_EQ(chunked.code, datareport::kHttpOk);
    EXPECT_EQ(chunked.body, "secure");
    const std::vector<RecordedRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].serverName, "") << "an address is not sent as a server name";
}

TEST_F(HttpsClientTest, HostNameIsSentAndChecked) {
    client_.SetHost("localhost");
    ASSERT_EQ(Get(client_, "/length").code, datareport::kHttpOk);
    const std::vector<RecordedRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].serverName, "localhost");
    EXPECT_EQ(requests[0].Header("Host"), "localhost");
}

TEST_F(HttpsClientTest, UntrustedAuthorityIsRejected) {
    UseService(TestAuthorities().stranger);
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpTlsHandshakeFailed);
    EXPECT_TRUE(NewRequests().empty()) << "nothing was sent to the unverified peer";
}

TEST_F(HttpsClientTest, CertificateForAnotherNameIsRejected) {
    UseService(TestAuthorities().otherName);
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpTlsHandshakeFailed);
    client_.SetHost("localhost");
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpTlsHandshakeFailed);
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HttpsClientTest, BytesWaitingInsideTlsAreReadWithoutWaiting) {
    // The service sends the 3000-byte body in one TLS record and keeps the connection
    // open: after the first 1024 bytes the rest sits decrypted inside TLS, and the socket
    // has nothing more to show.
    client_.SetTimeout(10000);
    const Outcome outcome = Get(client_, "/one-record", true);
    EXPECT_EQ(outcome.code, datareport::kHttpOk);
    EXPECT_EQ(outcome.body.size(), 3000u);
}

TEST_F(HttpsClientTest, KeptConnectionCarriesTheNextRequest) {
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    ASSERT_TRUE(client_.IsConnected());
    ASSERT_EQ(Get(client_, "/keep", true).code, datareport::kHttpOk);
    const std::vector<RecordedRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(HttpsClientTest, ReplyWithoutLengthIsCompleteAtItsHead) {
    // Read on to the close, such a reply ended in a read failure whenever the peer left
    // out the TLS goodbye, and its request counted as failed.
    const Outcome outcome = Get(client_, "/no-length");
    EXPECT_EQ(outcome.code, datareport::kHttpOk);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(NewRequests().size(), 1u);
}

TEST_F(HttpsClientTest, TransferFailuresHaveTheirTlsCodes) {
    EXPECT_EQ(Get(client_, "/early-close").code, datareport::kHttpTlsReadFailed);
    client_.SetTimeout(kShortMs);
    EXPECT_EQ(Get(client_, "/silence").code, datareport::kHttpTlsReadTimeout);
}

TEST_F(HttpsClientTest, TrustedAuthoritiesAreReadOnlyOnceAPeerIsConnected) {
    // A fresh layer whose trust file is not there yet.
    datareport::StopTlsLayer();
    const std::string later = TestAuthorities().folder.Path() + "later.pem";
    datareport::SetTlsTrustFile(later);
    ASSERT_TRUE(datareport::StartTlsLayer(false));
    // Neither a name that cannot be looked up nor a port that refuses reaches a peer.
    CHttpsClient unreached{true};
    unreached.SetTimeout(kPatientMs);
    unreached.SetHost("analytics.vellmark.invalid");
    EXPECT_EQ(Get(unreached, "/length").code, datareport::kHttpLookupFailed);
    unreached.SetHost("127.0.0.1");
    unreached.SetPort(static_cast<uint16_t>(test_support::UnusedLoopbackPort()));
    EXPECT_EQ(Get(unreached, "/length").code, datareport::kHttpConnectFailed);
    // The trust file appears only now: a context made by those attempts would not know
    // the service's authority.
    std::ofstream(later) << test_support::ReadWholeFile(TestAuthorities().trusted.caCertificate);
    const Outcome length = Get(client_, "/length");
    EXPECT_EQ(length.code, datareport::kHttpOk);
    EXPECT_EQ(length.body, "secret hello");
    datareport::StopTlsLayer();
    datareport::SetTlsTrustFile(TrustFile());
}

TEST_F(HttpsClientTest, NothingBeforeTheTlsLayerStarts) {
    datareport::StopTlsLayer();
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpNotStarted);
    ASSERT_TRUE(datareport::StartTlsLayer(false));
    EXPECT_EQ(Get(client_, "/length").code, datareport::kHttpOk);
}

}  // namespace
