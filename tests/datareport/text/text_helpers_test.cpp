// The library's text helpers: code-page conversions, replacement, key/value lines, debug
// lines, dotted names, URL splitting and UUID texts.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/random_text.h"
#include "datareport/text/text_conversion.h"
#include "datareport/text/text_helpers.h"
#include "datareport/text/url_split.h"

namespace {

using qxdata_report_telvo_internal::StrReplace;
using qxdata_report_telvo_internal::ZDA2W;
using qxdata_report_telvo_internal::ZDW2A;

// ---- Code pages ------------------------------------------------------------------------------

struct ToWideCase {
    // The name becomes the suffix of the generated test name, so it must be unique in its list and
    // hold letters, digits and underscores only.
    const char* name;
    // A std::string rather than a C string, so that a case can carry a NUL byte by giving its
    // length.
    std::string narrow;
    uint32_t codePage;
    std::u16string wide;
};

// googletest finds this overload by the argument's type and prints the case's name in a failure,
// in place of the raw bytes of the struct.
void PrintTo(const ToWideCase& c, std::ostream* os) { *os << c.name; }

class ToWideTest : public ::testing::TestWithParam<ToWideCase> {};

TEST_P(ToWideTest, Converts) {
    const ToWideCase& c = GetParam();
    // The output starts non-empty, so a conversion that appended to it or returned early without
    // clearing it fails even the case with empty input.
    std::u16string out = u"left over";
    EXPECT_TRUE(ZDA2W(c.narrow, out, c.codePage));
    EXPECT_EQ(out, c.wide);
}

// The malformed inputs fix how many U+FFFD come out. E4 B8 is a valid start of a three-byte
// sequence that "z" cuts short, so both bytes become one replacement. ED may not be followed by
// A0, so ED, A0 and 80 are replaced one by one, giving three. C0 can never start a sequence, so C0
// AF gives two. A malformed input still returns true, and the text after it is kept. Code page 0
// gives the same result as 65001, and a NUL ends the text even when the length goes beyond it.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ToWideTest,
    ::testing::Values(
        ToWideCase{"empty", "", 65001, u""},
        ToWideCase{"utf8", "Grüße, 世界", 65001, u"Grüße, 世界"},
        ToWideCase{"system_code_page_is_utf8", "Grüße", 0, u"Grüße"},
        ToWideCase{"beyond_the_basic_plane", "\xF0\x9F\x98\x80", 65001, u"\U0001F600"},
        ToWideCase{"stops_at_nul", std::string("ab\0cd", 5), 65001, u"ab"},
        ToWideCase{"stray_continuation_byte", "a\x80z", 65001, u"a\uFFFDz"},
        ToWideCase{"cut_sequence_is_one_replacement", "a\xE4\xB8z", 65001, u"a\uFFFDz"},
        ToWideCase{"encoded_surrogate_refused", "\xED\xA0\x80", 65001, u"\uFFFD\uFFFD\uFFFD"},
        ToWideCase{"overlong_refused", "\xC0\xAF", 65001, u"\uFFFD\uFFFD"},
        ToWideCase{"windows_1252", "\x80 caf\xE9", 1252, u"\u20AC caf\u00E9"},
        ToWideCase{"gbk", "\xC4\xE3\xBA\xC3", 936, u"\u4F60\u597D"},
        ToWideCase{"latin1", "\xFF", 28591, u"\u00FF"},
        ToWideCase{"ascii_refuses_high_bytes", "a\xE9", 20127, u"a\uFFFD"}),
    [](const ::testing::TestParamInfo<ToWideCase>& info) { return std::string(info.param.name); });

struct ToNarrowCase {
    const char* name;
    std::u16string wide;
    uint32_t codePage;
    std::string narrow;
};

void PrintTo(const ToNarrowCase& c, std::ostream* os) { *os << c.name; }

class ToNarrowTest : public ::testing::TestWithParam<ToNarrowCase> {};

TEST_P(ToNarrowTest, Converts) {
    const ToNarrowCase& c = GetParam();
    std::string out = "left over";
    EXPECT_TRUE(ZDW2A(c.wide, out, c.codePage));
    EXPECT_EQ(out, c.narrow);
}

