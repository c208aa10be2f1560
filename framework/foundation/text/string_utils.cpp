/*
 * Builds and takes apart texts: splitting and joining, escaping, wildcard matching, charset
 * conversion, command lines and colours. The functions share no mutable data and need no call
 * order; the outside state they read is the process locale, through tolower and nl_langinfo. Two
 * readings of UTF-8 live side by side: a strict one that cleans text before it goes to iconv, and
 * a lenient one in UTF8ToWide that also accepts surrogates and longer sequences. Surrogate pairs
 * are combined by EncodeUTF8 but written half by half by WideToUTF8, so the two give different
 * bytes for the same pair. ParseColor sits on top of the lower-casing, splitting and hexadecimal
 * helpers.
 */
#include "foundation/text/string_utils.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/text/number_format.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// A fixed set rather than isspace, so the locale has no say. SplitCommandLine cuts at these bytes
// and BuildArgumentString quotes because of them; both must use the same set or the round trip
// breaks.
bool IsArgumentWhitespace(char c) {
  return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

// Takes 32 bits so that a UTF-16 unit can be tested uncut: U+0141 must not pass as 'A' (0x41).
bool IsAlnumASCII(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The byte must be unsigned, because its two halves index the digit table: 0xE9 gives "%E9".
void AppendPercentByte(std::string& out, uint8_t byte) {
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 0x0F]);
}

// Adds the two delimiters and nothing else; delimiters already inside the text are not escaped.
template <typename Char>
std::basic_string<Char> Wrap(Char open, const std::basic_string<Char>& text, Char close) {
  std::basic_string<Char> out;
  out.reserve(text.size() + 2);
  out.push_back(open);
  out += text;
  out.push_back(close);
  return out;
}

template <typename Char>
std::basic_string<Char> Repeat(const std::basic_string<Char>& text, int32_t count) {
  std::basic_string<Char> out;
  // A negative count has to leave here, since the cast to size_t below would make it enormous.
  if (count <= 0 || text.empty()) return out;
  out.reserve(text.size() * static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) out += text;
  return out;
}

