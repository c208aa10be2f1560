// The server strategy: reading the fixed-width fields of its reply, and what a reply
// changes (fallback addresses, keep-alive limit, the stop-old-SDK switch).

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/pipeline/c_addresslist.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/strategy_reply.h"
#include "support/stand_in_server.h"

namespace {

using datareport::SStrategyReply;

// The parts of a strategy text, each already in its fixed-width form.
struct StrategyText {
    std::string getAddresses = "02" "09" "127.0.0.1" "08" "10.0.0.1";
    std::string postAddresses = "01" "07" "1.2.3.4";
    std::string thirdAddresses = "00";
    // Sixteen characters are accepted in this section, while the same length in an address section
    // makes the whole text unreadable.
    std::string fourth = "01" "16" "abcdefghijklmnop";
    std::string fifth = "00";
    // An entry here carries a value after its text: length "02", the text "ab", then exactly three
    // characters of value, padded on the right with spaces.
    std::string sixth = "01" "02" "ab" "7  ";
    std::string seventh = "00";
    // Six numbers of five digits with no count before them. The first is the keep-alive limit in
    // seconds, so "00030" reads as 30.
    std::string numbers = "00030" "00001" "00002" "00003" "00004" "00005";
    // These sections have four-digit counts: one entry of three characters, then three empty
    // sections.
    std::string lastSections = "0001" "03" "xyz" "0000" "0000" "0000";
    std::string switchDigit = "1";

    // Kept apart from Text() because the switch digit is the only part that may be absent; the
    // tests that cut the text or leave the digit out start from here.
    std::string WithoutSwitch() const {
        return getAddresses + postAddresses + thirdAddresses + fourth + fifth + sixth + seventh + numbers + lastSections;
    }
    std::string Text() const { return WithoutSwitch() + switchDigit; }
};

// The service's enciphering of a strategy text: 8 digits of its length, then AES-128-CBC
// (key and IV the MD5 digest of the strategy key, zero padding) in hex.
std::string Encipher(const std::string& plain) {
    datareport::CMD5 digest(datareport::GetStrategyKeyText());
    const std::string key = digest.Final();
    std::string padded = plain;
    // The outer remainder keeps a text that already fills its blocks from getting another one: 20
    // characters gain 12 zeros, 32 gain none.
    padded.append((16 - padded.size() % 16) % 16, '\0');
    std::string cipher(padded.size(), '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The first 16 bytes of the digest text serve as both the key and the IV, which is what
    // AES-128-CBC reads from each pointer.
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, keyBytes), 1);
    // With OpenSSL's own padding off, the whole blocks made above all come out of
    // EVP_EncryptUpdate, so cipher needs exactly padded.size() bytes and no final call follows.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    int length = 0;
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                                reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())),
              1);
    char header[16];
    // The length is that of the plain text, not of the padded one, so a reader can tell the text
    // from the zeros behind it. A text of 200 characters gives "00000200".
    std::snprintf(header, sizeof(header), "%08zu", plain.size());
    static const char kDigits[] = "0123456789abcdef";
    std::string reply = header;
    for (const char c : cipher) {
        // The cast comes before the shift because a char may be signed: a byte of 0x80 or more
        // would otherwise give a negative index into kDigits.
        reply.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        reply.push_back(kDigits[static_cast<unsigned char>(c) & 0x0F]);
    }
    return reply;
}

