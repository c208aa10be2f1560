// Secure requests trust the system store plus "ca-bundle.crt", check the host name, and a
// refused secure start is never sent again in clear text.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "net/c_truststore.h"

namespace {

using http_test::HTTPTest;
using test_support::StandInHTTPServer;
using test_support::TempDirectory;
using test_support::TestAuthority;

// Two authorities that know nothing of each other, and a server signed by each.
struct TrustWorld {
    TempDirectory folder;
    TestAuthority known;
    TestAuthority stranger;
    TestAuthority misnamed;  // its server certificate names another host
    StandInHTTPServer knownServer;
    StandInHTTPServer strangerServer;
    StandInHTTPServer misnamedServer;
    bool ready = false;

    TrustWorld() {
        ready = folder.IsValid() &&
                test_support::MakeTestAuthority(folder.Path() + "known", "Known Test", known) &&
                test_support::MakeTestAuthority(folder.Path() + "stranger", "Stranger Test", stranger) &&
                test_support::MakeTestAuthority(folder.Path() + "misnamed", "Misnamed Test", misnamed,
                                                "DNS:elsewhere.invalid") &&
                knownServer.Start("", known.serverCertificate, known.serverKey) &&
                strangerServer.Start("", stranger.serverCertificate, stranger.serverKey) &&
                misnamedServer.Start("", misnamed.serverCertificate, misnamed.serverKey);
    }
};

TrustWorld& World() {
    static TrustWorld world;
    return world;
}

enum class Bundle { kKnownCA, kStrangerCA, kBoth, kMissing, kEmpty, kGarbage };

struct TrustCase {
    const char* name;
    Bundle bundle;
    bool strangerServer;
    const char* host;
    int32_t state;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class HTTPSTest : public HTTPTest {
protected:
    void SetUp() override {
        HTTPTest::SetUp();
        ASSERT_TRUE(World().ready) << World().knownServer.ErrorOutput() << World().strangerServer.ErrorOutput()
                                   << World().misnamedServer.ErrorOutput();
    }

    void PrepareBundle(Bundle bundle) {
        const std::string path = root_.Path() + CHTTPRequest::kCABundlePath;
        std::remove(path.c_str());
        switch (bundle) {
            case Bundle::kKnownCA:
                WriteBundle(World().known.caCertificate);
                break;
            case Bundle::kStrangerCA:
                WriteBundle(World().stranger.caCertificate);
                break;
            case Bundle::kBoth:
                std::ofstream(path) << test_support::ReadWholeFile(World().stranger.caCertificate)
                                    << test_support::ReadWholeFile(World().known.caCertificate);
                break;
            case Bundle::kMissing:
                break;
            case Bundle::kEmpty:
                std::ofstream(path).flush();
                break;
            case Bundle::kGarbage:
                std::ofstream(path) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
                break;
        }
    }

    // Reading the system's certificates costs a run far more than a connection: a run whose
    // requests all go in clear never reads them, and the first secure connection reads them
    // once. Checked in a process of its own, which nothing secure has touched before; it
    // answers 0 when that holds, and says what went wrong otherwise.
    int CheckSystemStoreReads() {
        CTrustStore& trust = CTrustStore::Get();
        StandInHTTPServer clear;
        if (!clear.Start("")) {
            std::fprintf(stderr, "no server in clear: %s\n", clear.ErrorOutput().c_str());
            return 2;
        }
        for (int i = 0; i < 2; ++i) {
            CHTTPRequest* request = Spawn();
            request->SetTargetURL(clear.Target("/x"));
            if (SendAndWait(request, CHTTPRequest::kMethodGet) != CRequestBase::kStateDone) {
                std::fprintf(stderr, "the request in clear failed: %s\n", request->GetError().c_str());
                return 3;
            }
        }
        if (trust.GetSystemLoadCount() != 0) {
            std::fprintf(stderr, "requests in clear read the system's store\n");
            return 4;
        }
        PrepareBundle(Bundle::kKnownCA);
        for (int i = 0; i < 2; ++i) {
            CHTTPRequest* request = Spawn();
            request->SetTargetURL(World().knownServer.Target("/x"));
            if (SendAndWait(request, CHTTPRequest::kMethodGet, true) != CRequestBase::kStateDone) {
                std::fprintf(stderr, "the secure request failed: %s\n", request->GetError().c_str());
                return 5;
            }
        }
        if (trust.GetSystemLoadCount() != 1) {
            std::fprintf(stderr, "the system's store was read %u times\n", trust.GetSystemLoadCount());
            return 6;
        }
        std::fprintf(stderr, "read once\n");
        return 0;
    }
};

class HTTPSTrustTest : public HTTPSTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(HTTPSTrustTest, PeerMustChainToTheBundleOrTheSystem) {
    const TrustCase& c = GetParam();
    PrepareBundle(c.bundle);
    const StandInHTTPServer& server = c.strangerServer ? World().strangerServer : World().knownServer;
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(std::string(c.host) + ":" + std::to_string(server.Port()) + "/x");
    EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet, true), c.state) << request->GetError();
    if (c.state == CRequestBase::kStateDone) {
        EXPECT_EQ(request->GetStatusCode(), 200);
        EXPECT_EQ(request->GetResponse(), "ok");
        EXPECT_EQ(server.Requests().size() > 0, true);
    } else {
        EXPECT_EQ(request->GetResponse(), "");
        EXPECT_NE(request->GetError(), "");
    }
    EXPECT_EQ(request->GetLastURL().rfind("https://", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, HTTPSTrustTest,
    ::testing::Values(TrustCase{"KnownCA", Bundle::kKnownCA, false, "127.0.0.1", CRequestBase::kStateDone},
                      TrustCase{"KnownCAByName", Bundle::kKnownCA, false, "localhost", CRequestBase::kStateDone},
                      TrustCase{"SecondOfTwo", Bundle::kBoth, false, "127.0.0.1", CRequestBase::kStateDone},
                      TrustCase{"UnknownSigner", Bundle::kKnownCA, true, "127.0.0.1", CRequestBase::kStateFailed},
                      TrustCase{"OtherCAOnly", Bundle::kStrangerCA, false, "127.0.0.1", CRequestBase::kStateFailed},
                      TrustCase{"NoBundle", Bundle::kMissing, false, "127.0.0.1", CRequestBase::kStateFailed},
                      TrustCase{"EmptyBundle", Bundle::kEmpty, false, "127.0.0.1", CRequestBase::kStateFailed},
                      TrustCase{"GarbageBundle", Bundle::kGarbage, false, "127.0.0.1", CRequestBase::kStateFailed}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST_F(HTTPSTest, CertificateForAnotherHostIsRefused) {
    // The bundle trusts the signer, but the certificate names neither 127.0.0.1 nor localhost.
    WriteBundle(World().misnamed.caCertificate);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        CHTTPRequest* request = Spawn();
        request->SetTargetURL(std::string(host) + ":" + std::to_string(World().misnamedServer.Port()) + "/x");
        EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet, true), CRequestBase::kStateFailed) << host;
        EXPECT_NE(request->GetError(), "") << host;
    }
    EXPECT_TRUE(World().misnamedServer.Requests().empty());
}

TEST_F(HTTPSTest, BundleIsReadAgainForEachConnection) {
    PrepareBundle(Bundle::kMissing);
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(World().knownServer.Target("/x"));
    ASSERT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet, true), CRequestBase::kStateFailed);
    PrepareBundle(Bundle::kKnownCA);
    EXPECT_EQ(SendAndWait(request, CHTTPRequest::kMethodGet, true), CRequestBase::kStateDone) << request->GetError();
}