// A character outside the code page becomes one question mark however many UTF-16 units it takes:
// U+1F600 is two units, yet "c" follows a single "?". A lone surrogate in UTF-8 output becomes EF
// BF BD, the encoding of U+FFFD. The literal is split before "b" because the compiler would
// otherwise read "b" as a further digit of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ToNarrowTest,
    ::testing::Values(ToNarrowCase{"empty", u"", 65001, ""},
                      ToNarrowCase{"utf8", u"Grüße, 世界 \U0001F600", 65001, "Grüße, 世界 \xF0\x9F\x98\x80"},
                      ToNarrowCase{"lone_surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", 65001,
                                   "a\xEF\xBF\xBD" "b"},
                      ToNarrowCase{"stops_at_nul", std::u16string(u"ab\0cd", 5), 0, "ab"},
                      ToNarrowCase{"windows_1252", u"\u20AC caf\u00E9", 1252, "\x80 caf\xE9"},
                      ToNarrowCase{"unmappable_becomes_question_mark", u"a\u4F60b\U0001F600c", 1252, "a?b?c"},
                      ToNarrowCase{"gbk", u"\u4F60\u597D", 936, "\xC4\xE3\xBA\xC3"}),
    [](const ::testing::TestParamInfo<ToNarrowCase>& info) { return std::string(info.param.name); });

// An unknown code page is the case that returns false, and the old output is cleared in both
// directions, so a caller that ignores the result sees empty text and not stale text.
TEST(CodePageTest, UnknownCodePageFails) {
    std::u16string wide = u"left over";
    EXPECT_FALSE(ZDA2W("abc", wide, 12345));
    EXPECT_TRUE(wide.empty());
    std::string narrow = "left over";
    EXPECT_FALSE(ZDW2A(u"abc", narrow, 12345));
    EXPECT_TRUE(narrow.empty());
}

TEST(CodePageTest, Utf8RoundTripsEveryCodePoint) {
    std::u16string all;
    // The step of 97 takes a sample of roughly eleven thousand code points spread over all the
    // planes. The loop starts at 1 because a NUL would end the conversion there and cut off the
    // rest.
    for (char32_t code = 1; code < 0x110000; code += 97) {
        // Surrogate values are not characters; each would come back as U+FFFD and break the
        // comparison.
        if (code >= 0xD800 && code <= 0xDFFF) {
            continue;
        }
        if (code >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair: the offset from 0x10000 is cut into
            // its upper and lower ten bits. For U+1F600 the offset is 0xF600, which gives 0xD800 +
            // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            all.push_back(static_cast<char16_t>(code));
        }
    }
    std::string narrow;
    ASSERT_TRUE(ZDW2A(all, narrow, 65001));
    std::u16string back;
    ASSERT_TRUE(ZDA2W(narrow, back, 65001));
    EXPECT_EQ(back, all);
}

// ---- Replacement ---------------------------------------------------------------------------

struct ReplaceCase {
    std::string text;
    std::string search;
    std::string replacement;
    std::string result;
};

// Matches are taken from left to right without overlap, so "aaaa" with "aa" replaced by "b" gives
// "bb". Text and search both end at their first NUL: in the last case the search is "." alone,
// although the string is three bytes long.
TEST(StrReplaceTest, Cases) {
    const std::vector<ReplaceCase> cases = {
        {"a.b.c", ".", "%2E", "a%2Eb%2Ec"},
        {"...", ".", "%2E", "%2E%2E%2E"},
        {"abc", ".", "%2E", "abc"},
        {"aaaa", "aa", "b", "bb"},
        {"x--y--", "--", "", "xy"},
        {"abc", "", "zz", "abc"},                        // an empty search copies the text
        {std::string("a.b\0.c", 6), ".", "!", "a!b"},    // the text ends at its NUL
        {"a.b", std::string(".\0x", 3), "!", "a!b"},     // so does the search
    };
    for (const ReplaceCase& c : cases) {
        std::string out = "left over";
        StrReplace(out, c.text, c.search, c.replacement);
        EXPECT_EQ(out, c.result) << c.text << " / " << c.search;
    }
    // The replacement holds the search text twice and is longer than it, so code that wrote into
    // the text while reading it, or searched its own output again, would not end at "a..b".
    std::string same = "a.b";
    StrReplace(same, same, ".", "..");
    EXPECT_EQ(same, "a..b") << "out may be the text itself";
}

