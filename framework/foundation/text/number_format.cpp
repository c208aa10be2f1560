/*
 * Turns integers, doubles, pointers, colours and byte counts into text, and parses decimal and
 * hexadecimal text back. Integers are reduced to an unsigned 64-bit magnitude plus a sign
 * character and pass through one template that lays out sign, prefix, grouping and padding for
 * both char types. Doubles are scaled by a power of ten in exact integer arithmetic, 128-bit where
 * that fits and a fixed-size big integer elsewhere, and FormatDouble then places the decimal
 * point. The core formatters append to the caller's string, while the per-type wrappers return a
 * new one. The parsers report no errors and fall back to zero or false on text they cannot read.
 */
#include "foundation/text/number_format.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/text/string_utils.h"

namespace {

// ---- Integers ---------------------------------------------------------------

template <typename Char>
Char DigitChar(uint32_t value, bool upper) {
  if (value < 10) return static_cast<Char>('0' + value);
  if (value < 36) return static_cast<Char>((upper ? 'A' : 'a') + (value - 10));
  // Values 36 to 61 use the opposite letter case, so in base 62 without FMT_UPPER 35 is 'z', 36 is
  // 'A' and 61 is 'Z'.
  return static_cast<Char>((upper ? 'a' : 'A') + (value - 36));
}

// The number is built back to front and turned round at the end, so that the
// sign, prefix and padding can be put in front without moving digits.
template <typename Char>
void FormatIntegerImpl(uint32_t flags, int32_t width, uint64_t magnitude, int32_t base,
                       char signChar, std::basic_string<Char>& out) {
  // An unsupported base falls back to decimal; base 0 would divide by zero and base 1 would never
  // end the digit loop.
  if (base < 2 || base > 62) base = 10;
  const bool zeroPad = (flags & FMT_ZERO_PAD) != 0;
  const bool left = (flags & FMT_LEFT) != 0;
  const bool upper = (flags & FMT_UPPER) != 0;

  // A sign passed by the caller wins over the flags, and FMT_PLUS wins over FMT_SPACE.
  if (signChar == 0) {
    if (flags & FMT_PLUS)
      signChar = '+';
    else if (flags & FMT_SPACE)
      signChar = ' ';
  }

  int32_t groupSize = 0;
  Char groupChar = 0;
  if (flags & FMT_GROUP) {
    if (base == 10) {
      groupSize = 3;
      groupChar = ',';
    } else if (base == 2) {
      groupSize = 8;
      groupChar = ' ';
    }
  }

  std::basic_string<Char> text;
  // Position of the next digit within its group, from 1. It is left at groupSize + 1 when the last
  // group is full but has no separator yet, which the zero padding below relies on.
  int32_t counter = 1;
  // A do loop, so that zero still yields one digit.
  do {
    const uint64_t q = magnitude / static_cast<uint64_t>(base);
    const uint32_t r = static_cast<uint32_t>(magnitude % static_cast<uint64_t>(base));
    text.push_back(DigitChar<Char>(r, upper));
    // The q != 0 test keeps a separator from leading the number: 123 stays "123", while 1234
    // becomes "1,234".
    if (groupSize != 0 && q != 0 && counter == groupSize) {
      text.push_back(groupChar);
      counter = 0;
    }
    ++counter;
    magnitude = q;
  } while (magnitude != 0);

  // Prefix, already reversed.
  std::basic_string<Char> prefix;
  if (!(flags & FMT_NO_PREFIX)) {
    if (base == 2)
      prefix.push_back('b');
    else if (base == 8)
      prefix.push_back('0');
    else if (base == 16) {
      // Pushed backwards so that the final reverse gives "0x"; FMT_UPPER affects the digits only.
      prefix.push_back('x');
      prefix.push_back('0');
    }
  }
  // Spaces go outside the prefix but zeros go between prefix and digits, so with zero padding the
  // prefix has to wait. For 255 in base 16 at width 8 the results are "    0xff" and "0x0000ff".
  if (!zeroPad) text += prefix;

  // Computed in 64 bits so that a very negative width cannot overflow. A width smaller than the
  // text adds no padding and never cuts digits.
  int64_t pad = static_cast<int64_t>(width) - (signChar != 0 ? 1 : 0) -
                static_cast<int64_t>(text.size()) - (zeroPad ? static_cast<int64_t>(prefix.size()) : 0);
  if (pad < 0) pad = 0;

  if (!zeroPad && signChar != 0) text.push_back(static_cast<Char>(signChar));

  // Zeros after the number would change its value, so left alignment always pads with spaces.
  const Char padChar = (zeroPad && !left) ? Char('0') : Char(' ');

  if (!left) {
    if (groupSize != 0 && padChar == Char('0')) {
      // Zero padding keeps the digit groups going; a separator that would
      // be the outermost character becomes a space instead.
      for (int64_t i = 0; i < pad; ++i) {
        if (counter == groupSize + 1) {
          // 1234 at width 8 starts as "1,234" with three places to fill: two zeros complete the
          // group, and the last place would be a comma, so the result is " 001,234". Width 9 gives
          // "0,001,234".
          text.push_back(i == pad - 1 ? Char(' ') : groupChar);
          counter = 1;
        } else {
          text.push_back(padChar);
          ++counter;
        }
      }
    } else {
      text.append(static_cast<size_t>(pad), padChar);
    }
  }

  if (zeroPad) {
    text += prefix;
    if (signChar != 0) text.push_back(static_cast<Char>(signChar));
  }

  std::reverse(text.begin(), text.end());
  // Left-aligned padding belongs at the end, so it is added only after the text has been turned
  // round.
  if (left) text.append(static_cast<size_t>(pad), padChar);
  out += text;
}

uint64_t MagnitudeOf(int64_t value) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude is 2^63, which int64_t
  // cannot hold.
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// ---- Doubles ----------------------------------------------------------------

// Every double is exact with this many decimals (the smallest denormal is
// 2^-1074); larger limits would only add zeros.
constexpr int32_t kMaxDecimals = 1074;

// Unsigned integer of fixed capacity, enough for a 53-bit mantissa times
// 5^1074 (about 2550 bits).
class CBigUInt {
 public:
  explicit CBigUInt(uint64_t value) {
    // Words are stored least significant first. The top word in use is non-zero, and zero is
    // represented by size_ == 0.
    words_[0] = static_cast<uint32_t>(value);
    words_[1] = static_cast<uint32_t>(value >> 32);
    size_ = words_[1] != 0 ? 2 : (words_[0] != 0 ? 1 : 0);
  }

