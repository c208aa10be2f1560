// The analytics service's strategy reply as the library reads it. Each input is taken two
// ways:
// - as the reply itself: CReplyCipher checks the 8-digit header against the hex cipher
//   text and deciphers it (AES-128-CBC). A reply it takes has the length its header
//   declares, the whole blocks of the plain text encipher back to the blocks that were
//   sent, and ReadStrategyReply reads it as ReadStrategyText reads that plain text;
// - as the deciphered text: ReadStrategyText reads its fixed-width fields, leaves the
//   result as it was when the text does not read, and gives addresses of at most 15
//   characters when it does; the text enciphered as the service does reads the same
//   through ReadStrategyReply.

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/c_replycipher.h"
#include "datareport/crypto/openssl_handles.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/pipeline/strategy_reply.h"
#include "datareport/text/byte_encoding.h"
#include "fuzz_target.h"

using datareport::SStrategyReply;

namespace {

// The key text of the seeds (make_seeds.sh enciphers with the same); the built-in default
// of the setting, set again here so that the environment cannot change it.
constexpr const char* kKeyText = "Rk7qZ";
constexpr size_t kHeaderLength = 8;

const datareport::CReplyCipher& Cipher() {
    static const datareport::CReplyCipher cipher(kKeyText);
    return cipher;
}

// AES-128-CBC without padding under the reply key (which is the IV too) of whole blocks,
// as the service enciphers; empty when OpenSSL fails.
std::string CipherBlocks(std::string_view blocks) {
    const std::string key = datareport::CMD5(kKeyText).Final();
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const datareport::EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    std::string out(blocks.size() + 16, '\0');
    int written = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, keyBytes) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size())) != 1) {
        return std::string();
    }
    out.resize(static_cast<size_t>(written));
    return out;
}

// The service's reply of a plain text: 8 digits of its length, then the cipher text of
// the text filled up with zero bytes to whole blocks, in hex.
std::string EncipherReply(std::string_view plain) {
    std::string padded(plain);
    padded.append((16 - padded.size() % 16) % 16, '\0');
    char header[kHeaderLength + 1];
    std::snprintf(header, sizeof(header), "%08zu", plain.size());
    return header + datareport::HexText(CipherBlocks(padded));
}

// A result that no text gives, to see whether a read that fails changed it.
SStrategyReply Untouched() {
    SStrategyReply reply;
    reply.getFallback = {"untouched"};
    reply.keepAliveSeconds = 123456;
    reply.switchDigit = 77;
    return reply;
}

bool Same(const SStrategyReply& a, const SStrategyReply& b) {
    return a.getFallback == b.getFallback && a.postFallback == b.postFallback &&
           a.keepAliveSeconds == b.keepAliveSeconds && a.hasSwitch == b.hasSwitch && a.switchDigit == b.switchDigit;
}

// Reads text as a deciphered strategy text; whether it read, and what.
bool ReadText(std::string_view text, SStrategyReply& reply) {
    reply = Untouched();
    const bool read = datareport::ReadStrategyText(text, reply);
    if (!read) {
        FUZZ_CHECK(Same(reply, Untouched()), "a text that does not read changed the result");
        return false;
    }
    for (const auto* list : {&reply.getFallback, &reply.postFallback}) {
        for (const std::string& address : *list) {
            FUZZ_CHECK(!address.empty() && address.size() <= 15, "an address of " + std::to_string(address.size()));
        }
    }
    FUZZ_CHECK(reply.keepAliveSeconds <= 99999, "a keep-alive beyond its five digits");
    FUZZ_CHECK(reply.hasSwitch ? reply.switchDigit <= 9 : reply.switchDigit == 0, "a switch beyond its one digit");
    return true;
}

