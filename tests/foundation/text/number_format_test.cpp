/*
 * Checks the conversions between numbers, colours, byte data and text, mostly with tables that
 * pair an input with its exact output. Where a table cannot cover enough, random values from fixed
 * seeds are checked against a second source: the narrow form against the wide one, doubles against
 * the C library's exact expansion, and hex decoding against encoding. Failures therefore repeat
 * from run to run. The parsing and hex tests also pin down what malformed, overflowing and
 * oversized input gives, and that output stays inside the buffer.
 */
#include "foundation/text/number_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/text/string_utils.h"

namespace {

// ---- Integers ---------------------------------------------------------------

struct IntCase {
  // Anything not negative is narrowed to 32 bits without a sign, so the largest usable value is
  // 4294967295.
  int64_t value;  // negative values go through IntToStringFmt
  uint32_t flags;
  int32_t width;
  int32_t base;
  std::string expected;
};

// The signed wrapper takes no base, so the base of a negative case has no effect; those rows all
// say 10.
std::string Format(const IntCase& c) {
  if (c.value < 0) return IntToStringFmt(static_cast<int32_t>(c.value), c.flags, c.width);
  return UIntToStringFmt(static_cast<uint32_t>(c.value), c.flags, c.width, c.base);
}

TEST(FormatInteger, AppliesFlagsWidthAndBase) {
  // Width counts the sign, prefix and separators. 255 at width 6 in base 16 with zero padding
  // gives 0x00ff: two characters of prefix, two zeros, two digits. 1234 grouped at width 8 fills
  // seven places as 001,234, and the eighth would be a separator, so it turns into a space. At
  // width 9, 123456 has room for a digit in front of that separator and becomes 0,123,456. Left
  // alignment overrides zero padding, and a plus overrides a space.
  const std::vector<IntCase> cases = {
      {-5, FMT_ZERO_PAD, 4, 10, "-005"},
      {-5, 0, 4, 10, "  -5"},
      {-5, FMT_LEFT, 4, 10, "-5  "},
      {-5, FMT_ZERO_PAD | FMT_LEFT, 4, 10, "-5  "},
      {255, FMT_UPPER, 0, 16, "0xFF"},
      {255, 0, 0, 16, "0xff"},
      {255, FMT_NO_PREFIX, 0, 16, "ff"},
      {1234567, FMT_GROUP, 0, 10, "1,234,567"},
      {123, FMT_GROUP, 0, 10, "123"},
      {1000, FMT_GROUP, 0, 10, "1,000"},
      {5, FMT_NO_PREFIX, 0, 2, "101"},
      {5, 0, 0, 2, "b101"},
      {8, 0, 0, 8, "010"},
      {0, 0, 0, 8, "00"},
      {0, 0, 0, 10, "0"},
      // Zero padding continues the digit groups; an outermost separator
      // position becomes a space.
      {1234, FMT_ZERO_PAD | FMT_GROUP, 8, 10, " 001,234"},
      {123456, FMT_ZERO_PAD | FMT_GROUP, 9, 10, "0,123,456"},
      {123456, FMT_ZERO_PAD | FMT_GROUP, 8, 10, " 123,456"},
      {1, FMT_ZERO_PAD | FMT_GROUP, 6, 10, "00,001"},
      {0x1FF, FMT_GROUP | FMT_NO_PREFIX, 0, 2, "1 11111111"},
      {0xABCDEF, FMT_GROUP, 0, 16, "0xabcdef"},  // no grouping in base 16
      {5, FMT_PLUS, 0, 10, "+5"},
      {5, FMT_SPACE, 0, 10, " 5"},
      {5, FMT_PLUS | FMT_SPACE, 0, 10, "+5"},
      {-5, FMT_PLUS, 0, 10, "-5"},
      {5, FMT_PLUS | FMT_ZERO_PAD, 4, 10, "+005"},
      {5, FMT_PLUS, 4, 10, "  +5"},
      {255, FMT_ZERO_PAD, 6, 16, "0x00ff"},
      {255, FMT_ZERO_PAD | FMT_LEFT, 6, 16, "0xff  "},
      {255, FMT_LEFT, 6, 16, "0xff  "},
      {255, 0, 6, 16, "  0xff"},
      {255, 0, 2, 16, "0xff"},  // width below the length pads nothing
      {-5, 0, -3, 10, "-5"},
      {35, 0, 0, 36, "z"},
      {36, 0, 0, 62, "A"},
      {61, 0, 0, 62, "Z"},
      {35, FMT_UPPER, 0, 36, "Z"},
      {61, FMT_UPPER, 0, 62, "z"},
      // Bases that cannot be written fall back to decimal.
      {10, 0, 0, 1, "10"},
      {10, 0, 0, 0, "10"},
      {10, 0, 0, -16, "10"},
      {10, 0, 0, 63, "10"},
      {-2147483648LL, 0, 0, 10, "-2147483648"},
      {4294967295LL, FMT_GROUP, 0, 10, "4,294,967,295"},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(Format(c), c.expected) << "value " << c.value << " flags 0x" << std::hex << c.flags
                                     << std::dec << " width " << c.width << " base " << c.base;
  }
}

TEST(FormatInteger, AppendsToTheOutput) {
  std::string out = "n=";
  // The value is passed as a magnitude with its sign as a separate character, where 0 means no
  // sign. Existing text in the output is kept, and the width applies only to the appended part.
  FormatInteger(0, 0, 42, 10, '-', out);
  EXPECT_EQ(out, "n=-42");
  std::u16string wide = u"n=";
  FormatIntegerWide(FMT_ZERO_PAD | FMT_GROUP, 8, 1234, 10, 0, wide);
  EXPECT_EQ(wide, u"n= 001,234");
}

TEST(FormatInteger, WideFormMatchesNarrowForm) {
  std::mt19937_64 rng(99);
  const int32_t bases[] = {2, 8, 10, 16, 36, 62};
  for (int round = 0; round < 400; ++round) {
    // The random shift varies the bit length, so short numbers turn up as well as 64-bit ones.
    // Without it nearly all would be close to full length and padding would rarely matter. The
    // shift stays below 64, as the language requires.
    const uint64_t magnitude = rng() >> (rng() % 64);
    // Covers the flag values 0 to 0x7F in random combinations, including contradictory ones such
    // as left alignment together with zero padding.
    const uint32_t flags = static_cast<uint32_t>(rng() % 0x80);
    const int32_t width = static_cast<int32_t>(rng() % 30);
    const int32_t base = bases[rng() % 6];
    const char sign = rng() % 2 ? '-' : 0;
    std::string narrow;
    std::u16string wide;
    FormatInteger(flags, width, magnitude, base, sign, narrow);
    FormatIntegerWide(flags, width, magnitude, base, sign, wide);
    // The text is plain ASCII, so copying each char into a char16_t gives the expected wide
    // string.
    EXPECT_EQ(wide, std::u16string(narrow.begin(), narrow.end()));
    EXPECT_GE(narrow.size(), static_cast<size_t>(width));
  }
}

TEST(IntegerWrappers, WriteDecimalLikeTheCLibrary) {
  // INT32_MIN is included because its magnitude, 2147483648, does not fit in an int32_t, so
  // negating it at that width would overflow.
  const int32_t values[] = {0, 1, -1, 9, 10, -10, 123456789, INT32_MAX, INT32_MIN};
  for (int32_t value : values) {
    const std::string expected = std::to_string(value);
    EXPECT_EQ(IntToString(value), expected);
    EXPECT_EQ(PrintfInt(value), expected);
    EXPECT_EQ(PrintfIntW(value), std::u16string(expected.begin(), expected.end()));
    EXPECT_EQ(Int64ToString(value), expected);
  }
  EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Int64ToString(INT64_MAX), "9223372036854775807");
  // Mind the argument order: here the flags come before the value, while ULongToStringFmt below
  // takes the value first.
  EXPECT_EQ(UInt64ToStringFmt(0, UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(UInt64ToStringFmt(FMT_GROUP, UINT64_MAX), "18,446,744,073,709,551,615");
  EXPECT_EQ(UInt64ToWString(1234567890123ULL), u"1234567890123");
  EXPECT_EQ(IntToWStringFmt(7, FMT_ZERO_PAD, 2), u"07");
  EXPECT_EQ(IntToWStringFmt(-7, FMT_ZERO_PAD, 3), u"-07");
  EXPECT_EQ(ULongToStringFmt(4000000000u, 0, 0, 10), "4000000000");
  EXPECT_EQ(UShortToStringFmt(65535, FMT_NO_PREFIX, 0, 16), "ffff");
  EXPECT_EQ(UShortToStringFmt(7, FMT_ZERO_PAD, 4, 10), "0007");
}

TEST(ByteToHexFmt, TreatsTheByteAsUnsigned) {
  EXPECT_EQ(ByteToHexFmt('\x0A', FMT_UPPER | FMT_ZERO_PAD, 4), "0x0A");
  // Where plain char is signed, this byte is negative. Widening it directly would carry the sign
  // along and print 0xFFFFFFE4 instead of two digits. The width of 4 includes the prefix.
  EXPECT_EQ(ByteToHexFmt('\xE4', FMT_UPPER | FMT_ZERO_PAD, 4), "0xE4");
  EXPECT_EQ(ByteToHexFmt('\xFF', FMT_NO_PREFIX, 0), "ff");
  EXPECT_EQ(ByteToHexFmt('\0', FMT_ZERO_PAD | FMT_NO_PREFIX, 2), "00");
}

TEST(PointerText, UsesTheFullPointerWidth) {
  // An arbitrary number serves as the address, since only its bits are printed. The expected texts
  // have 16 digits, so they hold for 64-bit pointers.
  const void* pointer = reinterpret_cast<const void*>(uintptr_t{0x12AB});
  EXPECT_EQ(PointerToString(pointer), "0x00000000000012ab");
  EXPECT_EQ(PointerToWString(pointer), u"0x00000000000012ab");
  // There is no width argument; zero padding alone asks for the full pointer width. Without that
  // flag only the significant digits appear, as in 0x12ab.
  EXPECT_EQ(PointerToStringFmt(pointer, FMT_ZERO_PAD), "0x00000000000012ab");
  EXPECT_EQ(PointerToStringFmt(pointer, FMT_ZERO_PAD | FMT_NO_PREFIX), "00000000000012ab");
  EXPECT_EQ(PointerToStringFmt(pointer, 0), "0x12ab");
  EXPECT_EQ(PointerToStringFmt(pointer, FMT_UPPER), "0x12AB");
  EXPECT_EQ(PointerToString(nullptr), "0x0000000000000000");
  const void* high = reinterpret_cast<const void*>(uintptr_t{0x7FFDDEADBEEF0010});
  EXPECT_EQ(PointerToString(high), "0x7ffddeadbeef0010");
}

TEST(BoolText, WritesWordsOrDigits) {
  EXPECT_EQ(BoolToString(true), "true");
  EXPECT_EQ(BoolToString(false), "false");
  EXPECT_EQ(BoolToStringFmt(true, true), "1");
  EXPECT_EQ(BoolToStringFmt(false, true), "0");
  EXPECT_EQ(BoolToStringFmt(true, false), "true");
  EXPECT_EQ(BoolToStringFmt(false, false), "false");
}

// ---- Doubles ----------------------------------------------------------------

struct DoubleCase {
  double value;
  // Trailing zeros are trimmed down to this many decimals, and rounding happens at maxDecimals.
  // Equal limits give a fixed number of decimals.
  int32_t minDecimals;
  int32_t maxDecimals;
  std::string expected;
};

TEST(FormatDouble, RoundsHalfUpOnTheExactValueAndTrimsZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding comes before trimming: 9.9999996 at six places becomes 10.000000 and is then trimmed
  // to 10.0. A value that is not zero but rounds to zero keeps all its places and its sign, unlike
  // a true zero, which is trimmed and loses its minus. When the limits disagree the minimum gives
  // way, so 1.5 with limits 4 and 2 is 1.50. Negative limits count as 0.
  const std::vector<DoubleCase> cases = {
      {2, 1, 6, "2.0"},
      {1.5, 1, 6, "1.5"},
      {-0.25, 1, 6, "-0.25"},
      {0.05, 1, 6, "0.05"},
      {1.0 / 3, 1, 6, "0.333333"},
      {2.0 / 3, 1, 6, "0.666667"},
      {0, 1, 6, "0.0"},
      {-0.0, 1, 6, "0.0"},
      {0.0000001, 1, 6, "0.000000"},  // not zero, but zero at six places
      {-0.0000001, 1, 6, "-0.000000"},
      {0.0000015, 1, 6, "0.000002"},  // 1.50000000000000004e-06
      {0.0000005, 1, 6, "0.000000"},  // 4.99999999999999977e-07
      {2, 0, 6, "2"},
      {1.5, 2, 2, "1.50"},
      {0.125, 2, 2, "0.13"},  // an exact tie rounds up
      {0.375, 2, 2, "0.38"},
      {-0.125, 2, 2, "-0.13"},
      {2.675, 2, 2, "2.67"},  // really 2.67499999999999982236431605997495353221893310546875
      {1.005, 2, 2, "1.00"},  // really 1.00499999999999989341858963598497211933135986328125
      {0.5, 0, 0, "1"},
      {1.5, 0, 0, "2"},
      {2.5, 0, 0, "3"},
      {0.49999999999999994, 0, 0, "0"},
      {0.3, 0, 0, "0"},
      {0, 0, 0, "0"},
      {9.9999996, 1, 6, "10.0"},  // rounding carries into a new digit
      {999.9996, 0, 3, "1000"},
      {123456.789, 0, 2, "123456.79"},
      {100, 0, 14, "100"},
      {0.1, 0, 14, "0.1"},
      {-2.5, 0, 14, "-2.5"},
      {3, 0, 14, "3"},
      {0.1, 0, 20, "0.10000000000000000555"},
      {1e-20, 0, 20, "0.00000000000000000001"},
      {1e15, 1, 6, "1000000000000000.0"},
      {9007199254740993.0, 0, 0, "9007199254740992"},  // 2^53 + 1 is not a double
      {18446744073709551616.0, 0, 2, "18446744073709551616"},
      {nan, 1, 6, "#NAN"},
      {-nan, 0, 0, "#NAN"},
      {inf, 1, 6, "#INF"},
      {-inf, 1, 6, "#INF"},
      // Limits out of range are clamped rather than trusted.
      {2.5, 0, -3, "3"},
      {1.5, 4, 2, "1.50"},
      {1.5, -7, 3, "1.5"},
      {1, 0, INT32_MAX, "1"},
  };
  for (const DoubleCase& c : cases) {
    EXPECT_EQ(DoubleToString(c.value, c.minDecimals, c.maxDecimals), c.expected)
        << "value " << c.value << " limits " << c.minDecimals << ".." << c.maxDecimals;
  }
}

// The exact decimal expansion from the C library (exact for any double with
// enough decimals) rounded half-up at `decimals`, zeros not trimmed.
std::string ReferenceFixed(double value, int32_t decimals) {
  // Large enough for the longest case: 309 integer digits, the point, 1100 decimals and the
  // terminator.
  std::vector<char> buffer(2000);
  // No double needs more than 1074 decimals, so 1100 print the exact value and leave the C library
  // nothing to round. It also means that decimals must stay below 1100 for the lookup of the next
  // digit. The sign is left out here and added back at the end.
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.1100f", std::fabs(value));
  std::string exact(buffer.data(), static_cast<size_t>(length));
  const size_t point = exact.find('.');
  std::string digits = exact.substr(0, point) + exact.substr(point + 1, static_cast<size_t>(decimals));
  // The expansion is exact, so the first dropped digit settles it: 5 or more means at least half,
  // whatever follows.
  const bool roundUp = exact[point + 1 + static_cast<size_t>(decimals)] >= '5';
  if (roundUp) {
    // Carries through trailing nines. 9.9996 at three decimals gives the digits 9999 with a 6
    // dropped; all four turn to 0 and a 1 goes in front, making 10000.
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  // Worked out after the carry, so that an added digit lands in the integer part: 10000 with three
  // decimals splits into 10 and 000.
  const size_t integerDigits = digits.size() - static_cast<size_t>(decimals);
  // Negative values that round to zero keep their minus, just as the formatter is expected to do.
  std::string out = value < 0 ? "-" : "";
  out += digits.substr(0, integerDigits);
  if (decimals > 0) out += "." + digits.substr(integerDigits);
  return out;
}

TEST(FormatDouble, MatchesTheExactExpansionForAnyDouble) {
  std::mt19937_64 rng(1234567);
  for (int round = 0; round < 3000; ++round) {
    // Uniform bits make a uniform exponent field, so few values would fall where 0 to 39 decimals
    // show anything but zeros or a plain integer.
    uint64_t bits = rng();
    // Spread the exponents over the whole range, denormals included.
    if (round % 3 == 0) bits = (bits & 0x800FFFFFFFFFFFFFull) | ((rng() % 0x7FF) << 52);
    // An exponent field of zero makes the value denormal. The step after this one can replace the
    // exponent again, so in rounds divisible by 35 the last one wins.
    if (round % 7 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // denormal
    // Puts the exponent field between 983 and 1062, for values from about 2^-40 up to below 2^40,
    // where rounding at the chosen decimals really has digits to work on.
    if (round % 5 == 0) bits = (bits & 0x800FFFFFFFFFFFFFull) | ((1023 - 40 + rng() % 80) << 52);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Unmodified random bits can form an infinity or a NaN, which have fixed texts and no
    // expansion to compare with.
    if (!std::isfinite(value)) continue;
    const int32_t decimals = static_cast<int32_t>(rng() % 40);
    // Both limits are the same, which switches trimming off and matches the untrimmed reference.
    EXPECT_EQ(DoubleToString(value, decimals, decimals), ReferenceFixed(value, decimals))
        << std::hexfloat << value << " at " << decimals;
  }
}

TEST(FormatDouble, CopesWithExtremeValues) {
  char buffer[1600];
  std::snprintf(buffer, sizeof buffer, "%.0f", DBL_MAX);
  EXPECT_EQ(DoubleToString(DBL_MAX, 0, 0), buffer);
  EXPECT_EQ(DoubleToString(-DBL_MAX, 2, 2), std::string("-") + buffer + ".00");
  std::snprintf(buffer, sizeof buffer, "%.0f", 1e300);
  EXPECT_EQ(DoubleToString(1e300, 1, 6), std::string(buffer) + ".0");

  // The smallest denormal needs all 1074 decimals.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The text needs 1077 bytes: the leading 0 and point, 1074 decimals and the terminator.
  std::snprintf(buffer, sizeof buffer, "%.1074f", tiny);
  EXPECT_EQ(DoubleToString(tiny, 0, 1074), buffer);
  // Its expansion ends in 5, so one decimal less is an exact tie.
  EXPECT_EQ(DoubleToString(tiny, 1073, 1073), ReferenceFixed(tiny, 1073));
  // The value is about 4.94e-324, so its first digit other than zero is a 4 in decimal place 324.
  // Rounding at 323 places drops it, and the zeros stay although the minimum is 0, because the
  // value itself is not zero.
  EXPECT_EQ(DoubleToString(tiny, 0, 323), "0." + std::string(323, '0'));
  EXPECT_EQ(DoubleToString(tiny, 1, 6), "0.000000");
  EXPECT_EQ(DoubleToString(DBL_MIN, 1, 6), "0.000000");

  // Any requested decimals stay bounded.
  EXPECT_EQ(DoubleToString(1, INT32_MAX, INT32_MAX).size(), 2u + 1074u);
}

TEST(FloatToString, WidensTheFloatExactly) {
  // The error of a float such as 0.1f first shows in the ninth decimal, so six decimals give the
  // short text; the twelve-decimal checks below bring it out.
  const std::vector<std::pair<float, std::string>> cases = {
      {60.0f, "60.0"}, {0.25f, "0.25"}, {1.0f / 3, "0.333333"}, {0.1f, "0.1"}, {-1.5f, "-1.5"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(FloatToString(value, 1, 6), expected);
  // The float 0.1 is 0.100000001490116119384765625.
  EXPECT_EQ(FloatToString(0.1f, 12, 12), "0.100000001490");
  // The same twelve decimals as above, but with a minimum of 0 the final zero is trimmed.
  EXPECT_EQ(FloatToString(0.1f, 0, 12), "0.10000000149");
  EXPECT_EQ(FloatToString(std::numeric_limits<float>::quiet_NaN(), 1, 6), "#NAN");
}

TEST(FormatColor, JoinsTheFourComponents) {
  const CColor color{1, 0.5f, 0.25f, 1};
  // Equal limits give every component the same number of decimals. With a range, as below, each
  // component is trimmed on its own.
  EXPECT_EQ(FormatColor(color, 4, 4, " "), "1.0000 0.5000 0.2500 1.0000");
  EXPECT_EQ(FormatColor(color, 1, 6, ", "), "1.0, 0.5, 0.25, 1.0");
  EXPECT_EQ(FormatColor(ParseColor("orange"), 0, 2, "/"), "1/0.65/0/1");
}

TEST(FormatByteSize, PicksTheUnit) {
  // The unit is picked from the byte count before rounding. 1048575 bytes is still below one MB,
  // so it is divided by 1024 to 1023.999 and shown as 1024.00 KB. GB is the largest unit, so
  // UINT64_MAX comes out as 2^34 of them.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {3ull * 1073741824, "3.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(FormatByteSize(bytes), expected) << bytes;
}

// ---- Parsing ----------------------------------------------------------------

TEST(StringToInt, SaturatesAt32Bits) {
  // Leading blanks and a sign are accepted, and reading stops at the first character that is not a
  // decimal digit. That is why 0x10 gives 0: the x ends the number. Values out of range stick to
  // the nearest limit instead of wrapping.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"42", 42},
      {"  -17abc", -17},
      {"+5", 5},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(StringToInt(text), expected) << text;
}

TEST(StringToULong, BehavesLikeA32BitStrtoul) {
  // A minus negates modulo 2^32, so -4294967295 becomes 1. A magnitude that is itself too large
  // gives UINT32_MAX whatever the sign, so -4294967296 does not become 0. A blank between sign and
  // digits leaves no number at all.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"4294967295", UINT32_MAX},
      {"4294967296", UINT32_MAX},
      {"99999999999999999999999", UINT32_MAX},
      {"-1", UINT32_MAX},
      {"-4294967295", 1},
      {"-4294967296", UINT32_MAX},
      {" \t12x", 12},
      {"+7", 7},
      {"x", 0},
      {"", 0},
      {"- 5", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(StringToULong(text), expected) << text;
}

TEST(StringToFloat, NarrowsAtof) {
  EXPECT_FLOAT_EQ(StringToFloat("1.5"), 1.5f);
  EXPECT_FLOAT_EQ(StringToFloat(" -2.25e1x"), -22.5f);
  EXPECT_EQ(StringToFloat("abc"), 0.0f);
  // 1e39 fits in a double but lies above the largest float, about 3.4e38, so narrowing yields
  // infinity.
  EXPECT_EQ(StringToFloat("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(StringToFloat("-1e39"), -std::numeric_limits<float>::infinity());
}

TEST(StringToBool, AcceptsTrueOrANonZeroNumber) {
  // The word must be the entire text, in any letter case, so a leading blank or an extra letter
  // makes it false. A number only has to start the text, as in 2abc.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"TRUE", true}, {"tRuE", true}, {"1", true},    {"-0.5", true},
      {"2abc", true}, {"yes", false}, {"0.0", false}, {"", false},    {"false", false},
      {"0", false},   {"truex", false}, {" true", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(StringToBool(text), expected) << text;
    // Starts as the opposite of the expected result, so a ParseBool that leaves its output alone
    // fails.
    bool out = !expected;
    bool& returned = ParseBool(text, out);
    EXPECT_EQ(out, expected) << text;
    EXPECT_EQ(&returned, &out);
  }
}

TEST(HexDigitValue, ReadsHexDigitsOnly) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), i);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // Includes the direct neighbours of the valid ranges: / and : around the decimal digits, @
  // before A and the backquote before a. The result 0 does not tell an invalid character from a
  // real 0.
  for (char c : std::string("gG/:@`x \xFF")) EXPECT_EQ(HexDigitValue(c), 0) << c;
}

// ---- Hexadecimal byte text --------------------------------------------------

TEST(BytesToHex, WritesLowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0A, 0xBC, 0xFF, 0x10};
  EXPECT_EQ(BytesToHex(bytes, sizeof bytes), "000abcff10");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
  EXPECT_EQ(BytesToHex(nullptr, 0), "");
}

struct HexBytesCase {
  std::string text;
  std::vector<uint8_t> bytes;
};

TEST(HexToBytes, DecodesPairsWithALeadingOddDigit) {
  // With an odd length the first digit forms a byte alone, so abc is 0A BC and not AB 0C.
  // Characters that are not hex digits still take up a place and count as 0: 1x2 splits into 1 and
  // x2, giving 01 02.
  const std::vector<HexBytesCase> cases = {
      {"abc", {0x0A, 0xBC}},
      {"zz", {0x00}},
      {"", {}},
      {"0", {0x00}},
      {"f", {0x0F}},
      {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"1x2", {0x01, 0x02}},
  };
  for (const HexBytesCase& c : cases) {
    // Longer than any result in the table, so leftovers show up if the vector is appended to or
    // only partly overwritten.
    std::vector<uint8_t> out = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
    HexToBytes(out, c.text);
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(HexToBytes, UndoesBytesToHex) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 39, so the empty array is part of the round trip.
    std::vector<uint8_t> bytes(rng() % 40);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> back;
    HexToBytes(back, BytesToHex(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(back, bytes);
  }
}

struct FixedCase {
  std::string text;
  // A size of 0 stands for no field: the whole text is decoded from the start of the buffer,
  // without alignment.
  uint32_t fieldSize;
  uint32_t bufferSize;
  std::vector<uint8_t> written;  // the bytes expected at the start of the buffer
};

TEST(HexToFixedBytes, RightAlignsShortNumbersAndStaysInTheBuffer) {
  // Only the leading hex digits count when a field is given. abc needs two bytes, so in a field of
  // four it follows two zero bytes as 0A BC, and 12xyz is the single byte 12 after three.
  // Alignment goes by the field and not by the buffer: ff in a field of 8 belongs in the last
  // byte, so a 4-byte buffer receives just zeros.
  const std::vector<FixedCase> cases = {
      {"abc", 4, 4, {0x00, 0x00, 0x0A, 0xBC}},
      {"12xyz", 4, 4, {0x00, 0x00, 0x00, 0x12}},
      {"", 4, 4, {0x00, 0x00, 0x00, 0x00}},
      {"12345678", 4, 4, {0x12, 0x34, 0x56, 0x78}},
      {"0123456789", 4, 4, {0x01, 0x23, 0x45, 0x67}},  // longer than the field
      {"abcdef1", 4, 4, {0xAB, 0xCD, 0xEF}},            // a last single digit is dropped
      {"123456789", 4, 8, {0x12, 0x34, 0x56, 0x78}},
      {"abc", 0, 4, {0x0A, 0xBC}},
      {"abcz", 0, 4, {0xAB, 0xC0}},  // the whole text; 'z' reads as 0
      {"abcdef", 0, 2, {0xAB, 0xCD}},
      {"abc", 0, 1, {0x0A}},
      // A field larger than the buffer never writes past the buffer.
      {"ff", 8, 4, {0x00, 0x00, 0x00, 0x00}},
      {"abc", 4, 3, {0x00, 0x00, 0x0A}},
      {"abc", 4, 0, {}},
  };
  for (const FixedCase& c : cases) {
    // The real storage is larger than any bufferSize in the table, so a write past the stated size
    // lands in owned memory and shows up as a changed 0xEE.
    std::vector<uint8_t> buffer(16, 0xEE);
    uint32_t count = 99;
    HexToFixedBytes(c.text, c.fieldSize, buffer.data(), count, c.bufferSize);
    // The reported count is the number of bytes written, which can be less than the field, as with
    // the three bytes of abcdef1.
    EXPECT_EQ(count, c.written.size()) << c.text << " field " << c.fieldSize;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.written.size()), c.written)
        << c.text << " field " << c.fieldSize;
    for (size_t i = c.written.size(); i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xEE) << c.text << " wrote byte " << i;
    }
  }
}

}  // namespace
