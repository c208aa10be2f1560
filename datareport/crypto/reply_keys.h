#pragma once

// The key texts that the library shares with the analytics service: the keys of its
// enciphered replies and the text that signs its reports. They are settings: each has a
// built-in default, which the environment (QXDATA_REPORT_STRATEGY_KEY,
// QXDATA_REPORT_DEVICE_KEY_SUFFIX, QXDATA_REPORT_SIGNING_KEY) or the process may
// replace, so that a service with keys of its own needs no new build.

#include <string>

namespace datareport {

// The text whose MD5 digest is the AES key of the strategy reply.
std::string GetStrategyKeyText();
// The text appended to the device-configuration reply's time before its DES key is
// digested.
std::string GetDeviceKeySuffix();

// The text that ends the signed text of every report request (13 characters by default).
std::string GetSigningKeyText();

// Replaces both reply keys for the rest of the process (empty texts restore the defaults).
void SetReplyKeyTexts(const std::string& strategyKey, const std::string& deviceKeySuffix);
// Replaces the signing text for the rest of the process (empty restores the default).
void SetSigningKeyText(const std::string& signingKey);

}  // namespace datareport
