#pragma once

// The small texts the report pipeline shares: report ids, time texts and the escaping
// of query values.

#include <cstdint>
#include <string>

namespace datareport {

// A new report id: a random GUID as 32 lower-case hex digits without dashes; empty when
// no random bytes could be drawn.
std::string MakeReportId();

// The low 32 bits of seconds since 1970 as a signed decimal number: the time texts on the
// wire.
std::string WireTimeText(int64_t seconds);

// The current time as WireTimeText followed by one TAB: the first field of a report line.
std::string TimeField();

// The current local time as 17 digits: year, month, day, hour, minute, second and
// milliseconds. It names the report files.
std::string LocalTimeStamp();

// The current local time as "%Y%m%d%H%M%S" (14 digits): the events' access time.
std::string LocalTimeText();

// Seconds from since to now (negative when since lies ahead).
double SecondsSince(int64_t since);

// The text with every byte outside the letters, digits and the marks
// ! $ ' ( ) * - . / : ; < > ? @ [ ] ^ _ ` { | } ~ written as '%' and two upper-case hex
// digits: a space is "%20", '&' "%26", '=' "%3D", the byte 0xE4 "%E4".
std::string UrlEscape(const std::string& text);

}  // namespace datareport
