/*
 * Turns a reply of eight decimal digits followed by hex text back into plain text. The digits give
 * the plain length, the hex holds AES-128-CBC blocks, and the key is the MD5 digest of the key
 * text. Decipher checks the form before it decrypts and fills plain only on success, leaving it
 * empty on failure.
 */
#include "datareport/crypto/c_replycipher.h"

#include <cstdint>

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/openssl_handles.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/text/byte_encoding.h"

namespace datareport {

namespace {

constexpr size_t kHeaderLength = 8;
constexpr size_t kBlockSize = 16;

}  // namespace

CReplyCipher::CReplyCipher(const std::string& keyText)
    : keyText_(keyText.empty() ? GetStrategyKeyText() : keyText), key_(CMD5(keyText_).Final()) {}

bool CReplyCipher::Decipher(std::string_view reply, std::string& plain) const {
    // Emptied before reply is read, so reply must not be a view into plain.
    plain.clear();
    try {
        if (reply.size() < kHeaderLength || key_.size() != kBlockSize) {
            return false;
        }
        uint64_t length = 0;
        for (size_t i = 0; i < kHeaderLength; ++i) {
            const char digit = reply[i];
            if (digit < '0' || digit > '9') {
                return false;
            }
            length = length * 10 + static_cast<uint64_t>(digit - '0');
        }
        // Rounds up to whole blocks: a length of 20 gives 35 / 16 = 2 blocks, so 2 * 16 * 2 = 64
        // hex digits must follow the header.
        const uint64_t blocks = (length + kBlockSize - 1) / kBlockSize;
        if (length == 0 || reply.size() - kHeaderLength != blocks * kBlockSize * 2) {
            return false;
        }
        std::string cipherText;
        if (!DecodeHexText(reply.substr(kHeaderLength), cipherText)) {
            return false;
        }
        EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
        const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
        if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, key) != 1) {
            return false;
        }
        // The header already tells where the text ends, so the last block is not checked for
        // padding and the resize below cuts off the filler.
        EVP_CIPHER_CTX_set_padding(context.get(), 0);
        std::string output(cipherText.size() + kBlockSize, '\0');
        int written = 0;
        int finished = 0;
        if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                              reinterpret_cast<const unsigned char*>(cipherText.data()),
                              static_cast<int>(cipherText.size())) != 1 ||
            EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                                &finished) != 1) {
            return false;
        }
        output.resize(static_cast<size_t>(written + finished));
        if (output.size() < length) {
            return false;
        }
        output.resize(length);
        plain.swap(output);
        return true;
    } catch (...) {
        plain.clear();
        return false;
    }
}

}  // namespace datareport