  bool IsZero() const { return size_ == 0; }

  void MulSmall(uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      // The largest product plus the largest carry is still below 2^64, so this sum cannot
      // overflow.
      const uint64_t product = static_cast<uint64_t>(words_[i]) * factor + carry;
      words_[i] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0 && size_ < kWords) words_[size_++] = static_cast<uint32_t>(carry);
  }

  void MulPow5(int32_t exponent) {
    constexpr uint32_t kPow5_13 = 1220703125u;  // 5^13, the largest power below 2^32
    while (exponent >= 13) {
      MulSmall(kPow5_13);
      exponent -= 13;
    }
    // At most twelve factors remain, and 5^12 fits in 32 bits. An exponent of 30 takes two steps
    // of 5^13 and then multiplies by 5^4 = 625.
    uint32_t rest = 1;
    while (exponent-- > 0) rest *= 5;
    MulSmall(rest);
  }

  void ShiftLeft(int32_t bits) {
    const int32_t wordShift = bits / 32;
    const int32_t bitShift = bits % 32;
    if (size_ == 0) return;
    // One extra word receives the bits pushed out of the top; Trim drops it again if it stays
    // zero.
    int32_t newSize = std::min(kWords, size_ + wordShift + 1);
    // Runs from the top down because each word is built from words at the same or a lower index,
    // which must not be overwritten yet.
    for (int32_t i = newSize - 1; i >= 0; --i) {
      const int32_t src = i - wordShift;
      uint32_t value = 0;
      if (src >= 0 && src < size_) value = words_[src] << bitShift;
      // With bitShift 0 the counter-shift would be by 32 bits, which is undefined for a 32-bit
      // word, hence the guard.
      if (bitShift != 0 && src - 1 >= 0 && src - 1 < size_) value |= words_[src - 1] >> (32 - bitShift);
      words_[i] = value;
    }
    size_ = newSize;
    Trim();
  }

