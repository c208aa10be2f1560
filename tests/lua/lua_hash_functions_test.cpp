/*
 * Tests the hash functions from both places a user can call them: Lua code and console text. A
 * shared fixture registers the functions with a fresh console and Lua manager for each test, and
 * its helpers turn results and logged lines into plain strings. Two tables of inputs and expected
 * hex texts drive the parameterized tests, which send the same bytes down both routes and expect
 * the same digest. The remaining tests fix the error texts for wrong or missing arguments, the
 * treatment of numbers as text, and the descriptors the manager lists.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/c_luamanager.h"
#include "lua/lua_hash_functions.h"

namespace {

// A console and a Lua manager, both current, with every hash function registered.
class LuaHashFunctionsTest : public ::testing::Test {
protected:
    // The register functions take no arguments, so the console and the manager have to be current
    // before they are called. The order of the hash registrations is also the order in which
    // ListedAsGlobalFunctions expects the descriptors.
    void SetUp() override {
        console_.MakeCurrent();
        RegisterConsoleCvars();
        // With the header off, a logged line consists of the message alone, so the tests can
        // compare whole lines for equality.
        con_addLogHeader.value = false;
        manager_.MakeCurrent();
        RegisterCityHash32();
        RegisterCityHash64();
        RegisterCRC32();
        RegisterHMAC();
        RegisterHMAC_SHA256();
        RegisterMD5();
        RegisterMD6();
        RegisterMurmur3A();
        RegisterMurmur3C();
        RegisterMurmur3F();
        RegisterSHA1();
        RegisterSHA256();
    }
    // The cvar lives outside the fixture, so the value changed in SetUp would otherwise carry over
    // into tests that run later in the same process.
    void TearDown() override { con_addLogHeader.Reset(); }

    // Runs Lua text (chunk "=test") with the arguments as "..."; its results as texts.
    std::vector<std::string> Lua(const std::string& text, const std::vector<std::string>& args = {}) {
        std::vector<std::string> results;
        // Lua takes a chunk name that starts with "=" literally, without the sign, so errors
        // raised in the first line start with "test:1:". The argument error cases rely on that
        // prefix.
        manager_.RunText(text, "=test", args, &results);
        return results;
    }

    // Runs console text; its results, and what the console wrote in completed lines.
    std::vector<std::string> Console(const std::string& text) {
        // Results gather in this local context, so each call returns just its own. Logged text
        // stays in console_ and adds up over several calls until Clear.
        CConsoleContext context(console_, console_);
        console_.Execute(context, text);
        std::vector<std::string> results;
        for (const CConsoleValue& value : context.results) results.push_back(value.ToString());
        return results;
    }

    // Leaves out the last output entry, which is the line still being written. The check is i + 1
    // < size() rather than i < size() - 1 because the unsigned subtraction would wrap round to a
    // huge number for an empty output.
    std::vector<std::string> OutputLines() const {
        std::vector<std::string> lines;
        const auto& output = console_.GetOutput();
        for (size_t i = 0; i + 1 < output.size(); ++i) lines.push_back(WideToUTF8(output[i].text));
        return lines;
    }

    // Members are built in order of declaration and destroyed in reverse, so the console exists
    // before the manager and outlives it.
    CConsole console_;
    CLuaManager manager_{"/nonexistent/"};
};

// Both argument fields are pasted unchanged into source text, so they must bring their own quotes,
// braces or escapes. The digests are lower-case hex with leading zeros kept.
struct DigestCase {
    std::string name;
    std::string luaArgument;  // Lua expression
    std::string consoleArgument;  // console text of the same bytes
    std::string sha1;
    std::string crc32;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in its
// messages instead of a dump of the object.
void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaHashDigestTest : public LuaHashFunctionsTest, public ::testing::WithParamInterface<DigestCase> {};

// Each comparison is against a vector of one element, so a missing result or an extra one fails
// just as a wrong digest does.
TEST_P(LuaHashDigestTest, SameDigestFromLuaAndFromConsoleText) {
    const DigestCase& c = GetParam();
    EXPECT_EQ(Lua("return SHA1(" + c.luaArgument + ")"), std::vector<std::string>{c.sha1});
    EXPECT_EQ(Lua("return CRC32(" + c.luaArgument + ")"), std::vector<std::string>{c.crc32});
    EXPECT_EQ(Console("SHA1 " + c.consoleArgument), std::vector<std::string>{c.sha1});
    // The command is spelled in lower case here although the Lua function is CRC32, so this line
    // also expects the console to find commands regardless of case.
    EXPECT_EQ(Console("crc32 " + c.consoleArgument), std::vector<std::string>{c.crc32});
}

// The doubled backslashes are for C++: Lua reads 'a\0b' and the console reads a\x00b, both three
// bytes. The console escape has to stop after two digits, since the following b is a hex digit
// too. NumberAsText passes a Lua number without quotes, and the braces in Sentence keep the blanks
// inside one console argument.
const DigestCase kDigestCases[] = {
    {"Empty", "''", "\"\"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "00000000"},
    {"Abc", "'abc'", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "352441c2"},
    {"EmbeddedZeroByte", "'a\\0b'", "a\\x00b", "4a3dec2d1f8245280855c42db0ee4239f917fdb8", "15e87871"},
    {"NumberAsText", "12", "12", "7b52009b64fd0a2a49e6d8a939753077792b0554", "4f5344cd"},
    {"Sentence", "'The quick brown fox jumps over the lazy dog'", "{The quick brown fox jumps over the lazy dog}",
     "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", "414fa339"},
};

// The case name becomes part of the test name, so it must be unique within the table and consist
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(LuaHash, LuaHashDigestTest, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

// A deterministic alphanumeric text of n bytes, different for every length: the message
// that the native CityHash and MD6 tests pin their values with.
std::string Message(size_t n) {
    // Being local, this string is initialized at the first call. That matters because
    // kKnownAnswers calls Message while the globals of the program are still being initialized.
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text(n, '\0');
    // The step 7 shares no factor with the 62 characters, so all of them appear before the pattern
    // repeats. The length sets the starting point: for n = 3 the indexes are 3, 10 and 17, which
    // gives "dkr".
    for (size_t i = 0; i < n; ++i) text[i] = alphabet[(i * 7 + n) % alphabet.size()];
    return text;
}

// Console text of one word that holds exactly these bytes (every byte escaped, so blanks,
// quotes and bytes above 0x7F pass unchanged).
std::string ConsoleWord(const std::string& bytes) {
    // An empty word would leave nothing but the blank before it, and the command would see one
    // argument fewer. The quotes keep the empty argument in place.
    if (bytes.empty()) return "\"\"";
    std::string word;
    for (const char c : bytes) {
        char escaped[5];
        // Four characters and the terminator fill the buffer exactly. Without the cast, a byte
        // such as 0xdd would be negative where char is signed, print as ffffffdd and be cut to
        // \xff.
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
        word += escaped;
    }
    return word;
}

// The arguments are raw bytes in the order the function takes them. Quoting is left to the test,
// so a row may hold zero bytes, blanks or bytes above 0x7F.
struct KnownAnswer {
    std::string name;
    std::string function;
    std::vector<std::string> args;
    std::string hex;
};

void PrintTo(const KnownAnswer& c, std::ostream* os) {
    *os << c.name;
}

class LuaHashKnownAnswerTest : public LuaHashFunctionsTest, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(LuaHashKnownAnswerTest, SameTextFromLuaAndFromConsoleText) {
    const KnownAnswer& c = GetParam();
    // The arguments arrive through "..." and not as part of the source, so no byte needs escaping
    // for Lua. The same text serves functions with one, two or three arguments.
    EXPECT_EQ(Lua("return " + c.function + "(...)", c.args), std::vector<std::string>{c.hex});
    std::string text = c.function;
    // An MD5 case with "abc" becomes the console text: MD5 \x61\x62\x63.
    for (const std::string& arg : c.args) text += " " + ConsoleWord(arg);
    EXPECT_EQ(Console(text), std::vector<std::string>{c.hex});
    EXPECT_TRUE(OutputLines().empty()) << "nothing logged for a good call";
}

// These strings must stay above kKnownAnswers. Globals in one source file are initialized from top
// to bottom, and the table copies their contents.
const std::string kFox = "The quick brown fox jumps over the lazy dog";
const std::string kJefeData = "what do ya want for nothing?";
// The key 0x01, 0x02, ... 0x19 of the RFC test cases 4.
const std::string kCountingKey = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
                                 "\x15\x16\x17\x18\x19";
// The tables pair these two texts with keys of 80 and 131 bytes. Both exceed the 64-byte block of
// MD5, SHA-1 and SHA-256, so HMAC has to hash the key before using it.
const std::string kLargerKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargerKeyAndData =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";

// Returns an empty text for a count of zero or less. With "1234567890" and 8 it yields 80 bytes,
// more than one MD5 block.
std::string RepeatText(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// HMAC takes the algorithm, the data and then the key, while HMAC_SHA256 takes the data and then
// the key; swapping the last two changes the digest. Inputs with a zero byte need the std::string
// constructor with a length, because a plain literal would end at that byte. Several lengths sit
// at limits: the 56 bytes of SHA256TwoBlocks no longer fit into one 64-byte block with their
// padding, and 513 is one byte more than an MD6 block holds.
const KnownAnswer kKnownAnswers[] = {
    {"CityHash32Empty", "CityHash32", {""}, "dc56d17a"},
    {"CityHash32OneByte", "CityHash32", {Message(1)}, "ea380aca"},
    {"CityHash32Medium", "CityHash32", {Message(13)}, "cbba34c4"},
    {"CityHash32Long", "CityHash32", {Message(129)}, "f5b85287"},
    {"CityHash64Empty", "CityHash64", {""}, "9ae16a3b2f90404f"},
    {"CityHash64Short", "CityHash64", {Message(3)}, "f79520f4c18b49eb"},
    {"CityHash64SixteenDigitsWithLeadingZero", "CityHash64", {Message(24)}, "02613cd4b4ce9e26"},
    {"CityHash64Long", "CityHash64", {Message(65)}, "7fc35aa8212c4148"},
    {"Murmur3AEmpty", "Murmur3A", {""}, "00000000"},
    {"Murmur3AHello", "Murmur3A", {"hello"}, "248bfa47"},
    {"Murmur3AFox", "Murmur3A", {kFox}, "2e4ff723"},
    {"Murmur3CEmpty", "Murmur3C", {""}, "00000000000000000000000000000000"},
    {"Murmur3CFox", "Murmur3C", {kFox}, "c383152f672ceeec6cf67b5d2c1de9e5"},
    {"Murmur3FEmpty", "Murmur3F", {""}, "00000000000000000000000000000000"},
    {"Murmur3FFox", "Murmur3F", {kFox}, "6c1b07bc7bbc4be347939ac4a93c437a"},
    {"MD5Empty", "MD5", {""}, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5Abc", "MD5", {"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5Fox", "MD5", {kFox}, "9e107d9d372bb6826bd81d3542a419d6"},
    {"MD5EmbeddedZeroByte", "MD5", {std::string("a\0b", 3)}, "70350f6027bce3713f6b76473084309b"},
    {"MD6Empty", "MD6", {""}, "032f75b3ca02a393196a818328bd32e8"},
    {"MD6Abc", "MD6", {"abc"}, "8db50d79cf42fe7d1807ebaa15329c61"},
    {"MD6Fox", "MD6", {kFox}, "7b428f5ec47e0174faf31dc7c89590c6"},
    {"MD6PastOneBlock", "MD6", {Message(513)}, "11218e3ef0d7b2fb6df1c6782d2445d1"},
    {"HMACMD5", "HMAC", {"md5", "Hi There", std::string(16, '\x0b')}, "9294727a3638bb1c13f48ef8158bfc9d"},
    {"HMACMD5Jefe", "HMAC", {"md5", kJefeData, "Jefe"}, "750c783e6ab0b503eaa86e310a5db738"},
    {"HMACMD5HighBytes", "HMAC", {"md5", std::string(50, '\xdd'), std::string(16, '\xaa')},
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {"HMACSHA1", "HMAC", {"sha1", "Hi There", std::string(20, '\x0b')}, "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"HMACSHA1Jefe", "HMAC", {"sha1", kJefeData, "Jefe"}, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"HMACSHA1HighBytes", "HMAC", {"sha1", std::string(50, '\xdd'), std::string(20, '\xaa')},
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"HMACSHA256", "HMAC", {"sha256", "Hi There", std::string(20, '\x0b')},
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"HMACSHA256Jefe", "HMAC", {"sha256", kJefeData, "Jefe"},
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"HMACEmptyDataAndKey", "HMAC", {"sha1", "", ""}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    // RFC 2202 test cases 4 and 6 (MD5 and SHA-1).
    {"HMACMD5Rfc2202Case4", "HMAC", {"md5", std::string(50, '\xcd'), kCountingKey}, "697eaf0aca3a3aea3a75164746ffaa79"},
    {"HMACMD5Rfc2202Case6", "HMAC", {"md5", kLargerKeyData, std::string(80, '\xaa')},
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"HMACSHA1Rfc2202Case4", "HMAC", {"sha1", std::string(50, '\xcd'), kCountingKey},
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"HMACSHA1Rfc2202Case6", "HMAC", {"sha1", kLargerKeyData, std::string(80, '\xaa')},
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    // RFC 4231 test cases 4 and 7 (SHA-256).
    {"HMACSHA256Rfc4231Case4", "HMAC", {"sha256", std::string(50, '\xcd'), kCountingKey},
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"HMACSHA256Rfc4231Case7", "HMAC_SHA256", {kLargerKeyAndData, std::string(131, '\xaa')},
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    // RFC 1321's test suite (MD5) and FIPS 180-2's examples (SHA-256).
    {"MD5Rfc1321A", "MD5", {"a"}, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5Rfc1321MessageDigest", "MD5", {"message digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5Rfc1321Alphabet", "MD5", {"abcdefghijklmnopqrstuvwxyz"}, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5Rfc1321Alphanumeric", "MD5", {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5Rfc1321Digits", "MD5", {RepeatText("1234567890", 8)}, "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA256Empty", "SHA256", {""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA256Abc", "SHA256", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256TwoBlocks", "SHA256", {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"HMACSHA256Function", "HMAC_SHA256", {"Hi There", std::string(20, '\x0b')},
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"HMACSHA256FunctionJefe", "HMAC_SHA256", {kJefeData, "Jefe"},
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"HMACSHA256FunctionHighBytes", "HMAC_SHA256", {std::string(50, '\xdd'), std::string(20, '\xaa')},
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"HMACSHA256FunctionKeyLongerThanABlock", "HMAC_SHA256",
     {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa')},
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"HMACSHA256FunctionZeroBytes", "HMAC_SHA256", {std::string("da\0ta", 5), std::string("k\0ey", 4)},
     "4f9c85c159275756e3761e92db1874738237297476f3ca6efb96f306a6125315"},
    {"HMACSHA256FunctionEmpty", "HMAC_SHA256", {"", ""},
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

INSTANTIATE_TEST_SUITE_P(LuaHash, LuaHashKnownAnswerTest, ::testing::ValuesIn(kKnownAnswers),
                         [](const ::testing::TestParamInfo<KnownAnswer>& info) { return info.param.name; });

// The call is Lua source, and the message is the complete error text including its position
// prefix.
struct ArgumentErrorCase {
    std::string call;
    std::string message;
};

TEST_F(LuaHashFunctionsTest, NonTextArgumentsRaiseTheArgumentError) {
    // Arguments before the faulty one are valid, so the number in the message shows which check
    // failed. Lua tells a missing argument ("no value") from an explicit nil. Numbers are absent
    // here because they are accepted as text.
    const ArgumentErrorCase cases[] = {
        {"SHA1({})", "test:1: bad argument #1 to 'SHA1' (string expected, got table)"},
        {"SHA1()", "test:1: bad argument #1 to 'SHA1' (string expected, got no value)"},
        {"CRC32(nil)", "test:1: bad argument #1 to 'CRC32' (string expected, got nil)"},
        {"CRC32(true)", "test:1: bad argument #1 to 'CRC32' (string expected, got boolean)"},
        {"CityHash32({})", "test:1: bad argument #1 to 'CityHash32' (string expected, got table)"},
        {"CityHash64()", "test:1: bad argument #1 to 'CityHash64' (string expected, got no value)"},
        {"MD5(nil)", "test:1: bad argument #1 to 'MD5' (string expected, got nil)"},
        {"MD6(false)", "test:1: bad argument #1 to 'MD6' (string expected, got boolean)"},
        {"Murmur3A(print)", "test:1: bad argument #1 to 'Murmur3A' (string expected, got function)"},
        {"Murmur3C()", "test:1: bad argument #1 to 'Murmur3C' (string expected, got no value)"},
        {"Murmur3F({})", "test:1: bad argument #1 to 'Murmur3F' (string expected, got table)"},
        {"HMAC(nil, 'd', 'k')", "test:1: bad argument #1 to 'HMAC' (string expected, got nil)"},
        {"HMAC('md5', {}, 'k')", "test:1: bad argument #2 to 'HMAC' (string expected, got table)"},
        {"HMAC('sha1', 'd')", "test:1: bad argument #3 to 'HMAC' (string expected, got no value)"},
        {"HMAC_SHA256(true, 'k')", "test:1: bad argument #1 to 'HMAC_SHA256' (string expected, got boolean)"},
        {"HMAC_SHA256('d')", "test:1: bad argument #2 to 'HMAC_SHA256' (string expected, got no value)"},
        // Digest names are matched exactly; any other name is refused rather than taken for MD5.
        {"HMAC('SHA256', 'd', 'k')",
         "test:1: bad argument #1 to 'HMAC' (unknown digest 'SHA256' (md5, sha1 or sha256 expected))"},
        {"HMAC('sha512', 'd', 'k')",
         "test:1: bad argument #1 to 'HMAC' (unknown digest 'sha512' (md5, sha1 or sha256 expected))"},
        {"HMAC('', 'd', 'k')", "test:1: bad argument #1 to 'HMAC' (unknown digest '' (md5, sha1 or sha256 expected))"},
    };
    for (const ArgumentErrorCase& c : cases) {
        // pcall returns false and the message, and select(2, ...) drops the false. If a call
        // succeeded, its digest would take the place of the message and the comparison would fail.
        EXPECT_EQ(Lua("return select(2, pcall(function() return " + c.call + " end))"),
                  std::vector<std::string>{c.message});
    }
}

TEST_F(LuaHashFunctionsTest, ConsoleCommandsNeedOneArgument) {
    EXPECT_TRUE(Console("SHA1").empty());
    EXPECT_TRUE(Console("CRC32").empty());
    // The output is not cleared between the two commands, so both messages are expected, in the
    // order of the calls.
    EXPECT_EQ(OutputLines(), (std::vector<std::string>{
                                 "Insufficient number of arguments to command 'SHA1', have 0 expected at least 1",
                                 "Insufficient number of arguments to command 'CRC32', have 0 expected at least 1"}));
}

TEST_F(LuaHashFunctionsTest, ConsoleCommandsNeedTheirArguments) {
    struct MinimumCase {
        std::string text;
        std::string line;
    };
    // The count in the message leaves out the command name: "HMAC sha1 data" has 2 arguments of
    // the 3 needed. A function that requires more arguments needs its expected line changed here.
    const MinimumCase cases[] = {
        {"CityHash32", "Insufficient number of arguments to command 'CityHash32', have 0 expected at least 1"},
        {"CityHash64", "Insufficient number of arguments to command 'CityHash64', have 0 expected at least 1"},
        {"MD5", "Insufficient number of arguments to command 'MD5', have 0 expected at least 1"},
        {"MD6", "Insufficient number of arguments to command 'MD6', have 0 expected at least 1"},
        {"Murmur3A", "Insufficient number of arguments to command 'Murmur3A', have 0 expected at least 1"},
        {"Murmur3C", "Insufficient number of arguments to command 'Murmur3C', have 0 expected at least 1"},
        {"Murmur3F", "Insufficient number of arguments to command 'Murmur3F', have 0 expected at least 1"},
        {"HMAC sha1 data", "Insufficient number of arguments to command 'HMAC', have 2 expected at least 3"},
        {"HMAC_SHA256 data", "Insufficient number of arguments to command 'HMAC_SHA256', have 1 expected at least 2"},
    };
    for (const MinimumCase& c : cases) {
        // Removes the message of the previous case, so that the comparison below sees one line
        // only.
        console_.Clear();
        EXPECT_TRUE(Console(c.text).empty()) << c.text;
        EXPECT_EQ(OutputLines(), std::vector<std::string>{c.line});
    }
}

TEST_F(LuaHashFunctionsTest, NumbersHashAsTheirText) {
    // One Lua return delivers four results, compared by position with the digests of the quoted
    // texts. Using at(0) makes an empty result throw and fail the test, where operator[] would be
    // undefined behaviour.
    EXPECT_EQ(Lua("return MD5(12), CityHash64(1.5), HMAC('sha1', 3, 4), HMAC_SHA256(5, 6)"),
              (std::vector<std::string>{Lua("return MD5('12')").at(0), Lua("return CityHash64('1.5')").at(0),
                                        Lua("return HMAC('sha1', '3', '4')").at(0),
                                        Lua("return HMAC_SHA256('5', '6')").at(0)}));
    // The comparison above would still pass if both forms were wrong in the same way, so this one
    // fixes the digest itself.
    EXPECT_EQ(Lua("return MD5(12)"), std::vector<std::string>{"c20ad4d76fe97759aa27a0c99bff6710"});
}

TEST_F(LuaHashFunctionsTest, ListedAsGlobalFunctions) {
    std::vector<std::string> listed;
    for (const CLuaFunctionDescriptor* descriptor : manager_.GetDescriptors()) {
        // Puts the table name before the bar. A global function has an empty one, so its text
        // starts with "|", as in "|string MD5(string s)".
        listed.push_back(descriptor->table + "|" + descriptor->returns + " " + descriptor->name + "(" +
                         descriptor->arguments + ")");
    }
    // The vectors must match in length and order, so registering another function in SetUp also
    // calls for a new entry at the right place here.
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "|string CityHash32(string s)",
                          "|string CityHash64(string s)",
                          "|string CRC32(string s)",
                          "|string HMAC(string algo, string data, string key)",
                          "|string HMAC_SHA256(string data, string key)",
                          "|string MD5(string s)",
                          "|string MD6(string s)",
                          "|string Murmur3A(string s)",
                          "|string Murmur3C(string s)",
                          "|string Murmur3F(string s)",
                          "|string SHA1(string s)",
                          "|string SHA256(string s)",
                      }));
}

}  // namespace