// ---- Key/value and debug lines ------------------------------------------------------------

TEST(FormatKeyValuesTest, ListedKeysFirstThenTheRestInKeyOrder) {
    // The pairs are given out of order on purpose; the map's own order is a, act, b, which is the
    // order the unlisted keys must follow.
    const datareport::KeyValueMap values = {{"act", "x"}, {"b", "2"}, {"a", "1"}};
    // The list carries no count, so the closing nullptr is what ends it; leaving it out would let
    // the reader run past the array.
    const char* const actFirst[] = {"act", nullptr};
    std::string out;
    datareport::FormatKeyValues(values, actFirst, out);
    EXPECT_EQ(out, "act: x, a: 1, b: 2");

    const char* const none[] = {nullptr};
    out = "prefix; ";
    datareport::FormatKeyValues(values, none, out);
    EXPECT_EQ(out, "prefix; a: 1, act: x, b: 2") << "appended, without a leading separator";

    // A listed key that the map lacks leaves no trace, not even a separator, and a listed key that
    // was written is not repeated among the rest.
    const char* const missingThenB[] = {"zz", "b", nullptr};
    out.clear();
    datareport::FormatKeyValues(values, missingThenB, out);
    EXPECT_EQ(out, "b: 2, a: 1, act: x");
}

// The sink lambda captures nothing, so it reaches its list through this function. The list lasts
// as long as the process, which is why the test clears it before use.
std::vector<std::string>& SinkLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Of three lines only the one written while a sink is set arrives, formed as the name, the text in
// square brackets and a newline. Setting the sink back to null also keeps lines of later tests out
// of the list.
TEST(DebugLineTest, NowhereUntilASinkIsSet) {
    SinkLines().clear();
    datareport::WriteDebugLine("unseen", "PostEvent");
    datareport::SetDebugLineSink([](const std::string& line) { SinkLines().push_back(line); });
    datareport::WriteDebugLine("eid: start, src: 1", "PostEventWithSrc");
    datareport::SetDebugLineSink(nullptr);
    datareport::WriteDebugLine("unseen", "PostEvent");
    EXPECT_EQ(SinkLines(), std::vector<std::string>{"PostEventWithSrc[eid: start, src: 1]\n"});
}

// ---- Splitting and dotted names -------------------------------------------------------------

TEST(SplitTextTest, PiecesAsLinesAreRead) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A separator ends a piece and does not open a new one, as with std::getline. So "a." gives
    // one piece and "." gives one empty piece, while an empty text gives none; separators at the
    // front or side by side do yield empty pieces.
    const std::vector<Case> cases = {
        {"x.y.z", {"x", "y", "z"}},
        {"a..b", {"a", "", "b"}},
        {".a", {"", "a"}},
        {"a.", {"a"}},
        {"", {}},
        {".", {""}},
    };
    for (const Case& c : cases) {
        // The entry put in beforehand shows that pieces are appended. It is taken off again before
        // the comparison, so an output that had been cleared would lose its first real piece
        // there.
        std::vector<std::string> pieces = {"kept"};
        ASSERT_TRUE(datareport::SplitText(c.text, '.', &pieces));
        pieces.erase(pieces.begin());
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << '"';
    }
    EXPECT_FALSE(datareport::SplitText("a", '.', nullptr));
}

