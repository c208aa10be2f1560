// The Lua value writers that scripts load back (serialize and varexport): a Lua value built
// from the input is written by each, and the text, loaded and run as Lua, must give the
// value back and run nothing else. printr and vardump write the same value too, for the
// sanitizers alone.

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text/c_stringstream.h"
#include "foundation/text/number_format.h"
#include "fuzz_lua_values.h"
#include "fuzz_target.h"
#include "lua/c_luadatarecord.h"
#include "lua/lua_print.h"

namespace {

// Values nest at most this deep, counting the tables met again through a reference: deeper
// text would meet the limits of Lua's own parser (its 200 levels of syntax) first.
constexpr int kMaxDepth = 40;
// The most values a written value may hold once every shared table is written out in full
// (each time it is met): a few shared tables inside each other would multiply beyond it.
constexpr size_t kMaxWrittenValues = 20000;

// The tags that values add to the file format of a Lua database (lua/c_luadatarecord.h).
constexpr uint8_t kTagFunction = 0x05;
constexpr uint8_t kTagUserdata = 0x06;
constexpr uint8_t kTagLightUserdata = 0x07;
constexpr uint8_t kTagThread = 0x08;
constexpr uint8_t kTagReference = 0x09;  // one byte: which table made so far (a shared table or a cycle)

int NoOp(lua_State*) { return 0; }

// Builds a Lua value from the input, read as a Lua database file (so its seeds are written by
// the database writer) with the tags above for what else a script's tables hold. Where the
// input ends, values are nil and tables end. Keys may be anything; a nil or NaN key drops its
// pair, and a nil value removes the key's earlier value, which leaves holes in a sequence.
// Numbers are taken as the writers write them (14 decimals): serialize keeps no more.
class ValueBuilder {
public:
    ValueBuilder(lua_State* L, int madeTables, const uint8_t* data, size_t size)
        : L_(L), madeTables_(madeTables), position_(data), end_(data + size) {}

    void Push(int depth) {
        uint8_t tag = 0;
        if (!lua_checkstack(L_, 4) || !ReadByte(tag)) {
            lua_pushnil(L_);
            return;
        }
        switch (tag) {
            case CLuaDataRecord::kTagTable:
                PushTable(depth);
                return;
            case CLuaDataRecord::kTagString: {
                uint32_t length = 0;
                ReadCount(length);
                const size_t taken = std::min<size_t>(length, static_cast<size_t>(end_ - position_));
                lua_pushlstring(L_, reinterpret_cast<const char*>(position_), taken);
                position_ += taken;
                return;
            }
            case CLuaDataRecord::kTagNumber: {
                uint8_t bytes[8] = {};
                for (uint8_t& byte : bytes) ReadByte(byte);
                double value = 0.0;
                std::memcpy(&value, bytes, sizeof(value));
                lua_pushnumber(L_, AsWritten(value));
                return;
            }
            case CLuaDataRecord::kTagBoolean: {
                uint8_t value = 0;
                ReadByte(value);
                lua_pushboolean(L_, value != 0);
                return;
            }
            case kTagFunction:
                lua_pushcfunction(L_, NoOp);
                return;
            case kTagUserdata:
                lua_newuserdata(L_, 1);
                return;
            case kTagLightUserdata: {
                uint8_t value = 0;
                ReadByte(value);
                lua_pushlightuserdata(L_, reinterpret_cast<void*>(static_cast<uintptr_t>(value) << 4));
                return;
            }
            case kTagThread:
                lua_newthread(L_);
                return;
            case kTagReference: {
                uint8_t which = 0;
                ReadByte(which);
                const size_t made = lua_objlen(L_, madeTables_);
                if (made == 0) {
                    lua_pushnil(L_);
                } else {
                    lua_rawgeti(L_, madeTables_, static_cast<int>(which % made) + 1);
                }
                return;
            }
            default:  // kTagNone and every unknown tag
                lua_pushnil(L_);
                return;
        }
    }

private:
    bool ReadByte(uint8_t& value) {
        if (position_ == end_) {
            return false;
        }
        value = *position_++;
        return true;
    }