  void ShiftRight(int32_t bits) {
    const int32_t wordShift = bits / 32;
    const int32_t bitShift = bits % 32;
    if (wordShift >= size_) {
      size_ = 0;
      return;
    }
    const int32_t newSize = size_ - wordShift;
    // Runs upwards, the reverse of ShiftLeft, since the sources lie at the same or a higher index.
    // The bits shifted out are lost, so the result is rounded down.
    for (int32_t i = 0; i < newSize; ++i) {
      uint32_t value = words_[i + wordShift] >> bitShift;
      if (bitShift != 0 && i + wordShift + 1 < size_) value |= words_[i + wordShift + 1] << (32 - bitShift);
      words_[i] = value;
    }
    size_ = newSize;
    Trim();
  }

  bool TestBit(int32_t bit) const {
    const int32_t word = bit / 32;
    if (word >= size_) return false;
    return ((words_[word] >> (bit % 32)) & 1u) != 0;
  }

  void AddOne() {
    for (int32_t i = 0; i < size_; ++i) {
      // A word that does not wrap to zero has absorbed the carry, and the higher words stay as
      // they are.
      if (++words_[i] != 0) return;
    }
    // Reached when every word wrapped, or when the number was zero and had no words; either way
    // the carry becomes a new top word.
    if (size_ < kWords) words_[size_++] = 1;
  }

