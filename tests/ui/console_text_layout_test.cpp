// Colour codes, the line-start rule and both word wraps of the console views' text model.

#include "ui/console_text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Mark = ConsoleColourMark;
using Span = ConsoleLineSpan;

constexpr ConsoleColour kRed = MakeConsoleColour(255, 0, 0);
constexpr ConsoleColour kGreen = MakeConsoleColour(0, 255, 0);
constexpr ConsoleColour kOrange = MakeConsoleColour(255, 165, 0);
// The kind sits in the top byte and the colour bits stay zero, the exact value a mark for the
// default colour is compared with.
constexpr ConsoleColour kDefault = kConsoleColourDefault << 24;

// The marks index the visible text, not the source: in "^rred ^*plain" the second mark is at 4,
// the p of "red plain", although that p is at 8 in the source.
struct ColourCase {
    const char* name;
    std::u16string text;
    std::u16string visible;
    std::vector<Mark> marks;
};

class ColourCodes : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourCodes, SplitIntoVisibleTextAndMarks) {
    // Both outputs start with stale content, so a parser that appended instead of replacing would
    // fail every case.
    std::u16string visible = u"left over";
    std::vector<Mark> marks{{7, kRed}};
    ParseConsoleColourCodes(GetParam().text, visible, marks);
    EXPECT_EQ(visible, GetParam().visible);
    EXPECT_EQ(marks, GetParam().marks);
}

// A code is ^ with a letter, a star or three digits; anything incomplete or unknown stays as text.
// In "^rA^^^gB" the carets pair from the left: ^r marks 0, A follows, ^^ gives one caret, and ^g
// marks 2, just before the B.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColourCodes,
    ::testing::Values(
        ColourCase{"RedThenDefault", u"^rred ^*plain", u"red plain", {{0, kRed}, {4, kDefault}}},
        ColourCase{"SecondCodeAtOnePlaceReplacesTheFirst", u"^r^gx", u"x", {{0, kGreen}}},
        ColourCase{"DoubledCaretIsOneCaret", u"a^^b", u"a^b", {}},
        ColourCase{"DigitsAreNinthsOfFullIntensity", u"^123x", u"x", {{0, MakeConsoleColour(28, 56, 85)}}},
        ColourCase{"TwoDigitsAreText", u"^12", u"^12", {}},
        ColourCase{"UnknownLetterIsText", u"^x", u"^x", {}},
        ColourCase{"TrailingCaretIsText", u"end^", u"end^", {}},
        ColourCase{"UpperCaseLettersAreColoursToo", u"a^Ob", u"ab", {{1, kOrange}}},
        ColourCase{"DigitsNeedThreeCharactersAfterTheCaret", u"^99", u"^99", {}},
        ColourCase{"CodesBetweenTextAddMarksInOrder", u"^rA^^^gB", u"A^B", {{0, kRed}, {2, kGreen}}}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// The value is digit * 255 / 9, cut off and not rounded: 5 gives 141.67 and becomes 141. Digits 3,
// 6 and 9 come out whole, so an error just below them would turn 85 into 84.
TEST(ColourDigits, SinglePrecisionGivesTheConsolesIntensities) {
    const uint8_t expected[10] = {0, 28, 56, 85, 113, 141, 170, 198, 226, 255};
    for (int32_t digit = 0; digit < 10; ++digit) {
        EXPECT_EQ(ConsoleDigitIntensity(digit), expected[digit]) << "digit " << digit;
    }
}

TEST(ColourValues, LayoutIsBlueGreenRedWithTheKindOnTop) {
    // From the top byte down: kind 01, blue 00, green A5, red FF. The conversion to RGB drops the
    // kind and swaps red and blue.
    EXPECT_EQ(kOrange, 0x0100A5FFu);
    EXPECT_EQ(ConsoleColourToRGB(kOrange), 0xFFA500u);
    EXPECT_EQ(ConsoleColourKind(kDefault), kConsoleColourDefault);
}

TEST(LineStart, ClosingPunctuationMayNotStartALine) {
    for (const char16_t c : {u'!', u',', u'.', u'?', u'\u3001', u'\u3002', u'\uFF01', u'\uFF0C', u'\uFF1F'}) {
        EXPECT_TRUE(IsLineStartForbidden(c)) << static_cast<int>(c);
    }
    // The semicolon and both kinds of blank may start a line, so the rule covers less than all
    // punctuation.
    for (const char16_t c : {u'a', u' ', u';', u'\u4E00', u'\u3000'}) {
        EXPECT_FALSE(IsLineStartForbidden(c)) << static_cast<int>(c);
    }
}

struct WrapCase {
    const char* name;
    std::u16string text;
    float maxWidth;  // in advances of 10
    // Each span is start, end and width, with the end exclusive: {0, 6, 50} is "hello " with its
    // last blank left out of the width.
    std::vector<Span> spans;
};

class MonospaceWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(MonospaceWrap, CutsIntoSpans) {
    // A stale span that the wrap has to discard.
    std::vector<Span> spans{{9, 9, 9.0f}};
    WordWrapMonospace(spans, 10, GetParam().text, GetParam().maxWidth);
    EXPECT_EQ(spans, GetParam().spans);
    for (const Span& span : spans) {
        EXPECT_LE(span.start, span.end);
    }
}

// CJK ideographs of the cases.
const std::u16string kIdeographs = u"\u4E00\u4E8C\u4E09\u56DB\u4E94";

// In "a b\ncdefg" the cut at 7 ignores the blank at 1, which belongs to the line before the feed.
// Three ideographs fit into 30, but the full stop after them may not start a line, so the break
// moves back to 2. At width 10 there is no earlier break and the comma is cut off alone after all.
// In the case of width 35 the break lies before the ideograph and not at the blank, so the blank
// counts and the width is 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonospaceWrap,
    ::testing::Values(
        WrapCase{"SpaceStaysAtTheEndUncounted", u"hello world", 60, {{0, 6, 50}, {6, 11, 50}}},
        WrapCase{"EmptyTextIsOneEmptySpan", u"", 60, {{0, 0, 0}}},
        WrapCase{"LongWordIsCutWhereItStopsFitting", u"abcdefgh", 30, {{0, 3, 30}, {3, 6, 30}, {6, 8, 20}}},
        WrapCase{"CharacterWiderThanTheLineStaysAlone", u"ab", 5, {{0, 1, 10}, {1, 2, 10}}},
        WrapCase{"LineFeedEndsASpanAndIsInNone", u"ab\ncd", 60, {{0, 2, 20}, {3, 5, 20}}},
        WrapCase{"TrailingLineFeedGivesAnEmptyLastSpan", u"ab\n", 60, {{0, 2, 20}, {3, 3, 0}}},
        WrapCase{"NoBreakFromBeforeALineFeed", u"a b\ncdefg", 30, {{0, 3, 30}, {4, 7, 30}, {7, 9, 20}}},
        WrapCase{"TabAdvancesLikeAnyCharacter", u"a\tbcd", 30, {{0, 2, 10}, {2, 5, 30}}},
        WrapCase{"IdeographsBreakBetweenEachOther", kIdeographs, 30,
                 {{0, 3, 30}, {3, 5, 20}}},
        WrapCase{"IdeographBeforeAFullStopKeepsItsNeighbour", u"\u4E00\u4E8C\u4E09\u3002", 30,
                 {{0, 2, 20}, {2, 4, 20}}},
        WrapCase{"IdeographBeforeACommaWithoutOtherBreakIsCut", u"\u4E00\uFF0C\u4E8C", 10,
                 {{0, 1, 10}, {1, 2, 10}, {2, 3, 10}}},
        WrapCase{"PunctuationAfterLettersMakesNoBreak", u"abc,def", 40, {{0, 4, 40}, {4, 7, 30}}},
        WrapCase{"IdeographAfterABlankMovesTheBreakBeforeIt", u"ab \u4E00\u4E8C", 35,
                 {{0, 3, 30}, {3, 5, 20}}},
        WrapCase{"IdeographicSpaceIsABreak", u"ab\u3000cd", 30, {{0, 3, 20}, {3, 5, 20}}}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

TEST(ProportionalWrap, UsesEachCharactersWidth) {
    std::vector<Span> spans;
    // "hello world" with a narrow l and a wide w.
    const std::vector<int32_t> widths{10, 10, 4, 4, 10, 6, 14, 10, 10, 4, 10};
    // "hello" measures 10 + 10 + 4 + 4 + 10 = 38. The blank makes 44 and the w 58, over 50, so the
    // line breaks after the blank; "world" measures 48.
    WordWrapProportional(spans, 6, widths, u"hello world", 50, 24);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 6, 38}, {6, 11, 48}}));
}

