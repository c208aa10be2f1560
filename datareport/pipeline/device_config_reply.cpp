/*
 * Decides from one reply whether stored statistics may be uploaded. The same bounded parser runs
 * twice, first on the reply itself and then on the text deciphered from its "data"; the reply's
 * "time" yields the key for that step. A failed check ends in false at once, so true needs the
 * whole chain to succeed.
 */
#include "datareport/pipeline/device_config_reply.h"

#include <json/json.h>

#include <memory>
#include <string>
#include <string_view>

#include "datareport/crypto/des_cipher.h"
#include "datareport/text/byte_encoding.h"

namespace datareport {

namespace {

// Replies larger than this are not configurations.
constexpr size_t kMaxReplyBytes = 64 * 1024;
constexpr int kMaxNesting = 16;

bool ParseObject(std::string_view text, Json::Value& out) {
    if (text.empty() || text.size() > kMaxReplyBytes) {
        return false;
    }
    Json::CharReaderBuilder builder;
    // jsoncpp throws when nesting passes this limit instead of failing the parse; the catch in
    // IsUploadAllowedByDeviceConfig turns that into a refusal.
    builder["stackLimit"] = kMaxNesting;
    builder["failIfExtra"] = true;
    // Of a repeated key the last value stands: {"code":0,"code":1} reads as 1.
    builder["rejectDupKeys"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
        return false;
    }
    // The parser also takes arrays and bare values, but Member may only be asked of an object:
    // jsoncpp's find rejects other kinds.
    return out.isObject();
}

// A member of an object, or null.
const Json::Value* Member(const Json::Value& object, std::string_view name) {
    return object.find(name.data(), name.data() + name.size());
}

// An integer member that fits 32 bits.
bool IntMember(const Json::Value& object, std::string_view name, int& out) {
    const Json::Value* member = Member(object, name);
    // isInt refuses the string "1" and 3000000000, which does not fit, so asInt below cannot
    // throw.
    if (member == nullptr || !member->isInt()) {
        return false;
    }
    out = member->asInt();
    return true;
}

}  // namespace

bool IsUploadAllowedByDeviceConfig(std::string_view reply) {
    try {
        Json::Value outer;
        int code = 0;
        int time = 0;
        if (!ParseObject(reply, outer) || !IntMember(outer, "code", code) || code != 1 ||
            !IntMember(outer, "time", time)) {
            return false;
        }
        const Json::Value* data = Member(outer, "data");
        if (data == nullptr || !data->isString()) {
            return false;
        }
        std::string plain;
        DecipherDesEcb(DeviceConfigKeyText(time), Base64Decode(data->asString()), plain);
        Json::Value config;
        if (!ParseObject(plain, config)) {
            return false;
        }
        const Json::Value* tzConfig = Member(config, "tzConfig");
        int open = 0;
        return tzConfig != nullptr && tzConfig->isObject() && IntMember(*tzConfig, "open", open) && open != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace datareport