// The results match those of splitting at dots: "a." has the single piece "a", so its trailing dot
// is lost and reversing twice would not restore it, while the empty middle piece of "a..b" is
// kept.
TEST(ReverseDottedNameTest, Cases) {
    struct Case {
        std::string text;
        std::string reversed;
    };
    const std::vector<Case> cases = {
        {"x.y.z", "z.y.x"}, {"a..b", "b..a"}, {"a.", "a"}, {"www.example.com", "com.example.www"}, {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "[";
        EXPECT_TRUE(datareport::ReverseDottedName(c.text, &out));
        EXPECT_EQ(out, "[" + c.reversed) << "appended";
    }
    EXPECT_FALSE(datareport::ReverseDottedName("a.b", nullptr));
}

// ---- URLs -------------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    std::u16string url;
    bool splits;
    // The braces in the cases fill scheme, host, port, path, user, password and extra text in that
    // order. A case that must fail leaves them empty, since the test returns before it compares
    // them.
    datareport::UrlComponents parts;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class SplitUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SplitUrlTest, Splits) {
    const UrlCase& c = GetParam();
    datareport::UrlComponents parts;
    parts.hostName = u"left over";
    // This check is fatal because the comparisons below mean something only when the outcome was
    // the expected one.
    ASSERT_EQ(datareport::SplitUrl(c.url, &parts), c.splits);
    if (!c.splits) {
        EXPECT_EQ(parts.hostName, u"left over") << "unchanged on failure";
        return;
    }
    EXPECT_EQ(parts.scheme, c.parts.scheme);
    EXPECT_EQ(parts.hostName, c.parts.hostName);
    EXPECT_EQ(parts.port, c.parts.port);
    EXPECT_EQ(parts.urlPath, c.parts.urlPath);
    EXPECT_EQ(parts.userName, c.parts.userName);
    EXPECT_EQ(parts.password, c.parts.password);
    EXPECT_EQ(parts.extraInfo, c.parts.extraInfo);
}

// The scheme keeps its letter case, yet "HTTP" is still recognised. A missing or empty port
// becomes 443 for https, 80 for http and 0 for a scheme without a known default. Query and
// fragment stay together in the extra text with their leading "?", and an IPv6 host keeps its
// brackets, whose inner colons do not start a port. 65536 is the first value that does not fit a
// 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Urls, SplitUrlTest,
    ::testing::Values(
        UrlCase{"https_default_port", u"https://report.example.com/d.gif?a=1#top", true,
                {u"https", u"report.example.com", 443, u"/d.gif", u"", u"", u"?a=1#top"}},
        UrlCase{"http_with_port_and_user", u"HTTP://user:pw@host.test:8080/path/to", true,
                {u"HTTP", u"host.test", 8080, u"/path/to", u"user", u"pw", u""}},
        UrlCase{"no_path", u"http://host.test", true, {u"http", u"host.test", 80, u"", u"", u"", u""}},
        UrlCase{"query_without_path", u"http://host.test?x=1", true,
                {u"http", u"host.test", 80, u"", u"", u"", u"?x=1"}},
        UrlCase{"ipv6_host", u"http://[::1]:81/a", true, {u"http", u"[::1]", 81, u"/a", u"", u"", u""}},
        UrlCase{"unknown_scheme_port_zero", u"game://launch/now", true,
                {u"game", u"launch", 0, u"/now", u"", u"", u""}},
        UrlCase{"empty_port_is_the_default", u"https://host.test:/x", true,
                {u"https", u"host.test", 443, u"/x", u"", u"", u""}},
        UrlCase{"wide_host", u"http://例え.テスト/パス", true, {u"http", u"例え.テスト", 80, u"/パス", u"", u"", u""}},
        UrlCase{"no_scheme", u"www.example.com/path", false, {}},
        UrlCase{"empty", u"", false, {}},
        UrlCase{"port_too_large", u"http://host.test:65536/", false, {}},
        UrlCase{"port_not_a_number", u"http://host.test:8o/", false, {}},
        UrlCase{"scheme_with_space", u"ht tp://host.test/", false, {}}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(SplitUrlNullTest, NullOutputFails) { EXPECT_FALSE(datareport::SplitUrl(u"http://a/", nullptr)); }

// ---- UUID texts ---------------------------------------------------------------------------

TEST(UuidTextTest, VersionFourInLowerCaseGroups) {
    // The fixed 4 is the UUID version, and the digit 8, 9, a or b holds the two variant bits.
    // regex_match must cover the whole text, so extra characters such as braces fail.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string text;
        ASSERT_TRUE(datareport::MakeUuidText(text));
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    // A set drops duplicates, so a size of 100 means that all the texts differed.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