TEST(ProportionalWrap, TabsGoToTheNextStopStrictlyAfterTheLine) {
    std::vector<Span> spans;
    const std::vector<int32_t> widths{8, 8, 8, 8, 8, 8};
    WordWrapProportional(spans, 8, widths, u"a\tb\tc", 1000, 32);
    // a ends at 8, the tab goes to 32, b to 40, the tab to 64, c to 72.
    EXPECT_EQ(spans, (std::vector<Span>{{0, 5, 72}}));
    // "abcd" ends at 32, exactly on a stop, so the tab goes on to 64 and x ends at 72.
    WordWrapProportional(spans, 8, widths, u"abcd\tx", 1000, 32);
    // A tab at an exact stop advances a whole stop.
    EXPECT_EQ(spans, (std::vector<Span>{{0, 6, 72}}));
    // A stop of 0 offers no next position to move to, so the tab counts 8 like the x.
    WordWrapProportional(spans, 8, widths, u"\tx", 1000, 0);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 2, 16}})) << "without a tab stop a tab takes the default advance";
}

TEST(ProportionalWrap, MissingWidthsTakeTheDefaultAdvance) {
    std::vector<Span> spans;
    // The width list may be shorter than the text, even empty: 3 * 7 = 21.
    WordWrapProportional(spans, 7, {}, u"abc", 1000, 28);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 3, 21}}));
}

TEST(ProportionalWrap, NegativeWidthPutsEveryCharacterOnItsOwnLine) {
    std::vector<Span> spans;
    // Nothing fits into a negative width, yet each span still takes one character, so the wrap
    // moves forward and ends.
    WordWrapProportional(spans, 7, {}, u"abc", -3, 28);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 1, 7}, {1, 2, 7}, {2, 3, 7}}));
}

}  // namespace
