/*
 * Runs short Lua scripts that open, write, read and close files through the Lua table File, and
 * compares the text they return, their error messages or the bytes left on disk. The fixture
 * registers the file functions and publishes the test directory as the Lua global root, which the
 * scripts put in front of most file names. The write cases are a table of parameters: a file may
 * be laid down first, the script runs and closes it, and the bytes are read back from C++. The
 * later tests cover reading, closed and collected files, path handling and misuse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lua/c_luafile.h"
#include "lua/lua_file_functions.h"
#include "lua_fixture.h"

namespace {

using lua_test::LuaFileTest;

class LuaFileObjectTest : public LuaFileTest {
protected:
    // The registrations and the global build on what the base SetUp prepares, so it runs first.
    void SetUp() override {
        LuaFileTest::SetUp();
        RegisterFileFunctions();
        RegisterFileLuaFunctions();
        // Scripts write root .. 'out.bin' with no separator between, so root_ has to end in one
        // for the file to land inside the directory.
        lua_pushstring(L(), root_.c_str());
        lua_setglobal(L(), "root");
    }

    // Reads in binary mode so that line ends and zero bytes come back as stored. A file that
    // cannot be opened also gives an empty string, so an expected "" does not tell an empty file
    // from a missing one.
    std::string Bytes(const std::string& relative) const {
        std::ifstream in(root_ + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// ---- What reaches the disk ----

struct WriteCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    std::string name;
    std::string before;  // the file's bytes before the script runs ("" = no file)
    // Placed directly after "local f = ", so it has to begin with the expression that opens the
    // file; further statements may follow it.
    std::string script;  // f is the opened file
    std::string after;
};

// GoogleTest finds this by argument type and prints the name instead of a raw dump of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds WithParamInterface, not TestWithParam, because the fixture already brings in the test base
// class and a second copy of it would make its members ambiguous.
class LuaFileWriteTest : public LuaFileObjectTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(LuaFileWriteTest, BytesOnDisk) {
    const WriteCase& c = GetParam();
    // With no bytes given the file is not made here, so those cases also show that File.WRITE
    // creates it.
    if (!c.before.empty()) {
        WriteRootFile("out.bin", c.before);
    }
    // The close belongs to the script, so that buffered text has reached the disk before Bytes
    // reads it.
    EXPECT_EQ(Run("local f = " + c.script + " f:Close()"), "");
    EXPECT_EQ(Bytes("out.bin"), c.after);
}

// In binary mode a zero byte follows the text of a write: Write('a') then Write('') leaves 'a', 0,
// 0, three bytes. Expected values with zero bytes are given an explicit length because a plain
// literal would end at the first one. The doubled backslashes leave the escape for Lua to read, so
// the script text itself holds no zero byte. Numbers are written as text, 1.5 and 2 giving "1.52".
const WriteCase kWriteCases[] = {
    {"TextChained", "", "File.Open(root .. 'out.bin', {File.WRITE}) f:Write('a'):Write('b')", "ab"},
    {"TextKeepsLineFeeds", "", "File.Open(root .. 'out.bin', {File.WRITE}) f:Write('a\\nb\\n')", "a\nb\n"},
    {"TextNumberAsText", "", "File.Open(root .. 'out.bin', {File.WRITE}) f:Write(1.5):Write(2)", "1.52"},
    {"BinaryAddsAZeroByte", "", "File.Open(root .. 'out.bin', {File.WRITE, File.BINARY}) f:Write('ab')",
     std::string("ab\0", 3)},
    {"BinaryEachWriteTerminated", "", "File.Open(root .. 'out.bin', {File.BINARY, File.WRITE}) f:Write('a'):Write('')",
     std::string("a\0\0", 3)},
    {"BinaryKeepsZeroBytes", "", "File.Open(root .. 'out.bin', {File.WRITE, File.BINARY}) f:Write('x\\0y')",
     std::string("x\0y\0", 4)},
    {"AppendAddsAtTheEnd", "old", "File.Open(root .. 'out.bin', {File.WRITE, File.APPEND}) f:Write('new')", "oldnew"},
    {"TruncateEmptiesFirst", "old text", "File.Open(root .. 'out.bin', {File.WRITE, File.TRUNCATE}) f:Write('n')", "n"},
    {"DetectEncodingAddsNothing", "", "File.Open(root .. 'out.bin', {File.WRITE, File.DETECT_ENCODING}) f:Write('t')",
     "t"},
    {"ReadOnlyWritesNothing", "keep", "File.Open(root .. 'out.bin', {File.READ}) f:Write('x')", "keep"},
};

// The first case shows up as LuaFile/LuaFileWriteTest.BytesOnDisk/TextChained instead of ending in
// a bare index.
INSTANTIATE_TEST_SUITE_P(LuaFile, LuaFileWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(LuaFileObjectTest, FlagsChooseTheHandleAndBits) {
    WriteRootFile("in.txt", "line\n");
    const struct {
        const char* flags;
        // DETECT_ENCODING is accepted in the list but is expected to add no bit, whereas TEXT and
        // BUFFER do show up in the flags.
        uint32_t bits;
        bool binary;
    } cases[] = {
        {"{File.READ, File.BINARY}", IFile::READ | IFile::BINARY, true},
        {"{File.READ}", IFile::READ, false},
        {"{File.DETECT_ENCODING}", 0, false},
        {"{File.READ, File.TEXT, File.BUFFER}", IFile::READ | IFile::TEXT | IFile::BUFFER, false},
    };
    for (const auto& c : cases) {
        // The global keeps the object referenced between the end of the script and the look at it
        // from C++; the next turn replaces it.
        ASSERT_EQ(Run(std::string("opened = File.Open(root .. 'in.txt', ") + c.flags + ")"), "");
        lua_getglobal(L(), "opened");
        const auto* file = static_cast<CLuaFile*>(LuaObjectMemory(L(), -1, "File"));
        // Has to stop the test, since the lines below dereference the pointer.
        ASSERT_NE(file, nullptr) << c.flags;
        EXPECT_EQ(file->GetOpenFlags(), c.bits) << c.flags;
        EXPECT_EQ(file->IsBinary(), c.binary) << c.flags;
        // Takes off the value lua_getglobal pushed, so the stack does not grow from case to case.
        lua_pop(L(), 1);
    }
    // A file opened with BINARY gives nil for a line even though in.txt holds one. The extra
    // parentheses turn the call into exactly one value; tostring would raise an error if it were
    // handed none.
    EXPECT_EQ(Eval("return tostring((File.Open(root .. 'in.txt', {File.READ, File.BINARY}):ReadLine()))"), "nil");
}

// ---- Reading ----

TEST_F(LuaFileObjectTest, ReadLineDropsOnlyLineEnds) {
    // Covers a CRLF end, an LF end, an empty line and a last line without an end. The brackets
    // added by the scripts make the empty line visible as [].
    WriteRootFile("lines.txt", "one\r\ntwo\n\nlast");
    EXPECT_EQ(Eval("local f = File.Open(root .. 'lines.txt', {File.READ}) local lines = {} "
                   "while true do local l = f:ReadLine() if l == nil then break end lines[#lines + 1] = '[' .. l .. ']' "
                   "end return table.concat(lines)"),
              "[one][two][][last]");
    EXPECT_EQ(Eval("local lines = {} for l in File.Open(root .. 'lines.txt', {File.READ}):Lines() do "
                   "lines[#lines + 1] = '[' .. l .. ']' end return table.concat(lines)"),
              "[one][two][][last]");
}

TEST_F(LuaFileObjectTest, AMissingFileIsAClosedObject) {
    EXPECT_EQ(Eval("local f = File.Open(root .. 'missing.txt', {File.READ}) "
                   "return tostring(f:IsOpen()) .. ' ' .. tostring((f:ReadLine())) .. ' ' .. f:GetFilename()"),
              "false nil " + root_ + "missing.txt");
    // Opening for writing does not make the missing directories. Write still returns the object,
    // so the chained IsOpen works and reports false.
    EXPECT_EQ(Eval("local f = File.Open(root .. 'no/such/dir/x', {File.WRITE}) return f:Write('x'):IsOpen()"),
              "false");
}

TEST_F(LuaFileObjectTest, CloseKeepsTheObjectUsable) {
    // The state is saved before the first Close. The write after it is ignored, the second Close
    // does no harm and the name can still be asked for.
    EXPECT_EQ(Eval("local f = File.Open(root .. 'c.txt', {File.WRITE}) local was = f:IsOpen() f:Close() "
                   "f:Write('lost') f:Close() return tostring(was) .. ' ' .. tostring(f:IsOpen()) .. ' ' .. "
                   "f:GetFilename()"),
              "true false " + root_ + "c.txt");
    EXPECT_EQ(Bytes("c.txt"), "");
}

TEST_F(LuaFileObjectTest, FileNamesAreSystemPaths) {
    WriteRootFile("rel.txt", "relative\n");
    EXPECT_EQ(Eval("local f = File.Open('rel.txt', {File.READ}) return f:GetFilename() .. '|' .. f:ReadLine()"),
              root_ + "rel.txt|relative");
    // The part 'a/..' folds away in the reported name, although this test makes no directory a.
    EXPECT_EQ(Eval("return File.Open(root .. 'a/../rel.txt', {File.READ}):GetFilename()"), root_ + "rel.txt");
}

TEST_F(LuaFileObjectTest, CollectingAFileClosesIt) {
    // Nothing calls Close here: clearing f drops the last reference, and the collection has to
    // close the file before Bytes looks for the text.
    EXPECT_EQ(Run("local f = File.Open(root .. 'gc.txt', {File.WRITE}) f:Write('flushed') f = nil "
                  "collectgarbage() collectgarbage()"),
              "");
    EXPECT_EQ(Bytes("gc.txt"), "flushed");
}

// ---- Misuse ----

TEST_F(LuaFileObjectTest, MisuseRaisesLuaErrors) {
    // The prefix t:1: is the chunk name and line. In a colon call the object is not counted, so
    // the table given to Write is argument #1, while in File.IsOpen(5) the 5 itself is #1. Values
    // that look like a File but hold no live object, such as the File table, a table with its
    // metatable or an object after __gc, give "invalid File"; other types give the usual argument
    // error.
    const struct {
        std::string code;
        std::string message;
    } cases[] = {
        {"File.Open(root .. 'x', {File.READ, 'WRITE'})",
         "t:1: bad data in argument #2 at array index #2 to 'Open' (LuaFlag expected, got string)"},
        {"File.Open(root .. 'x', {1})",
         "t:1: bad data in argument #2 at array index #1 to 'Open' (LuaFlag expected, got number)"},
        {"File.Open(root .. 'x', 5)", "t:1: bad argument #2 to 'Open' (table expected, got number)"},
        {"File.Open({}, {})", "t:1: bad argument #1 to 'Open' (string expected, got table)"},
        {"File.Open(root .. 'x', {File.WRITE}):Write({})",
         "t:1: bad argument #1 to 'Write' (string expected, got table)"},
        {"File.IsOpen(File)", "t:1: invalid File"},
        {"File.IsOpen(5)", "t:1: bad argument #1 to 'IsOpen' (File expected, got number)"},
        {"File.GetFilename()", "t:1: bad argument #1 to 'GetFilename' (File expected, got no value)"},
        {"File.ReadLine(setmetatable({}, getmetatable(File)))", "t:1: invalid File"},
        {"local f = File.Open(root .. 'x', {File.WRITE}) f:__gc() f:IsOpen()", "t:1: invalid File"},
        {"local f = File.Open(root .. 'x', {File.WRITE}) f:__gc() f:__gc() f:Close()", "t:1: invalid File"},
        {"File.Close(io.stdout)", "t:1: bad argument #1 to 'Close' (File expected, got userdata)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.code), c.message) << c.code;
    }
}

TEST_F(LuaFileObjectTest, ConstantsAndStaticFunctionsShareTheTable) {
    EXPECT_EQ(Eval("return type(File.READ) .. type(File.BUFFER) .. type(File.GetWorkingDirectory)"),
              "userdatauserdatafunction");
    // DETECT_ENCODING sets no bit in the open flags, so its presence in the table is checked here
    // by itself.
    EXPECT_EQ(Eval("return File.READ ~= File.WRITE and File.DETECT_ENCODING ~= nil"), "true");
}

}  // namespace
