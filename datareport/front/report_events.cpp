/*
 * Builds the key-value pairs of session records and action-log events, keeping no state between
 * calls. An action-log event starts as the map from ActionLogHead and gets its own pairs when
 * AddCustomEventPairs writes into that map, while BuildSessionRecord makes its whole record in one
 * call. Optional texts pass through AddUnlessEmpty, so an absent value shows as a missing key and
 * not as an empty one. RedactedForDebugLine masks a copy, so the event itself keeps its real
 * values.
 */
#include "datareport/front/report_events.h"

#include <utility>

#include "datareport/pipeline/report_texts.h"

namespace datareport {

namespace {

constexpr const char* kSdkVersion = "zr-cpp-2.2.5";

// An empty value leaves the map untouched, so a pair already under key stays; a non-empty one
// replaces it.
void AddUnlessEmpty(KeyValueMap& map, const char* key, const std::string& value) {
    if (!value.empty()) {
        map[key] = value;
    }
}

}  // namespace

KeyValueMap ActionLogHead(const std::string& sessionId, const std::string& appKey, const std::string& product) {
    return KeyValueMap{{"act", "ods_action_log"}, {"session_id", sessionId}, {"dty", appKey}, {"pro", product}};
}

std::string ReplaceNullWord(const std::string& text) {
    std::string out;
    qxdata_report_telvo_internal::StrReplace(out, text, "null", "OTHER");
    return out;
}

KeyValueMap BuildSessionRecord(const qxdata_report_telvo::SessionInfo& info, const std::string& sessionId,
                               const std::string& appKey, const std::string& product) {
    // These pairs are present even when their text is empty, unlike the optional ones below.
    KeyValueMap record{{"act", "zhwebevent"},
                       {"session_id", sessionId},
                       {"dty", appKey},
                       {"pro", product},
                       {"ive", info.clientVersion},
                       {"cha", ReplaceNullWord(info.channel)},
                       {"rso", ReplaceNullWord(info.runSource)},
                       {"sdk_ver", kSdkVersion}};
    // The table holds pointers into info, so a text is copied only when it is stored in the
    // record.
    const std::pair<const char*, const std::string*> optional[] = {
        {"channel_desc", &info.channelDesc},
        {"pas", &info.passport},
        {"qxuid", &info.platformUserId},
        {"rso_desc", &info.runSourceDesc},
        {"ref", &info.referrer},
        {"ref_desc", &info.referrerDesc},
        {"uve", &info.updateVersion},
        {"bve", &info.browserVersion},
        {"lla", &info.language},
        {"os", &info.operatingSystem},
        {"sco", &info.screenColourDepth},
        {"sre", &info.screenResolution},
        {"machine", &info.machine},
        {"net_type", &info.networkType},
        {"session_type", &info.sessionType},
        {"gam", &info.game},
        {"gse", &info.gameServer},
        {"mpassport", &info.mpassport},
        {"trace_id", &info.traceId},
    };
    for (const auto& [key, value] : optional) {
        AddUnlessEmpty(record, key, *value);
    }
    if (info.addAccessTime) {
        record["ati"] = LocalTimeText();
    }
    return record;
}

void AddCustomEventPairs(KeyValueMap& event, const std::string& eid, const std::string& description,
                         const std::string& content, int32_t durMs, bool addTime) {
    event["eid"] = CutUtf8(eid, kMaxEventIdBytes);
    AddUnlessEmpty(event, "eid_desc", CutUtf8(description, kMaxDescriptionBytes));
    AddUnlessEmpty(event, "content", CutUtf8(content, kMaxContentBytes));
    // A negative durMs stands for no duration: -1 adds no pair, while 0 adds "dur" = "0".
    if (durMs >= 0) {
        event["dur"] = std::to_string(durMs);
    }
    if (addTime) {
        event["ati"] = LocalTimeText();
    }
}

KeyValueMap RedactedForDebugLine(const KeyValueMap& event) {
    KeyValueMap shown = event;
    for (const char* key : {"pas", "mpassport", "qxuid"}) {
        const auto found = shown.find(key);
        // An empty value is left empty, so the debug line still shows that it was not set.
        if (found != shown.end() && !found->second.empty()) {
            found->second = "***";
        }
    }
    return shown;
}

}  // namespace datareport