    void ReadCount(uint32_t& value) {
        value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            uint8_t byte = 0;
            ReadByte(byte);
            value |= static_cast<uint32_t>(byte) << shift;
        }
    }

    // The number that the writers' text of value reads back as.
    static double AsWritten(double value) {
        if (!std::isfinite(value)) {
            return value;
        }
        return std::strtod(DoubleToString(value, 0, 14).c_str(), nullptr);
    }

    void PushTable(int depth) {
        uint32_t count = 0;
        ReadCount(count);
        lua_newtable(L_);
        const int table = lua_gettop(L_);
        lua_pushvalue(L_, table);
        lua_rawseti(L_, madeTables_, static_cast<int>(lua_objlen(L_, madeTables_)) + 1);
        if (depth >= kMaxDepth) {
            return;
        }
        for (uint32_t i = 0; i < count && position_ != end_; ++i) {
            Push(depth + 1);
            Push(depth + 1);
            const bool noKey = lua_isnil(L_, -2) || (lua_isnumber(L_, -2) && std::isnan(lua_tonumber(L_, -2)));
            if (noKey) {
                lua_pop(L_, 2);
            } else {
                lua_rawset(L_, table);
            }
        }
    }

    lua_State* L_;
    int madeTables_;
    const uint8_t* position_;
    const uint8_t* end_;
};

// Whether the value at index, written out the way the writers do (a table met again inside
// itself as a back-reference, any other table in full each time it is met), stays within
// kMaxDepth levels and kMaxWrittenValues values.
class WrittenSize {
public:
    explicit WrittenSize(lua_State* L) : L_(L) {}

    bool Fits(int index, int depth) {
        if (++values_ > kMaxWrittenValues || depth > kMaxDepth) {
            return false;
        }
        if (!lua_istable(L_, index)) {
            return true;
        }
        const void* identity = lua_topointer(L_, index);
        if (std::find(path_.begin(), path_.end(), identity) != path_.end()) {
            return true;
        }
        if (!lua_checkstack(L_, 4)) {
            return false;
        }
        path_.push_back(identity);
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const int value = lua_gettop(L_);
            if (!Fits(value - 1, depth + 1) || !Fits(value, depth + 1)) {
                lua_pop(L_, 2);
                return false;
            }
            lua_pop(L_, 1);
        }
        path_.pop_back();
        return true;
    }

private:
    lua_State* L_;
    std::vector<const void*> path_;
    size_t values_ = 0;
};

// Counts the functions a loaded text calls: the chunk itself, then anything it would run
// (a global it reads or sets calls the environment's metamethods).
int g_calls = 0;

void CountCall(lua_State*, lua_Debug* event) {
    if (event->event == LUA_HOOKCALL) {
        ++g_calls;
    }
}

// Pushes an empty environment whose every read and write of a global is a call.
void PushWatchedEnvironment(lua_State* L) {
    lua_newtable(L);
    lua_newtable(L);
    lua_pushcfunction(L, NoOp);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, NoOp);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, -2);
}

struct Writer {
    const char* name;
    void (*write)(lua_State*, ITextStream&);
};

