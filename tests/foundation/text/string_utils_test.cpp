/*
 * Runs the string helpers against tables of inputs and exact results, looping with EXPECT checks
 * so that one bad row is reported and the rest still run. Helpers that undo one another share a
 * row type, which lets a struct's input column in one test be the expected column in another.
 * Split and join, wide and UTF-8 text, and command lines are also round-tripped over random input
 * from fixed seeds, so a failure comes back on the next run. The tests share no mutable state and
 * can run in any order.
 */
#include "foundation/text/string_utils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Takes ints so that values such as 0xC3 can be listed without narrowing errors where char is
// signed. It also avoids the string-literal trap in which a hex escape swallows following hex
// digits. Zero values become ordinary bytes, since the string grows by push_back and not from a
// terminated literal.
std::string StringUtilsBytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// ---- Comparison and case ----------------------------------------------------

struct CompareCase {
  std::string a;
  std::string b;
  // Exactly -1, 0 or 1. The test compares the value itself, not just its sign.
  int32_t expected;
};

// "Z" against "a" shows the lower-casing: the raw bytes 0x5A and 0x61 would give -1, but 'z' is
// 0x7A, so the result is 1. "\xFF" counts as -1 when signed and therefore sorts below "\x01".
TEST(CompareNoCase, OrdersByLowerCasedSignedBytes) {
  const std::vector<CompareCase> cases = {
      {"ABC", "abd", -1},
      {"abc", "AB", 1},
      {"Ab", "aB", 0},
      {"", "", 0},
      {"", "a", -1},
      // '_' (0x5F) lies between 'Z' and 'a': lower-casing decides the order.
      {"_", "A", -1},
      {"Z", "a", 1},
      // Bytes from 0x80 up are negative as signed 8-bit values.
      {"\x80", "a", -1},
      {"\xFF", "\x01", -1},
      {"a\xE9", "A\xE9", 0},
      {"\xC9", "\xE9", -1},  // no case folding outside ASCII in the C locale
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(CompareNoCase(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
    // Swapping the arguments must flip the sign, which sorting relies on; equal rows stay 0 both
    // ways.
    EXPECT_EQ(CompareNoCase(c.b, c.a), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// '@', '[' and '`' sit directly beside the ASCII letter ranges, so a range check that is off by
// one would change them. The bytes 0xC3 0x89 are one accented capital in UTF-8 and must pass
// through untouched.
TEST(ToLowerCopy, ChangesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerCopy("AbC xYz-09_@[`"), "abc xyz-09_@[`");
  EXPECT_EQ(ToLowerCopy(StringUtilsBytes({0xC3, 0x89, 'Q', 0xFF})), StringUtilsBytes({0xC3, 0x89, 'q', 0xFF}));
  EXPECT_EQ(ToLowerCopy(""), "");
}

// ---- Splitting and joining --------------------------------------------------

struct SplitCase {
  // The split test reads separator and text and compares the pieces; the join test feeds the
  // pieces back in and compares the text.
  std::string separator;
  std::string text;
  std::vector<std::string> expected;
};

// A text with n separators gives n + 1 pieces: ",a,," has three commas and yields "", "a", "", "".
// Empty text is the exception and gives no pieces at all, not one empty piece. For "aaa" cut at
// "aa", the match at 0 leaves an empty piece and the search resumes at index 2, leaving "a".
TEST(SplitString, CutsAtEveryOccurrenceKeepingEmptyPieces) {
  const std::vector<SplitCase> cases = {
      {",", "", {}},
      {",", ",a,,", {"", "a", "", ""}},
      {",", "abc", {"abc"}},
      {",", ",", {"", ""}},
      {" ", "a b  c", {"a", "b", "", "c"}},
      {"::", "a::b:c::", {"a", "b:c", ""}},
      {"aa", "aaa", {"", "a"}},  // searched from the left, no overlap
      {"aa", "aaaa", {"", "", ""}},
      {"abc", "ab", {"ab"}},
      // An empty separator must not loop: the text stays one piece.
      {"", "abc", {"abc"}},
      {"", "", {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitString(c.separator, c.text), c.expected)
        << "separator '" << c.separator << "' text '" << c.text << "'";
  }
}

// Empty pieces still count as neighbours, so three of them joined by a comma give ",,". A single
// piece gets no separator.
TEST(JoinStrings, PutsSeparatorBetweenPairs) {
  const std::vector<SplitCase> cases = {
      {",", "", {}},
      {",", "a", {"a"}},
      {", ", "a, b, c", {"a", "b", "c"}},
      {",", ",,", {"", "", ""}},
      {"", "abc", {"a", "b", "c"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(JoinStrings(c.separator, c.expected), c.text);
}

TEST(SplitString, JoinUndoesSplit) {
  std::mt19937 rng(20240611);
  // The separators are built from these same four characters, so matches turn up often, including
  // adjacent and overlapping ones such as ",,," for ",,".
  const std::string alphabet = "ab,;";
  const std::vector<std::string> separators = {",", ";", "ab", ",,", "a"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Lengths run from 1 to 12; empty text has its own row in the tables above.
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    const std::string& separator = separators[rng() % separators.size()];
    const std::vector<std::string> pieces = SplitString(separator, text);
    EXPECT_EQ(JoinStrings(separator, pieces), text) << text << " / " << separator;
    // Joining alone would also succeed if the text came back uncut as one piece. This check proves
    // that the cuts were really made.
    for (const std::string& piece : pieces) EXPECT_EQ(piece.find(separator), std::string::npos);
  }
}

// The replacement may itself contain CR or LF, or be empty, in which case the endings are simply
// removed.
struct LineEndingCase {
  std::string text;
  std::string replacement;
  std::string expected;
};

// The first text has one ending of each style. Replacing with "\r\n" must leave the existing pair
// as one pair; handling its CR and LF separately would double it. In "\r\r\n" the first CR is
// followed by another CR, so it stands alone, and the second one pairs with the LF.
TEST(ReplaceLineEndings, TreatsCRLFAsOneEnding) {
  const std::vector<LineEndingCase> cases = {
      {"a\r\nb\rc\nd", "\r\n", "a\r\nb\r\nc\r\nd"},
      {"a\r\nb\rc\nd", "\n", "a\nb\nc\nd"},
      {"\n\r", "|", "||"},      // LF then CR is two endings
      {"\r\r\n", "|", "||"},    // lone CR, then a pair
      {"\n\n", "\n\r", "\n\r\n\r"},  // inserted text is not searched again
      {"no ending", "|", "no ending"},
      {"", "|", ""},
      {"end\r", "", "end"},
  };
  for (const LineEndingCase& c : cases) EXPECT_EQ(ReplaceLineEndings(c.text, c.replacement), c.expected);
}

// ---- URL encoding -----------------------------------------------------------

struct UrlCase {
  std::string text;
  // Covers the backslash as well as '/': with false they become %5C and %2F.
  bool keepSlashes;
  // Chooses %20 over '+' for a space. A literal '+' is escaped as %2B, so it can't be confused
  // with an encoded space.
  bool spaceAsPercent;
  std::string expected;
};

// Escapes are two upper-case hex digits per byte, with no check that the bytes form valid UTF-8: a
// lone 0xE4 becomes %E4. The row with a zero byte gives its length explicitly, because a plain
// literal would end at the zero.
TEST(URLEncodeText, EscapesEveryByteOutsideTheSafeSet) {
  const std::vector<UrlCase> cases = {
      {"a b/c~", false, false, "a+b%2Fc~"},
      {"a b/c~", true, false, "a+b/c~"},
      {"a b/c~", false, true, "a%20b%2Fc~"},
      {"a\\b", true, false, "a\\b"},
      {"a\\b", false, false, "a%5Cb"},
      {StringUtilsBytes({0xE4}), false, false, "%E4"},
      {StringUtilsBytes({0xE4, 0xB8, 0xAD}), false, false, "%E4%B8%AD"},
      {"AZaz09-._~", false, false, "AZaz09-._~"},
      {"&=?+%#", false, false, "%26%3D%3F%2B%25%23"},
      {std::string("\0\n", 2), false, false, "%00%0A"},
      {"", false, false, ""},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(URLEncodeText(c.text, c.keepSlashes, c.spaceAsPercent), c.expected) << c.text;
  }
}

// No flags here: the wide encoder is called with the text alone, and its rows show '/' escaped and
// a space written as '+'.
struct WideUrlCase {
  std::u16string text;
  std::string expected;
};

// Two results differ from the byte version. '~' is escaped, and a unit from 0x80 to 0xFF gives one
// escape of its own value, so U+00E9 is %E9 and not the UTF-8 pair %C3%A9.
TEST(URLEncodeWide, EscapesUnitsAndUTF8AboveLatin1) {
  const std::vector<WideUrlCase> cases = {
      {u"~", "%7E"},
      {u"a b/c", "a+b%2Fc"},
      {u"AZaz09-._", "AZaz09-._"},
      {u"\u00E9", "%E9"},
      // Above 0xFF a unit is its UTF-8 bytes, never its low byte: U+4E2F
      // must not come out as the escape of '/'.
      {u"\u4E2D", "%E4%B8%AD"},
      {u"\u4E2F", "%E4%B8%AF"},
      // Unit by unit, surrogates too: each half is the three bytes WideToUTF8
      // writes for it, paired or not.
      {u"\U0001F600", "%ED%A0%BD%ED%B8%80"},
      {std::u16string(1, char16_t(0xD800)), "%ED%A0%80"},
      {std::u16string(1, char16_t(0xDC00)) + u"a", "%ED%B0%80a"},
      {u"", ""},
  };
  for (const WideUrlCase& c : cases) EXPECT_EQ(URLEncodeWide(c.text), c.expected) << c.expected;
}

// ---- Wrapping and repeating -------------------------------------------------

TEST(Wrapping, AddsTheMarks) {
  EXPECT_EQ(Parenthesize("x y"), "(x y)");
  EXPECT_EQ(Quote(""), "\"\"");
  // Marks inside the text are not escaped, so the result can't be reliably unquoted when the text
  // holds the same mark.
  EXPECT_EQ(Quote("a\"b"), "\"a\"b\"");
  EXPECT_EQ(SingleQuote("path/file"), "'path/file'");
  EXPECT_EQ(ParenthesizeWide(u"\u4E2D"), u"(\u4E2D)");
  EXPECT_EQ(QuoteWide(u"x"), u"\"x\"");
  EXPECT_EQ(SingleQuoteWide(u""), u"''");
}

struct RepeatCase {
  std::string text;
  // Signed, so negative counts are legal input; zero and below give empty text, down to INT32_MIN.
  int32_t count;
  std::string expected;
};

TEST(RepeatString, RepeatsOrGivesEmpty) {
  const std::vector<RepeatCase> cases = {
      {"ab", 3, "ababab"}, {"ab", 1, "ab"}, {"ab", 0, ""},
      {"ab", -4, ""},      {"", 1000, ""},  {"x", INT32_MIN, ""},
  };
  for (const RepeatCase& c : cases) {
    EXPECT_EQ(RepeatString(c.text, c.count), c.expected);
    // Widening char by char is correct because the rows hold ASCII. A byte from 0x80 up could be
    // sign-extended into a different unit.
    std::u16string wide(c.text.begin(), c.text.end());
    std::u16string wideExpected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(RepeatStringWide(wide, c.count), wideExpected);
  }
}

// ---- Pattern matching -------------------------------------------------------

struct WildcardCase {
  std::string pattern;
  std::string text;
  bool matches;
};

// The pattern must account for the whole text, so "*.txt" rejects "a.txt.bak", and letter case
// matters. For "*ab" on "aab" the star first takes nothing: 'a' matches, then 'b' meets 'a' and
// fails. The star then takes one character and "ab" matches.
TEST(WildcardMatch, MatchesStarAndQuestionMark) {
  const std::vector<WildcardCase> cases = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", ".txt", true},
      {"a?c", "abc", true},
      {"a?c", "a.c", false},  // '?' never stands for '.'
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a**", "a", false},  // only one trailing '*' is skipped at the end
      {"a**", "ab", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"abc", "ABC", false},
      {"ABC", "ABC", true},
      {"*ab", "aab", true},  // the star retries from one character further
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxc", false},
      {"a*b*c", "abbbc", true},
      {"c_*", "c_cvar", true},
      {"??", "ab", true},
      {"??", "a", false},
      {"a", "ab", false},
      {"ab", "a", false},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

// ---- File-name pieces -------------------------------------------------------

struct FileNameCase {
  std::string name;
  std::string stem;
  std::string extension;
  std::string withSuffix;  // AppendFilenameSuffix(name, "_2")
};

// The suffix goes between stem and extension: "a.tar.gz" splits into "a.tar" and "gz", giving
// "a.tar_2.gz". The dot is put back when there is an extension, which is why "name." comes out as
// "name_2". An empty stem gives an empty result, so ".bashrc" does not turn into "_2.bashrc".
TEST(FileNamePieces, SplitAtTheLastDot) {
  const std::vector<FileNameCase> cases = {
      {"a.txt", "a", "txt", "a_2.txt"},
      {"log", "log", "", "log_2"},
      {".bashrc", "", "bashrc", ""},
      {"name.", "name", "", "name_2"},  // the trailing dot is lost
      {"a.tar.gz", "a.tar", "gz", "a.tar_2.gz"},
      {"dir.d/file", "dir", "d/file", "dir_2.d/file"},  // the directory is searched too
      {"", "", "", ""},
  };
  for (const FileNameCase& c : cases) {
    EXPECT_EQ(StripFileExtension(c.name), c.stem) << c.name;
    EXPECT_EQ(GetFileExtension(c.name), c.extension) << c.name;
    EXPECT_EQ(AppendFilenameSuffix(c.name, "_2"), c.withSuffix) << c.name;
  }
  EXPECT_EQ(AppendFilenameSuffix("log", "_1"), "log_1");
}

// The slash itself is kept, so a file name can be appended directly. A leading '~', '#' or ':'
// also survives when no slash follows: "~file" gives "~", while "~/x" gives "~/". A plain name has
// no directory part and gives empty text.
TEST(GetDirectoryPart, KeepsUpToTheLastSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c.txt", "/a/b/"}, {"a/", "a/"},   {"/", "/"}, {"file", ""},
      {"~", "~"},              {"~file", "~"}, {"#x", "#"}, {":x", ":"},
      {"~/x", "~/"},           {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(GetDirectoryPart(text), expected) << text;
}

// ---- Encodings --------------------------------------------------------------

struct WideUTF8Case {
  // Input for the encoding test and expected output for the decoding test, where the utf8 column
  // may be malformed.
  std::u16string wide;
  std::string utf8;
};

// The rows sit on the length boundaries: U+07FF is the last two-byte value (DF BF) and U+0800 the
// first three-byte one (E0 A0 80). The half 0xD83D splits into 0xD, 0x20 and 0x3D, giving ED A0
// BD, so a surrogate pair takes six bytes where standard UTF-8 takes four.
TEST(WideToUTF8, EncodesEachUnitOnItsOwn) {
  const std::vector<WideUTF8Case> cases = {
      {u"abc", "abc"},
      {u"\u00E9", StringUtilsBytes({0xC3, 0xA9})},
      {u"\u07FF", StringUtilsBytes({0xDF, 0xBF})},
      {u"\u0800", StringUtilsBytes({0xE0, 0xA0, 0x80})},
      {u"\u20AC", StringUtilsBytes({0xE2, 0x82, 0xAC})},
      {u"\uFFFF", StringUtilsBytes({0xEF, 0xBF, 0xBF})},
      // Surrogate halves are not combined.
      {u"\U0001F600", StringUtilsBytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
      {u"", ""},
  };
  for (const WideUTF8Case& c : cases) {
    EXPECT_EQ(WideToUTF8(c.wide), c.utf8);
    // Both names must produce the same bytes for the same units.
    EXPECT_EQ(WStringToString(c.wide), c.utf8);
  }
}

// A value too large for one unit gives a single '?' and decoding goes on, as in "a?b". A malformed
// sequence ends decoding but keeps what came before, so 'x' followed by a cut-off lead byte gives
// "x". A multi-byte form of zero also ends it, although a plain zero byte is kept. The overlong
// pair C1 81 reads as (1 << 6) | 1 = 0x41, the letter A.
TEST(UTF8ToWide, DecodesAndStopsAtMalformedSequences) {
  const std::vector<WideUTF8Case> cases = {
      {u"\u00E9", StringUtilsBytes({0xC3, 0xA9})},
      {u"\u4E2D", StringUtilsBytes({0xE4, 0xB8, 0xAD})},
      {u"?", StringUtilsBytes({0xF0, 0x9F, 0x98, 0x80})},           // above 0xFFFF
      {u"a?b", StringUtilsBytes({'a', 0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 'b'})},  // six bytes
      {u"", StringUtilsBytes({0xC3, 0x41})},                         // bad continuation
      {u"x", StringUtilsBytes({'x', 0xC3})},                         // truncated
      {u"", StringUtilsBytes({0xC0, 0x80})},                         // value 0
      {u"\u0001", StringUtilsBytes({0x81})},                         // stray continuation byte
      {u"", StringUtilsBytes({0x80})},                               // stray byte of value 0
      {u"", StringUtilsBytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})},  // seven-byte lead
      {u"a", std::string("a\xC3\0", 3)},                  // zero continuation byte
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // a zero byte is a unit
      {u"\u0041", StringUtilsBytes({0xC1, 0x81})},                   // overlong forms are read
      {u"", ""},
  };
  for (const WideUTF8Case& c : cases) {
    // The printer escapes unprintable bytes, which keeps the failure message readable for
    // malformed input.
    EXPECT_EQ(UTF8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
}

// This holds because both directions work unit by unit. Zero is written as one 0x00 byte, which
// the decoder accepts, rather than as C0 80, where it would stop.
TEST(UTF8ToWide, UndoesWideToUTF8ForAnyUnits) {
  // Every unit, surrogate halves and zero included, survives the round trip.
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    std::u16string wide;
    const int length = static_cast<int>(rng() % 20);
    for (int i = 0; i < length; ++i) {
      // A quarter of the units are drawn below 0x80, a quarter below 0x800 and half from the full
      // range. A flat draw over 16 bits would give a one-byte unit just once in 512.
      const uint32_t pick = rng() % 4;
      const uint32_t limit = pick == 0 ? 0x80 : pick == 1 ? 0x800 : 0x10000;
      wide.push_back(static_cast<char16_t>(rng() % limit));
    }
    EXPECT_EQ(UTF8ToWide(WideToUTF8(wide)), wide);
  }
}

struct EncodeCharCase {
  // Wider than a UTF-16 unit, so values beyond 0xFFFF can be passed directly instead of as a
  // surrogate pair.
  uint32_t codePoint;
  std::string bytes;
};

// The length grows at 0x80, 0x800, 0x10000, 0x200000 and 0x4000000, and the rows test both sides
// of these limits, well past the last Unicode code point. As an example, 0x8BF7 splits into the
// bits 1000, 101111 and 110111, which gives E8 AF B7.
TEST(EncodeUTF8Char, UsesTheSixByteScheme) {
  const std::vector<EncodeCharCase> cases = {
      {0x00, StringUtilsBytes({0x00})},
      {0x7F, StringUtilsBytes({0x7F})},
      {0x80, StringUtilsBytes({0xC2, 0x80})},
      {0x7FF, StringUtilsBytes({0xDF, 0xBF})},
      {0x800, StringUtilsBytes({0xE0, 0xA0, 0x80})},
      {0x8BF7, StringUtilsBytes({0xE8, 0xAF, 0xB7})},
      {0xFFFF, StringUtilsBytes({0xEF, 0xBF, 0xBF})},
      {0x10000, StringUtilsBytes({0xF0, 0x90, 0x80, 0x80})},
      {0x1F600, StringUtilsBytes({0xF0, 0x9F, 0x98, 0x80})},
      {0x1FFFFF, StringUtilsBytes({0xF7, 0xBF, 0xBF, 0xBF})},
      {0x200000, StringUtilsBytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {0x3FFFFFF, StringUtilsBytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
      {0x4000000, StringUtilsBytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
      {0x7FFFFFFF, StringUtilsBytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
  };
  for (const EncodeCharCase& c : cases) {
    // Prefilled with a marker byte to expose stray writes. Eight bytes leave room to read
    // out[length] even after the longest encoding of six.
    uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const uint32_t length = EncodeUTF8Char(c.codePoint, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes) << std::hex << c.codePoint;
    EXPECT_EQ(out[length], 0xEE) << "wrote past its length for " << std::hex << c.codePoint;
  }
}

struct EncodeCase {
  // Plain 16-bit numbers, so that lone or reversed surrogate halves can be written, which a u""
  // literal would refuse.
  std::vector<uint16_t> units;
  std::string bytes;
};

// Unlike WideToUTF8, this joins a high half with the low half after it: 0xD83D, 0xDE00 is 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600, four bytes. Halves without a partner in the right order are
// written as three bytes apiece.
TEST(EncodeUTF8, CombinesPairsAndCountsWithoutOutput) {
  const std::vector<EncodeCase> cases = {
      {{0x8BF7}, StringUtilsBytes({0xE8, 0xAF, 0xB7})},
      {{0xD83D, 0xDE00}, StringUtilsBytes({0xF0, 0x9F, 0x98, 0x80})},
      {{0xD800}, StringUtilsBytes({0xED, 0xA0, 0x80})},                       // lone high half
      {{0xDE00, 0xD83D}, StringUtilsBytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},  // wrong order
      {{0xD83D, 'a'}, StringUtilsBytes({0xED, 0xA0, 0xBD, 'a'})},
      {{'h', 'i', 0x00E9}, StringUtilsBytes({'h', 'i', 0xC3, 0xA9})},
      {{0xDBFF, 0xDFFF}, StringUtilsBytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {{}, ""},
  };
  for (const EncodeCase& c : cases) {
    const int32_t count = static_cast<int32_t>(c.units.size());
    // A null output asks for the size alone, so a caller can measure, allocate and then encode.
    // Both calls must agree on the count.
    EXPECT_EQ(EncodeUTF8(c.units.data(), count, nullptr), c.bytes.size());
    // The extra byte holds the marker checked at the end. It also keeps data() non-null for the
    // empty row, which would otherwise risk becoming another measuring call.
    std::vector<uint8_t> out(c.bytes.size() + 1, 0xEE);
    const uint32_t written = EncodeUTF8(c.units.data(), count, out.data());
    EXPECT_EQ(written, c.bytes.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + written), c.bytes);
    EXPECT_EQ(out.back(), 0xEE);
  }
  // A pair cut by the count is not combined.
  const uint16_t pair[] = {0xD83D, 0xDE00};
  // Three bytes for the high half alone, not four for the pair: the low half lies beyond the count
  // and must not be read.
  EXPECT_EQ(EncodeUTF8(pair, 1, nullptr), 3u);
  // A negative count is treated as nothing to encode.
  EXPECT_EQ(EncodeUTF8(pair, -5, nullptr), 0u);
}

struct BomCase {
  std::vector<uint8_t> data;
  bool found;
  // Expected to be true when no mark is found, so callers get little-endian as the default.
  bool littleEndian;
};

// Both bytes are needed: a lone 0xFF is no mark, and neither is the three-byte UTF-8 mark.
TEST(DetectUTF16BOM, RecognisesBothOrders) {
  const std::vector<BomCase> cases = {
      {{0xFF, 0xFE, 'a', 0}, true, true},
      {{0xFE, 0xFF, 0, 'a'}, true, false},
      {{0xFF, 0xFE}, true, true},
      {{0xFF}, false, true},
      {{0xEF, 0xBB, 0xBF}, false, true},
      {{0xFE, 0xFE}, false, true},
      {{}, false, true},
  };
  for (const BomCase& c : cases) {
    bool littleEndian = !c.littleEndian;  // must be overwritten
    EXPECT_EQ(DetectUTF16BOM(littleEndian, c.data.data(), static_cast<uint32_t>(c.data.size())), c.found);
    EXPECT_EQ(littleEndian, c.littleEndian);
  }
}

TEST(UTF8ToANSI, KeepsValidUTF8InAUTF8OrPlainLocale) {
  // The tests run in the C locale, which is read as UTF-8.
  const std::string text = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";
  EXPECT_EQ(UTF8ToANSI(text), text);
  // The literal is split because 'b' is a hex digit and would be read as part of the escape. The
  // lead byte 0xC3 lacks its continuation, so it alone turns into '?' and the 'b' is kept.
  EXPECT_EQ(UTF8ToANSI("a\xC3" "b\xFF"), "a?b?");
  EXPECT_EQ(UTF8ToANSI("\xED\xA0\x80"), "???");  // an encoded surrogate is not UTF-8
  EXPECT_EQ(UTF8ToANSI(""), "");
}

struct CharsetCase {
  std::string charset;
  std::string text;
  std::string expected;
};

// A character that the charset lacks gives one '?' however many bytes it has: the three bytes of
// U+4E2D become a single mark in Latin-1. An unknown charset name leaves the text in UTF-8, though
// malformed bytes are still replaced.
TEST(UTF8ToCharset, ReplacesWhatTheCharsetLacks) {
  const std::vector<CharsetCase> cases = {
      {"ISO-8859-1", "caf\xC3\xA9", "caf\xE9"},
      {"ISO-8859-1", "a\xE4\xB8\xAD" "b", "a?b"},
      {"ISO-8859-1", "\xF0\x9F\x98\x80!", "?!"},
      {"ISO-8859-1", "x\xFFy", "x?y"},  // malformed input
      {"ASCII", "\xC3\xA9t\xC3\xA9", "?t?"},
      {"CP1252", "\xE2\x82\xAC", "\x80"},
      {"UTF-8", "\xE2\x82\xAC\x80", "\xE2\x82\xAC?"},
      {"no-such-charset", "\xC3\xA9\xFF", "\xC3\xA9?"},
  };
  for (const CharsetCase& c : cases) {
    EXPECT_EQ(UTF8ToCharset(c.text, c.charset.c_str()), c.expected) << c.charset << " " << c.text;
  }
  // Long input exercises the output buffer growing.
  const std::string many(5000, 'x');
  // The accented letter comes after the long run, so this also shows that conversion carries on
  // correctly once the buffer has grown.
  EXPECT_EQ(UTF8ToCharset(many + "\xC3\xA9", "ISO-8859-1"), many + "\xE9");
}

// ---- Command lines ----------------------------------------------------------

struct CommandLineCase {
  // The line that SplitCommandLine reads and BuildArgumentString must produce.
  std::string text;
  std::vector<std::string> pieces;
};

// A single whitespace character ends a piece, so two spaces in a row leave an empty one between
// them. Quotes are dropped and may open mid-piece: x"y z"w is one piece, "xy zw". A backslash
// makes the next character literal both inside and outside quotes, and one at the very end
// disappears. An empty line has no pieces, whereas "" in quotes is one empty piece.
TEST(SplitCommandLine, HonoursQuotesAndEscapes) {
  const std::vector<CommandLineCase> cases = {
      {"a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
      {"a  b", {"a", "", "b"}},
      {"a ", {"a", ""}},
      {"", {}},
      {" ", {"", ""}},
      {"\"\"", {""}},
      {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
      {"\"a\\\\b\" c:\\\\x", {"a\\b", "c:\\x"}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"x\"y z\"w", {"xy zw"}},
      {"trailing\\", {"trailing"}},
  };
  for (const CommandLineCase& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.pieces) << c.text;
}

// Quotes are put around pieces that are empty or contain whitespace, since splitting would
// otherwise lose or break them. Embedded quotes and backslashes get a backslash in either case.
// The text of a line isn't preserved by splitting and rebuilding: "a  b" would return as a "" b.
TEST(BuildArgumentString, QuotesAndEscapes) {
  const std::vector<CommandLineCase> cases = {
      {"a \"b c\" \"\"", {"a", "b c", ""}},
      {"c:\\\\x", {"c:\\x"}},
      {"say\\\"hi\\\"", {"say\"hi\""}},
      {"\"tab\there\"", {"tab\there"}},
      {"-script \\\"/main.lua\\\" -noconfig", {"-script", "\"/main.lua\"", "-noconfig"}},
      {"", {}},
  };
  for (const CommandLineCase& c : cases) EXPECT_EQ(BuildArgumentString(c.pieces), c.text);
}

TEST(BuildArgumentString, SplitCommandLineReadsItBack) {
  // Mixes the quote, the backslash and the six whitespace separators with ordinary characters, so
  // that short arguments hit awkward combinations often.
  const std::string alphabet = "ab\"\\ \t\n\v\f\r-/:";
  std::mt19937 rng(4711);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> arguments(rng() % 6);
    for (std::string& argument : arguments) {
      // A quarter of the arguments are forced to be empty and the rest have 0 to 7 characters.
      // Empty ones matter because they survive only if they are quoted.
      const size_t length = rng() % 4 == 0 ? 0 : rng() % 8;
      for (size_t i = 0; i < length; ++i) argument.push_back(alphabet[rng() % alphabet.size()]);
    }
    const std::string line = BuildArgumentString(arguments);
    EXPECT_EQ(SplitCommandLine(line), arguments) << testing::PrintToString(line);
  }
}

// ---- Colours ----------------------------------------------------------------

struct ColorCase {
  std::string text;
  CColor expected;
};

// Components default to 0 and alpha to 1, so a '#' or '^' form of the wrong length falls back to
// opaque black. In the '^' forms a colour digit 9 means 1, while the alpha digit counts tenths:
// "^a9005" has alpha 0.5. With a double space, the empty piece between counts as a component that
// reads 0, which moves 0.25 from green to blue.
TEST(ParseColor, ReadsEveryForm) {
  // One step of an 8-bit channel, 1/255, so 0x80 is 128 steps, or about 0.502.
  constexpr float kByte = 0.003921569f;
  const std::vector<ColorCase> cases = {
      {"", {0, 0, 0, 1}},
      {"#ff0000", {1, 0, 0, 1}},
      {"#FF8000", {1, 128 * kByte, 0, 1}},
      {"#ff000080", {1, 0, 0, 128 * kByte}},
      {"#ff00", {0, 0, 0, 1}},
      {"#ff00000", {0, 0, 0, 1}},
      {"#gg0000", {0, 0, 0, 1}},  // a bad pair reads as 0
      {"^900", {1, 0, 0, 1}},
      {"^090", {0, 1, 0, 1}},
      {"^90", {0, 0, 0, 1}},
      {"^a9005", {1, 0, 0, 0.5f}},
      {"^A0907", {0, 1, 0, 0.7f}},
      {"^a9000", {1, 0, 0, 1}},  // alpha 0 means opaque
      {"^a900", {0, 0, 0, 1}},
      {"^", {0, 0, 0, 1}},
      {"RED", {1, 0, 0, 1}},
      {"Brown", {0.3f, 0.16f, 0.01f, 1}},
      {"orange", {1, 0.65f, 0, 1}},
      {"invisible", {1, 1, 1, 0}},
      {"0.5 0.25", {0.5f, 0.25f, 0, 1}},
      {"0.1 0.2 0.3 0.4", {0.1f, 0.2f, 0.3f, 0.4f}},
      {"2 -1 x", {2, -1, 0, 1}},  // not clamped; unparsable reads 0
      {"notacolour", {0, 0, 0, 1}},
      {"0.5  0.25", {0.5f, 0, 0.25f, 1}},  // single spaces only
      // No component is infinite or not a number: such pieces read 0 as unparsable ones do.
      {"inF 1 nan", {0, 1, 0, 1}},
      {"1e39 -INFINITY 0.5 NaN", {0, 0, 0.5f, 0}},
  };
  for (const ColorCase& c : cases) {
    const CColor color = ParseColor(c.text);
    // Tenths and 255ths aren't exact in a float, hence the tolerance. It is far below one byte
    // step, so a channel that is off by one still fails, and so does a NaN.
    EXPECT_NEAR(color.r, c.expected.r, 1e-6) << c.text;
    EXPECT_NEAR(color.g, c.expected.g, 1e-6) << c.text;
    EXPECT_NEAR(color.b, c.expected.b, 1e-6) << c.text;
    EXPECT_NEAR(color.a, c.expected.a, 1e-6) << c.text;
  }
}

// One bad character, a leading space or a 0x prefix makes the whole result 0, so callers can't
// tell an error from a real zero. "FFFFFFFF" sets all 32 bits and reads as -1; "100000001" is 2^32
// + 1, of which the low 32 bits leave 1.
TEST(HexStringToInt, ReadsTheWholeTextOrNothing) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"ff", 255},
      {"FF", 255},
      {"fg", 0},
      {"", 0},
      {"0", 0},
      {"7fffffff", INT32_MAX},
      {"FFFFFFFF", -1},
      {"100000001", 1},  // wraps in 32 bits
      {" ff", 0},
      {"0x10", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HexStringToInt(text), expected) << text;
}

}  // namespace