// Length of the well-formed UTF-8 sequence at data[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when it is malformed.
size_t ValidUTF8Length(const unsigned char* data, size_t size, size_t i) {
  // Needs i < size: the lead byte is read unchecked, and size - i below is unsigned.
  const unsigned char lead = data[i];
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t min = 0;
  uint32_t value = 0;
  // The number of leading one bits gives the length, and the remaining bits start the value. min
  // is the smallest code point that needs this length.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads length - 1 bytes beyond the lead.
  if (size - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((data[i + k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (data[i + k] & 0x3F);
  }
  // The minimum rejects over-long forms: C0 80 decodes to 0, below 0x80, so it is malformed. ED A0
  // 80 decodes to 0xD800 and is refused as a surrogate.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

// Valid UTF-8 with every byte that starts no well-formed sequence replaced by
// '?', the locale's stand-in for what it cannot show.
std::string SanitizeUTF8(const std::string& text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = ValidUTF8Length(data, text.size(), i);
    if (length == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Owns an iconv conversion descriptor.
class CIconv {
 public:
  // iconv_open reports failure as (iconv_t)-1, not null. IsOpen tests for that value, and it must
  // be true before Get is used for a conversion.
  CIconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~CIconv() {
    if (IsOpen()) iconv_close(handle_);
  }
  // A copy would close the same descriptor a second time.
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;

  bool IsOpen() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return handle_; }

 private:
  iconv_t handle_;
};

// The charset name folded for comparison: lower case, without '-' and '_'.
std::string FoldCharsetName(const char* charset) {
  std::string name;
  for (const char* p = charset; *p != '\0'; ++p) {
    if (*p != '-' && *p != '_') name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  return name;
}

}  // namespace

// ---- Comparison and case ----------------------------------------------------

int32_t CompareNoCase(const std::string& a, const std::string& b) {
  // Lengths drive the comparison, so a zero byte inside a text is compared like any other byte.
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // tolower only takes unsigned char values; the ordering is on the signed
    // byte afterwards, so bytes from 0x80 up sort below ASCII.
    const auto ca = static_cast<int8_t>(std::tolower(static_cast<unsigned char>(a[i])));
    const auto cb = static_cast<int8_t>(std::tolower(static_cast<unsigned char>(b[i])));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string ToLowerCopy(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- Splitting and joining --------------------------------------------------

std::vector<std::string> SplitString(const std::string& separator, const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    // Nothing to cut at: every search would match without moving on.
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(separator, start);
    if (found == std::string::npos) break;
    pieces.emplace_back(text, start, found - start);
    // Skips the whole separator, so matches never overlap: "aaa" cut at "aa" gives "" and "a".
    start = found + separator.size();
  }
  // The rest after the last separator is added even when empty. start may equal text.size() here,
  // which this constructor allows, so "a," gives "a" and "".
  pieces.emplace_back(text, start, std::string::npos);
  return pieces;
}

std::string JoinStrings(const std::string& separator, const std::vector<std::string>& pieces) {
  std::string out;
  // Without this return, pieces.size() - 1 would wrap around for an empty list.
  if (pieces.empty()) return out;
  size_t total = separator.size() * (pieces.size() - 1);
  for (const std::string& piece : pieces) total += piece.size();
  out.reserve(total);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += separator;
    out += pieces[i];
  }
  return out;
}

std::string ReplaceLineEndings(const std::string& text, const std::string& replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // Steps over the '\n' of a "\r\n" so that the pair yields one replacement; "\n\r" yields
      // two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += replacement;
    } else if (c == '\n') {
      out += replacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- URL encoding -----------------------------------------------------------

std::string URLEncodeText(const std::string& text, bool keepSlashes, bool spaceAsPercent) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    // A literal '+' is not in this list and becomes "%2B", which keeps it distinct from the '+'
    // written for a space.
    if (IsAlnumASCII(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (keepSlashes && (c == '/' || c == '\\')) {
      out.push_back(c);
    } else if (c == ' ' && !spaceAsPercent) {
      out.push_back('+');
    } else {
      AppendPercentByte(out, byte);
    }
  }
  return out;
}

std::string URLEncodeWide(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    // Unlike URLEncodeText, this leaves '~' out, so it becomes "%7E".
    if (IsAlnumASCII(unit) || unit == '-' || unit == '.' || unit == '_') {
      out.push_back(static_cast<char>(unit));
    } else if (unit == ' ') {
      out.push_back('+');
    } else if (unit <= 0xFF) {
      AppendPercentByte(out, static_cast<uint8_t>(unit));
    } else {
      // Cutting a unit to its low byte would turn other characters into
      // '/', '&' or '='; escape the unit's UTF-8 bytes instead, unit by unit as
      // WideToUTF8 writes them. A script's text reaches here through UTF8ToWide,
      // where a surrogate can only come from a 3-byte sequence of its own: each
      // such sequence comes back escaped as it was, as other characters do.
      uint8_t bytes[3];
      // A unit is at most 0xFFFF, for which the encoder writes no more than 3 bytes, so this
      // buffer is enough. The encoder takes surrogates like any other value.
      const uint32_t length = EncodeUTF8Char(unit, bytes);
      for (uint32_t k = 0; k < length; ++k) AppendPercentByte(out, bytes[k]);
    }
  }
  return out;
}

// ---- Wrapping and repeating -------------------------------------------------

std::string Parenthesize(const std::string& text) { return Wrap('(', text, ')'); }
std::u16string ParenthesizeWide(const std::u16string& text) { return Wrap(u'(', text, u')'); }
std::string Quote(const std::string& text) { return Wrap('"', text, '"'); }
std::u16string QuoteWide(const std::u16string& text) { return Wrap(u'"', text, u'"'); }
std::string SingleQuote(const std::string& text) { return Wrap('\'', text, '\''); }
std::u16string SingleQuoteWide(const std::u16string& text) { return Wrap(u'\'', text, u'\''); }
std::string RepeatString(const std::string& text, int32_t count) { return Repeat(text, count); }
std::u16string RepeatStringWide(const std::u16string& text, int32_t count) { return Repeat(text, count); }

// ---- Pattern matching -------------------------------------------------------

bool WildcardMatch(const std::string& pattern, const std::string& text) {
  bool star = false;
  size_t p = 0;
  size_t t = 0;
  size_t afterStar = 0;  // pattern position after the last '*'
  size_t starText = 0;   // text position the last '*' is tried from
  for (;;) {
    if (t == text.size()) {
      if (p < pattern.size() && pattern[p] == '*') ++p;
      return p == pattern.size();
    }
    if (p < pattern.size() && pattern[p] == '*') {
      star = true;
      // The '*' starts out matching nothing; it takes characters only when what follows it fails.
      afterStar = ++p;
      starText = t;
      // A '*' at the end of the pattern accepts whatever text is left, dots included.
      if (p == pattern.size()) return true;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' ? text[t] != '.' : pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    // With no '*' behind it, a mismatch has no other way to be resolved.
    if (!star) return false;
    // Let the last '*' swallow one more character and try again.
    t = ++starText;
    p = afterStar;
  }
}

// ---- File-name pieces -------------------------------------------------------

std::string StripFileExtension(const std::string& name) {
  // Searches the whole text, so it expects a bare name: in "a.d/b" the dot of the directory would
  // be taken. "x.tar.gz" gives "x.tar" and ".txt" gives an empty stem.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string GetFileExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string AppendFilenameSuffix(const std::string& name, const std::string& suffix) {
  const std::string stem = StripFileExtension(name);
  if (stem.empty()) return std::string();
  std::string out = stem + suffix;
  const std::string extension = GetFileExtension(name);
  // "a." has an empty extension just like "a", so its dot is dropped: with "_2" both give "a_2".
  if (!extension.empty()) {
    out.push_back('.');
    out += extension;
  }
  return out;
}

std::string GetDirectoryPart(const std::string& text) {
  const size_t slash = text.rfind('/');
  // A slash wins over the marker characters below: "~/x" gives "~/", while "~x" gives "~".
  if (slash != std::string::npos) return text.substr(0, slash + 1);
  if (!text.empty() && (text[0] == '~' || text[0] == '#' || text[0] == ':')) return text.substr(0, 1);
  return std::string();
}

// ---- Encodings --------------------------------------------------------------

std::string WideToUTF8(const char16_t* text, uint32_t count) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t unit = text[i];
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return out;
}

std::string WideToUTF8(const std::u16string& text) {
  return WideToUTF8(text.data(), static_cast<uint32_t>(text.size()));
}

std::string WStringToString(const std::u16string& text) { return WideToUTF8(text); }

std::u16string UTF8ToWide(const char* text, uint32_t size) {
  std::u16string out;
  if (text == nullptr) return out;
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  out.reserve(size);
  uint32_t i = 0;
  while (i < size) {
    const uint32_t lead = data[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    uint32_t length = 1;
    // Counts the one bits after the top bit: 0xE2 is 1110 0010, so the length becomes 3. 0xFE and
    // 0xFF count past 6 and end the conversion.
    for (uint32_t bit = 0x40; bit != 0 && (lead & bit) != 0; bit >>= 1) ++length;
    // i is below size here, so the subtraction cannot wrap, and a sequence cut off by the end of
    // the text is never read.
    if (length > 6 || length > size - i) break;
    const uint32_t shift = 6 * (length - 1);
    // Keeps the payload bits of the lead and puts them in their final place. For E2 82 AC the
    // shift is 12: 0x2000, then 0x80 and 0x2C are added, giving 0x20AC.
    uint32_t value = (lead & ((1u << (7 - length)) - 1)) << shift;
    bool malformed = false;
    for (uint32_t k = 1; k < length; ++k) {
      const uint32_t next = data[i + k];
      if (next == 0 || (next & 0xC0) != 0x80) {
        malformed = true;
        break;
      }
      value |= (next & 0x3F) << (shift - 6 * k);
    }
    if (malformed || value == 0) break;
    // One unit is written per sequence; no surrogate pair is made for a value above 0xFFFF.
    out.push_back(value > 0xFFFF ? u'?' : static_cast<char16_t>(value));
    i += length;
  }
  return out;
}

std::u16string UTF8ToWide(const std::string& text) {
  return UTF8ToWide(text.data(), static_cast<uint32_t>(text.size()));
}

// Each later byte carries six bits and the lead carries what remains above them. U+20AC has lead
// 0xE0 | 2, then 0x80 | 2 and 0x80 | 0x2C: E2 82 AC. Surrogates are not rejected, and no
// terminator is written.
uint32_t EncodeUTF8Char(uint32_t codePoint, uint8_t* out) {
  uint32_t length = 0;
  uint8_t lead = 0;
  if (codePoint < 0x80) {
    out[0] = static_cast<uint8_t>(codePoint);
    return 1;
  } else if (codePoint < 0x800) {
    length = 2;
    lead = static_cast<uint8_t>(0xC0 | (codePoint >> 6));
  } else if (codePoint < 0x10000) {
    length = 3;
    lead = static_cast<uint8_t>(0xE0 | (codePoint >> 12));
  } else if (codePoint < 0x200000) {
    length = 4;
    lead = static_cast<uint8_t>(0xF0 | (codePoint >> 18));
  } else if (codePoint < 0x4000000) {
    length = 5;
    lead = static_cast<uint8_t>(0xF8 | (codePoint >> 24));
  } else {
    length = 6;
    lead = static_cast<uint8_t>(0xFC | ((codePoint >> 30) & 3));
  }
  out[0] = lead;
  for (uint32_t k = 1; k < length; ++k) {
    out[k] = static_cast<uint8_t>(0x80 | ((codePoint >> (6 * (length - 1 - k))) & 0x3F));
  }
  return length;
}

namespace {
// The limits must match those in EncodeUTF8Char, or a buffer sized by the counting mode of
// EncodeUTF8 would not fit the bytes written.
uint32_t UTF8Length(uint32_t codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  if (codePoint < 0x200000) return 4;
  if (codePoint < 0x4000000) return 5;
  return 6;
}
}  // namespace

// Can be called twice: first with a null out to learn the size, then with a buffer of that size. A
// count of zero or less gives 0.
uint32_t EncodeUTF8(const uint16_t* units, int32_t count, uint8_t* out) {
  uint32_t total = 0;
  if (units == nullptr) return 0;
  while (count > 0) {
    uint32_t codePoint = units[0];
    // count > 1 guards the look at units[1], so a high half at the very end stands alone. Unpaired
    // halves are encoded as three bytes each.
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && count > 1 && units[1] >= 0xDC00 &&
        units[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[1] - 0xDC00u);
      units += 2;
      count -= 2;
    } else {
      units += 1;
      count -= 1;
    }
    if (out != nullptr) {
      const uint32_t length = EncodeUTF8Char(codePoint, out);
      out += length;
      total += length;
    } else {
      total += UTF8Length(codePoint);
    }
  }
  return total;
}

uint32_t EncodeUTF8(const char16_t* units, int32_t count, uint8_t* out) {
  return EncodeUTF8(reinterpret_cast<const uint16_t*>(units), count, out);
}

// Only inspects the first two bytes; the caller has to skip the mark itself. When the result is
// false, littleEndian is a default and says nothing about the data.
bool DetectUTF16BOM(bool& littleEndian, const uint8_t* data, uint32_t size) {
  littleEndian = true;
  if (data == nullptr || size < 2) return false;
  if (data[0] == 0xFF && data[1] == 0xFE) return true;
  if (data[0] == 0xFE && data[1] == 0xFF) {
    littleEndian = false;
    return true;
  }
  return false;
}

std::string UTF8ToANSI(const std::string& text) {
  // Reports the charset of the current locale, which is "C" until the program calls setlocale.
  // Folding turns "ANSI_X3.4-1968" into the name compared below.
  const char* charset = nl_langinfo(CODESET);
  // The plain "C" locale reports ASCII, but file names are bytes that the
  // system takes as UTF-8, so UTF-8 is what its file calls expect there.
  if (charset == nullptr || FoldCharsetName(charset) == "ansix3.41968") charset = "UTF-8";
  return UTF8ToCharset(text, charset);
}

std::string UTF8ToCharset(const std::string& text, const char* charset) {
  // Cleaning first lets the loop below step over a refused character as a whole. The early returns
  // hand back this cleaned text, not the input.
  std::string valid = SanitizeUTF8(text);
  if (charset == nullptr || FoldCharsetName(charset) == "utf8") return valid;

  CIconv converter(charset, "UTF-8");
  if (!converter.IsOpen()) return valid;

  std::string out;
  // The extra 16 bytes keep the chunk usable for very short and empty texts, including the closing
  // flush.
  std::string chunk(valid.size() + 16, '\0');
  char* in = valid.data();
  size_t inLeft = valid.size();
  while (inLeft > 0) {
    char* outPtr = chunk.data();
    size_t outLeft = chunk.size();
    // Advances in and inLeft past what it converted, and outPtr and outLeft past what it wrote. in
    // points into valid, so valid must not change while this loop runs.
    const size_t result = iconv(converter.Get(), &in, &inLeft, &outPtr, &outLeft);
    // Output made before an error counts too, so it is stored before the result is examined.
    out.append(chunk.data(), chunk.size() - outLeft);
    if (result != static_cast<size_t>(-1)) break;
    // The chunk is full; the next round goes on from the advanced input with an empty chunk.
    if (errno == E2BIG) continue;
    // A character the charset lacks (or anything iconv refuses): write the
    // stand-in and go on after that character.
    out.push_back('?');
    // Skips the whole character so that it yields one '?': a euro sign refused by the target
    // charset is three bytes, and skipping one would leave two stray bytes.
    size_t skip = ValidUTF8Length(reinterpret_cast<const unsigned char*>(in), inLeft, 0);
    if (skip == 0) skip = 1;
    in += skip;
    inLeft -= skip;
  }
  // Charsets with shift states may need closing bytes after the last character; a null input asks
  // iconv for them.
  char* outPtr = chunk.data();
  size_t outLeft = chunk.size();
  iconv(converter.Get(), nullptr, nullptr, &outPtr, &outLeft);  // flush any shift state
  out.append(chunk.data(), chunk.size() - outLeft);
  return out;
}

// ---- Command lines ----------------------------------------------------------

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  bool escaped = false;
  bool quoted = false;
  std::string current;
  for (const char c : text) {
    // Tested first, so an escaped byte is taken literally both inside and outside quotes, whether
    // it is a space, a quote or a backslash.
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (quoted) {
      if (c == '"')
        quoted = false;
      else if (c == '\\')
        escaped = true;
      else
        current.push_back(c);
    } else if (IsArgumentWhitespace(c)) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      current.clear();
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  // The last piece has no whitespace after it to end it. Text ending in whitespace therefore gives
  // an empty last piece.
  pieces.push_back(std::move(current));
  return pieces;
}

std::string BuildArgumentString(const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i != 0) out.push_back(' ');
    // Empty arguments need quotes: a list holding one empty argument would otherwise become an
    // empty text, which splits into no pieces at all.
    const bool quote =
        argument.empty() || std::any_of(argument.begin(), argument.end(), IsArgumentWhitespace);
    if (quote) out.push_back('"');
    for (const char c : argument) {
      // The splitter honours '\' inside and outside quotes, so the same escaping works for both:
      // a\b is written as a\\b.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    if (quote) out.push_back('"');
  }
  return out;
}

// ---- Colours ----------------------------------------------------------------

namespace {

struct SNamedColor {
  const char* name;
  CColor color;
};

// Names must be lower case, because ParseColor compares them with the lowered input. "lime" is
// full green and "green" is half.
constexpr SNamedColor kNamedColors[] = {
    {"red", {1, 0, 0, 1}},          {"aqua", {0, 1, 1, 1}},
    {"cyan", {0, 1, 1, 1}},         {"gray", {0.5f, 0.5f, 0.5f, 1}},
    {"navy", {0, 0, 0.5f, 1}},      {"teal", {0, 0.5f, 0.5f, 1}},
    {"blue", {0, 0, 1, 1}},         {"lime", {0, 1, 0, 1}},
    {"black", {0, 0, 0, 1}},        {"brown", {0.3f, 0.16f, 0.01f, 1}},
    {"green", {0, 0.5f, 0, 1}},     {"olive", {0.5f, 0.5f, 0, 1}},
    {"white", {1, 1, 1, 1}},        {"silver", {0.75f, 0.75f, 0.75f, 1}},
    {"purple", {0.5f, 0, 0.5f, 1}}, {"maroon", {0.5f, 0, 0, 1}},
    {"yellow", {1, 1, 0, 1}},       {"orange", {1, 0.65f, 0, 1}},
    {"fuchsia", {1, 0, 1, 1}},      {"magenta", {1, 0, 1, 1}},
    {"invisible", {1, 1, 1, 0}},
};

// Does not check that c is a digit. With a scale of one ninth, '0' gives 0 and '9' gives 1 after
// rounding to float.
float DigitComponent(char c, double scale) { return static_cast<float>((c - '0') * scale); }

// Scales a two-digit value by about 1/255: "80" is 128 and gives about 0.502. A pair with a
// non-hex character gives 0.
float HexComponent(const std::string& text, size_t at) {
  return static_cast<float>(HexStringToInt(text.substr(at, 2)) * 0.003921569);
}

}  // namespace

// The first character chooses the "^" or "#" form; otherwise names are tried before numbers. A "^"
// or "#" text of unsuitable length gives opaque black.
CColor ParseColor(const std::string& text) {
  const CColor fallback{0, 0, 0, 1};
  if (text.empty()) return fallback;

  if (text[0] == '^') {
    constexpr double kNinth = 0.11111111;
    const bool hasAlpha = text.size() > 1 && (text[1] == 'a' || text[1] == 'A');
    // Characters beyond those needed are ignored, so "^900" and "^900xyz" are both red.
    if (!hasAlpha && text.size() > 3) {
      return {DigitComponent(text[1], kNinth), DigitComponent(text[2], kNinth),
              DigitComponent(text[3], kNinth), 1};
    }
    if (hasAlpha && text.size() > 5) {
      // Alpha uses tenths, not ninths: "^a9005" is red with alpha 0.5, and the highest digit gives
      // 0.9.
      CColor color{DigitComponent(text[2], kNinth), DigitComponent(text[3], kNinth),
                   DigitComponent(text[4], kNinth), DigitComponent(text[5], 0.1)};
      // An alpha digit of 0 means opaque here. Full transparency needs "#rrggbb00", "invisible" or
      // a fourth number of 0.
      if (color.a == 0) color.a = 1;
      return color;
    }
    return fallback;
  }

  if (text[0] == '#') {
    if (text.size() != 7 && text.size() != 9) return fallback;
    CColor color{HexComponent(text, 1), HexComponent(text, 3), HexComponent(text, 5), 1};
    if (text.size() == 9) color.a = HexComponent(text, 7);
    return color;
  }

  const std::string lower = ToLowerCopy(text);
  for (const SNamedColor& named : kNamedColors) {
    if (lower == named.name) return named.color;
  }

  // Empty pieces are kept, so a doubled space takes up a component. An unknown word is one piece
  // reading as 0, which ends as opaque black.
  const std::vector<std::string> pieces = SplitString(" ", text);
  // A piece that reads as no finite number ("inf", "nan", 1e39) reads as 0, as an
  // unparsable one does: the drawing code turns components into bytes.
  auto component = [&pieces](size_t index, float missing) {
    if (index >= pieces.size()) return missing;
    const float value = StringToFloat(pieces[index]);
    return std::isfinite(value) ? value : 0.0f;
  };
  return {component(0, 0), component(1, 0), component(2, 0), component(3, 1)};
}

int32_t HexStringToInt(const std::string& text) {
  uint32_t value = 0;
  for (const char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    // Older digits leave at the top, so only the last eight count. "ffffffff" fills all 32 bits
    // and returns as -1.
    value = (value << 4) | digit;
  }
  return static_cast<int32_t>(value);
}

std::string Latin1ToUTF8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // Latin-1 bytes equal their code points, and 0x80 to 0xFF always need two bytes: 0xE9
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}
