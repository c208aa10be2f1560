#pragma once

// Numbers as text without printf or locale machinery: one integer formatter
// (narrow and wide) with sign, padding, prefix, grouping and case flags, one
// exact fixed-point double formatter, thin per-type wrappers, the reverse
// conversions, hexadecimal byte text and human-readable byte sizes.

#include <cstdint>
#include <string>
#include <vector>

struct CColor;

// Integer formatter flags.
enum : uint32_t {
  FMT_PLUS = 0x01,         // '+' in front of a value without a sign
  FMT_ZERO_PAD = 0x02,     // '0' between sign/prefix and digits (spaces after, with FMT_LEFT)
  FMT_LEFT = 0x04,         // padding after the number
  FMT_SPACE = 0x08,        // ' ' in front of a value without a sign (unless FMT_PLUS)
  FMT_NO_PREFIX = 0x10,    // no "b", "0" or "0x" prefix
  FMT_GROUP = 0x20,        // ',' every 3 digits in base 10, ' ' every 8 in base 2
  FMT_UPPER = 0x40,        // upper-case letters for digits of 10 and more
};

// Appends magnitude in base (2 to 62; anything else is taken as 10) to out.
// signChar is '-' for a negative value (the caller passes the magnitude) or 0.
void FormatInteger(uint32_t flags, int32_t width, uint64_t magnitude, int32_t base, char signChar,
                   std::string& out);
void FormatIntegerWide(uint32_t flags, int32_t width, uint64_t magnitude, int32_t base,
                       char signChar, std::u16string& out);

// Appends x with maxDecimals decimals, rounded half-up on the exact value of
// the double, then drops trailing zeros down to minDecimals. NaN is "#NAN",
// either infinity "#INF". Decimal limits are clamped to 0..1074 (every double
// is exact at 1074 places).
void FormatDouble(double x, int32_t minDecimals, int32_t maxDecimals, std::string& out);

// ---- Per-type wrappers ------------------------------------------------------

std::string IntToString(int32_t value);
std::string IntToStringFmt(int32_t value, uint32_t flags, int32_t width);
std::u16string IntToWStringFmt(int32_t value, uint32_t flags, int32_t width);
std::string UIntToStringFmt(uint32_t value, uint32_t flags, int32_t width, int32_t base);
std::string ULongToStringFmt(uint32_t value, uint32_t flags, int32_t width, int32_t base);
std::string UShortToStringFmt(uint16_t value, uint32_t flags, int32_t width, int32_t base);
// The byte as 0-255 in base 16 ("0x0A" with FMT_UPPER | FMT_ZERO_PAD, width 4).
std::string ByteToHexFmt(char byte, uint32_t flags, int32_t width);
std::string Int64ToString(int64_t value);
std::string UInt64ToStringFmt(uint32_t flags, uint64_t value);
std::u16string UInt64ToWString(uint64_t value);

// Addresses use the full pointer width: "0x" and 16 zero-padded digits.
std::string PointerToString(const void* pointer);
// With FMT_ZERO_PAD the digits are padded to 16 (plus 2 for the prefix unless
// FMT_NO_PREFIX); without it no padding.
std::string PointerToStringFmt(const void* pointer, uint32_t flags);
std::u16string PointerToWString(const void* pointer);

// Plain decimal, as "%d" would write it.
std::string PrintfInt(int32_t value);
std::u16string PrintfIntW(int32_t value);

std::string BoolToString(bool value);
// "1"/"0" when numeric, else "true"/"false".
std::string BoolToStringFmt(bool value, bool numeric);

std::string DoubleToString(double value, int32_t minDecimals, int32_t maxDecimals);
std::string FloatToString(float value, int32_t minDecimals, int32_t maxDecimals);

// ---- Composite texts --------------------------------------------------------

// r, g, b and a through FloatToString, joined by separator.
std::string FormatColor(const CColor& color, int32_t minDecimals, int32_t maxDecimals,
                        const std::string& separator);
// "N bytes", "N.NN KB", "N.NN MB" or "N.NN GB".
std::string FormatByteSize(uint64_t bytes);

// ---- Parsing ----------------------------------------------------------------

// atoi with 32-bit saturation.
int32_t StringToInt(const std::string& text);
// strtoul base 10 with 32-bit wrap of a '-' value and saturation on overflow.
uint32_t StringToULong(const std::string& text);
// atof narrowed to float.
float StringToFloat(const std::string& text);
// "true" in any case, else atof(text) != 0.
bool StringToBool(const std::string& text);
bool& ParseBool(const std::string& text, bool& out);
// 0-15 for a hex digit, 0 for anything else.
int32_t HexDigitValue(char c);

// ---- Hexadecimal byte text --------------------------------------------------

// Two lower-case digits per byte, high nibble first.
std::string BytesToHex(const void* data, uint32_t length);
// out is replaced; an odd-length text gives its first digit alone as the first
// byte; non-hex characters count as 0.
void HexToBytes(std::vector<uint8_t>& out, const std::string& text);
// Decodes into a fixed buffer. fieldSize 0: the whole text as HexToBytes does.
// fieldSize > 0: the leading run of hex digits, right-aligned in a field of
// fieldSize bytes (zeros in front) when shorter. Never writes past
// bufferSize; count is the index after the last byte written.
void HexToFixedBytes(const std::string& text, uint32_t fieldSize, uint8_t* buffer, uint32_t& count,
                     uint32_t bufferSize);
