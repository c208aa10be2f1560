/*
 * Builds the text of a DES key from a time and the shared key suffix, and decrypts ECB cipher text
 * under such a text. The two functions do not call each other: the result of the first fits the
 * second as its keyText. Decryption takes its cipher from one process-wide handle, fetched on
 * first use, and leaves the output empty when a step fails.
 */
#include "datareport/crypto/des_cipher.h"

#include <mutex>
#include <openssl/provider.h>

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/openssl_handles.h"
#include "datareport/crypto/reply_keys.h"

namespace datareport {

namespace {

constexpr size_t kDesBlock = 8;

// DES lives in OpenSSL's legacy provider, which is loaded into a library context of our
// own so that the process's default context keeps only the modern algorithms. Made once
// and never freed: threads may still decipher during process exit.
EVP_CIPHER* DesEcbCipher() {
    static EVP_CIPHER* cipher = nullptr;
    static std::once_flag once;
    // An early return still counts as the one call, so after a failed load the handle stays null
    // for the rest of the process and no later call tries again.
    std::call_once(once, [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context == nullptr) {
            return;
        }
        // An explicit load stops OpenSSL from activating its default provider by itself, so this
        // context has to name both.
        if (OSSL_PROVIDER_load(context, "legacy") == nullptr || OSSL_PROVIDER_load(context, "default") == nullptr) {
            return;
        }
        cipher = EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    });
    return cipher;
}

}  // namespace

std::string DeviceConfigKeyText(int32_t time) { return Md5Hex(std::to_string(time) + GetDeviceKeySuffix()); }

void DecipherDesEcb(const std::string& keyText, std::string_view cipherText, std::string& out) {
    out.clear();
    if (keyText.size() < kDesBlock || cipherText.empty()) {
        return;
    }
    // Rounds down to whole blocks: 21 bytes give 21 / 8 * 8 = 16, and the last 5 are ignored.
    const size_t whole = cipherText.size() / kDesBlock * kDesBlock;
    EVP_CIPHER* cipher = DesEcbCipher();
    if (cipher == nullptr || whole == 0) {
        return;
    }
    EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    const auto* key = reinterpret_cast<const unsigned char*>(keyText.data());
    if (!context || EVP_DecryptInit_ex2(context.get(), cipher, key, nullptr, nullptr) != 1) {
        return;
    }
    // With padding off, OpenSSL neither strips nor rejects the last block, which leaves the
    // padding to the check below.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    std::string output(whole + kDesBlock, '\0');
    int written = 0;
    int finished = 0;
    if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipherText.data()), static_cast<int>(whole)) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + written, &finished) != 1) {
        return;
    }
    output.resize(static_cast<size_t>(written + finished));
    const auto pad = static_cast<unsigned char>(output.back());
    // A last byte of 3 counts as padding only if the last three bytes are all 3, and 24 bytes then
    // become 21. A last byte of 0 or 9 leaves the text whole.
    if (pad >= 1 && pad <= kDesBlock && output.size() >= pad) {
        bool wellFormed = true;
        for (size_t i = output.size() - pad; i < output.size(); ++i) {
            wellFormed = wellFormed && static_cast<unsigned char>(output[i]) == pad;
        }
        if (wellFormed) {
            output.resize(output.size() - pad);
        }
    }
    out.swap(output);
}

}  // namespace datareport
