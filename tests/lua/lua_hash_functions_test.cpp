#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/c_stringstream.h"
#include "foundation/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_hash_functions.h"

namespace {

// A console and a Lua manager, both current, with SHA1 and CRC32 registered.
class LuaHashFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        console_.MakeCurrent();
        RegisterConsoleCvars();
        con_addLogHeader.value = false;
        manager_.MakeCurrent();
        RegisterSHA1();
        RegisterCRC32();
    }
    void TearDown() override { con_addLogHeader.Reset(); }

    // Runs Lua text (chunk "=test"); its results as texts.
    std::vector<std::string> Lua(const std::string& text) {
        std::vector<std::string> results;
        manager_.RunText(text, "=test", {}, &results);
        return results;
    }

    // Runs console text; its results, and what the console wrote in completed lines.
    std::vector<std::string> Console(const std::string& text) {
        CConsoleContext context(console_, console_);
        console_.Execute(context, text);
        std::vector<std::string> results;
        for (const CConsoleValue& value : context.results) results.push_back(value.ToString());
        return results;
    }

    std::vector<std::string> OutputLines() const {
        std::vector<std::string> lines;
        const auto& output = console_.GetOutput();
        for (size_t i = 0; i + 1 < output.size(); ++i) lines.push_back(WideToUTF8(output[i].text));
        return lines;
    }

    CConsole console_;
    CLuaManager manager_{"/nonexistent/"};
};

struct DigestCase {
    std::string name;
    std::string luaArgument;  // Lua expression
    std::string consoleArgument;  // console text of the same bytes
    std::string sha1;
    std::string crc32;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaHashDigestTest : public LuaHashFunctionsTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(LuaHashDigestTest, SameDigestFromLuaAndFromConsoleText) {
    const DigestCase& c = GetParam();
    EXPECT_EQ(Lua("return SHA1(" + c.luaArgument + ")"), std::vector<std::string>{c.sha1});
    EXPECT_EQ(Lua("return CRC32(" + c.luaArgument + ")"), std::vector<std::string>{c.crc32});
    EXPECT_EQ(Console("SHA1 " + c.consoleArgument), std::vector<std::string>{c.sha1});
    EXPECT_EQ(Console("crc32 " + c.consoleArgument), std::vector<std::string>{c.crc32});
}

const DigestCase kDigestCases[] = {
    {"Empty", "''", "\"\"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "00000000"},
    {"Abc", "'abc'", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "352441c2"},
    {"EmbeddedZeroByte", "'a\\0b'", "a\\x00b", "4a3dec2d1f8245280855c42db0ee4239f917fdb8", "15e87871"},
    {"NumberAsText", "12", "12", "7b52009b64fd0a2a49e6d8a939753077792b0554", "4f5344cd"},
    {"Sentence", "'The quick brown fox jumps over the lazy dog'", "{The quick brown fox jumps over the lazy dog}",
     "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", "414fa339"},
};

INSTANTIATE_TEST_SUITE_P(LuaHash, LuaHashDigestTest, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

struct ArgumentErrorCase {
    std::string call;
    std::string message;
};

TEST_F(LuaHashFunctionsTest, NonTextArgumentsRaiseTheArgumentError) {
    const ArgumentErrorCase cases[] = {
        {"SHA1({})", "test:1: bad argument #1 to 'SHA1' (string expected, got table)"},
        {"SHA1()", "test:1: bad argument #1 to 'SHA1' (string expected, got no value)"},
        {"CRC32(nil)", "test:1: bad argument #1 to 'CRC32' (string expected, got nil)"},
        {"CRC32(true)", "test:1: bad argument #1 to 'CRC32' (string expected, got boolean)"},
    };
    for (const ArgumentErrorCase& c : cases) {
        EXPECT_EQ(Lua("return select(2, pcall(function() return " + c.call + " end))"),
                  std::vector<std::string>{c.message});
    }
}

TEST_F(LuaHashFunctionsTest, ConsoleCommandsNeedOneArgument) {
    EXPECT_TRUE(Console("SHA1").empty());
    EXPECT_TRUE(Console("CRC32").empty());
    EXPECT_EQ(OutputLines(), (std::vector<std::string>{
                                 "Insufficient number of arguments to command 'SHA1', have 0 expected at least 1",
                                 "Insufficient number of arguments to command 'CRC32', have 0 expected at least 1"}));
}

TEST_F(LuaHashFunctionsTest, ListedAsGlobalFunctions) {
    std::vector<std::string> listed;
    for (const CLuaFunctionDescriptor* descriptor : manager_.GetDescriptors()) {
        if (descriptor->name == "SHA1" || descriptor->name == "CRC32") {
            listed.push_back(descriptor->table + "|" + descriptor->returns + " " + descriptor->name + "(" +
                             descriptor->arguments + ")");
        }
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"|string SHA1(string s)", "|string CRC32(string s)"}));
}

}  // namespace
