#pragma once

// Text helpers shared by the whole framework: case, splitting and joining,
// URL escaping, quoting, wildcard matching, file-name pieces, UTF-8 / UTF-16 /
// locale charset conversion, command lines and colour texts.
//
// Narrow text is UTF-8; wide text is UTF-16 in std::u16string and is used only
// at the boundary to the system and the window layer. Every function is pure.

#include <cstdint>
#include <string>
#include <vector>

// A colour as four floats; each is nominally 0 to 1 but nothing clamps them.
struct CColor {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;
};

// ---- Comparison and case ----------------------------------------------------

// -1, 0 or 1. Bytes are lower-cased with the C library's tolower and compared
// as signed 8-bit values, so bytes from 0x80 up sort below ASCII; a prefix
// sorts before the longer text.
int32_t CompareNoCase(const std::string& a, const std::string& b);

// A copy with every byte passed through tolower (only ASCII letters change).
std::string ToLowerCopy(const std::string& text);

// ---- Splitting and joining --------------------------------------------------

// Cuts text at every non-overlapping occurrence of separator, keeping empty
// pieces: n occurrences give n + 1 pieces. An empty text gives no pieces; an
// empty separator gives the whole text as its one piece.
std::vector<std::string> SplitString(const std::string& separator, const std::string& text);

// The pieces with separator between each pair.
std::string JoinStrings(const std::string& separator, const std::vector<std::string>& pieces);

// Replaces every "\r\n", lone "\r" and lone "\n" by replacement.
std::string ReplaceLineEndings(const std::string& text, const std::string& replacement);

// ---- URL encoding -----------------------------------------------------------

// Byte-wise escaping: A-Z a-z 0-9 - . _ ~ stay; '/' and '\' stay when
// keepSlashes; a space becomes "+" unless spaceAsPercent; the rest "%XX".
std::string URLEncodeText(const std::string& text, bool keepSlashes, bool spaceAsPercent);

// Unit-wise escaping of UTF-16 text for scripts: A-Z a-z 0-9 - . _ stay, a
// space becomes "+", units up to 0xFF become "%XX"; a unit above 0xFF (a
// surrogate pair taken together) becomes its UTF-8 bytes, each as "%XX".
std::string URLEncodeWide(const std::u16string& text);

// ---- Wrapping and repeating -------------------------------------------------

std::string Parenthesize(const std::string& text);
std::u16string ParenthesizeWide(const std::u16string& text);
std::string Quote(const std::string& text);
std::u16string QuoteWide(const std::u16string& text);
std::string SingleQuote(const std::string& text);
std::u16string SingleQuoteWide(const std::u16string& text);
// The text count times; empty for count <= 0.
std::string RepeatString(const std::string& text, int32_t count);
std::u16string RepeatStringWide(const std::u16string& text, int32_t count);

// ---- Pattern matching -------------------------------------------------------

// Case-sensitive match with '*' (any run) and '?' (any one byte except '.').
bool WildcardMatch(const std::string& pattern, const std::string& text);

// ---- File-name pieces (directory separator '/') ----------------------------

// The text before the last '.'; the whole text when there is none.
std::string StripFileExtension(const std::string& name);
// The text after the last '.'; empty when there is none.
std::string GetFileExtension(const std::string& name);
// stem + suffix + "." + extension ("a.txt", "_2" -> "a_2.txt"); empty when
// the stem is empty.
std::string AppendFilenameSuffix(const std::string& name, const std::string& suffix);
// Up to and including the last '/'; without one, a leading '~', '#' or ':'
// alone, else empty.
std::string GetDirectoryPart(const std::string& text);

// ---- Encodings --------------------------------------------------------------

// Each UTF-16 unit on its own as 1 to 3 bytes (surrogate halves separately).
std::string WideToUTF8(const std::u16string& text);
std::string WideToUTF8(const char16_t* text, uint32_t count);
std::string WStringToString(const std::u16string& text);

// Decodes 1- to 6-byte sequences; code points above 0xFFFF become '?'. A
// malformed sequence or a decoded value of 0 ends the conversion (the result
// is what was converted so far).
std::u16string UTF8ToWide(const std::string& text);
// UTF-8 of a Latin-1 (ISO 8859-1) text.
std::string Latin1ToUTF8(const std::string& text);
std::u16string UTF8ToWide(const char* text, uint32_t size);

// Encodes count UTF-16 units (pairs combined) as UTF-8 and returns the byte
// count; with a null out it only counts.
uint32_t EncodeUTF8(const uint16_t* units, int32_t count, uint8_t* out);
uint32_t EncodeUTF8(const char16_t* units, int32_t count, uint8_t* out);

// Writes one code point in the 31-bit scheme of up to six bytes; returns its
// length. out must hold 6 bytes.
uint32_t EncodeUTF8Char(uint32_t codePoint, uint8_t* out);

// True when data starts with a UTF-16 byte-order mark; littleEndian tells
// which (it is set to true first).
bool DetectUTF16BOM(bool& littleEndian, const uint8_t* data, uint32_t size);

// UTF-8 to the locale's charset (characters it lacks, and malformed bytes,
// become '?'). Identity on valid UTF-8 for a UTF-8 or plain "C" locale.
std::string UTF8ToANSI(const std::string& text);
// The same conversion into a named charset (an iconv name such as
// "ISO-8859-1"); a charset iconv does not know leaves the text as valid UTF-8.
std::string UTF8ToCharset(const std::string& text, const char* charset);

// ---- Command lines ----------------------------------------------------------

// Splits at unquoted whitespace; '"' toggles quoting, '\' escapes the next
// byte. Empty pieces between adjacent whitespace are kept.
std::vector<std::string> SplitCommandLine(const std::string& text);

// The inverse of SplitCommandLine: arguments joined by single spaces, every
// '"' and '\' escaped, empty arguments and those with whitespace quoted.
std::string BuildArgumentString(const std::vector<std::string>& arguments);

// ---- Colours ----------------------------------------------------------------

// "^rgb", "^argba", "#rrggbb", "#rrggbbaa", a colour name, or "r g b [a]".
CColor ParseColor(const std::string& text);

// The whole text as a hexadecimal number; 0 for an empty text or any non-hex
// character; wraps in 32 bits.
int32_t HexStringToInt(const std::string& text);
