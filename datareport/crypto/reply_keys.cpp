/*
 * Keeps the key texts in one process-wide object, filled on first use from the environment or the
 * built-in defaults. Getters and setters reach it through Keys() and hold its mutex while they
 * touch a text. The getters return copies, so a caller's text stays as it was when a setter runs
 * later.
 */
#include "datareport/crypto/reply_keys.h"

#include <cstdlib>
#include <mutex>

namespace datareport {

namespace {

constexpr const char* kDefaultStrategyKey = "Rk7qZ";
constexpr const char* kDefaultDeviceKeySuffix = "m4Tq9wXe2";
constexpr const char* kDefaultSigningKey = "vR4t8Qm2Lx7Zp";

struct SReplyKeys {
    std::mutex mutex;
    std::string strategyKey;
    std::string deviceKeySuffix;
    std::string signingKey;
};

// A variable that is set but empty counts as unset. The value is copied at once, because a later
// change to the environment may overwrite what getenv pointed to.
std::string FromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

SReplyKeys& Keys() {
    // Leaked on purpose: library threads may read the keys during process exit.
    static SReplyKeys* const keys = [] {
        // The initializer of a local static runs once even when threads arrive together, so the
        // texts are filled here without the mutex.
        auto* made = new SReplyKeys;
        made->strategyKey = FromEnvironment("QXDATA_REPORT_STRATEGY_KEY", kDefaultStrategyKey);
        made->deviceKeySuffix = FromEnvironment("QXDATA_REPORT_DEVICE_KEY_SUFFIX", kDefaultDeviceKeySuffix);
        made->signingKey = FromEnvironment("QXDATA_REPORT_SIGNING_KEY", kDefaultSigningKey);
        return made;
    }();
    return *keys;
}

}  // namespace

std::string GetStrategyKeyText() {
    SReplyKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.mutex);
    return keys.strategyKey;
}

std::string GetDeviceKeySuffix() {
    SReplyKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.mutex);
    return keys.deviceKeySuffix;
}

std::string GetSigningKeyText() {
    SReplyKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.mutex);
    return keys.signingKey;
}

void SetReplyKeyTexts(const std::string& strategyKey, const std::string& deviceKeySuffix) {
    SReplyKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.mutex);
    // Empty goes back to the built-in default, not to the environment's value, which is read only
    // when the object is made.
    keys.strategyKey = strategyKey.empty() ? std::string(kDefaultStrategyKey) : strategyKey;
    keys.deviceKeySuffix = deviceKeySuffix.empty() ? std::string(kDefaultDeviceKeySuffix) : deviceKeySuffix;
}

void SetSigningKeyText(const std::string& signingKey) {
    SReplyKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.mutex);
    keys.signingKey = signingKey.empty() ? std::string(kDefaultSigningKey) : signingKey;
}

}  // namespace datareport