  uint32_t DivSmall(uint32_t divisor) {
    uint64_t remainder = 0;
    for (int32_t i = size_ - 1; i >= 0; --i) {
      // The remainder is smaller than the divisor, so each partial quotient fits in 32 bits.
      const uint64_t current = (remainder << 32) | words_[i];
      words_[i] = static_cast<uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    Trim();
    return static_cast<uint32_t>(remainder);
  }

  // Decimal digits, no leading zeros; empty for zero.
  std::string ToDecimal() const {
    CBigUInt copy = *this;
    std::string reversed;
    while (!copy.IsZero()) {
      // Each division peels off the nine lowest digits. 1234567890 gives 234567890 and then 1,
      // whose eight padding zeros are stripped after the loop.
      uint32_t chunk = copy.DivSmall(1000000000u);
      for (int i = 0; i < 9; ++i) {
        reversed.push_back(static_cast<char>('0' + chunk % 10));
        chunk /= 10;
      }
    }
    while (!reversed.empty() && reversed.back() == '0') reversed.pop_back();
    return std::string(reversed.rbegin(), reversed.rend());
  }

 private:
  static constexpr int32_t kWords = 96;

  void Trim() {
    while (size_ > 0 && words_[size_ - 1] == 0) --size_;
  }

  std::array<uint32_t, kWords> words_{};
  int32_t size_ = 0;
};

using uint128 = unsigned __int128;

// Works like CBigUInt::ToDecimal, with 19 digits per step because 10^19 is the largest power of
// ten a uint64_t holds. Zero gives an empty string.
std::string U128ToDecimal(uint128 value) {
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  std::string reversed;
  while (value != 0) {
    uint64_t chunk = static_cast<uint64_t>(value % kChunk);
    value /= kChunk;
    for (int i = 0; i < 19; ++i) {
      reversed.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  while (!reversed.empty() && reversed.back() == '0') reversed.pop_back();
  return std::string(reversed.rbegin(), reversed.rend());
}

int32_t BitLength(uint128 value) {
  int32_t bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// The digits of round_half_up(|x| * 10^decimals) for a finite, non-zero x,
// computed on the exact binary value; empty when that is zero.
std::string ScaledDigits(double magnitude, int32_t decimals) {
  // The fraction lies in [0.5, 1), so scaling it by 2^53 gives a whole number. The input must not
  // be zero, because counting the trailing zero bits of a zero mantissa is undefined.
  int exponent2 = 0;
  const double fraction = std::frexp(magnitude, &exponent2);  // magnitude = fraction * 2^exponent2
  // 53-bit integer mantissa; exact for normals and denormals alike.
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int32_t e = exponent2 - 53;  // magnitude = mantissa * 2^e
  // Dropping trailing zero bits keeps short binary fractions (0.5, 1.25) on
  // the exact path below.
  const int trailingZeros = __builtin_ctzll(mantissa);
  mantissa >>= trailingZeros;
  e += trailingZeros;

  if (e >= 0) {
    // An integer: its digits followed by the decimal zeros.
    std::string digits;
    // A 53-bit mantissa shifted by up to 70 needs at most 123 bits, so it fits in 128.
    if (e <= 70) {
      digits = U128ToDecimal(static_cast<uint128>(mantissa) << e);
    } else {
      CBigUInt value(mantissa);
      value.ShiftLeft(e);
      digits = value.ToDecimal();
    }
    digits.append(static_cast<size_t>(decimals), '0');
    return digits;
  }

  const int32_t fractionBits = -e;
  if (fractionBits <= decimals) {
    // Exact within the requested decimals: mantissa * 5^fractionBits is the
    // value scaled by 10^fractionBits; the rest of the decimals are zeros.
    std::string digits;
    // 5^27 needs 63 bits, so its product with a 53-bit mantissa stays within 116. For 0.25 with 6
    // decimals the mantissa is 1 and fractionBits is 2: 1 * 25 gives "25", and four zeros make
    // "250000".
    if (fractionBits <= 27) {
      uint128 value = mantissa;
      for (int32_t i = 0; i < fractionBits; ++i) value *= 5;
      digits = U128ToDecimal(value);
    } else {
      CBigUInt value(mantissa);
      value.MulPow5(fractionBits);
      digits = value.ToDecimal();
    }
    digits.append(static_cast<size_t>(decimals - fractionBits), '0');
    return digits;
  }

  // value * 10^decimals = mantissa * 5^decimals / 2^shift; round half up on
  // the bit just below the cut.
  const int32_t shift = fractionBits - decimals;
  if (decimals <= 27) {
    uint128 value = mantissa;
    for (int32_t i = 0; i < decimals; ++i) value *= 5;
    // The scaled value is then below one half and rounds to zero, as 0.25 does with no decimals.
    // Past this test, the shifts by shift - 1 and shift stay within 128 bits.
    if (shift > BitLength(value)) return std::string();
    // Shift is at least 1 here. For 2.5 with no decimals the value is 5 and shift is 1: the low
    // bit is set, 5 >> 1 is 2, and rounding up gives 3. Ties thus move away from zero, not to the
    // even digit.
    const bool roundUp = ((value >> (shift - 1)) & 1) != 0;
    uint128 scaled = shift >= 128 ? 0 : (value >> shift);
    if (roundUp) ++scaled;
    return U128ToDecimal(scaled);
  }
  CBigUInt value(mantissa);
  value.MulPow5(decimals);
  // The rounding bit has to be read before ShiftRight discards it.
  const bool roundUp = value.TestBit(shift - 1);
  value.ShiftRight(shift);
  if (roundUp) value.AddOne();
  return value.ToDecimal();
}

}  // namespace

void FormatInteger(uint32_t flags, int32_t width, uint64_t magnitude, int32_t base, char signChar,
                   std::string& out) {
  FormatIntegerImpl<char>(flags, width, magnitude, base, signChar, out);
}

void FormatIntegerWide(uint32_t flags, int32_t width, uint64_t magnitude, int32_t base,
                       char signChar, std::u16string& out) {
  FormatIntegerImpl<char16_t>(flags, width, magnitude, base, signChar, out);
}

void FormatDouble(double x, int32_t minDecimals, int32_t maxDecimals, std::string& out) {
  if (std::isnan(x)) {
    out += "#NAN";
    return;
  }
  if (std::isinf(x)) {
    out += "#INF";
    return;
  }
  // If minDecimals is the larger of the two, the trimming loop below does not run and maxDecimals
  // alone sets the number of decimals.
  maxDecimals = std::clamp(maxDecimals, 0, kMaxDecimals);
  minDecimals = std::clamp(minDecimals, 0, kMaxDecimals);

  // Minus zero is not below zero, so it prints without a sign.
  const bool negative = x < 0;
  const double magnitude = std::fabs(x);

  // Fixed-point digits from the first significant one, with the decimal
  // point after the first decimalPoint of them (a negative decimalPoint
  // means leading zeros after the point).
  std::string digits;
  int64_t decimalPoint = 0;
  if (magnitude == 0) {
    // ScaledDigits cannot take zero, so its decimals are filled in here and trimmed like any
    // others: limits of 1 and 6 give "0.0".
    digits.assign(static_cast<size_t>(maxDecimals), '0');
    decimalPoint = 0;
  } else {
    digits = ScaledDigits(magnitude, maxDecimals);
    // 12.5 with maxDecimals 2 gives the digits "1250" and decimalPoint 2; 0.05 gives "5" and
    // decimalPoint -1.
    decimalPoint = static_cast<int64_t>(digits.size()) - maxDecimals;
  }

  // Drops trailing zeros among the decimals only; the comparison with decimalPoint protects the
  // zeros of the integer part. With limits of 1 and 6, 60 shrinks from "60000000" to "600" and
  // prints as "60.0".
  while (maxDecimals > minDecimals && static_cast<int64_t>(digits.size()) > decimalPoint &&
         !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --maxDecimals;
  }

  if (negative) out.push_back('-');
  if (decimalPoint > 0) {
    const size_t integerDigits = static_cast<size_t>(decimalPoint);
    out.append(digits, 0, integerDigits);
    if (maxDecimals > 0) {
      out.push_back('.');
      out.append(digits, integerDigits, std::string::npos);
    }
  } else {
    out.push_back('0');
    if (maxDecimals > 0) out.push_back('.');
    // Restores the zeros between the point and the first significant digit: 0.05 has decimalPoint
    // -1, so one zero goes in before the "5".
    out.append(static_cast<size_t>(std::min<int64_t>(-decimalPoint, maxDecimals)), '0');
    out += digits;
  }
}

// ---- Per-type wrappers ------------------------------------------------------

std::string IntToString(int32_t value) { return IntToStringFmt(value, 0, 0); }

std::string IntToStringFmt(int32_t value, uint32_t flags, int32_t width) {
  std::string out;
  // The value widens to 64 bits on the way into MagnitudeOf, so INT32_MIN gives 2147483648
  // correctly.
  FormatInteger(flags, width, MagnitudeOf(value), 10, value < 0 ? '-' : 0, out);
  return out;
}

std::u16string IntToWStringFmt(int32_t value, uint32_t flags, int32_t width) {
  std::u16string out;
  FormatIntegerWide(flags, width, MagnitudeOf(value), 10, value < 0 ? '-' : 0, out);
  return out;
}

std::string UIntToStringFmt(uint32_t value, uint32_t flags, int32_t width, int32_t base) {
  std::string out;
  FormatInteger(flags, width, value, base, 0, out);
  return out;
}

std::string ULongToStringFmt(uint32_t value, uint32_t flags, int32_t width, int32_t base) {
  return UIntToStringFmt(value, flags, width, base);
}

std::string UShortToStringFmt(uint16_t value, uint32_t flags, int32_t width, int32_t base) {
  return UIntToStringFmt(value, flags, width, base);
}

std::string ByteToHexFmt(char byte, uint32_t flags, int32_t width) {
  // Going through unsigned char prevents sign extension; where char is signed, the byte 0xFF would
  // otherwise print as eight digits.
  return UIntToStringFmt(static_cast<unsigned char>(byte), flags, width, 16);
}

std::string Int64ToString(int64_t value) {
  std::string out;
  FormatInteger(0, 0, MagnitudeOf(value), 10, value < 0 ? '-' : 0, out);
  return out;
}

std::string UInt64ToStringFmt(uint32_t flags, uint64_t value) {
  std::string out;
  FormatInteger(flags, 0, value, 10, 0, out);
  return out;
}

std::u16string UInt64ToWString(uint64_t value) {
  std::u16string out;
  FormatIntegerWide(0, 0, value, 10, 0, out);
  return out;
}

namespace {
// Two hex digits per address byte, which makes 16 with 64-bit pointers.
constexpr int32_t kPointerDigits = 2 * static_cast<int32_t>(sizeof(void*));

uint64_t AddressOf(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}
}  // namespace

std::string PointerToString(const void* pointer) {
  std::string out;
  FormatInteger(FMT_ZERO_PAD, 2 + kPointerDigits, AddressOf(pointer), 16, 0, out);
  return out;
}

std::string PointerToStringFmt(const void* pointer, uint32_t flags) {
  int32_t width = 0;
  // The width counts the "0x" only when it is printed, so the number of digits is the same with
  // and without it. Without FMT_ZERO_PAD the address takes just the digits it needs.
  if (flags & FMT_ZERO_PAD) width = ((flags & FMT_NO_PREFIX) ? 0 : 2) + kPointerDigits;
  std::string out;
  FormatInteger(flags, width, AddressOf(pointer), 16, 0, out);
  return out;
}

std::u16string PointerToWString(const void* pointer) {
  std::u16string out;
  FormatIntegerWide(FMT_ZERO_PAD, 2 + kPointerDigits, AddressOf(pointer), 16, 0, out);
  return out;
}

std::string PrintfInt(int32_t value) { return IntToString(value); }

std::u16string PrintfIntW(int32_t value) { return IntToWStringFmt(value, 0, 0); }

std::string BoolToString(bool value) { return value ? "true" : "false"; }

std::string BoolToStringFmt(bool value, bool numeric) {
  if (numeric) return value ? "1" : "0";
  return BoolToString(value);
}

std::string DoubleToString(double value, int32_t minDecimals, int32_t maxDecimals) {
  std::string out;
  FormatDouble(value, minDecimals, maxDecimals, out);
  return out;
}

std::string FloatToString(float value, int32_t minDecimals, int32_t maxDecimals) {
  return DoubleToString(static_cast<double>(value), minDecimals, maxDecimals);
}

// ---- Composite texts --------------------------------------------------------

std::string FormatColor(const CColor& color, int32_t minDecimals, int32_t maxDecimals,
                        const std::string& separator) {
  std::string out = FloatToString(color.r, minDecimals, maxDecimals);
  out += separator;
  out += FloatToString(color.g, minDecimals, maxDecimals);
  out += separator;
  out += FloatToString(color.b, minDecimals, maxDecimals);
  out += separator;
  out += FloatToString(color.a, minDecimals, maxDecimals);
  return out;
}

std::string FormatByteSize(uint64_t bytes) {
  if (bytes < 1024) return UInt64ToStringFmt(0, bytes) + " bytes";
  // The unit is chosen before rounding, so 1536 gives "1.50 KB" while 1048575 gives "1024.00 KB".
  if (bytes < 1048576) return FloatToString(static_cast<float>(bytes) / 1024.0f, 2, 2) + " KB";
  if (bytes < 1073741824)
    return FloatToString(static_cast<float>(bytes) / 1048576.0f, 2, 2) + " MB";
  return DoubleToString(static_cast<double>(bytes) / 1073741824.0, 2, 2) + " GB";
}

// ---- Parsing ----------------------------------------------------------------

namespace {
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

int32_t StringToInt(const std::string& text) {
  // strtol is 64-bit here; clamping gives the 32-bit saturation that the
  // values read by atoi rely on.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t StringToULong(const std::string& text) {
  // A 32-bit strtoul: a '-' negates in 32 bits, overflow saturates.
  const char* p = text.c_str();
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) {
      overflow = true;
      // Holding the value at the limit keeps the 64-bit accumulator from overflowing however many
      // digits follow; the flag remembers that the number was too large.
      value = UINT32_MAX;
    }
  }
  // Tested before the sign is applied, so a number that is too large gives UINT32_MAX even with a
  // '-'. In range, "-1" wraps to 4294967295.
  if (overflow) return UINT32_MAX;
  const uint32_t result = static_cast<uint32_t>(value);
  return negative ? 0u - result : result;
}

float StringToFloat(const std::string& text) {
  const double value = std::strtod(text.c_str(), nullptr);
  // Out-of-range narrowing is undefined in C++; make it the IEEE result.
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  // NaN fails both comparisons above and passes through as NaN.
  return static_cast<float>(value);
}

bool StringToBool(const std::string& text) {
  if (CompareNoCase(text, "true") == 0) return true;
  // Other text counts as true when it starts with a non-zero number: "0.5" is true, while "0" and
  // "yes" are false.
  return std::strtod(text.c_str(), nullptr) != 0.0;
}

bool& ParseBool(const std::string& text, bool& out) {
  // The result is stored in the caller's variable, and the reference returned is to that same
  // variable.
  out = StringToBool(text);
  return out;
}

int32_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Other characters count as 0, the same as '0', so callers that need to tell them apart must
  // test with IsHexDigit first.
  return 0;
}

// ---- Hexadecimal byte text --------------------------------------------------

namespace {
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint8_t HexPair(char high, char low) {
  return static_cast<uint8_t>((HexDigitValue(high) << 4) | HexDigitValue(low));
}
}  // namespace

std::string BytesToHex(const void* data, uint32_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<size_t>(length));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    // High half first, so the byte 0xA7 becomes "a7". The data pointer may be null only when
    // length is zero.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

void HexToBytes(std::vector<uint8_t>& out, const std::string& text) {
  out.clear();
  out.reserve((text.size() + 1) / 2);
  size_t i = 0;
  if (text.size() % 2 != 0) {
    // With an odd number of digits the first stands alone as a low half, as if a zero preceded it:
    // "abc" becomes 0x0A 0xBC.
    out.push_back(static_cast<uint8_t>(HexDigitValue(text[0])));
    i = 1;
  }
  for (; i + 1 < text.size(); i += 2) out.push_back(HexPair(text[i], text[i + 1]));
}

void HexToFixedBytes(const std::string& text, uint32_t fieldSize, uint8_t* buffer, uint32_t& count,
                     uint32_t bufferSize) {
  count = 0;
  // A missing buffer is treated as having no room, so nothing is written and count stays 0.
  if (buffer == nullptr) bufferSize = 0;

  // A field size of 0 means no fixed width: the whole text is converted as in HexToBytes, but
  // stops when the buffer is full.
  if (fieldSize == 0) {
    size_t i = 0;
    if (text.size() % 2 != 0 && count < bufferSize) {
      buffer[count++] = static_cast<uint8_t>(HexDigitValue(text[0]));
      i = 1;
    }
    for (; i + 1 < text.size() && count < bufferSize; i += 2) buffer[count++] = HexPair(text[i], text[i + 1]);
    return;
  }

  size_t digits = 0;
  while (digits < text.size() && IsHexDigit(text[digits])) ++digits;
  // Only the leading run of hex digits counts as the number, and an odd digit takes a byte of its
  // own.
  const uint64_t needed = (static_cast<uint64_t>(digits) + 1) / 2;

  size_t i = 0;
  if (needed < fieldSize) {
    // Right-align the number in the field, most significant byte first.
    const uint64_t zeros = fieldSize - needed;
    while (count < zeros && count < bufferSize) buffer[count++] = 0;
    // "abc" in a 4-byte field needs 2 bytes, so two zero bytes come first, then 0x0A from the
    // single digit, and the loop below adds 0xBC.
    if (digits % 2 != 0 && count < bufferSize) {
      buffer[count++] = static_cast<uint8_t>(HexDigitValue(text[0]));
      i = 1;
    }
  }
  // The bytes written are bounded by bufferSize, not by fieldSize, and count always holds how many
  // were stored.
  for (; i + 1 < digits && count < bufferSize; i += 2) buffer[count++] = HexPair(text[i], text[i + 1]);
}
