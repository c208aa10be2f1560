/*
 * Checks the three steps from a reply body to a pin entry: parsing JSON into address texts,
 * picking one of them, and joining it with a host name and port. An unusable body is expected to
 * give an empty list, and an empty list an empty pick, so failure travels as emptiness. The tests
 * work on literal values and need no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "launcher/update/host_address_fallback.h"

namespace {

struct SReplyCase {
    std::string name;
    std::string body;
    // Expected result in reply order; empty when the body is unusable or every element is dropped.
    std::vector<std::string> addresses;
};

TEST(HostAddressFallbackTest, RepliesYieldOnlyAddressTexts) {
    const std::vector<SReplyCase> cases = {
        {"IPv4", R"({"ips": ["192.0.2.7"]})", {"192.0.2.7"}},
        {"IPv6", R"({"ips": ["2001:db8::1", "::1"]})", {"2001:db8::1", "::1"}},
        {"order kept", R"({"ips": ["10.0.0.3", "10.0.0.1", "10.0.0.2"]})", {"10.0.0.3", "10.0.0.1", "10.0.0.2"}},
        {"names, ports, blanks and options dropped",
         R"({"ips": ["example.invalid", "10.0.0.1:80", " 10.0.0.2", "10.0.0.3\n", "10.0.0.4 --x", "", "10.0.0.5"]})",
         {"10.0.0.5"}},
        {"out-of-range octets", R"({"ips": ["256.1.1.1", "1.2.3"]})", {}},
        {"non-text elements", R"({"ips": [1, null, true, ["10.0.0.1"], {"ip": "10.0.0.2"}]})", {}},
        {"empty array", R"({"ips": []})", {}},
        {"no ips", R"({"addresses": ["10.0.0.1"]})", {}},
        {"ips not an array", R"({"ips": "10.0.0.1"})", {}},
        {"not JSON", "10.0.0.1", {}},
        {"empty body", "", {}},
        {"array at the root", R"(["10.0.0.1"])", {}},
    };
    for (const SReplyCase& c : cases) {
        EXPECT_EQ(ParseHostAddressReply(c.body), c.addresses) << c.name;
    }
}

TEST(HostAddressFallbackTest, AnOversizedReplyIsNoAddressList) {
    // The padding alone is as long as the limit, so the JSON around it takes the body past it. The
    // body is well formed and holds a valid address, leaving its size as the only reason for an
    // empty result.
    const std::string pad(update_size::kHostAddressMaxReply, 'x');
    std::string body = R"({"ips": ["10.0.0.1"], "pad": ")" + pad + "\"}";
    EXPECT_TRUE(ParseHostAddressReply(body).empty());
}

TEST(HostAddressFallbackTest, PickIsOneOfTheAddressesAndSpreads) {
    EXPECT_EQ(PickHostAddress({}), "");
    EXPECT_EQ(PickHostAddress({"10.0.0.9"}), "10.0.0.9");
    const std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    std::set<std::string> seen;
    // With even picks, the chance of missing a given address every time is (2/3)^300, around
    // 10^-53.
    for (int i = 0; i < 300; ++i) {
        const std::string picked = PickHostAddress(addresses);
        ASSERT_NE(std::find(addresses.begin(), addresses.end(), picked), addresses.end()) << picked;
        seen.insert(picked);
    }
    // 300 seeded picks that keep choosing one address out of three are not random.
    EXPECT_EQ(seen.size(), addresses.size());
}

TEST(HostAddressFallbackTest, PinEntriesBracketIPv6) {
    EXPECT_EQ(MakeResolveEntry("mirror.test.invalid", 80, "192.0.2.1"), "mirror.test.invalid:80:192.0.2.1");
    // Colons already separate host, port and address, so an IPv6 address needs brackets.
    EXPECT_EQ(MakeResolveEntry("mirror.test.invalid", 8080, "2001:db8::1"), "mirror.test.invalid:8080:[2001:db8::1]");
}

}  // namespace