// The limit stands behind seven sections of varying length, so reading 30 also shows that each of
// them was stepped over by its exact size.
TEST(StrategyReplyTest, AWholeTextGivesAddressesLimitAndSwitch) {
    SStrategyReply reply;
    ASSERT_TRUE(datareport::ReadStrategyText(StrategyText().Text(), reply));
    EXPECT_EQ(reply.getFallback, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(reply.postFallback, (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_EQ(reply.keepAliveSeconds, 30u);
    EXPECT_TRUE(reply.hasSwitch);
    EXPECT_EQ(reply.switchDigit, 1u);
}

TEST(StrategyReplyTest, TheSwitchDigitIsOptional) {
    SStrategyReply reply;
    ASSERT_TRUE(datareport::ReadStrategyText(StrategyText().WithoutSwitch(), reply));
    EXPECT_FALSE(reply.hasSwitch);
    EXPECT_EQ(reply.getFallback.size(), 2u);
}

TEST(StrategyReplyTest, FieldRulesDecideWhetherTheTextReads) {
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*change)(StrategyText&);
        bool reads;
    };
    const Case cases[] = {
        {"address of 16 in the first section", [](StrategyText& t) { t.getAddresses = "01" "16" "1234567890123456"; }, false},
        {"address of 16 in the third section", [](StrategyText& t) { t.thirdAddresses = "01" "16" "1234567890123456"; },
         false},
        {"address of 15 in the first section", [](StrategyText& t) { t.getAddresses = "01" "15" "123.123.123.123"; }, true},
        {"value of a digit and two spaces", [](StrategyText& t) { t.sixth = "01" "01" "a" "7  "; }, true},
        {"value led by a space", [](StrategyText& t) { t.sixth = "01" "01" "a" " 7 "; }, false},
        {"lone minus sign", [](StrategyText& t) { t.sixth = "01" "01" "a" "-  "; }, false},
        {"negative value", [](StrategyText& t) { t.sixth = "01" "01" "a" "-42"; }, true},
        {"digits after a space", [](StrategyText& t) { t.seventh = "01" "01" "a" "4 x"; }, true},
        {"letter in a value", [](StrategyText& t) { t.seventh = "01" "01" "a" "4x "; }, false},
        {"count with a plus", [](StrategyText& t) { t.postAddresses = "+1" "07" "1.2.3.4"; }, true},
        {"count of a plus and a space", [](StrategyText& t) { t.thirdAddresses = "+ "; }, false},
        {"letter in a count", [](StrategyText& t) { t.fifth = "0x"; }, false},
        {"space in a length", [](StrategyText& t) { t.fourth = "01" " 3" "abc"; }, false},
        {"letter in a number", [](StrategyText& t) { t.numbers = "0003a" "00001" "00002" "00003" "00004" "00005"; },
         false},
    };
    for (const Case& test : cases) {
        // Each case starts from a fresh default text, so the result depends on the one field it
        // changes.
        StrategyText text;
        test.change(text);
        SStrategyReply reply;
        EXPECT_EQ(datareport::ReadStrategyText(text.Text(), reply), test.reads) << test.what;
    }
}

// Unlike a count, where a plus without a digit fails the whole text, a switch without a digit is
// treated as missing and the rest is still used.
TEST(StrategyReplyTest, ASwitchThatIsOnlyAPlusIsNotThere) {
    StrategyText text;
    text.switchDigit = "+";
    SStrategyReply reply;
    ASSERT_TRUE(datareport::ReadStrategyText(text.Text(), reply));
    EXPECT_FALSE(reply.hasSwitch);
}

TEST(StrategyReplyTest, EveryCutBeforeTheSwitchFailsAndChangesNothing) {
    const std::string whole = StrategyText().WithoutSwitch();
    for (size_t length = 0; length < whole.size(); ++length) {
        SStrategyReply reply;
        // The 99 marks the reply as untouched. Most cuts fall behind good address sections, so the
        // reply may be filled in only once the whole text has been read.
        reply.keepAliveSeconds = 99;
        EXPECT_FALSE(datareport::ReadStrategyText(whole.substr(0, length), reply)) << length;
        EXPECT_EQ(reply.keepAliveSeconds, 99u);
        EXPECT_TRUE(reply.getFallback.empty());
    }
}

TEST(StrategyReplyTest, EmptyEntriesCountButAddNothing) {
    StrategyText text;
    // The count of three includes the two entries of length "00". Leaving them out of the count
    // would shift all that follows.
    text.getAddresses = "03" "00" "07" "1.2.3.4" "00";
    SStrategyReply reply;
    ASSERT_TRUE(datareport::ReadStrategyText(text.Text(), reply));
    EXPECT_EQ(reply.getFallback, (std::vector<std::string>{"1.2.3.4"}));
}

TEST(StrategyReplyTest, EncipheredRepliesReadAndGarbageDoesNot) {
    SStrategyReply reply;
    ASSERT_TRUE(datareport::ReadStrategyReply(Encipher(StrategyText().Text()), reply));
    EXPECT_EQ(reply.keepAliveSeconds, 30u);
    // In turn: nothing at all, less than the eight digits of the length, characters that are not
    // hex, a reply cut to 40 characters (the length and one 16-byte block, too little for the
    // announced text), and a length of zero.
    for (const std::string& garbage : {std::string(), std::string("0000"), std::string("00000016zz"),
                                      Encipher(StrategyText().Text()).substr(0, 40), std::string("00000000")}) {
        EXPECT_FALSE(datareport::ReadStrategyReply(garbage, reply)) << garbage;
    }
}

TEST(StrategyReplyTest, KeepAliveSecondsBecomeMillisecondsAndSaturate) {
    EXPECT_EQ(datareport::KeepAliveMilliseconds(60), 60000u);
    // 4294967 seconds is the largest whole number whose milliseconds fit in 32 bits; one second
    // more would give 4294968000, above 4294967295, and is held at that maximum.
    EXPECT_EQ(datareport::KeepAliveMilliseconds(4294967), 4294967000u);
    EXPECT_EQ(datareport::KeepAliveMilliseconds(4294968), 4294967295u);
}

datareport::SServiceEndpoints UnreachableEndpoints() {
    const uint16_t port = static_cast<uint16_t>(test_support::UnusedLoopbackPort());
    datareport::SServiceEndpoints endpoints;
    endpoints.report = {"127.0.0.1", port};
    endpoints.strategy = {"127.0.0.1", port};
    endpoints.deviceConfig = {"127.0.0.1", port};
    // The fallback addresses come from a range reserved for documentation. The two lists differ in
    // size and content, so a mix-up between them would show; the device configuration gets no
    // list.
    endpoints.getFallback = {"192.0.2.1"};
    endpoints.postFallback = {"192.0.2.2", "192.0.2.3"};
    return endpoints;
}

TEST(StrategyTest, AReplyReplacesListsAndLimitOnceAndSetsTheSwitch) {
    datareport::CStrategy strategy(nullptr, UnreachableEndpoints());
    std::atomic<bool> stopOldSdk{false};
    // The fetch fails at once (nothing listens); it only hands the switch over.
    strategy.Start(&stopOldSdk);
    // The fetch has to be over before TakeReply is called below, so that only the replies handed
    // in here change the strategy.
    strategy.Join();
    EXPECT_EQ(strategy.KeepAliveLimit(), 60000u);
    EXPECT_EQ(strategy.GetFallbackList().Snapshot(), (std::vector<std::string>{"192.0.2.1"}));

    StrategyText text;
    // The first reply repeats the 60 seconds the strategy starts with; the second one, with 30, is
    // what shows that the limit is taken over.
    text.numbers = "00060" "00001" "00002" "00003" "00004" "00005";
    const std::string first = Encipher(text.Text());
    EXPECT_TRUE(strategy.TakeReply(first));
    EXPECT_EQ(strategy.KeepAliveLimit(), 60000u);
    EXPECT_EQ(strategy.GetFallbackList().Snapshot(), (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(strategy.PostFallbackList().Snapshot(), (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_TRUE(stopOldSdk.load());

    // The same reply again is not read again; a new one is.
    strategy.GetFallbackList().Replace({});
    EXPECT_FALSE(strategy.TakeReply(first));
    EXPECT_TRUE(strategy.GetFallbackList().Snapshot().empty());
    text.numbers = "00030" "00001" "00002" "00003" "00004" "00005";
    text.switchDigit = "0";
    EXPECT_TRUE(strategy.TakeReply(Encipher(text.Text())));
    EXPECT_EQ(strategy.KeepAliveLimit(), 30000u);
    EXPECT_FALSE(stopOldSdk.load());
}

TEST(StrategyTest, AReplyThatDoesNotReadChangesNothingAndIsNotReadAgain) {
    datareport::CStrategy strategy(nullptr, UnreachableEndpoints());
    StrategyText text;
    // One address of 16 characters spoils the whole reply: its other sections are well formed, yet
    // none of them may be applied.
    text.getAddresses = "01" "16" "1234567890123456";
    const std::string bad = Encipher(text.Text());
    EXPECT_FALSE(strategy.TakeReply(bad));
    EXPECT_FALSE(strategy.TakeReply(bad));
    EXPECT_FALSE(strategy.TakeReply(""));
    EXPECT_EQ(strategy.GetFallbackList().Snapshot(), (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_EQ(strategy.KeepAliveLimit(), 60000u);
    // The built-in hosts stay as they were given.
    EXPECT_EQ(strategy.ReportHost().host, "127.0.0.1");
    EXPECT_TRUE(strategy.DeviceConfigFallbackList().Snapshot().empty());
}

TEST(AddressListTest, PickingFromAnEmptyListGivesNothing) {
    datareport::CAddressList list;
    EXPECT_EQ(list.Pick(), "");
    // With a single entry the result is certain, however the list chooses.
    list.Replace({"10.0.0.7"});
    EXPECT_EQ(list.Pick(), "10.0.0.7");
}

}  // namespace
