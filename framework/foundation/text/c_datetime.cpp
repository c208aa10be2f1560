/*
 * Turns calendar fields into Unix seconds and into text. ToUnixTime carries the month into the
 * year, then adds up the days from DaysBeforeYear and the month table; Format passes that result
 * to FormatTimestamp, which has the C library break it down and print it. FormatDate and
 * FormatTime instead print the fields as they stand, without carrying anything.
 */
#include "foundation/text/c_datetime.h"

#include <ctime>
#include <locale.h>

#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToEpoch = 719162;

// Row 0 is for common years and row 1 for leap years, indexed by month - 1: March of a leap year
// gives 60.
constexpr int32_t kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Room of the formatted text, in UTF-16 units including the terminator.
constexpr size_t kTimestampCapacity = 256;

std::u16string TwoDigits(int32_t value) { return IntToWStringFmt(value, FMT_ZERO_PAD, 2); }

// Day and month names must be English whatever locale the program runs in.
locale_t ClassicLocale() {
    // Created once and kept for the life of the process. It is null if newlocale fails, and
    // FormatTimestamp then falls back to plain strftime.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

CDateTime CDateTime::Now() {
    const time_t now = time(nullptr);
    struct tm parts {};
    if (localtime_r(&now, &parts) == nullptr) return CDateTime();
    // struct tm counts years from 1900 and months from 0.
    return CDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                     parts.tm_sec);
}

bool CDateTime::IsLeapYear(int32_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int64_t CDateTime::DaysBeforeYear(int64_t year) {
    const int64_t y = year - 1;
    // The divisions count the leap days of the years gone by. For 1970, y is 1969 and 718685 + 492
    // - 19 + 4 = 719162, so the result is 0.
    return 365 * y + y / 4 - y / 100 + y / 400 - kDaysToEpoch;
}

int64_t CDateTime::ToUnixTime() const {
    int64_t y = year;
    int64_t m = static_cast<int64_t>(month) - 1;
    // Month 14 gives m = 13, which becomes m = 1 (February) of the next year.
    if (m > 11) {
        y += m / 12;
        m %= 12;
    } else if (m < 0) {
        // k is rounded up so that m lands in 0..11, as the table index requires: month 0 gives m =
        // -1, k = 1, and so December of the year before.
        const int64_t k = (11 - m) / 12;
        y -= k;
        m += 12 * k;
    }

    // The leap rule is that of the carried year; beyond int32 it is evaluated
    // the same way in 64 bits.
    const bool leap = y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
    const int64_t days = static_cast<int64_t>(day) - 1 + kDaysBeforeMonth[leap ? 1 : 0][m] + DaysBeforeYear(y);

    int64_t seconds = 0;
    // Hour -1 drops the minute and second too; other negative hours count backwards from midnight.
    if (hour != -1) seconds = static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
    return days * 86400 + seconds;
}

std::u16string CDateTime::FormatDate(uint32_t flags, char16_t separator) const {
    if (year == -1) return u"<INVALID DATE>";

    const std::u16string yearText =
        (flags & DATE_SHORT_YEAR) != 0 ? TwoDigits(year % 100) : IntToWStringFmt(year, 0, 0);
    const std::u16string monthText = TwoDigits(month);
    const std::u16string dayText = TwoDigits(day);

    if ((flags & DATE_YEAR_LAST) == 0) return yearText + separator + monthText + separator + dayText;
    // DATE_MONTH_FIRST matters only together with DATE_YEAR_LAST, since the year-first order has
    // already returned.
    if ((flags & DATE_MONTH_FIRST) != 0) return monthText + separator + dayText + separator + yearText;
    return dayText + separator + monthText + separator + yearText;
}

std::u16string CDateTime::FormatTime() const {
    if (hour == -1) return u"<INVALID TIME>";
    return TwoDigits(hour) + u':' + TwoDigits(minute) + u':' + TwoDigits(second);
}

std::u16string CDateTime::Format(const std::u16string& format) const {
    return FormatTimestamp(ToUnixTime(), false, format);
}

std::u16string FormatTimestamp(int64_t unixTime, bool local, const std::u16string& format) {
    const time_t when = static_cast<time_t>(unixTime);
    struct tm parts {};
    const struct tm* broken = local ? localtime_r(&when, &parts) : gmtime_r(&when, &parts);
    if (broken == nullptr) return std::u16string();

    const std::string pattern = WideToUTF8(format.empty() ? std::u16string(u"%a, %d %b %Y %H:%M:%S") : format);

    // Each UTF-16 unit takes at most 3 UTF-8 bytes, so this holds every text
    // that fits the wide limit; the limit itself is checked after conversion.
    char buffer[kTimestampCapacity * 3];
    const locale_t classic = ClassicLocale();
    const size_t written = classic != static_cast<locale_t>(0)
                               ? strftime_l(buffer, sizeof(buffer), pattern.c_str(), &parts, classic)
                               : strftime(buffer, sizeof(buffer), pattern.c_str(), &parts);
    // strftime returns 0 when the text does not fit, leaving the buffer unspecified, and also when
    // the text is truly empty; both give an empty string.
    if (written == 0) return std::u16string();

    std::u16string text = UTF8ToWide(buffer, static_cast<uint32_t>(written));
    if (text.size() >= kTimestampCapacity) return std::u16string();
    return text;
}
