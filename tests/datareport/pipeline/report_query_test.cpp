// How an event becomes a signed report request: key shortening, the merge with the
// common parameters, the escaped query, the signature (checked against OpenSSL's own
// MD5) and the small texts of the pipeline.

#include <gtest/gtest.h>

#include <string>

#include "datareport/crypto/reply_keys.h"
#include "datareport/pipeline/report_query.h"
#include "datareport/pipeline/report_texts.h"
#include "report_test_support.h"

namespace {

using datareport::KeyValueMap;

using report_test::OpenSslMd5Hex;

struct ShortenCase {
    KeyValueMap event;
    KeyValueMap expected;
};

TEST(ReportQueryTest, LongKeysAreShortenedAndTheLaterKeyWins) {
    const ShortenCase cases[] = {
        {{{"eid", "run"}, {"src", "x"}}, {{"eid", "run"}, {"src", "x"}}},
        {{{"duration", "5"}, {"channel", "c"}, {"net_version", "4"}}, {{"dur", "5"}, {"cha", "c"}, {"nve", "4"}}},
        // "act" comes before "action" in key order, so the value of "action" wins.
        {{{"act", "short"}, {"action", "long"}}, {{"act", "long"}}},
        // "game_server" comes before "gse", so the value of "gse" wins.
        {{{"game_server", "long"}, {"gse", "short"}}, {{"gse", "short"}}},
        {{{"duration", "7"}, {"dur", "3"}}, {{"dur", "7"}}},
    };
    for (const ShortenCase& test : cases) {
        KeyValueMap event = test.event;
        datareport::ShortenKeys(event);
        EXPECT_EQ(event, test.expected);
    }
    EXPECT_EQ(datareport::ReportKeyTable().size(), 23u);
}

TEST(ReportQueryTest, QueryMergesCommonParametersAndTakesTheActOut) {
    const KeyValueMap common = {{"session_id", "s-1"}, {"sdk_ver", "common-sdk"},
                                {"telvo_mid", "stale"}, {"cha", "common-channel"}};
    struct Case {
        KeyValueMap event;
        std::string query;
        std::string act;
    };
    const Case cases[] = {
        // Without "act" the act is the action-log one; common values fill what the event lacks.
        {{{"eid", "run"}}, "cha=common-channel&eid=run&sdk_ver=common-sdk&session_id=s-1&telvo_mid=HW", "ods_action_log"},
        // The event's own values win, shortened keys included; "extra" goes nowhere.
        {{{"act", "custom"}, {"channel", "mine"}, {"telvo_mid", "own"}, {"sdk_ver", "own-sdk"}, {"extra", "secret"}},
         "cha=mine&sdk_ver=own-sdk&session_id=s-1&telvo_mid=own", "custom"},
        // An event that is only its act still carries the common parameters.
        {{{"act", "only"}}, "cha=common-channel&sdk_ver=common-sdk&session_id=s-1&telvo_mid=HW", "only"},
        // Values that would add or split a pair are escaped, so an id with a space arrives whole.
        {{{"eid", "update begin"}, {"desc", "a&b=c+d#e%"}},
         "cha=common-channel&desc=a%26b%3Dc%2Bd%23e%25&eid=update%20begin&sdk_ver=common-sdk&session_id=s-1&telvo_mid=HW",
         "ods_action_log"},
    };
    for (const Case& test : cases) {
        std::string query = "stale";
        std::string act = "stale";
        datareport::BuildQuery(test.event, common, "HW", query, act);
        EXPECT_EQ(query, test.query);
        EXPECT_EQ(act, test.act);
    }
}

TEST(ReportQueryTest, SdkVersionDefaultsWhenNoOneNamesIt) {
    std::string query;
    std::string act;
    datareport::BuildQuery({{"eid", "x"}}, {}, "HW", query, act);
    EXPECT_EQ(query, "eid=x&sdk_ver=zr-cpp-2.2.5&telvo_mid=HW");
}

TEST(ReportQueryTest, SignedContentIsKeyedWithOpenSslsMd5OfActTimeAndSigningKey) {
    const int64_t time = 1700000000;
    const std::string expectedKey = OpenSslMd5Hex("custom1700000000" + datareport::GetSigningKeyText());
    EXPECT_EQ(datareport::GetSigningKeyText().size(), 13u);
    EXPECT_EQ(datareport::BuildSignedContent("eid=x", "custom", time), "&key=" + expectedKey + "&time=1700000000&eid=x");
    EXPECT_EQ(datareport::BuildSignedContent("&eid=x", "custom", time), "&key=" + expectedKey + "&time=1700000000&eid=x");
    EXPECT_EQ(datareport::BuildSignedContent("", "custom", time), "&key=" + expectedKey + "&time=1700000000");
    // Times on the wire are the low 32 bits, signed.
    EXPECT_EQ(datareport::WireTimeText(4294967296LL + 5), "5");
    EXPECT_EQ(datareport::WireTimeText(2147483648LL), "-2147483648");
    EXPECT_EQ(datareport::MakeSignature(""), "");
}

TEST(ReportQueryTest, SignedRequestCarriesANewIdAndTheClocksTime) {
    report_test::ScopedFixedClock clock;
    std::string path;
    std::string content;
    std::string reportId;
    int64_t requestTime = 0;
    datareport::BuildSignedRequest("eid=x", "odd act", path, content, reportId, requestTime);
    EXPECT_EQ(path, "/d.gif?rid=odd%20act&smkdata=0");
    EXPECT_EQ(requestTime, report_test::kFixedMilliseconds / 1000);
    EXPECT_EQ(content, datareport::BuildSignedContent("eid=x", "odd act", requestTime));
    ASSERT_EQ(reportId.size(), 32u);
    EXPECT_EQ(reportId.find_first_not_of("0123456789abcdef"), std::string::npos) << reportId;
    std::string second;
    datareport::BuildSignedRequest("eid=x", "odd act", path, content, second, requestTime);
    EXPECT_NE(second, reportId);
}

TEST(ReportQueryTest, UrlEscapeKeepsTheAllowedMarksAndEscapesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"!$'()*-./:;<>?[]^_{|}~@`", "!$'()*-./:;<>?[]^_{|}~@`"},
        {" ", "%20"},
        {"&", "%26"},
        {"=+#%,\"\\", "%3D%2B%23%25%2C%22%5C"},
        {std::string("\xE4\x7F\x01", 3), "%E4%7F%01"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(datareport::UrlEscape(in), out) << in;
    }
}

TEST(ReportQueryTest, LocalTimeTextsFollowTheClock) {
    report_test::ScopedFixedClock clock;  // 2023-11-14 22:13:20.123 UTC
    EXPECT_EQ(datareport::LocalTimeStamp(), "20231114221320123");
    EXPECT_EQ(datareport::LocalTimeText(), "20231114221320");
    EXPECT_EQ(datareport::TimeField(), "1700000000\t");
    clock.Advance(5000);
    EXPECT_EQ(datareport::SecondsSince(1700000000), 5.0);
}

}  // namespace
