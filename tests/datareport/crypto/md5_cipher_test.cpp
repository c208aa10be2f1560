// MD5, the byte encodings and the deciphering of the service's two enciphered replies,
// checked against cipher texts that the tests make with OpenSSL themselves.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/c_replycipher.h"
#include "datareport/crypto/des_cipher.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/text/byte_encoding.h"

namespace {

using datareport::CMD5;
using datareport::CReplyCipher;

// ---- MD5 ------------------------------------------------------------------------------------

struct DigestCase {
    std::string text;
    // Kept in lower case because both HexDigest and HexText are compared with it as text.
    std::string hex;
};

// The lengths matter as much as the letters. A 62-byte text leaves no room in its block for the
// padding byte and the 8-byte length (62 + 1 + 8 = 71, more than 64), and the 80-byte text runs
// past one block by itself, so both need a second block. The shorter texts fit in one.
TEST(Md5Test, RfcVectors) {
    const std::vector<DigestCase> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(CMD5(c.text).HexDigest(), c.hex) << '"' << c.text << '"';
        // Final gives the 16 raw bytes that the cipher tests use as a key, so they must spell the
        // same digest as HexDigest.
        EXPECT_EQ(datareport::HexText(CMD5(c.text).Final()), c.hex);
    }
}

TEST(Md5Test, DigestCanBeReadAndContinued) {
    CMD5 digest("message ");
    // Reading must leave the running state open. If the closing padding went into it, the second
    // read and the later Update would give other digests.
    const std::string early = digest.HexDigest();
    EXPECT_EQ(digest.HexDigest(), early) << "read twice, the same digest";
    EXPECT_EQ(early, CMD5("message ").HexDigest());
    digest.Update("digest");
    EXPECT_EQ(digest.HexDigest(), "f96b697d7cb7938d525a2f31aaf161d0") << "as if both parts were joined";
    // Across the 64-byte block boundary, in uneven pieces.
    const std::string text(200, 'q');
    CMD5 pieces;
    // 200 bytes in steps of 37 make five full pieces and a last one of 15, which substr shortens
    // by itself. The boundaries at 64, 128 and 192 all fall inside a piece.
    for (size_t i = 0; i < text.size(); i += 37) {
        pieces.Update(text.substr(i, 37));
    }
    EXPECT_EQ(pieces.HexDigest(), CMD5(text).HexDigest());
}

// ---- Hex and base64 -----------------------------------------------------------------------

