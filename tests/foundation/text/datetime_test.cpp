/*
 * These tests check CDateTime and FormatTimestamp from two sides: turning calendar fields into
 * POSIX seconds, and turning fields or seconds into text. The seconds are compared with fixed
 * values and, day by day over two centuries, with the C library's own count. Tests that depend on
 * local time hold a ScopedTimeZone for their whole body, because TZ is state shared by the
 * process. Out-of-range months, days and hours are treated as carries, while an hour of -1 stands
 * for a missing time of day.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "foundation/text/c_datetime.h"

namespace {

// Runs a test body under a given TZ and puts the old one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // getenv returns a pointer into the environment, which the setenv below may invalidate, so
        // the text is copied first.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library take up the changed variable; local conversions that don't
        // call it themselves could otherwise keep the old zone.
        tzset();
    }
    ~ScopedTimeZone() {
        // An unset TZ and an empty one mean different things to the C library, so the optional
        // records whether there was a value to put back.
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

// The POSIX count of seconds for a UTC date and time, from the C library.
int64_t PosixSeconds(int year, int month, int day, int hour, int minute, int second) {
    // The tm fields left unnamed must be zero. Years count from 1900 and months from 0, hence the
    // shifts below, and timegm reads the fields as UTC whatever TZ says.
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<int64_t>(timegm(&parts));
}

struct UnixTimeCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    CDateTime value;
    int64_t expected;
};

class DateTimeUnixTime : public testing::TestWithParam<UnixTimeCase> {};

TEST_P(DateTimeUnixTime, MatchesExpectedSeconds) {
    EXPECT_EQ(GetParam().value.ToUnixTime(), GetParam().expected);
}

// Months carry by flooring, counted from zero: month 13 is index 12, one year on and January;
// month -12 is index -13, two years back and December, so 2020 gives December 2018. Day 0 steps
// back one day from the first, which makes day 0 of March 2024 the 29th of February. With hour -1
// the minutes and seconds are dropped too, so 30:30 adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeUnixTime,
    testing::Values(
        UnixTimeCase{"Epoch", CDateTime(1970, 1, 1, 0, 0, 0), 0},
        UnixTimeCase{"SecondBeforeEpoch", CDateTime(1969, 12, 31, 23, 59, 59), -1},
        UnixTimeCase{"DayAfterLeapDay2000", CDateTime(2000, 3, 1, 0, 0, 0), 951868800},
        UnixTimeCase{"LeapDay2024", CDateTime(2024, 2, 29, 23, 59, 59), 1709251199},
        UnixTimeCase{"Month13CarriesIntoNextYear", CDateTime(2020, 13, 1, 0, 0, 0), 1609459200},
        UnixTimeCase{"Month25CarriesTwoYears", CDateTime(2020, 25, 1, 0, 0, 0), 1640995200},
        UnixTimeCase{"Month0IsDecemberBefore", CDateTime(2020, 0, 1, 0, 0, 0), 1575158400},
        UnixTimeCase{"MonthMinus11IsJanuaryBefore", CDateTime(2020, -11, 1, 0, 0, 0), 1546300800},
        UnixTimeCase{"MonthMinus12IsDecemberTwoBefore", CDateTime(2020, -12, 1, 0, 0, 0), 1543622400},
        UnixTimeCase{"Day0IsLastDayOfPreviousMonth", CDateTime(2020, 1, 0, 0, 0, 0), 1577750400},
        UnixTimeCase{"Day0OfMarchInLeapYear", CDateTime(2024, 3, 0, 0, 0, 0), 1709164800},
        UnixTimeCase{"NoTimeOfDayIsMidnight", CDateTime(2021, 6, 15, -1, 30, 30), 1623715200},
        UnixTimeCase{"Hour24IsNextMidnight", CDateTime(2021, 6, 15, 24, 0, 0), 1623801600},
        UnixTimeCase{"CenturyNonLeap2100", CDateTime(2100, 3, 1, 0, 0, 0), 4107542400},
        UnixTimeCase{"FarFuture", CDateTime(3000, 1, 1, 0, 0, 0), 32503680000},
        UnixTimeCase{"BeforeEpoch1900", CDateTime(1900, 1, 1, 0, 0, 0), -2208988800}),
    [](const testing::TestParamInfo<UnixTimeCase>& info) { return std::string(info.param.name); });

// The range holds both kinds of century year: 1900 and 2100 are common, 2000 is leap. ASSERT stops
// at the first wrong day instead of reporting each later one.
TEST(DateTimeTest, EveryDayOfTwoCenturiesMatchesPosixCount) {
    const int daysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int year = 1900; year <= 2100; ++year) {
        for (int month = 1; month <= 12; ++month) {
            int days = daysInMonth[month - 1];
            if (month == 2 && CDateTime::IsLeapYear(year)) days = 29;
            for (int day = 1; day <= days; ++day) {
                // Vary the time of day so hours, minutes and seconds all take part.
                const int hour = (year + day) % 24;
                // The remainders keep each part in its normal range, so no carry takes place here;
                // 29 February 2024 is tested at 13:43:31.
                const int minute = (month * 7 + day) % 60;
                const int second = (year * 3 + day * 11) % 60;
                const CDateTime value(year, month, day, hour, minute, second);
                ASSERT_EQ(value.ToUnixTime(), PosixSeconds(year, month, day, hour, minute, second))
                    << year << "-" << month << "-" << day;
            }
        }
    }
}

TEST(DateTimeTest, ExtremeFieldsComputeWithoutOverflow) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

    // The last year an int32 holds is a common year; its span is 365 days.
    const int64_t lastYearStart = CDateTime(kMax, 1, 1, 0, 0, 0).ToUnixTime();
    const int64_t lastYearEnd = CDateTime(kMax, 12, 31, 23, 59, 59).ToUnixTime();
    // One second short of 365 days, since the end is the last second of the year and not the start
    // of the next.
    EXPECT_EQ(lastYearEnd - lastYearStart, 365 * 86400 - 1);
    EXPECT_GT(lastYearStart, CDateTime(kMax - 1, 1, 1, 0, 0, 0).ToUnixTime());

    // A month count that carries the year past int32 still counts on.
    EXPECT_GT(CDateTime(kMax, kMax, 1, 0, 0, 0).ToUnixTime(), lastYearEnd);
    // The month alone carries the year back by about 179 million. The totals stay near 7e16
    // seconds, well within int64, so the steps on the way must be as wide as the result.
    const int64_t lowest = CDateTime(kMin, kMin, kMin, kMin, kMin, kMin).ToUnixTime();
    EXPECT_LT(lowest, CDateTime(kMin, 1, 1, 0, 0, 0).ToUnixTime());
    const int64_t highest = CDateTime(kMax, kMax, kMax, kMax, kMax, kMax).ToUnixTime();
    EXPECT_GT(highest, lastYearEnd);
}

struct LeapCase {
    int32_t year;
    bool leap;
};

// In C++ a remainder takes the sign of the dividend, but a multiple still gives zero: -4 is leap,
// -1 leaves -1 and is not, and -100 divides by 100 but not by 400.
TEST(DateTimeTest, LeapYearRuleUsesTruncatingRemainders) {
    const LeapCase cases[] = {{2000, true}, {1900, false}, {2024, true}, {2023, false}, {2100, false},
                              {2400, true}, {0, true},     {-4, true},   {-1, false},   {-100, false},
                              {-400, true}, {4, true}};
    for (const LeapCase& c : cases) EXPECT_EQ(CDateTime::IsLeapYear(c.year), c.leap) << c.year;
}

// Only leap days of years already over are counted: 1973 includes that of 1972, and 2000 has 30 *
// 365 + 7 days before it, without its own. Years before 1970 give negative counts.
TEST(DateTimeTest, DaysBeforeYearCountsFromEpoch) {
    EXPECT_EQ(CDateTime::DaysBeforeYear(1970), 0);
    EXPECT_EQ(CDateTime::DaysBeforeYear(1971), 365);
    EXPECT_EQ(CDateTime::DaysBeforeYear(1973), 365 * 3 + 1);
    EXPECT_EQ(CDateTime::DaysBeforeYear(2000), 10957);
    EXPECT_EQ(CDateTime::DaysBeforeYear(1), -719162);
}

struct DateCase {
    CDateTime value;
    // Bits, as the cases show: 1 cuts the year to two digits, 2 puts the year last, and 4 puts the
    // month before the day but acts only together with 2.
    uint32_t flags;
    char16_t separator;
    const char16_t* expected;
};

TEST(DateTimeTest, FormatDateOrdersAndPadsParts) {
    const CDateTime jan3(2020, 1, 3);
    // A full year is written without padding, so year 5 gives "5", while the short form gives "05"
    // and turns 2105 into "05". A year of -1 gives the invalid text under either flag set.
    const DateCase cases[] = {
        {jan3, 0, u'/', u"2020/01/03"},
        {jan3, 7, u'-', u"01-03-20"},
        {jan3, 2, u'.', u"03.01.2020"},
        {jan3, 1, u'/', u"20/01/03"},
        {jan3, 3, u'.', u"03.01.20"},
        {jan3, 6, u'/', u"01/03/2020"},
        {jan3, 4, u'-', u"2020-01-03"},  // month-first needs the year-last flag
        {CDateTime(5, 11, 30), 0, u'-', u"5-11-30"},
        {CDateTime(5, 11, 30), 1, u'-', u"05-11-30"},
        {CDateTime(2105, 12, 9), 1, u'/', u"05/12/09"},
        {CDateTime(12345, 1, 1), 0, u'/', u"12345/01/01"},
        {CDateTime(2020, 1, 3), 0, u'\u5e74', u"2020\u5e7401\u5e7403"},
        {CDateTime(-1, 1, 3), 0, u'/', u"<INVALID DATE>"},
        {CDateTime(-1, 1, 3), 7, u'-', u"<INVALID DATE>"},
    };
    for (const DateCase& c : cases) {
        EXPECT_EQ(c.value.FormatDate(c.flags, c.separator), std::u16string(c.expected))
            << c.value.year << " flags " << c.flags;
    }
}

TEST(DateTimeTest, FormatTimePadsEachPart) {
    EXPECT_EQ(CDateTime(2020, 1, 1, 1, 2, 3).FormatTime(), u"01:02:03");
    EXPECT_EQ(CDateTime(2020, 1, 1, 23, 59, 59).FormatTime(), u"23:59:59");
    EXPECT_EQ(CDateTime(2020, 1, 1, 0, 0, 0).FormatTime(), u"00:00:00");
    // Hour -1 alone makes the time invalid, even with usable minutes and seconds.
    EXPECT_EQ(CDateTime(2020, 1, 1, -1, 2, 3).FormatTime(), u"<INVALID TIME>");
    EXPECT_EQ(CDateTime().FormatTime(), u"<INVALID TIME>");
    EXPECT_EQ(CDateTime().FormatDate(0, u'/'), u"<INVALID DATE>");
}

TEST(DateTimeTest, FormatTimestampUsesDefaultPatternInEnglish) {
    EXPECT_EQ(FormatTimestamp(0, false, u""), u"Thu, 01 Jan 1970 00:00:00");
    EXPECT_EQ(FormatTimestamp(1709251199, false, u""), u"Thu, 29 Feb 2024 23:59:59");
    EXPECT_EQ(FormatTimestamp(-1, false, u"%Y-%m-%d %H:%M:%S"), u"1969-12-31 23:59:59");
    // The day of the year counts from 1 and is padded to three digits: 31 + 29 + 1 = 61 in a leap
    // year.
    EXPECT_EQ(FormatTimestamp(951868800, false, u"%A %B %j"), u"Wednesday March 061");
}

TEST(DateTimeTest, FormatTimestampLocalFollowsTimeZone) {
    // POSIX zone offsets are counted westward, so "JST-9" lies nine hours ahead of UTC.
    const ScopedTimeZone zone("JST-9");
    EXPECT_EQ(FormatTimestamp(0, true, u"%Y-%m-%d %H:%M"), u"1970-01-01 09:00");
    EXPECT_EQ(FormatTimestamp(0, false, u"%Y-%m-%d %H:%M"), u"1970-01-01 00:00");
}

TEST(DateTimeTest, FormatTimestampKeepsNonAsciiPatternText) {
    EXPECT_EQ(FormatTimestamp(0, false, u"%Y\u5e74%m\u6708"), u"1970\u5e7401\u6708");
}

TEST(DateTimeTest, FormatTimestampIsEmptyWhenTextDoesNotFit) {
    // 255 characters is the longest result; one more gives an empty string, not a shortened one.
    const std::u16string fits(255, u'x');
    EXPECT_EQ(FormatTimestamp(0, false, fits), fits);
    EXPECT_EQ(FormatTimestamp(0, false, std::u16string(256, u'x')), u"");
    // 255 wide characters that take three UTF-8 bytes each still fit.
    const std::u16string wideFits(255, u'\u5e74');
    EXPECT_EQ(FormatTimestamp(0, false, wideFits), wideFits);
    // The limit applies to the expanded text: the pattern has only 228 characters, but fourteen
    // four-digit years bring the result to 200 + 56 = 256.
    EXPECT_EQ(FormatTimestamp(0, false, std::u16string(200, u'\u5e74') + u"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"), u"");
}

TEST(DateTimeTest, FormatTimestampIsEmptyOutsideBreakdownRange) {
    // Years this far out do not fit the int year of the C library's tm. One call takes the UTC
    // path and the other the local one.
    EXPECT_EQ(FormatTimestamp(std::numeric_limits<int64_t>::max(), false, u""), u"");
    EXPECT_EQ(FormatTimestamp(std::numeric_limits<int64_t>::min(), true, u""), u"");
}

TEST(DateTimeTest, FormatShowsFieldsAsTheyStandInAnyZone) {
    // A zone behind UTC would expose a stray conversion, as noon would then show another hour.
    const ScopedTimeZone zone("EST5EDT");
    const CDateTime noon(2019, 2, 20, 12, 0, 0);
    EXPECT_EQ(noon.Format(u"%Y-%m-%d %H"), u"2019-02-20 12");
    EXPECT_EQ(noon.Format(u""), u"Wed, 20 Feb 2019 12:00:00");
    // Carried fields show as the date they stand for.
    EXPECT_EQ(CDateTime(2020, 13, 0, 24, 0, 0).Format(u"%Y-%m-%d %H:%M"), u"2021-01-01 00:00");
}

TEST(DateTimeTest, NowBreaksDownTheClockInLocalTime) {
    const ScopedTimeZone zone("JST-9");
    // Reading the clock on both sides of Now lets the second change during the test without a
    // failure.
    const int64_t before = static_cast<int64_t>(time(nullptr));
    const CDateTime now = CDateTime::Now();
    const int64_t after = static_cast<int64_t>(time(nullptr));

    // Read as UTC, the local fields run nine hours ahead of the clock.
    const int64_t asUtc = now.ToUnixTime() - 9 * 3600;
    EXPECT_GE(asUtc, before);
    EXPECT_LE(asUtc, after);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    // Checked separately because ToUnixTime accepts -1 and counts it as midnight.
    EXPECT_NE(now.hour, -1);
}

}  // namespace
