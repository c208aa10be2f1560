#pragma once

// The pairs of the events the front object builds itself: the session record, the
// action-log head, the pairs of custom and error events, and the form of an event that a
// debug line shows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/text_helpers.h"

namespace datareport {

// Longest "eid", "eid_desc" and "content" values, in bytes.
inline constexpr size_t kMaxEventIdBytes = 99;
inline constexpr size_t kMaxDescriptionBytes = 254;
inline constexpr size_t kMaxContentBytes = 499;

// "act" = "ods_action_log", "session_id", "dty" (the app key) and "pro" (the product):
// the pairs every action-log event begins with.
KeyValueMap ActionLogHead(const std::string& sessionId, const std::string& appKey, const std::string& product);

// The channel or run source as the session record carries it: every "null" (exactly
// these letters) becomes "OTHER".
std::string ReplaceNullWord(const std::string& text);

// The session record of a session: "act" = "zhwebevent", the session id, app key and
// product, the three required texts, "sdk_ver", the access time when asked for, and every
// other field that is not empty under its key.
KeyValueMap BuildSessionRecord(const qxdata_report_telvo::SessionInfo& info, const std::string& sessionId,
                               const std::string& appKey, const std::string& product);

// Adds the pairs of a custom event to an action-log head: "eid" (cut to 99 bytes),
// "eid_desc" (cut to 254) and "content" (cut to 499) when not empty, "dur" when durMs is
// 0 or more, "ati" when addTime.
void AddCustomEventPairs(KeyValueMap& event, const std::string& eid, const std::string& description,
                         const std::string& content, int32_t durMs, bool addTime);

// An event as a debug line may show it: the values that name a person (passports and the
// platform user id) are replaced by "***".
KeyValueMap RedactedForDebugLine(const KeyValueMap& event);

}  // namespace datareport
