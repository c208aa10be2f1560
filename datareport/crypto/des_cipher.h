#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace datareport {

// The key text of a device-configuration reply sent at time (its "time" member): the
// MD5 hex digest of the decimal time followed by the device key suffix setting. Its
// first 8 characters are the DES key.
std::string DeviceConfigKeyText(int32_t time);

// Decrypts the whole 8-byte blocks of cipherText with DES in ECB mode under the first 8
// bytes of keyText, and removes well-formed PKCS #5 padding (anything else stays). Out
// is empty for a key text shorter than 8, an empty cipher text, or when DES is not
// available.
void DecipherDesEcb(const std::string& keyText, std::string_view cipherText, std::string& out);

}  // namespace datareport