void CheckAsReply(std::string_view reply) {
    std::string plain = "left over";
    if (!Cipher().Decipher(reply, plain)) {
        FUZZ_CHECK(plain.empty(), "a refused reply left text behind");
        SStrategyReply read = Untouched();
        FUZZ_CHECK(!datareport::ReadStrategyReply(reply, read) && Same(read, Untouched()),
                   "a reply that does not decipher was read");
        return;
    }
    FUZZ_CHECK(reply.size() > kHeaderLength, "a reply without cipher text was taken");
    for (size_t i = 0; i < kHeaderLength; ++i) {
        FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(reply[i])), "a header that is not 8 digits was taken");
    }
    const size_t declared = std::stoul(std::string(reply.substr(0, kHeaderLength)));
    FUZZ_CHECK(plain.size() == declared, "the plain text is not of the declared length");
    const size_t blocks = (declared + 15) / 16;
    FUZZ_CHECK(reply.size() == kHeaderLength + blocks * 32, "the cipher text is not of the declared length");

    std::string cipherText;
    FUZZ_CHECK(datareport::DecodeHexText(reply.substr(kHeaderLength), cipherText), "cipher text that is not hex was taken");
    const size_t whole = declared / 16 * 16;
    FUZZ_CHECK(CipherBlocks(std::string_view(plain).substr(0, whole)) == cipherText.substr(0, whole),
               "the plain text does not encipher back to the reply");

    SStrategyReply fromText;
    const bool textReads = ReadText(plain, fromText);
    SStrategyReply fromReply = Untouched();
    FUZZ_CHECK(datareport::ReadStrategyReply(reply, fromReply) == textReads, "the reply and its text read differently");
    FUZZ_CHECK(Same(fromReply, textReads ? fromText : Untouched()), "the reply and its text give different results");
}

void CheckAsText(std::string_view text) {
    SStrategyReply fromText;
    const bool textReads = ReadText(text, fromText);
    SStrategyReply fromReply = Untouched();
    FUZZ_CHECK(datareport::ReadStrategyReply(EncipherReply(text), fromReply) == textReads,
               "the text and its reply read differently");
    FUZZ_CHECK(Same(fromReply, textReads ? fromText : Untouched()), "the text and its reply give different results");
}

}  // namespace

void FuzzSetUp() {
    (void)Cipher();
    datareport::SetReplyKeyTexts(kKeyText, datareport::GetDeviceKeySuffix());
}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckAsReply(bytes);
    CheckAsText(bytes);
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // Real replies come from make_seeds.sh (openssl enc, by the stand-in service's own
    // function); these are the refusals of the header.
    seeds.Add("header_only.txt", "00000016");
    seeds.Add("sign_in_header.txt", "+0000016" + std::string(32, 'a'));
    seeds.Add("block_missing.txt", "00000017" + std::string(32, '0'));
    seeds.Add("not_hex.txt", "00000001" + std::string(31, 'f') + "g");

    // Deciphered texts: two sections of fallback addresses, a third of addresses, two of
    // any texts, two whose entries carry a 3-character value, the keep-alive limit and
    // five more numbers, four sections with 4-digit counts, then the optional switch.
    const std::string addresses = "02" "09" "127.0.0.1" "08" "10.0.0.1";
    const std::string rest = "01" "07" "1.2.3.4"
                             "01" "15" "123.123.123.123"
                             "01" "16" "abcdefghijklmnop"
                             "00"
                             "02" "02" "ab" "7  " "01" "c" "-42"
                             "01" "00" "+9 "
                             "00030" "00001" "00002" "00003" "00004" "00005"
                             "0001" "03" "xyz" "0000" "0002" "00" "01" "q" "0000";
    const std::string full = addresses + rest;
    seeds.Add("text_full.txt", full + "1");
    seeds.Add("text_no_switch.txt", full);
    seeds.Add("text_least.txt", "+0" "00" "00" "00" "00" "00" "00" "99999" "00000" "00000" "00000" "00000" "00000"
                                "0000" "0000" "0000" "0000");
    seeds.Add("text_long_address.txt", "01" "16" "1234567890123456" + rest);
}
