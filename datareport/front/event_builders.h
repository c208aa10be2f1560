#pragma once

// The event builders of the exported interface, apart from the front object: each turns
// a few plain texts into an event path, a description and the rest of a custom event, or
// answers false for the inputs that make its export fail. The exports hand what they
// build to the front's PostCustomEvent, SendCustomEvent or SendCustomEventExt.

#include <cstdint>
#include <string>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/text_helpers.h"

namespace datareport {

// One built custom event.
struct SBuiltEvent {
    std::string path;         // the event path, "eid"
    std::string description;  // "eid_desc"; empty for none
    std::string content;
    int32_t durMs = -1;       // below 0: no duration
    KeyValueMap extra;        // the pairs of the fixed-action builders
};

// The given description when there is one, else the description text of the path; empty
// when that equals the path (nothing described it).
std::string ChooseDescription(const char* given, const std::string& path);

// eid (+ "/" src); content only when given (the Send form).
bool BuildEventWithSrc(const char* eid, const char* src, const char* desc, const char* content, SBuiltEvent& out);
bool BuildEventWithDur(const char* eid, int32_t durMs, const char* desc, SBuiltEvent& out);
bool BuildEventWithInt(const char* eid, int32_t value, const char* desc, SBuiltEvent& out);
bool BuildSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc, int32_t durMs,
                      SBuiltEvent& out);
// eid / host / escaped path / suffix, for a UTF-8 URL.
bool BuildUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs, const char* desc,
                     SBuiltEvent& out);
// prefix / reversed host (after "local." for the schemes chrome and qxe) / escaped path.
bool BuildSiteEvent(const std::string& prefix, const std::u16string& url, SBuiltEvent& out);
// A narrow URL in a code page made wide; false for a null URL or a failed conversion.
bool WidenUrl(const char* url, uint32_t codePage, std::u16string& out);
// The event id of SendEventWithGameInfo: eid (+ "/" src) + "/GameID=" gameId
// + "/ServerID=" serverId + "/From=" from (its "/" made "_") (+ "_TraceId=" traceId).
bool BuildGameInfoEventId(const char* eid, const char* src, const std::u16string& gameId,
                          const std::u16string& serverId, const std::u16string& from, const std::u16string& traceId,
                          std::string& out);

// The fixed-action builders: "click", the caller's id, "error", "fail" and "timer" with
// their extra pairs.
bool BuildActionInfo(const char16_t* game, const char16_t* pid, SBuiltEvent& out);
bool BuildCustomInfo(const qxdata_report_telvo::InfoCData* info, const char16_t* eid, SBuiltEvent& out);
bool BuildErrorInfo(const qxdata_report_telvo::InfoCData* info, uint32_t errorCode, uint32_t subErrorCode,
                    const char16_t* content, SBuiltEvent& out);
bool BuildFailInfo(const char16_t* step, int32_t isNumerator, const char16_t* errorCode, const char16_t* content,
                   SBuiltEvent& out);
bool BuildTimerInfo(const char16_t* stepGroup, SBuiltEvent& out);

// A NUL-terminated UTF-16 text as UTF-8; empty for null.
std::string WideToUtf8(const char16_t* text);

}  // namespace datareport
