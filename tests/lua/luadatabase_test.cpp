/*
 * Checks Lua databases from both ends: scripts assign, flush, collect and reopen them, while C++
 * compares the files with bytes assembled by hand from Count, Txt, Num, Bool and Table. Damaged
 * input goes the other way, written by WriteData and read back through Dump. Within one Lua state
 * a name that is still open gives the same object, so tests that must read the file again call
 * Restart or let the object be collected first. The last tests use the record reader and the table
 * writer directly, without the manager.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lua/c_luadatabase.h"
#include "lua/c_luadatarecord.h"
#include "lua/lua_print.h"
#include "lua_fixture.h"

namespace {

using lua_test::LuaFileTest;

// ---- File bytes written by hand ----

std::string Count(uint32_t n) {
    // Four bytes, lowest first: 258 becomes 02 01 00 00. The shift binds tighter than the mask, so
    // no inner parentheses are needed.
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
                       static_cast<char>(n >> 24 & 0xFF)};
}

// The tag 02, the length and the bare bytes without a terminator, so Txt("a") takes 1 + 4 + 1 = 6
// bytes.
std::string Txt(const std::string& text) {
    return "\x02" + Count(static_cast<uint32_t>(text.size())) + text;
}

// The tag 03 and the eight bytes of the double as they lie in memory, nine bytes in all.
std::string Num(double value) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &value, 8);
    return "\x03" + bytes;
}

std::string Bool(bool value) {
    // The flag is added as a char, not as a string literal, so a zero byte is appended instead of
    // ending the text.
    return std::string("\x04") + (value ? '\x01' : '\x00');
}

// The count is given apart from the pairs, so a test can claim more pairs than it supplies. The
// header before the first pair is five bytes long.
std::string Table(uint32_t count, const std::string& pairs) {
    return "\x01" + Count(count) + pairs;
}

class LuaDatabaseTest : public LuaFileTest {
protected:
    void SetUp() override {
        LuaFileTest::SetUp();
        // Dump relies on the script function serialize, so it has to be registered here and again
        // in Restart.
        lua->RegisterFunction(&g_luaSerializeFunction);
        RegisterDatabaseLuaFunctions();
        luadata_ = base_ + "/user/luadata/";
    }

    // An absent file and an empty one both give "", so tests about whether a file exists ask the
    // file system instead.
    std::string Bytes(const std::string& name) const {
        std::ifstream in(luadata_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Has to run before the script opens the name, since an object that is already open does not
    // pick up new bytes. The assertion leaves only this helper, not the calling test.
    void WriteData(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(luadata_ + name).parent_path());
        std::ofstream out(luadata_ + name, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }

    // A fresh manager: the old one closes its state, which finalises every database.
    void Restart() {
        // The new manager is built before the assignment destroys the old one, and only then made
        // current. The script functions belong to a state, so the new one needs them registered
        // again.
        lua = std::make_unique<CLuaManager>("/lua-test-root/");
        lua->MakeCurrent();
        lua->RegisterFunction(&g_luaSerializeFunction);
        RegisterDatabaseLuaFunctions();
    }

    // The data of a database as sorted "key=value" texts (serialize of each).
    std::string Dump(const std::string& name) {
        // The data sits in the object's metatable next to its methods, so functions are filtered
        // out. Sorting is needed because pairs has no fixed order. The name is pasted into a
        // quoted Lua string, so escapes in it are read by Lua.
        return Eval("local db = Database.New('" + name +
                    "') local keys = {} for k, v in pairs(getmetatable(db)) do if type(v) ~= 'function' then "
                    "keys[#keys + 1] = serialize(k) .. '=' .. serialize(v) end end table.sort(keys) "
                    "return table.concat(keys, ';')");
    }

    // Ends with a slash, so names are appended directly. Messages show the same folder as
    // ~/luadata/.
    std::string luadata_;
};

TEST_F(LuaDatabaseTest, OneNumberUnderAOneLetterKeyIsTwentyBytes) {
    EXPECT_EQ(Run("local db = Database.New('twenty') db.a = 1 db:Flush()"), "");
    // Five bytes of table header, six of key and nine of number make 20. The literal is split
    // before the a because "\x00a" would be read as one hex escape, and the explicit length keeps
    // the zero bytes.
    const std::string expected("\x01\x01\x00\x00\x00\x02\x01\x00\x00\x00"
                               "a\x03\x00\x00\x00\x00\x00\x00\xF0\x3F",
                               20);
    EXPECT_EQ(Bytes("twenty"), expected);
    EXPECT_TRUE(Logged("Writing Database '~/luadata/twenty'"));
}

TEST_F(LuaDatabaseTest, ValuesRoundTripThroughTheFile) {
    // Covers what a text format could spoil: a zero byte, a quote, closing brackets, a fraction,
    // infinity, and keys that are numbers or booleans.
    EXPECT_EQ(Run("local db = Database.New('round') db.s = 'a\\0b\"]]' db.n = -2.5 db.big = 2^60 db.t = true "
                  "db.f = false db[3] = 'three' db[true] = 'yes' db[1.5] = {x = {y = {z = 'deep'}}, 7, 8} "
                  "db.inf = 1/0 db:Flush()"),
              "");
    const std::string before = Dump("round");
    // Without a new state, the second Dump could be answered from memory and prove nothing about
    // the file.
    Restart();
    EXPECT_EQ(Dump("round"), before);
    // Two equal dumps could both lack a value, so these checks pin down the actual content.
    EXPECT_NE(before.find("1.5={7,8,x={y={z=\"deep\"}}}"), std::string::npos) << before;
    EXPECT_NE(before.find("\"s\"=\"a\\000b\\\"]]\""), std::string::npos) << before;
    EXPECT_EQ(Eval("local db = Database.New('round') return db.n * 2 .. db[3] .. db[true] .. tostring(db.t)"),
              "-5threeyestrue");
}

TEST_F(LuaDatabaseTest, OneObjectPerNameInAnyCase) {
    // The spelling used first decides the file name, and later spellings find the same object.
    EXPECT_EQ(Eval("local a = Database.New('Scores') local b = Database.New('scores') "
                   "local c = Database.New('SCORES') return tostring(a == b and b == c) .. ' ' .. c:GetFilename()"),
              "true ~/luadata/Scores");
    // This path would resolve to y inside the folder, yet it is refused because of its "..".
    EXPECT_EQ(Eval("return Database.New('x/../y'):GetFilename()"),
              "error: t:1: bad argument #1 to 'New' (a name inside ~/luadata/ expected)");
}

TEST_F(LuaDatabaseTest, NamesMustStayInsideTheFolder) {
    // The names pass through C++ and then Lua escapes: "a\\\\b" ends as a, one backslash, b, and
    // "a\\0b" holds a zero byte.
    for (const std::string name : {"../escape", "a/../../escape", "/etc/passwd", "~/config.gcl", "a\\\\b", "", "..",
                                   "a\\0b"}) {
        EXPECT_EQ(Error("Database.New('" + name + "')"),
                  "t:1: bad argument #1 to 'New' (a name inside ~/luadata/ expected)")
            << name;
    }
    // An error message alone would not show that nothing was created outside the folder before the
    // refusal.
    EXPECT_FALSE(std::filesystem::exists(base_ + "/user/escape"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/escape"));
}

TEST_F(LuaDatabaseTest, FoldersAreMadeAndTheFileAtTheFirstWrite) {
    EXPECT_EQ(Run("db = Database.New('sub/dir/x')"), "");
    // Opening makes the folders at once, but the file appears only with the first write.
    EXPECT_TRUE(std::filesystem::is_directory(luadata_ + "sub/dir"));
    EXPECT_FALSE(std::filesystem::exists(luadata_ + "sub/dir/x"));
    EXPECT_EQ(Eval("return tostring(next(getmetatable(db), nil) ~= nil) .. tostring(db.anything)"), "truenil");
    EXPECT_EQ(Run("db:Flush()"), "");
    EXPECT_FALSE(std::filesystem::exists(luadata_ + "sub/dir/x")) << "nothing was pending";
    // A true argument forces the write without pending changes, which leaves an empty table of
    // five bytes.
    EXPECT_EQ(Run("db:Flush(true)"), "");
    EXPECT_EQ(Bytes("sub/dir/x"), Table(0, ""));
    // Only the database itself is left in the folder: the temporary file was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(luadata_ + "sub/dir"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(LuaDatabaseTest, OnlyTopLevelAssignmentsMarkTheDatabaseDirty) {
    // The assignment to db.t.x goes to an ordinary table and never passes through the database, so
    // the second Flush sees nothing pending and the file keeps the empty t.
    EXPECT_EQ(Run("db = Database.New('nested') db.t = {} db:Flush() db.t.x = 1 db:Flush()"), "");
    EXPECT_EQ(Bytes("nested"), Table(1, Txt("t") + Table(0, "")));
    // Any true value forces the write, here the number 1. Scripts that change nested tables need
    // this, or must assign the top-level key again.
    EXPECT_EQ(Run("db:Flush(1)"), "");
    EXPECT_EQ(Bytes("nested"), Table(1, Txt("t") + Table(1, Txt("x") + Num(1))));
}

TEST_F(LuaDatabaseTest, ValuesTheFormatCannotHoldAreDroppedAndCounted) {
    EXPECT_EQ(Run("local db = Database.New('dropped') db.f = print db.u = io.stdout db[{}] = 1 "
                  "db.co = coroutine.create(function() end) db.keep = 'k' db.sub = {print, [print] = 1, 'v'} db:Flush()"),
              "");
    const std::string bytes = Bytes("dropped");
    const CLuaDataRecord root = CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(root.valueKind, CLuaDataRecord::kTable);
    ASSERT_EQ(root.pairs.size(), 2u);
    // Checked on the raw bytes because the reader accepts a wrong count. The header has to give
    // the pairs really written, not the entries of the Lua table.
    EXPECT_EQ(bytes.substr(1, 4), Count(2));
    for (const CLuaDataRecord& pair : root.pairs) {
        // The order of pairs in the file follows Lua's traversal and is not fixed, so each pair is
        // recognised by its key.
        if (pair.keyBytes == "sub") {
            // The function at index 1 is left out; 'v' stays under index 2.
            ASSERT_EQ(pair.pairs.size(), 1u);
            EXPECT_EQ(pair.pairs[0].valueBytes, "v");
        } else {
            EXPECT_EQ(pair.keyBytes, "keep");
        }
    }
}

TEST_F(LuaDatabaseTest, MethodsAndTheFinaliserAreReachable) {
    EXPECT_EQ(Eval("local db = Database.New('m') return type(db.Flush) .. type(db.GetFilename) .. type(db.__gc) .. "
                   "tostring(db.__gc == getmetatable(db).__gc)"),
              "functionfunctionfunctiontrue");
    // Data and methods share one metatable, so storing this key would replace the finaliser that
    // writes pending changes. The key is argument #2 after the object, and '?' stands for the
    // function name because Lua knows none for an assignment handler.
    EXPECT_EQ(Error("local db = Database.New('m') db.__gc = 1"),
              "t:1: bad argument #2 to '?' ('__gc' is reserved in a Database)");
    EXPECT_EQ(Error("local db = Database.New('m') db.__index = 1"),
              "t:1: bad argument #2 to '?' ('__index' is reserved in a Database)");
}

TEST_F(LuaDatabaseTest, BadSelfRaisesLuaErrors) {
    // Two kinds of failure are told apart: a value of the wrong type gets the "expected" text,
    // while a table that passes as a Database but has no live object behind it, forged or already
    // finalised, gets "invalid Database".
    const struct {
        std::string code;
        std::string message;
    } cases[] = {
        {"Database.Flush(5)", "t:1: bad argument #1 to 'Flush' (Database expected, got number)"},
        {"Database.GetFilename()", "t:1: bad argument #1 to 'GetFilename' (Database expected, got no value)"},
        {"Database.GetFilename(Database)", "t:1: bad argument #1 to 'GetFilename' (Database expected, got table)"},
        {"Database.Flush(setmetatable({}, setmetatable({}, getmetatable(Database))))", "t:1: invalid Database"},
        {"Database.New({})", "t:1: bad argument #1 to 'New' (string expected, got table)"},
        {"local db = Database.New('gone') db:__gc() return db.x", "t:1: invalid Database"},
        {"local db = Database.New('gone2') db:__gc() db.x = 1", "t:1: invalid Database"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.code), c.message) << c.code;
    }
}

TEST_F(LuaDatabaseTest, CollectedDatabasesWriteTheirPendingChanges) {
    // There is no Flush here, so the bytes checked next can only come from the finaliser.
    EXPECT_EQ(Run("local db = Database.New('collected') db.v = 5 db = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Bytes("collected"), Table(1, Txt("v") + Num(5)));
    EXPECT_TRUE(Logged("Database '~/luadata/collected' destroyed."));
    // The name makes a new object, which reads the file again.
    EXPECT_EQ(Eval("return Database.New('collected').v"), "5");
}

TEST_F(LuaDatabaseTest, ClosingTheStateWritesDirtyDatabases) {
    // The global keeps the object alive, so the file must still be absent until Close finalises
    // it.
    EXPECT_EQ(Run("keep = Database.New('shutdown') keep.v = 'late'"), "");
    EXPECT_FALSE(std::filesystem::exists(luadata_ + "shutdown"));
    lua->Close();
    EXPECT_EQ(Bytes("shutdown"), Table(1, Txt("v") + Txt("late")));
}

TEST_F(LuaDatabaseTest, AnExplicitFinaliserRunsOnce) {
    // The finaliser is fetched into a local first, since looking up db.__gc on a finalised object
    // would raise "invalid Database".
    EXPECT_EQ(Run("db = Database.New('explicit') db.v = true local gc = db.__gc gc(db) gc(db) Database.__gc(db)"),
              "");
    EXPECT_EQ(Bytes("explicit"), Table(1, Txt("v") + Bool(true)));
    size_t destroyed = 0;
    // Whole lines are compared and counted, so a second run of the finaliser would show up as 2.
    for (const std::string& line : Lines()) destroyed += line == "Database '~/luadata/explicit' destroyed." ? 1 : 0;
    EXPECT_EQ(destroyed, 1u);
    // The finalised object is still referenced by db, yet its name is free again: opening it gives
    // a different object, which reads v from the file.
    EXPECT_EQ(Eval("local fresh = Database.New('explicit') return tostring(fresh ~= db) .. tostring(fresh.v)"),
              "truetrue");
    // Lua now collects the object that was finalised by hand, and this must not raise an error.
    EXPECT_EQ(Run("db = nil collectgarbage() collectgarbage()"), "");
}

TEST_F(LuaDatabaseTest, ATableInsideItselfRefusesTheWrite) {
    WriteData("cycle", Table(1, Txt("old") + Bool(true)));
    EXPECT_EQ(Run("local db = Database.New('cycle') local t = {} t.self = t db.t = t db:Flush()"), "");
    // The refused write must leave the earlier file whole, so the old pair is still there byte for
    // byte.
    EXPECT_EQ(Bytes("cycle"), Table(1, Txt("old") + Bool(true)));
    EXPECT_TRUE(Logged("not written"));
    // A table reached twice without a cycle is written twice.
    EXPECT_EQ(Run("local db = Database.New('twice') local s = {1} db.a = s db.b = s db:Flush()"), "");
    // Only a table that contains itself is refused. Meeting s a second time under another key is
    // allowed, and the file then holds two separate copies.
    EXPECT_EQ(Dump("twice"), "\"a\"={1};\"b\"={1}");
}

TEST_F(LuaDatabaseTest, NestingBeyondTheLimitRefusesTheWrite) {
    // The root is level 1, db.t level 2, and each pass adds one. With a limit of 10 this makes 12
    // levels, which is too deep, so no file appears.
    const std::string deep = "local db = Database.New('deep') local t = {} db.t = t for i = 1, " +
                             std::to_string(CLuaDataRecord::kMaxDepth) + " do t[1] = {} t = t[1] end db:Flush()";
    EXPECT_EQ(Run(deep), "");
    EXPECT_FALSE(std::filesystem::exists(luadata_ + "deep"));
    // Two passes fewer than the limit reach it exactly: with 10, the levels are 1 + 1 + 8.
    const std::string fits = "local db = Database.New('fits') local t = {} db.t = t for i = 1, " +
                             std::to_string(CLuaDataRecord::kMaxDepth - 2) + " do t[1] = {} t = t[1] end db:Flush()";
    EXPECT_EQ(Run(fits), "");
    EXPECT_TRUE(std::filesystem::exists(luadata_ + "fits"));
    Restart();
    // The loop counts from t and leaves out the root, hence one less than the limit.
    EXPECT_EQ(Eval("local t = Database.New('fits').t local n = 0 while t do n = n + 1 t = t[1] end return n"),
              std::to_string(CLuaDataRecord::kMaxDepth - 1));
}

// ---- Loading damaged and foreign files ----

TEST_F(LuaDatabaseTest, ATruncatedFileLoadsItsCompletePairs) {
    const std::string pairs[] = {Txt("a") + Num(1), Txt("b") + Txt("text"), Txt("c") + Bool(true)};
    const std::string file = Table(3, pairs[0] + pairs[1] + pairs[2]);
    // Tries each possible cut, from no bytes at all to the whole file, so the end falls inside
    // each tag, length and value once.
    for (size_t length = 0; length <= file.size(); ++length) {
        WriteData("cut", file.substr(0, length));
        size_t complete = 0;
        // Starts after the five header bytes. The pairs take 15, 15 and 8 bytes and end at 20, 35
        // and 43, so a cut at 34 leaves one complete pair.
        size_t end = 5;
        for (const std::string& pair : pairs) {
            end += pair.size();
            if (end <= length) ++complete;
        }
        const std::string expected[] = {"", "\"a\"=1", "\"a\"=1;\"b\"=\"text\"", "\"a\"=1;\"b\"=\"text\";\"c\"=true"};
        // Needed for the new bytes to be read at all. The old database is finalised here, after
        // those bytes are on disk, so a load must not leave it marked as changed or it would
        // overwrite them.
        Restart();
        EXPECT_EQ(Dump("cut"), expected[complete]) << "length " << length;
    }
}

TEST_F(LuaDatabaseTest, DamagedFilesLoadWhatCameBeforeTheDamage) {
    // An unknown tag or a table used as key ends the load, and later pairs are lost even if they
    // are intact. A none key, a NaN key, which Lua cannot store, or a reserved key costs only its
    // own pair. A nested table that breaks off keeps the pairs read so far, whereas a string
    // longer than the remaining bytes is dropped together with its key. Counts are upper bounds:
    // the load also stops when the bytes run out.
    const struct {
        std::string name;
        std::string bytes;
        std::string dump;
    } cases[] = {
        {"NotATable", Txt("x"), ""},
        {"UnknownRootTag", "\x05" + Count(0), ""},
        {"CountCut", std::string("\x01\x01\x00", 3), ""},
        {"TableAsKey", Table(2, Txt("a") + Num(1) + Table(0, "") + Num(2) + Txt("b") + Num(3)), "\"a\"=1"},
        {"UnknownValueTag", Table(2, Txt("a") + "\x09" + Txt("b") + Num(3)), ""},
        {"NestedTableCut", Table(2, Txt("n") + Table(3, Txt("x") + Num(1) + Txt("y"))), "\"n\"={x=1}"},
        {"NoneKeyAndValueSkipped", Table(3, std::string("\x00", 1) + Num(1) + Txt("v") + std::string("\x00", 1) +
                                                Txt("w") + Num(2)),
         "\"w\"=2"},
        {"NaNKeySkipped", Table(2, Num(std::nan("")) + Num(1) + Txt("ok") + Num(2)), "\"ok\"=2"},
        {"LaterDuplicateWins", Table(2, Txt("k") + Num(1) + Txt("k") + Num(2)), "\"k\"=2"},
        {"AnyNonZeroByteIsTrue", Table(1, Txt("b") + std::string("\x04\x07", 2)), "\"b\"=true"},
        {"BytesAfterTheRootIgnored", Table(1, Txt("a") + Num(1)) + "trailing junk", "\"a\"=1"},
        {"ReservedKeysSkipped", Table(3, Txt("__gc") + Num(1) + Txt("__index") + Txt("x") + Txt("ok") + Bool(false)),
         "\"ok\"=false"},
        {"HugeCountWithFewBytes", Table(0xFFFFFFFFu, Txt("a") + Num(1)), "\"a\"=1"},
        {"HugeStringLength", Table(1, Txt("a") + "\x02" + Count(0xFFFFFFF0u) + "abc"), ""},
    };
    for (const auto& c : cases) {
        // Each case has a name of its own, so each opens a new object and no Restart is needed.
        WriteData(c.name, c.bytes);
        EXPECT_EQ(Dump(c.name), c.dump) << c.name;
    }
    // The object still works after the damaged load.
    EXPECT_EQ(Eval("local db = Database.New('ReservedKeysSkipped') return type(db.Flush) .. type(db.__gc)"),
              "functionfunction");
}

TEST_F(LuaDatabaseTest, DeepFilesLoadUpToTheDepthLimit) {
    std::string bytes;
    const int levels = CLuaDataRecord::kMaxDepth + 50;
    // Each piece ends where the value of its key t begins, so appending the next one nests it a
    // level deeper.
    for (int i = 0; i < levels; ++i) bytes += Table(1, Txt("t"));
    bytes += Table(0, "");
    WriteData("deepfile", bytes);
    // Unlike the writer, which refuses such nesting, the loader keeps the permitted levels and
    // drops the rest. The root is again not counted.
    EXPECT_EQ(Eval("local t = Database.New('deepfile').t local n = 0 while t do n = n + 1 t = t.t end return n"),
              std::to_string(CLuaDataRecord::kMaxDepth - 1));
}

// ---- The reader's entry point ----

TEST(LuaDataRecordTest, ParsesTheRecordTree) {
    // A record holds both the key and the value of its pair, and a table value has its own pairs
    // below it. The second pair has the key true and an empty text, and the final "x" lies after
    // the root and is ignored.
    const std::string file = Table(2, Txt("a") + Table(1, Num(1) + Bool(false)) + Bool(true) + Txt("")) + "x";
    const CLuaDataRecord root = CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    ASSERT_EQ(root.valueKind, CLuaDataRecord::kTable);
    ASSERT_EQ(root.pairs.size(), 2u);
    EXPECT_EQ(root.pairs[0].keyKind, CLuaDataRecord::kString);
    EXPECT_EQ(root.pairs[0].keyBytes, "a");
    EXPECT_EQ(root.pairs[0].valueKind, CLuaDataRecord::kTable);
    ASSERT_EQ(root.pairs[0].pairs.size(), 1u);
    EXPECT_EQ(root.pairs[0].pairs[0].keyKind, CLuaDataRecord::kNumber);
    EXPECT_EQ(root.pairs[0].pairs[0].valueKind, CLuaDataRecord::kBoolean);
    EXPECT_EQ(root.pairs[1].keyKind, CLuaDataRecord::kBoolean);
    EXPECT_EQ(root.pairs[1].valueKind, CLuaDataRecord::kString);
    EXPECT_EQ(root.pairs[1].valueBytes, "");

    const CLuaDataRecord empty = CLuaDataRecord::Parse(nullptr, 0);
    EXPECT_EQ(empty.valueKind, CLuaDataRecord::kUnparsed);
    // A table tag without its full count is reported as unparsed, not as an empty table.
    const std::string cut("\x01\x00", 2);
    EXPECT_EQ(CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()).valueKind,
              CLuaDataRecord::kUnparsed);
    // The reader accepts a plain value as root. It is the database load that takes nothing from a
    // file whose root is no table.
    const std::string scalar = Num(2);
    EXPECT_EQ(CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(scalar.data()), scalar.size()).valueKind,
              CLuaDataRecord::kNumber);
}

TEST(LuaDataRecordTest, TheDeepestTableKeepsItsValuesButNoTable) {
    // Tables at every level the format allows, the deepest holding a number and a table:
    // the number is one level deeper than any table may be and is kept, the table is not.
    std::string bytes = Table(2, Txt("n") + Num(7) + Txt("t") + Table(0, ""));
    // Starting at 1 adds one table fewer than the limit around the innermost, so the tables reach
    // the limit exactly.
    for (int i = 1; i < CLuaDataRecord::kMaxDepth; ++i) bytes = Table(1, Txt("t") + bytes);
    const CLuaDataRecord root = CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const CLuaDataRecord* deepest = &root;
    for (int i = 1; i < CLuaDataRecord::kMaxDepth; ++i) {
        // Guards the access to pairs[0] in the next step. The pointer stays valid because root
        // owns the whole tree and is not changed.
        ASSERT_EQ(deepest->pairs.size(), 1u) << "level " << i;
        deepest = &deepest->pairs[0];
    }
    ASSERT_EQ(deepest->valueKind, CLuaDataRecord::kTable);
    ASSERT_EQ(deepest->pairs.size(), 2u);
    EXPECT_EQ(deepest->pairs[0].valueKind, CLuaDataRecord::kNumber);
    EXPECT_EQ(deepest->pairs[1].keyBytes, "t");
    // The pair stays in the record with its key, but without a value.
    EXPECT_EQ(deepest->pairs[1].valueKind, CLuaDataRecord::kNone);
}

TEST(LuaDataRecordTest, FillAndWriteRoundTripOnAPlainState) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, "return {a = 1, [2] = {true, 'x'}, s = 'q\\0'}"), 0);
    std::string bytes;
    ASSERT_TRUE(LuaWriteDatabaseTable(L, -1, bytes));
    // The writer has to leave the stack as it found it, since both functions are given positions
    // relative to the top.
    EXPECT_EQ(lua_gettop(L), 1);
    lua_newtable(L);
    LuaFillDatabaseTable(L, -1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(lua_gettop(L), 2);
    std::string again;
    ASSERT_TRUE(LuaWriteDatabaseTable(L, -1, again));
    // Only the sizes are compared, because the two tables may be traversed in a different order
    // and so give the same pairs in another sequence.
    EXPECT_EQ(again.size(), bytes.size());
    lua_getfield(L, -1, "s");
    size_t length = 0;
    // The length has to be asked for, as the text ends in a zero byte that a plain C string would
    // lose.
    const char* s = lua_tolstring(L, -1, &length);
    EXPECT_EQ(std::string(s, length), std::string("q\0", 2));
    // A value that is no table is neither filled nor written.
    lua_pushnumber(L, 1);
    LuaFillDatabaseTable(L, -1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string none;
    // The number is on top of the stack now. The refusal must also leave the output string
    // untouched.
    EXPECT_FALSE(LuaWriteDatabaseTable(L, -1, none));
    EXPECT_TRUE(none.empty());
    lua_close(L);
}

}  // namespace
