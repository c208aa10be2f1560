// The analytics service's strategy reply as the library reads it: CReplyCipher checks the
// 8-digit header against the hex cipher text and deciphers it (AES-128-CBC). A reply it
// takes has the length its header declares, and the whole blocks of the plain text encipher
// back to the blocks that were sent. (The library keeps the deciphered text whole; a parser
// of its fields does not exist yet.)

#include <cctype>
#include <string>
#include <string_view>

#include "datareport/byte_encoding.h"
#include "datareport/c_md5.h"
#include "datareport/c_replycipher.h"
#include "datareport/openssl_handles.h"
#include "fuzz_target.h"

namespace {

// The key text of the seeds (make_seeds.sh enciphers with the same); the built-in default
// of the setting, given here so that the environment cannot change it.
constexpr const char* kKeyText = "Rk7qZ";

const datareport::CReplyCipher& Cipher() {
    static const datareport::CReplyCipher cipher(kKeyText);
    return cipher;
}

// AES-128-CBC without padding under the reply key (which is the IV too), as the service
// enciphers; empty when OpenSSL fails.
std::string Encipher(const std::string& plain) {
    const std::string key = datareport::CMD5(kKeyText).Final();
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const datareport::EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, keyBytes) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1) {
        return std::string();
    }
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

void FuzzSetUp() { (void)Cipher(); }

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    std::string plain = "left over";
    if (!Cipher().Decipher(reply, plain)) {
        FUZZ_CHECK(plain.empty(), "a refused reply left text behind");
        return;
    }
    FUZZ_CHECK(size > 8, "a reply without cipher text was taken");
    for (size_t i = 0; i < 8; ++i) {
        FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(reply[i])), "a header that is not 8 digits was taken");
    }
    const size_t declared = std::stoul(std::string(reply.substr(0, 8)));
    FUZZ_CHECK(plain.size() == declared, "the plain text is not of the declared length");
    const size_t blocks = (declared + 15) / 16;
    FUZZ_CHECK(size == 8 + blocks * 32, "the cipher text is not of the declared length");

    std::string cipherText;
    FUZZ_CHECK(datareport::DecodeHexText(reply.substr(8), cipherText), "cipher text that is not hex was taken");
    const size_t whole = declared / 16 * 16;
    FUZZ_CHECK(Encipher(plain.substr(0, whole)) == cipherText.substr(0, whole),
               "the plain text does not encipher back to the reply");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // Real replies come from make_seeds.sh (openssl enc, by the stand-in service's own
    // function); these are the refusals of the header.
    seeds.Add("header_only.txt", "00000016");
    seeds.Add("sign_in_header.txt", "+0000016" + std::string(32, 'a'));
    seeds.Add("block_missing.txt", "00000017" + std::string(32, '0'));
    seeds.Add("not_hex.txt", "00000001" + std::string(31, 'f') + "g");
}
