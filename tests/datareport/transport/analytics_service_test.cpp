// The stand-in analytics service's enciphered replies (made with the openssl command)
// fetched with the library's client and deciphered by the library: the strategy reply
// and the device-configuration reply, with the built-in keys and with keys of the
// service's own.

#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "datareport/crypto/c_replycipher.h"
#include "datareport/crypto/des_cipher.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/text/byte_encoding.h"
#include "datareport/transport/c_httpclient.h"
#include "datareport/transport/socket_layer.h"
#include "foundation/documents/rapidjson_wrap.h"

namespace {

using client_test::Get;
using client_test::Outcome;
using test_support::StandInHTTPServer;

// Script() places this text inside a JSON string without escaping it, so it must hold no quotes,
// backslashes or line breaks.
const std::string kStrategy = "0001000200030004 strategy fields of fixed width";
// Script() repeats this text by hand in its escaped form; a change here needs the same change
// there.
const std::string kDeviceConfig = R"({"tzConfig":{"open":1}})";

// The keys argument goes in just before "routes", so it must be empty or end with a comma: an
// empty one gives {"routes": ...}, and "strategy_key": "Zq81x", becomes a member ahead of it.
std::string Script(const std::string& keys) {
    return R"({)" + keys + R"(
      "routes": {
        "/zhsdkinfo.php": {"strategy_plain": ")" + kStrategy + R"("},
        "/api/getDeviceConfig": {"device_config": {"plain": "{\"tzConfig\":{\"open\":1}}", "time": 1700000123}}
      }
    })";
}

class AnalyticsServiceTest : public ::testing::Test {
protected:
    void SetUp() override { datareport::StartSocketLayer(); }
    // The key texts are set through a free function and outlast the fixture, so they are set again
    // here to keep one test's keys out of the next.
    void TearDown() override { datareport::SetReplyKeyTexts("", ""); }

    // An ASSERT here leaves only this helper, not the calling test, so callers make it their last
    // step.
    void CheckRoundTrips(StandInHTTPServer& service) {
        datareport::CHttpClient client(true);
        client.SetHost("127.0.0.1");
        client.SetPort(static_cast<uint16_t>(service.Port()));
        client.SetTimeout(30000);

        const Outcome strategy = Get(client, "/zhsdkinfo.php?ver=1");
        ASSERT_EQ(strategy.code, datareport::kHttpOk);
        std::string plain;
        EXPECT_TRUE(datareport::CReplyCipher().Decipher(strategy.body, plain)) << strategy.body;
        EXPECT_EQ(plain, kStrategy);

        const Outcome device = Get(client, "/api/getDeviceConfig?sys=10&uid=u");
        ASSERT_EQ(device.code, datareport::kHttpOk);
        rapidjson::Document reply;
        ASSERT_TRUE(ParseJSONDocument(device.body.c_str(), reply)) << device.body;
        // RapidJSON's operator[] needs the member to exist, so all three are checked before the
        // reads below.
        ASSERT_TRUE(reply.IsObject() && reply.HasMember("code") && reply.HasMember("data") && reply.HasMember("time"));
        EXPECT_EQ(reply["code"].GetInt(), 1);
        // The key depends on the time inside the same reply, here 1700000123 from the script, so
        // it can't be prepared before the reply is parsed.
        const std::string keyText = datareport::DeviceConfigKeyText(reply["time"].GetInt());
        std::string config;
        // The data member is Base64 text over the enciphered bytes, so it is decoded first. The
        // comparison below is what catches a failed decipherment.
        datareport::DecipherDesEcb(keyText, datareport::Base64Decode(reply["data"].GetString()), config);
        EXPECT_EQ(config, kDeviceConfig);
    }
};

TEST_F(AnalyticsServiceTest, RepliesDecipherWithTheBuiltInKeys) {
    StandInHTTPServer service;
    ASSERT_TRUE(client_test::StartService(service, Script(""))) << service.ErrorOutput();
    CheckRoundTrips(service);
}

TEST_F(AnalyticsServiceTest, RepliesDecipherWithKeysOfTheServicesOwn) {
    StandInHTTPServer service;
    ASSERT_TRUE(client_test::StartService(service, Script(R"("strategy_key": "Zq81x", "device_key_suffix": "s3cond-k",)")))
        << service.ErrorOutput();
    // These must equal the two texts in the script above and be in place before the first reply is
    // deciphered.
    datareport::SetReplyKeyTexts("Zq81x", "s3cond-k");
    CheckRoundTrips(service);
}

}  // namespace
