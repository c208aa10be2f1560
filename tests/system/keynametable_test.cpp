/*
 * Checks that key codes and key names translate into each other without loss. Sample pairs go
 * through GetName and GetCode in both directions, a loop then covers each code from 0 up to
 * kKeyCount, and two tests fix the answers for unknown input: the text "invalid" for a code, -1
 * for a name. The last test checks that Instance hands out one shared table.
 */
#include "system/c_keynametable.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

struct KeyCase {
    int32_t code;
    const char* name;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.code << " \"" << c.name << "\"";
}

class KeyNameTableTest : public ::testing::TestWithParam<KeyCase> {
protected:
    const CKeyNameTable table;
};

TEST_P(KeyNameTableTest, NameAndCodeMapBothWays) {
    EXPECT_EQ(table.GetName(GetParam().code), GetParam().name);
    EXPECT_EQ(table.GetCode(GetParam().name), GetParam().code);
}

// Both ends of every named range, and the single keys the console relies on.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyNameTableTest,
    ::testing::Values(KeyCase{0, "mousel"}, KeyCase{4, "mousex2"}, KeyCase{5, "wheelup"},
                      KeyCase{6, "wheeldown"}, KeyCase{7, "break"}, KeyCase{8, "backspace"},
                      KeyCase{11, "enter"}, KeyCase{12, "shift"}, KeyCase{13, "ctrl"},
                      KeyCase{14, "alt"}, KeyCase{15, ""}, KeyCase{16, "pause"},
                      KeyCase{18, "esc"}, KeyCase{19, "space"}, KeyCase{24, "left"},
                      KeyCase{27, "down"}, KeyCase{32, "delete"}, KeyCase{33, "help"},
                      KeyCase{34, "0"}, KeyCase{43, "9"}, KeyCase{44, "a"}, KeyCase{69, "z"},
                      KeyCase{70, "lwin"}, KeyCase{71, "rwin"}, KeyCase{72, "numpad0"},
                      KeyCase{81, "numpad9"}, KeyCase{82, "multiply"}, KeyCase{87, "divide"},
                      KeyCase{88, "f1"}, KeyCase{99, "f12"}, KeyCase{111, "f24"},
                      KeyCase{112, "numlock"}, KeyCase{113, "scrolllock"},
                      KeyCase{114, "lshift"}, KeyCase{119, "rmenu"}, KeyCase{120, "semicolon"},
                      KeyCase{126, "tilde"}, KeyCase{129, "backslash"}, KeyCase{130, "quote"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
        // A test name may hold letters, digits and underscores and may not repeat, so the code is
        // used: the key name of code 15 is empty.
        return "Code" + std::to_string(info.param.code);
    });

TEST(KeyNameTable, CodesOutsideTheTableAreInvalid) {
    const CKeyNameTable table;
    // 130 is the last valid code, so 131 is the first one past the end; the two INT32 limits would
    // expose an index calculation that overflows.
    for (const int32_t code : {131, 132, 255, -1, -131, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(table.GetName(code), "invalid") << code;
    }
}

TEST(KeyNameTable, UnknownNamesHaveNoCode) {
    const CKeyNameTable table;
    // Lookup compares letter case and blanks too, and "invalid", the text for a bad code, must not
    // lead back to a code.
    for (const char* name : {"invalid", "Enter", "ENTER", "f25", "numpad10", " a", "mouse"}) {
        EXPECT_EQ(table.GetCode(name), -1) << name;
    }
}

TEST(KeyNameTable, EveryCodeHasItsOwnName) {
    const CKeyNameTable table;
    std::set<std::string> seen;
    for (int32_t code = 0; code < CKeyNameTable::kKeyCount; ++code) {
        const std::string& name = table.GetName(code);
        // The second member is false when the name was already present; a shared name would leave
        // GetCode with two possible answers.
        EXPECT_TRUE(seen.insert(name).second) << "name repeated: " << name;
        EXPECT_EQ(table.GetCode(name), code) << name;
    }
}

TEST(KeyNameTable, InstanceIsOneTable) {
    CKeyNameTable& first = CKeyNameTable::Instance();
    EXPECT_EQ(&first, &CKeyNameTable::Instance());
    EXPECT_EQ(first.GetName(18), "esc");
}

}  // namespace
