#pragma once

// How an event becomes a signed report request: its long keys are shortened, the common
// parameters, the hardware id and the SDK version are merged in, the act is taken out,
// the rest is joined into an escaped query, and the act and the request time are signed
// with an MD5 digest that ends in the signing text shared with the service.

#include <cstdint>
#include <map>
#include <string>

#include "datareport/text/text_helpers.h"

namespace datareport {

// The SDK version every report carries unless its event names another.
inline constexpr const char* kReportSdkVersion = "zr-cpp-2.2.5";
// The act of an event that names none.
inline constexpr const char* kDefaultReportAct = "ods_action_log";

// The 23 long keys and the short keys they travel under ("action" → "act", ...).
const std::map<std::string, std::string>& ReportKeyTable();

// Stores every entry under its short key. Walking in key order, a later entry that lands
// on a key already stored wins ("action" beats "act", "gse" beats "game_server").
void ShortenKeys(KeyValueMap& event);

// The query of an event and its act. The event is copied and shortened; every common
// parameter the event lacks is added (after the shortening, unshortened); "telvo_mid" is
// the hardware id unless the event has its own; "sdk_ver" is the common parameters' or
// kReportSdkVersion unless the event has its own. The act is the event's "act", else
// kDefaultReportAct. The query joins every other entry but "extra" in key order as
// key=value with '&', keys and values escaped (UrlEscape), so that no text of an event
// can add or split a pair.
void BuildQuery(const KeyValueMap& event, const KeyValueMap& commonParams, const std::string& hardwareId,
                std::string& query, std::string& act);

// The request of a query: path "/d.gif?rid=" + act (escaped) + "&smkdata=0", the signed content,
// a new report id and the request time (seconds since 1970, now).
void BuildSignedRequest(const std::string& query, const std::string& act, std::string& path, std::string& content,
                        std::string& reportId, int64_t& requestTime);

// "&key=" + MD5(act + t + signing text) + "&time=" + t, then '&' and the query (no second
// '&' when the query begins with one); t is WireTimeText of the request time.
std::string BuildSignedContent(const std::string& query, const std::string& act, int64_t requestTime);

// The lower-case hex MD5 digest of text; empty for an empty text.
std::string MakeSignature(const std::string& text);

}  // namespace datareport