TEST(ByteEncodingTest, Hex) {
    // The explicit length is needed: built from the bare literal, the string would end at its
    // leading zero byte and be empty.
    EXPECT_EQ(datareport::HexText(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
    std::string bytes;
    EXPECT_TRUE(datareport::DecodeHexText("00ff10AB", bytes));
    EXPECT_EQ(bytes, std::string("\x00\xff\x10\xab", 4));
    EXPECT_FALSE(datareport::DecodeHexText("abc", bytes)) << "odd length";
    EXPECT_FALSE(datareport::DecodeHexText("zz", bytes));
    // bytes held four bytes after the successful decode, so a failing decode has to clear its
    // output.
    EXPECT_TRUE(bytes.empty());
}

struct Base64Case {
    std::string text;
    std::string bytes;
};

TEST(ByteEncodingTest, Base64DecodeIsLenient) {
    // Bits left over after the last whole byte are dropped: "QQ" carries 12 bits, of which 8 make
    // "A". The last case uses the two highest symbols, 62 and 63, whose bits 111110 111111 111110
    // 111111 regroup to fb ff bf.
    const std::vector<Base64Case> cases = {
        {"QUJD", "ABC"},
        {"QQ", "A"},            // two symbols: one byte, without padding
        {"QQ==", "A"},          // and with it
        {"QUI", "AB"},          // three symbols: two bytes
        {"Q", ""},              // one symbol gives nothing
        {"QU\r\nJ*D", "ABC"},   // characters outside the alphabet are passed over
        {"QQ==QUJD", "A"},      // decoding stops at the first '='
        {"", ""},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const Base64Case& c : cases) {
        EXPECT_EQ(datareport::Base64Decode(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(ByteEncodingTest, Base64EncodeRoundTrips) {
    EXPECT_EQ(datareport::Base64Encode(""), "");
    EXPECT_EQ(datareport::Base64Encode("A"), "QQ==");
    EXPECT_EQ(datareport::Base64Encode("AB"), "QUI=");
    EXPECT_EQ(datareport::Base64Encode("ABC"), "QUJD");
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Steps of 17 run from 0 to 255 and leave remainders 0, 2 and 1 modulo 3 in turn, so each form
    // of padding comes up.
    for (size_t length = 0; length <= all.size(); length += 17) {
        EXPECT_EQ(datareport::Base64Decode(datareport::Base64Encode(all.substr(0, length))), all.substr(0, length));
    }
}

// ---- The strategy reply ------------------------------------------------------------------------

// Encrypts with an OpenSSL cipher, with or without PKCS #5 padding.
std::string Encrypt(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& plain,
                    bool pad) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // An empty iv is passed as null, for a mode such as ECB that takes none.
    EVP_EncryptInit_ex2(context, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                        iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    // OpenSSL pads unless told otherwise. With padding off, plain must already be whole blocks, or
    // the final step fails and the last part is missing from the result.
    EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0);
    // Padding adds at most one block, and 16 bytes is the larger block of the two ciphers used
    // here (AES 16, DES 8).
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int finished = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finished);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(written + finished));
    return out;
}

// Enciphers plain as the service does: zero-padded to whole blocks, AES-128-CBC with the
// key text's MD5 digest as key and IV, behind the 8-digit length.
std::string StrategyReply(const std::string& plain, const std::string& keyText) {
    const std::string key = CMD5(keyText).Final();
    std::string padded = plain;
    // Rounds up to whole blocks: 20 becomes 35 / 16 * 16 = 32, while 16 stays 16. Encrypt is
    // called without padding and depends on this.
    padded.resize((plain.size() + 15) / 16 * 16, '\0');
    char header[16];
    // The header carries the length before zero padding, "00000020" for 20 bytes, which is how the
    // receiver can tell the text from the zeros behind it.
    std::snprintf(header, sizeof(header), "%08zu", plain.size());
    return header + datareport::HexText(Encrypt(EVP_aes_128_cbc(), key, key, padded, false));
}

TEST(StrategyReplyTest, RoundTripsForEveryLength) {
    const std::string keyText = "k3yZz";
    const CReplyCipher cipher(keyText);
    for (const size_t length : {1u, 15u, 16u, 17u, 20u, 100u}) {
        std::string plain;
        for (size_t i = 0; i < length; ++i) {
            plain.push_back(static_cast<char>('a' + i % 26));
        }
        const std::string reply = StrategyReply(plain, keyText);
        // Each 16-byte block takes 32 hex digits: 17 bytes need two blocks, so the reply has 8 +
        // 64 = 72 characters.
        EXPECT_EQ(reply.size(), 8 + (length + 15) / 16 * 32);
        std::string out;
        EXPECT_TRUE(cipher.Decipher(reply, out)) << length;
        EXPECT_EQ(out, plain);
    }
    // A header of 20 needs exactly two blocks (64 hex digits).
    EXPECT_EQ(StrategyReply(std::string(20, 's'), keyText).size(), 8u + 64u);
}

TEST(StrategyReplyTest, DefaultKeyIsTheSetting) {
    datareport::SetReplyKeyTexts("Other", "");
    const std::string reply = StrategyReply("strategy text", "Other");
    std::string out;
    EXPECT_TRUE(CReplyCipher().Decipher(reply, out));
    EXPECT_EQ(out, "strategy text");
    // The key texts are a setting shared by the whole process, so they are put back for the tests
    // that follow. Empty texts select the built-in ones.
    datareport::SetReplyKeyTexts("", "");
    EXPECT_EQ(CReplyCipher().KeyText(), "Rk7qZ") << "the built-in default is back";
}

struct MalformedCase {
    const char* name;
    std::string reply;
};

// GoogleTest finds this by the argument's namespace and prints the case's name instead of its
// contents.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedStrategyReplyTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedStrategyReplyTest, IsRejected) {
    // Starts filled, so that a rejected reply is seen to clear the output.
    std::string out = "left over";
    EXPECT_FALSE(CReplyCipher("k3yZz").Decipher(GetParam().reply, out));
    EXPECT_TRUE(out.empty());
}

// Variables of one source file are initialised in the order they are defined, so kCipherHex can be
// cut from this one. Its 20 bytes give 64 hex digits after the header.
const std::string kTwentyBytes = StrategyReply(std::string(20, 'p'), "k3yZz");
const std::string kCipherHex = kTwentyBytes.substr(8);

// Each case breaks one rule. The sign, blank and letter cases carry the right cipher text, and a
// lenient number parser would read 20 from their headers, so only a demand for eight digits
// rejects them. "not_hex" has the right 64 characters, leaving the bad digit as the sole reason. A
// declared length of zero is refused with or without a block behind it.
INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedStrategyReplyTest,
    ::testing::Values(MalformedCase{"shorter_than_the_header", "0000002"},
                      MalformedCase{"sign_in_the_header", "+0000020" + kCipherHex},
                      MalformedCase{"blank_in_the_header", " 0000020" + kCipherHex},
                      MalformedCase{"letter_after_the_number", "0000020x" + kCipherHex},
                      MalformedCase{"one_block_short", "00000020" + kCipherHex.substr(32)},
                      MalformedCase{"one_digit_short", "00000020" + kCipherHex.substr(1)},
                      MalformedCase{"one_digit_too_many", "00000020" + kCipherHex + "0"},
                      MalformedCase{"not_hex", "00000020" + std::string(63, '0') + "g"},
                      MalformedCase{"nothing_declared_nothing_sent", "00000000"},
                      MalformedCase{"nothing_declared_a_block_sent", "00000000" + std::string(32, '0')}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// ---- The device-configuration reply ---------------------------------------------------------------

// Encrypts whole blocks with DES-ECB (from the legacy provider, in a context of the
// test's own); padding (PKCS #5) only when asked for.
std::string DesEcb(const std::string& key, const std::string& plain, bool pad) {
    // Fetched on the first call and kept for the rest of the process. The separate library context
    // keeps the legacy provider out of the default one, so the code under test gets no help from
    // it.
    static EVP_CIPHER* des = [] {
        OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(library, "legacy");
        OSSL_PROVIDER_load(library, "default");
        return EVP_CIPHER_fetch(library, "DES-ECB", nullptr);
    }();
    return Encrypt(des, key, "", plain, pad);
}

TEST(DeviceConfigReplyTest, KeyTextIsTheDigestOfTimeAndSuffix) {
    datareport::SetReplyKeyTexts("", "suffix123");
    EXPECT_EQ(datareport::DeviceConfigKeyText(1700000000), CMD5("1700000000suffix123").HexDigest());
    // A negative time keeps its sign in the hashed text.
    EXPECT_EQ(datareport::DeviceConfigKeyText(-5), CMD5("-5suffix123").HexDigest());
    datareport::SetReplyKeyTexts("", "");
}

TEST(DeviceConfigReplyTest, DecipherRoundTripsAndRemovesOnlyWellFormedPadding) {
    const std::string keyText = datareport::DeviceConfigKeyText(1700000000);
    // The DES key is the first eight characters of the hex text itself, not the bytes they encode.
    const std::string key = keyText.substr(0, 8);
    struct Case {
        const char* name;
        std::string cipher;
        std::string plain;
    };
    const std::string json = R"({"tzConfig":{"open":1}})";
    // Padding is cut only when the last byte n is from 1 to 8 and the last n bytes all equal n. So
    // 0x09 stays, being more than a block, and 0x03 0x02 stays because two bytes of 0x02 would be
    // needed. The 23-byte JSON gets one byte of 0x01, and "12345678" a whole block of 0x08. With
    // "xyz" added the cipher text has 11 bytes, of which the first 8 are deciphered.
    const std::vector<Case> cases = {
        {"padded_json", DesEcb(key, json, true), json},
        {"whole_padding_block", DesEcb(key, "12345678", true), "12345678"},
        {"ends_in_0x09_kept", DesEcb(key, std::string("1234567\x09", 8), false), std::string("1234567\x09", 8)},
        {"ends_in_0x02_0x02_cut", DesEcb(key, std::string("123456\x02\x02", 8), false), "123456"},
        {"ends_in_0x03_0x02_kept", DesEcb(key, std::string("123456\x03\x02", 8), false),
         std::string("123456\x03\x02", 8)},
        {"trailing_partial_block_ignored", DesEcb(key, "abcdefgh", false) + "xyz", "abcdefgh"},
    };
    for (const Case& c : cases) {
        std::string out;
        datareport::DecipherDesEcb(keyText, c.cipher, out);
        EXPECT_EQ(out, c.plain) << c.name;
    }
    // Through base64, as the reply carries it.
    std::string out;
    datareport::DecipherDesEcb(keyText, datareport::Base64Decode(datareport::Base64Encode(DesEcb(key, json, true))),
                               out);
    EXPECT_EQ(out, json);
}

TEST(DeviceConfigReplyTest, ShortKeyOrEmptyCipherGivesNothing) {
    std::string out = "left over";
    // The cipher text is well formed, so the key, one character short of eight, is the only reason
    // for an empty result.
    datareport::DecipherDesEcb("1234567", DesEcb("12345678", "abcdefgh", true), out);
    EXPECT_TRUE(out.empty());
    out = "left over";
    datareport::DecipherDesEcb("12345678", "", out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
