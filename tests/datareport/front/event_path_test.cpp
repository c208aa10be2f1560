// Event paths: the table of piece descriptions (ids compared without regard to ASCII
// case), the description text of a path, and the escaping of any text into one piece.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "datareport/front/c_eventdescriptions.h"
#include "datareport/qxdata_report_telvo.h"

namespace {

using datareport::CEventDescriptions;
using qxdata_report_telvo::EidDescPair;
using qxdata_report_telvo::EidDescPtrPair;

// Every case registers in a table of its own but the process's, which the exported
// functions fill.
TEST(EventDescriptionsTest, IdsCompareWithoutLetterCaseAndKeepTheirFirstSpelling) {
    CEventDescriptions table;
    table.Set("updater", "first");
    // The id differs from the first one only in case, so it replaces that entry's text instead of
    // adding an entry: three calls of Set leave a count of 2.
    table.Set("UPDATER", "second");
    table.Set("Run", "run text");
    EXPECT_EQ(table.Count(), 2u);
    std::string found;
    ASSERT_TRUE(table.Find("UpDaTeR", found));
    EXPECT_EQ(found, "second");
    // The key keeps its lower-case letters: a path that spells it so is described.
    EXPECT_EQ(table.Describe("updater/run"), "second/run text");
    // An id matches as a whole: one letter more than a registered id finds nothing.
    EXPECT_FALSE(table.Find("updaters", found));
    // Only ASCII letters fold: "Ä" and "ä" stay two ids.
    table.Set("\xC3\x84", "upper");
    // In UTF-8 the two letters differ only in their second byte, 0x84 against 0xA4. That gap of
    // 0x20 is also the one between ASCII cases, so folding bytes without checking for A to Z would
    // merge them and leave a count of 3.
    table.Set("\xC3\xA4", "lower");
    EXPECT_EQ(table.Count(), 4u);
}

TEST(EventDescriptionsTest, APathIsDescribedPieceByPiece) {
    CEventDescriptions table;
    table.Set("a", "A");
    table.Set("b", "B");
    struct Case {
        const char* path;
        const char* description;
    };
    // A piece without a description stands as it is, and empty pieces keep their slashes, so
    // "a//b" gives "A//B". "ab" is looked up as one id, not as "a" and "b".
    const Case cases[] = {
        {"a/b", "A/B"},     {"a//b", "A//B"}, {"a/x", "A/x"},   {"x/y", "x/y"}, {"/a/", "/A/"},
        {"", ""},           {"a", "A"},       {"A/B", "A/B"},   {"ab", "ab"},   {"a/b/a", "A/B/A"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(table.Describe(test.path), test.description) << test.path;
    }
}

TEST(EventDescriptionsTest, BothListFormsRegisterAndReportMissingDescriptions) {
    const std::vector<EidDescPair> list = {{"evl_one", u"\u4e00"}, {"evl_two", u"two"}};
    EXPECT_TRUE(qxdata_report_telvo::AddEidDescList(list));
    // Descriptions go in as UTF-16 and come out as UTF-8: U+4E00 becomes the three bytes E4 B8 80.
    EXPECT_EQ(CEventDescriptions::Instance().Describe("evl_one/evl_two"), "\xE4\xB8\x80/two");

    // A null description fails the call; the entries around it still count.
    const EidDescPtrPair array[] = {{"evl_three", u"three"}, {"evl_four", nullptr}, {"EVL_ONE", u"one"}, {nullptr, nullptr}};
    // The array carries no length; the entry with a null id ends it. "EVL_ONE" stands after the
    // null description, so the new text "one" below shows that the call went on past the failing
    // entry.
    EXPECT_FALSE(qxdata_report_telvo::AddEidDescList(array));
    EXPECT_EQ(CEventDescriptions::Instance().Describe("evl_one/evl_three/evl_four"), "one/three/evl_four");
    EXPECT_FALSE(qxdata_report_telvo::AddEidDescList(static_cast<const EidDescPtrPair*>(nullptr)));
    // The null id ends the list even with a description beside it. A list without entries
    // succeeds, while a null list fails.
    const EidDescPtrPair empty[] = {{nullptr, u"ignored"}};
    EXPECT_TRUE(qxdata_report_telvo::AddEidDescList(empty));
}

// The starting text shows that the output is replaced, not appended to, even for an empty input.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string Escaped(const std::string& text, bool escapeSlash) {
    std::string out = "untouched";
    EXPECT_TRUE(qxdata_report_telvo::EidEscape(text, &out, escapeSlash));
    return out;
}

TEST(EventPathEscapeTest, EscapesEveryByteOutsideTheAlphabet) {
    struct Case {
        std::string text;
        bool escapeSlash;
        std::string escaped;
    };
    // '.' is the escape sign, so it is doubled; another byte outside the alphabet becomes '.' and
    // two lower-case hex digits, as a space (0x20) becomes ".20". The length 3 keeps the zero byte
    // in the text.
    const Case cases[] = {
        {"a.b c", false, "a..b.20c"},
        {"a/b", false, "a/b"},
        {"a/b", true, "a.2fb"},
        {"", true, ""},
        {"Az09-()", true, "Az09-()"},
        {"..", false, "...."},
        {"%&=?", false, ".25.26.3d.3f"},
        {std::string("a\0b", 3), false, "a.00b"},
        {"\xE4\xB8\x80", false, ".e4.b8.80"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Escaped(test.text, test.escapeSlash), test.escaped) << test.escaped;
    }
    EXPECT_FALSE(qxdata_report_telvo::EidEscape("a", nullptr, false));
}

TEST(EventPathEscapeTest, UnescapeReadsEscapesAndRefusesBrokenOnes) {
    struct Case {
        std::string text;
        bool ok;
        std::string plain;
    };
    // After a '.' comes another '.' or two hex digits of either case. "..." reads as one escaped
    // '.' and then a lone one, so it is refused.
    const Case cases[] = {
        {"a..b", true, "a.b"}, {".41", true, "A"},    {"", true, ""},         {".2f.2F", true, "//"},
        {"a.", false, ""},     {"a.4", false, ""},    {".zz", false, ""},     {".4g", false, ""},
        {"...", false, ""},    {"x.00y", true, std::string("x\0y", 3)},
    };
    for (const Case& test : cases) {
        std::string out = "kept";
        EXPECT_EQ(qxdata_report_telvo::EidUnescape(test.text, &out), test.ok) << test.text;
        // A refused text leaves the output as it was, even where its start could be read, as in
        // "a.".
        EXPECT_EQ(out, test.ok ? test.plain : "kept") << test.text;
    }
    EXPECT_FALSE(qxdata_report_telvo::EidUnescape("a", nullptr));
}

TEST(EventPathEscapeTest, UnescapeReversesEscapeForAnyBytes) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int round = 0; round < 5000; ++round) {
        std::string text(length(random), '\0');
        for (char& c : text) {
            // Lean towards the bytes that matter: '.', '/', letters.
            const int pick = byte(random);
            // The last branch draws anew: reusing pick, which is at least 60 there, would leave
            // out the bytes 0 to 59, the digits among them.
            c = static_cast<char>(pick < 40 ? '.' : pick < 60 ? '/' : byte(random));
        }
        for (const bool escapeSlash : {false, true}) {
            const std::string escaped = Escaped(text, escapeSlash);
            // The round trip alone does not show that the escaped text keeps to the alphabet. '/'
            // may appear only where it was not to be escaped.
            EXPECT_EQ(escaped.find_first_not_of(
                          std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.()") +
                          (escapeSlash ? "" : "/")),
                      std::string::npos)
                << escaped;
            std::string back;
            // Unescaping takes no flag: "/" and ".2f" both read as '/', so either form must give
            // the text back.
            ASSERT_TRUE(qxdata_report_telvo::EidUnescape(escaped, &back)) << escaped;
            ASSERT_EQ(back, text) << escaped;
        }
    }
}

}  // namespace