TEST_F(HTTPSTest, TrustStoreIsSharedUntilTheBundleChanges) {
    CTrustStore& trust = CTrustStore::Get();
    auto request = [this](const StandInHTTPServer& server, const char* host) {
        CHTTPRequest* made = Spawn();
        made->SetTargetURL(std::string(host) + ":" + std::to_string(server.Port()) + "/x");
        return SendAndWait(made, CHTTPRequest::kMethodGet, true);
    };
    PrepareBundle(Bundle::kKnownCA);
    EXPECT_EQ(request(World().knownServer, "127.0.0.1"), CRequestBase::kStateDone);
    const uint32_t builds = trust.GetBuildCount();
    // New connections with the same bundle share the store made for it.
    EXPECT_EQ(request(World().strangerServer, "127.0.0.1"), CRequestBase::kStateFailed);
    EXPECT_EQ(request(World().misnamedServer, "127.0.0.1"), CRequestBase::kStateFailed);
    EXPECT_EQ(trust.GetBuildCount(), builds);
    // A changed bundle makes a new store, which trusts what the bundle now holds and no
    // longer what it held (each check on a connection of its own: the host names differ).
    PrepareBundle(Bundle::kStrangerCA);
    EXPECT_EQ(request(World().strangerServer, "localhost"), CRequestBase::kStateDone);
    EXPECT_EQ(trust.GetBuildCount(), builds + 1);
    PrepareBundle(Bundle::kMissing);
    EXPECT_EQ(request(World().knownServer, "localhost"), CRequestBase::kStateFailed);
    EXPECT_EQ(trust.GetBuildCount(), builds + 2);
    // The system's certificates were read once in this whole run.
    EXPECT_EQ(trust.GetSystemLoadCount(), 1u);
}

TEST_F(HTTPSTest, SystemStoreIsReadForSecureConnectionsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit, so that the stand-in servers the process started stop with it (they
    // would otherwise hold the death test's pipe open). It runs no destructor of the test
    // itself, so the test's folder of this process (a run of its own, not the parent's)
    // goes first.
    EXPECT_EXIT(
        {
            const int code = CheckSystemStoreReads();
            std::error_code ignored;
            std::filesystem::remove_all(root_.Path(), ignored);
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "read once");
}

TEST_F(HTTPSTest, RefusedSecureStartIsNeverResentInClear) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(World().knownServer.Target("/x"));
    manager_->Shutdown();  // from now on the multi handle refuses every start

    EXPECT_FALSE(request->SendSecureRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    EXPECT_TRUE(request->HasStartFailed());

    EXPECT_FALSE(request->SendRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetLastURL(), "https://" + World().knownServer.Target("/x"));
    EXPECT_TRUE(request->HasStartFailed());
}

TEST_F(HTTPSTest, RefusedClearStartMayBeResentInClear) {
    CHTTPRequest* request = Spawn();
    request->SetTargetURL(World().knownServer.Target("/x"));
    manager_->Shutdown();
    EXPECT_FALSE(request->SendRequest(CHTTPRequest::kMethodGet));
    EXPECT_TRUE(request->HasStartFailed());
    EXPECT_FALSE(request->SendRequest(CHTTPRequest::kMethodGet));
    EXPECT_EQ(request->GetLastURL(), "http://" + World().knownServer.Target("/x"));
}

}  // namespace
