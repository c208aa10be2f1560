/*
 * Checks how BuildCommandLine joins UTF-8 arguments into one UTF-16 command line. Each table row
 * pairs an argument list with the exact text expected, and one parameterized test compares the
 * two.
 */
#include "system/build_command_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::u16string expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name rather
// than the struct's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class BuildCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(BuildCommandLineTest, QuotesOnlyWhatTheSplittingRuleNeeds) {
    EXPECT_EQ(BuildCommandLine(GetParam().arguments), GetParam().expected);
}

// The literals are escaped once more for C++: in BackslashesBeforeAQuote, two backslashes before a
// quote become four, plus one that escapes the quote, so five. An empty argument adds no quotes,
// only its separator once text precedes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Empty", {}, u""},
        CommandLineCase{"PlainArguments", {"game", "-update", "x=1&y=2"}, u"game -update x=1&y=2"},
        CommandLineCase{"PathWithSpaceAndInnerQuote",
                        {"C:\\Program Files\\game.exe", "say \"hi\""},
                        u"\"C:\\Program Files\\game.exe\" \"say \\\"hi\\\"\""},
        CommandLineCase{"TrailingBackslashInQuotesIsDoubled",
                        {"C:\\my dir\\"},
                        u"\"C:\\my dir\\\\\""},
        CommandLineCase{"BackslashesAloneStayUnchanged", {"\\\\\\"}, u"\\\\\\"},
        CommandLineCase{"BackslashesBeforeAQuote", {"a\\\\\"b"}, u"\"a\\\\\\\\\\\"b\""},
        CommandLineCase{"BackslashesBeforeOtherCharactersStay", {"a b\\c"}, u"\"a b\\c\""},
        CommandLineCase{"EmptyArgumentLeavesTwoSpaces", {"a", "", "b"}, u"a  b"},
        CommandLineCase{"EmptyFirstArgumentAddsNothing", {"", "b"}, u"b"},
        CommandLineCase{"EveryWhitespaceKindIsQuoted",
                        {"t\tab", "f\fx", "n\nx", "r\rx", "v\vx"},
                        u"\"t\tab\" \"f\fx\" \"n\nx\" \"r\rx\" \"v\vx\""},
        CommandLineCase{"LoneQuote", {"\""}, u"\"\\\"\""},
        CommandLineCase{"Utf8BecomesUtf16", {"\xE6\x9B\xB4\xE6\x96\xB0 x"}, u"\"\u66F4\u65B0 x\""}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) {
        // GoogleTest needs these names unique and made of letters, digits or underscores.
        return std::string(info.param.name);
    });

}  // namespace
