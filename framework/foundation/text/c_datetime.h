#pragma once

#include <cstdint>
#include <string>

// A calendar date and time of day as six plain numbers, with its own Unix-time
// arithmetic (proleptic Gregorian, no time zone) and its own date and time texts.
class CDateTime {
public:
    // FormatDate flags.
    enum : uint32_t {
        DATE_SHORT_YEAR = 0x01,   // the year modulo 100, two digits
        DATE_YEAR_LAST = 0x02,    // day, month, year (with DATE_MONTH_FIRST: month, day, year)
        DATE_MONTH_FIRST = 0x04,
    };

    CDateTime() = default;
    CDateTime(int32_t year, int32_t month, int32_t day, int32_t hour = -1, int32_t minute = 0, int32_t second = 0)
        : year(year), month(month), day(day), hour(hour), minute(minute), second(second) {}

    // The current local date and time.
    static CDateTime Now();

    static bool IsLeapYear(int32_t year);
    // Days from 1970-01-01 to January 1 of the year (negative before 1970).
    // Kept in 64 bits: the year is any int32 and the count outgrows 32 bits
    // past year 5.8 million.
    static int64_t DaysBeforeYear(int64_t year);

    // Seconds since 1970-01-01 00:00:00, the fields read as they stand: a
    // month outside 1..12 is carried into the year, a day or hour out of range
    // simply counts on (day 0 is the last day of the previous month). With no
    // time of day (hour -1) the result is the day's midnight.
    int64_t ToUnixTime() const;

    // "<INVALID DATE>" for year -1; otherwise year, month and day joined by the
    // separator, in the order the flags pick.
    std::u16string FormatDate(uint32_t flags, char16_t separator) const;
    // "<INVALID TIME>" for hour -1; otherwise hh:mm:ss.
    std::u16string FormatTime() const;
    // The fields through FormatTimestamp in UTC, so they appear as they stand
    // whatever the machine's time zone.
    std::u16string Format(const std::u16string& format) const;

    int32_t year = -1;   // -1: no valid date
    int32_t month = 1;
    int32_t day = 1;
    int32_t hour = -1;   // -1: no time of day
    int32_t minute = 0;
    int32_t second = 0;
};

// A Unix time as text in strftime notation, in the C locale (English names),
// broken down in local time or UTC. An empty format means
// "%a, %d %b %Y %H:%M:%S". Empty when the time cannot be broken down or the
// text would not fit 255 characters.
std::u16string FormatTimestamp(int64_t unixTime, bool local, const std::u16string& format);
