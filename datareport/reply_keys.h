#pragma once

// The key texts that the library shares with the analytics service for its enciphered
// replies. They are settings: each has a built-in default, which the environment
// (QXDATA_REPORT_STRATEGY_KEY, QXDATA_REPORT_DEVICE_KEY_SUFFIX) or the process may
// replace, so that a service with keys of its own needs no new build.

#include <string>

namespace datareport {

// The text whose MD5 digest is the AES key of the strategy reply.
std::string GetStrategyKeyText();
// The text appended to the device-configuration reply's time before its DES key is
// digested.
std::string GetDeviceKeySuffix();

// Replaces both for the rest of the process (empty texts restore the defaults).
void SetReplyKeyTexts(const std::string& strategyKey, const std::string& deviceKeySuffix);

}  // namespace datareport
