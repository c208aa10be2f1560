/*
 * Checks the counted start-up and release of the network layer and its look-up of local addresses.
 * Constructing a CNetwork adds one to a count shared by the whole process and Release takes one
 * away, so the fixture demands a count of 0 before each test and brings it back to 0 afterwards.
 * Log text goes into capturedLog, where the tests look for the look-up failure message.
 */
#include "system/c_network.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "foundation/text/c_logline.h"

namespace {

std::string capturedLog;

void CaptureLog(const std::string& text) {
    capturedLog += text;
}

// Answering false keeps a header out of the captured text, so tests can compare messages from
// position 0.
bool NoHeader() {
    return false;
}

const LogOutput kCapture{&CaptureLog, &NoHeader};

// A name that fails locally: a label longer than 63 bytes is refused before any query
// could leave the machine, and ".invalid" never resolves.
const std::string kUnresolvableName = std::string(70, 'x') + ".invalid";

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        capturedLog.clear();
        SetLogOutput(&kCapture);
        ASSERT_EQ(CNetwork::GetReferenceCount(), 0) << "a previous test left a start-up";
    }

    void TearDown() override {
        SetLogOutput(nullptr);
        // Leave the count at 0 for the next test whatever happened here.
        if (CNetwork::GetReferenceCount() > 0) {
            // Release needs an object, and constructing one adds a start-up: with 2 left over the
            // count becomes 3 and the loop runs three times.
            CNetwork releaser(kUnresolvableName);
            while (CNetwork::GetReferenceCount() > 0) {
                releaser.Release();
            }
        }
    }
};

TEST_F(NetworkTest, StartUpsAndReleasesPairUp) {
    CNetwork first(kUnresolvableName);
    EXPECT_EQ(CNetwork::GetReferenceCount(), 1);
    EXPECT_TRUE(CNetwork::IsStarted());
    CNetwork second(kUnresolvableName);
    CNetwork third(kUnresolvableName);
    EXPECT_EQ(CNetwork::GetReferenceCount(), 3);

    third.Release();
    second.Release();
    EXPECT_EQ(CNetwork::GetReferenceCount(), 1);
    EXPECT_TRUE(CNetwork::IsStarted()) << "still held by the first start-up";
    first.Release();
    EXPECT_EQ(CNetwork::GetReferenceCount(), 0);
    EXPECT_FALSE(CNetwork::IsStarted());
}

TEST_F(NetworkTest, ReleaseWithoutAStartUpDoesNothing) {
    CNetwork network(kUnresolvableName);
    // Only the first call has a start-up to give back; the other two must leave the count at 0
    // instead of taking it to -2.
    network.Release();
    network.Release();
    network.Release();
    EXPECT_EQ(CNetwork::GetReferenceCount(), 0);
    EXPECT_FALSE(CNetwork::IsStarted());
    CNetwork again(kUnresolvableName);
    EXPECT_EQ(CNetwork::GetReferenceCount(), 1) << "the count never went below 0";
    again.Release();
}

TEST_F(NetworkTest, FirstStartUpIgnoresBrokenPipes) {
    struct sigaction previous;
    struct sigaction defaults{};
    // The default action is put in place first, so finding SIG_IGN afterwards proves that the
    // constructor set it. The earlier action is restored at the end because signal actions belong
    // to the whole process.
    defaults.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaults, &previous), 0);

    CNetwork network(kUnresolvableName);
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    network.Release();

    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(NetworkTest, UnresolvableHostIsLoggedAndTheStartUpStillCounts) {
    CNetwork network(kUnresolvableName);
    // The start-up itself asks no name server.
    EXPECT_TRUE(capturedLog.empty()) << capturedLog;
    EXPECT_TRUE(network.GetLocalAddresses().empty());
    // rfind with start position 0 can match just at the beginning, so this means "starts with".
    EXPECT_EQ(capturedLog.rfind("gethostbyname() failed: ", 0), 0u) << capturedLog;
    EXPECT_GT(capturedLog.size(), std::string("gethostbyname() failed: \n").size())
        << "the resolver's reason follows the text";
    EXPECT_TRUE(network.GetLocalAddresses().empty());
    EXPECT_TRUE(CNetwork::IsStarted());
    network.Release();
    EXPECT_FALSE(CNetwork::IsStarted());
}

TEST_F(NetworkTest, OnlyTheFirstStartUpLooksTheHostUp) {
    CNetwork first(kUnresolvableName);
    capturedLog.clear();
    // This name does resolve, so the empty set shows that the second start-up skipped the look-up
    // rather than failed in it.
    CNetwork second("localhost");
    EXPECT_TRUE(second.GetLocalAddresses().empty());
    EXPECT_TRUE(capturedLog.empty()) << capturedLog;
    second.Release();
    first.Release();
}

TEST_F(NetworkTest, FirstStartUpNotesIPv4AddressesInDottedForm) {
    CNetwork network("localhost");
    EXPECT_TRUE(capturedLog.empty()) << capturedLog;
    ASSERT_FALSE(network.GetLocalAddresses().empty());
    EXPECT_EQ(network.GetLocalAddresses().count("127.0.0.1"), 1u);
    for (const std::string& address : network.GetLocalAddresses()) {
        in_addr parsed;
        // inet_pton answers 1 for a well-formed dotted IPv4 address and 0 for other text.
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    }
    network.Release();
}

TEST_F(NetworkTest, OwnHostNameStartUpLogsNothingWhenTheNameResolves) {
    CNetwork network;
    EXPECT_EQ(CNetwork::GetReferenceCount(), 1);
    const std::set<std::string> addresses = network.GetLocalAddresses();
    // The machine's own name resolves here (it is in the hosts file); where it does not,
    // the one line logged is the look-up failure, never a start-up failure.
    if (!capturedLog.empty()) {
        EXPECT_EQ(capturedLog.rfind("gethostbyname() failed: ", 0), 0u) << capturedLog;
    } else {
        EXPECT_FALSE(addresses.empty());
    }
    network.Release();
}

}  // namespace
