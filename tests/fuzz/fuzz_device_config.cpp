// The analytics service's device-configuration reply, which decides whether stored
// statistics are uploaded. The first byte picks the road:
//   0 the input is the whole reply (the outer JSON);
//   1 the input is the deciphered inner text: it is enciphered under the key of a time
//     and sent in replies of two times and two outer layouts, which must all decide
//     alike; an inner object whose "tzConfig"."open" is a non-zero integer allows, and
//     one that says 0 refuses.
// Every answer is false unless the reply says "code" 1.

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdint>
#include <string>

#include "datareport/crypto/des_cipher.h"
#include "datareport/pipeline/device_config_reply.h"
#include "datareport/text/byte_encoding.h"
#include "fuzz_target.h"

using namespace std::string_literals;

namespace {

EVP_CIPHER* g_des = nullptr;

// DES-ECB with PKCS #5 padding under the first 8 bytes of the key text, as the service
// enciphers (the cipher is in the legacy provider).
std::string Encipher(const std::string& keyText, const std::string& plain) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int finished = 0;
    const bool ok =
        EVP_EncryptInit_ex2(context, g_des, reinterpret_cast<const unsigned char*>(keyText.data()), nullptr, nullptr) ==
            1 &&
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finished) == 1;
    EVP_CIPHER_CTX_free(context);
    FUZZ_CHECK(ok, "DES-ECB enciphering failed");
    out.resize(static_cast<size_t>(written + finished));
    return out;
}

std::string Reply(int32_t time, const std::string& plain, bool spaced) {
    const std::string data = datareport::Base64Encode(Encipher(datareport::DeviceConfigKeyText(time), plain));
    if (spaced) {
        return "{ \"msg\" : \"ok\", \"data\" : \"" + data + "\",\n \"time\" : " + std::to_string(time) +
               " , \"code\" : 1 }";
    }
    return "{\"code\":1,\"time\":" + std::to_string(time) + ",\"data\":\"" + data + "\"}";
}

}  // namespace

void FuzzSetUp() {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr ||
        OSSL_PROVIDER_load(context, "default") == nullptr ||
        (g_des = EVP_CIPHER_fetch(context, "DES-ECB", nullptr)) == nullptr) {
        FUZZ_CHECK(false, "no DES-ECB");
    }
}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        const bool allowed = datareport::IsUploadAllowedByDeviceConfig(text);
        FUZZ_CHECK(!allowed || text.find("code") != std::string::npos, "allowed without a code");
        return;
    }
    const bool first = datareport::IsUploadAllowedByDeviceConfig(Reply(1700000000, text, false));
    FUZZ_CHECK(datareport::IsUploadAllowedByDeviceConfig(Reply(-5, text, true)) == first,
               "another time or layout decides otherwise: " + text);
    FUZZ_CHECK(!first || text.find("tzConfig") != std::string::npos, "allowed without tzConfig: " + text);
    std::string refused = Reply(1700000000, text, false);
    refused.replace(refused.find("\"code\":1"), 8, "\"code\":2");
    FUZZ_CHECK(!datareport::IsUploadAllowedByDeviceConfig(refused), "allowed with code 2");
    // The inner text inside a known object: its open value decides.
    if (text.find_first_of("{}[]\",:\\/") == std::string::npos && !text.empty() && text.size() < 12 &&
        text.find_first_not_of("-0123456789") == std::string::npos) {
        const std::string inner = "{\"tzConfig\":{\"open\":" + text + "}}";
        const bool number = !(text.size() > 1 && (text[0] == '0' || (text[0] == '-' && text[1] == '0'))) &&
                            text != "-" && text.find('-', 1) == std::string::npos;
        if (number) {
            const long long value = std::stoll(text);
            const bool expected = value != 0 && value >= INT32_MIN && value <= INT32_MAX;
            FUZZ_CHECK(datareport::IsUploadAllowedByDeviceConfig(Reply(12345, inner, false)) == expected,
                       "open " + text + " decided wrongly");
        }
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("inner_open", "\x01{\"tzConfig\":{\"open\":1}}");
    seeds.Add("inner_closed", "\x01{\"tzConfig\":{\"open\":0},\"other\":[1,2,{\"a\":null}]}");
    seeds.Add("inner_number", "\x01" "2147483648");
    seeds.Add("inner_real", "\x01{\"tzConfig\":{\"open\":1.0e0}}");
    seeds.Add("outer_plain", "\x00{\"code\":1,\"time\":5,\"data\":\"AAAAAAAAAAA=\"}"s);
    seeds.Add("outer_open", "\x00"s + Reply(1700000000, "{\"tzConfig\":{\"open\":7}}", false));
}
