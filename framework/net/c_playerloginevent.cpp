/*
 * Turns one login record into a line of key=value pairs joined by '&' and hands that line to the
 * data reporter. The free texts pass through Encode first, so an '&' or '=' inside a nickname
 * cannot split a pair, while the numbers are appended as plain digits.
 */
#include "net/c_playerloginevent.h"

#include <ctime>

#include "foundation/text/c_datetime.h"
#include "foundation/text/string_utils.h"
#include "net/c_datareport.h"

namespace {

// Report values are percent-encoded with every byte but letters, digits and "-._~"
// escaped, '/' and '\' included, and a blank as %20.
std::string Encode(const std::string& text) {
    return URLEncodeText(text, false, true);
}

}  // namespace

std::string FormatEventTime(int64_t seconds) {
    return WideToUTF8(FormatTimestamp(seconds, true, u"%Y:%m:%d %H:%M:%S"));
}

std::string CPlayerLoginEvent::ToReportText() const {
    // The clock is read at each call when no time is set, so two calls on one record can differ.
    const int64_t when = eventTime_ != 0 ? eventTime_ : static_cast<int64_t>(std::time(nullptr));
    std::string text;
    text.reserve(512);
    text += "region=" + Encode(region_);
    text += "&qx_uid=" + std::to_string(userId_);
    text += "&nick_name=" + Encode(nickName_);
    text += "&unique_id=" + Encode(uniqueId_);
    text += "&ident_id=" + std::to_string(identId_);
    text += std::string("&is_login=") + (isLogin_ ? "1" : "0");
    text += "&login_ip=" + Encode(loginAddress_);
    text += "&mid=" + Encode(machineId_);
    // The separators of the time are escaped too: 12:30:00 goes out as 12%3A30%3A00.
    text += "&event_time=" + Encode(FormatEventTime(when));
    text += "&event_name=PlayerLogin";
    return text;
}

void CPlayerLoginEvent::Post() const {
    PostDataReport(ToReportText());
}