// Writes the value at index 1 and checks that the text loads back as it.
void CheckReadsBack(lua_State* L, const Writer& writer) {
    const int top = lua_gettop(L);
    CStringStream text;
    writer.write(L, text);
    FUZZ_CHECK(lua_gettop(L) == top, std::string(writer.name) + " left the stack changed");

    const std::string chunk = "return " + text.GetText();
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=written") != 0) {
        const std::string error = lua_tostring(L, -1);
        // Lua's compiler holds at most 250 registers in one function, and a table
        // constructor keeps up to 50 sequence values in registers at each level: a few
        // long sequences inside each other exceed that however they are written.
        if (error.find("function or expression too complex") != std::string::npos) {
            lua_settop(L, top);
            return;
        }
        FuzzFail(__FILE__, __LINE__, "the text loads", std::string(writer.name) + ": " + error + "\n" + chunk);
    }
    PushWatchedEnvironment(L);
    lua_setfenv(L, -2);
    g_calls = 0;
    lua_sethook(L, CountCall, LUA_MASKCALL, 0);
    const int ran = lua_pcall(L, 0, 1, 0);
    lua_sethook(L, nullptr, 0, 0);
    FUZZ_CHECK(ran == 0, std::string(writer.name) + ": " + lua_tostring(L, -1) + "\n" + chunk);
    FUZZ_CHECK(g_calls == 1, std::string(writer.name) + " text runs code:\n" + chunk);
    FUZZ_CHECK(FuzzLuaReadsBackAs(L, 1, -1), std::string(writer.name) + " text reads back as another value:\n" + chunk);
    lua_settop(L, top);
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const FuzzLuaStatePtr state = FuzzNewLuaState(true);
    lua_State* L = state.get();
    lua_pushnil(L);   // 1: the value, once built
    lua_newtable(L);  // 2: the tables made, for references
    ValueBuilder(L, 2, data, size).Push(0);
    lua_replace(L, 1);
    lua_settop(L, 1);
    if (!WrittenSize(L).Fits(1, 0)) {
        return;
    }

    for (const Writer& writer : {Writer{"serialize", LuaDumpSerialize}, Writer{"varexport", LuaDumpVarExport}}) {
        CheckReadsBack(L, writer);
    }
    CStringStream dump;
    LuaDumpPrintR(L, dump);
    LuaDumpVarDump(L, 1, dump);
    FUZZ_CHECK(lua_gettop(L) == 1, "printr or vardump left the stack changed");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // Tables as a database file holds them, written by the database writer.
    const char* const tables[] = {
        "return {10, 20, x = 1, name = 'Vellmark', ratio = 0.25, on = true, [-3.5] = false}",
        "return {['two words'] = 'a\"b\\\\c\\n\\0\\255', ['end'] = 1, _a1 = {}, [''] = '', [true] = 'yes'}",
        "return {1, 2, 3, nested = {deeper = {deepest = {'x', 'y'}}}, [1e20] = 1/3}",
        "return {big = 2^53, small = -1e-20, inf = 1/0, minus_inf = -1/0, nan = 0/0, [2^31] = 'k'}",
        "local t = {} for i = 1, 60 do t[i] = i * 1.5 end t.after = 'x' return t",
    };
    int number = 0;
    for (const char* code : tables) {
        seeds.Add("database_" + std::to_string(++number) + ".bin", FuzzDatabaseFileOf(code));
    }

    // What only a script's own values hold: a table inside itself, a table shared by two
    // keys and used as a key, and values no text can hold, as values and as keys.
    const auto table = [](uint32_t count) {
        return std::string{static_cast<char>(CLuaDataRecord::kTagTable), static_cast<char>(count), 0, 0, 0};
    };
    const auto text = [](const std::string& text) {
        return std::string{static_cast<char>(CLuaDataRecord::kTagString), static_cast<char>(text.size()), 0, 0, 0} +
               text;
    };
    const auto reference = [](uint8_t which) { return std::string{static_cast<char>(kTagReference), static_cast<char>(which)}; };
    const std::string function(1, static_cast<char>(kTagFunction));
    seeds.Add("cycle.bin", table(2) + text("self") + reference(0) + text("more") + table(1) + text("up") +
                               reference(0));
    seeds.Add("shared.bin", table(3) + text("a") + table(1) + text("k") + text("v") + text("b") + reference(1) +
                                reference(1) + text("as key"));
    seeds.Add("no_literal.bin", table(6) + text("f") + function + function + text("key") + text("u") +
                                    std::string(1, static_cast<char>(kTagUserdata)) + text("l") +
                                    std::string{static_cast<char>(kTagLightUserdata), 1} + text("t") +
                                    std::string(1, static_cast<char>(kTagThread)) +
                                    std::string{static_cast<char>(kTagLightUserdata), 2} + text("light key"));
}
