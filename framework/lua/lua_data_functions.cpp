#include "lua/lua_data_functions.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "foundation/documents/c_phpvalue.h"
#include "foundation/documents/rapidjson_wrap.h"
#include "lua/c_luaerror.h"
#include "lua/c_luatable.h"
#include "lua/lua_binding.h"
#include "lua/lua_functions.h"

namespace {

// ---- JSON writer ----------------------------------------------------------------------------

// A table is left out once the call's Lua stack holds this many values: two below Lua's
// limit, so that the slots a table level takes are still there.
constexpr int kJSONStackBound = LUAI_MAXCSTACK - 2;
// Tables nested deeper than this are left out too. The writer recurses on the C stack, a
// few frames per level; the Lua stack alone would let it go some four thousand levels
// deep, which a build with large frames (the sanitizers') does not have the stack for.
constexpr int kJSONMaxDepth = 512;
// Slots one table level may take at once: its copy, a key, a value, and the three of the
// protected "__array" read.
constexpr int kJSONLevelRoom = 6;

// rapidjson writes straight into the caller's text, so the text is copied only once more,
// into the Lua string.
struct StringOutput {
    using Ch = char;
    std::string& text;
    void Put(char c) { text.push_back(c); }
    void Flush() {}
};

// What a table's "__array" field asks for.
enum class ArrayMark { kNone, kArray, kObject };

// Writes one Lua value as JSON by the rules of LuaWriteJSON. The path holds the tables
// being written on the way to the current value, so a table met again in another branch
// is written again and only one inside itself is left out.
class JSONWriter {
public:
    JSONWriter(lua_State* L, std::string& text) : L_(L), output_{text}, writer_(output_) {}

    void WriteValue(int index) {
        switch (lua_type(L_, index)) {
            case LUA_TNONE:
            case LUA_TNIL:
                writer_.Null();
                return;
            case LUA_TBOOLEAN:
                writer_.Bool(lua_toboolean(L_, index) != 0);
                return;
            case LUA_TNUMBER:
                WriteNumber(lua_tonumber(L_, index));
                return;
            case LUA_TSTRING: {
                const std::string_view bytes = Bytes(index);
                writer_.String(bytes.data(), static_cast<rapidjson::SizeType>(bytes.size()));
                return;
            }
            case LUA_TTABLE:
                WriteTable(index);
                return;
            default:  // functions, userdata and threads have no JSON form
                return;
        }
    }

private:
    void WriteNumber(double value) {
        if (!std::isfinite(value)) {
            writer_.Null();
            return;
        }
        char text[32];
        const int length = std::snprintf(text, sizeof(text), "%g", value);
        writer_.RawValue(text, static_cast<size_t>(length), rapidjson::kNumberType);
    }

    // A string's bytes; a string longer than a JSON writer can count is refused whole.
    std::string_view Bytes(int index) {
        size_t length = 0;
        const char* bytes = lua_tolstring(L_, index, &length);
        if (length > std::numeric_limits<rapidjson::SizeType>::max()) {
            throw CLuaError::Positioned("string too long for JSON");
        }
        return std::string_view(bytes, length);
    }

    bool OnPath(const void* table) const {
        for (const void* entry : path_) {
            if (entry == table) return true;
        }
        return false;
    }

    // Whether a table met now is left out: the writer is as deep as it goes, or the Lua
    // stack has no room for another level.
    bool TooDeep() const {
        return path_.size() >= static_cast<size_t>(kJSONMaxDepth) || lua_gettop(L_) >= kJSONStackBound ||
               !lua_checkstack(L_, kJSONLevelRoom);
    }

    // Whether the value at index would write anything, asked before an object's key.
    bool IsWritten(int index) const {
        switch (lua_type(L_, index)) {
            case LUA_TFUNCTION:
            case LUA_TUSERDATA:
            case LUA_TLIGHTUSERDATA:
            case LUA_TTHREAD:
                return false;
            case LUA_TTABLE:
                return !TooDeep() && !OnPath(lua_topointer(L_, index));
            default:
                return true;
        }
    }

    // An ordinary read, so "__index" metamethods answer too; run protected, because a
    // metamethod's error must not unwind through this writer.
    ArrayMark ReadMark(int table) {
        LuaProtectedGetField(L_, table, "__array");
        ArrayMark mark = ArrayMark::kNone;
        if (lua_type(L_, -1) == LUA_TBOOLEAN) {
            mark = lua_toboolean(L_, -1) != 0 ? ArrayMark::kArray : ArrayMark::kObject;
        }
        lua_pop(L_, 1);
        return mark;
    }

    void WriteTable(int index) {
        if (TooDeep()) return;
        lua_pushvalue(L_, index);
        const int table = lua_gettop(L_);
        const size_t rawLength = lua_objlen(L_, table);
        const int length = rawLength > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(rawLength);
        int64_t pairs = 0;
        lua_pushnil(L_);
        while (lua_next(L_, table) != 0) {
            ++pairs;
            lua_pop(L_, 1);
        }
        const ArrayMark mark = ReadMark(table);
        if (pairs == 0 && length == 0) {
            if (mark == ArrayMark::kArray) {
                writer_.StartArray();
                writer_.EndArray();
            } else {
                writer_.StartObject();
                writer_.EndObject();
            }
            lua_pop(L_, 1);
            return;
        }
        const void* identity = lua_topointer(L_, table);
        if (OnPath(identity)) {
            lua_pop(L_, 1);
            return;
        }
        path_.push_back(identity);
        if (mark == ArrayMark::kArray || (pairs == length && mark != ArrayMark::kObject)) {
            WriteArray(table, length);
        } else {
            WriteObject(table);
        }
        path_.pop_back();
        lua_pop(L_, 1);
    }

    void WriteArray(int table, int length) {
        writer_.StartArray();
        for (int i = 1; i <= length; ++i) {
            lua_rawgeti(L_, table, i);
            // A table too deep to write keeps its place as null: left out, it would move
            // every later element down one index.
            if (lua_type(L_, -1) == LUA_TTABLE && TooDeep()) {
                writer_.Null();
            } else {
                WriteValue(lua_gettop(L_));
            }
            lua_pop(L_, 1);
        }
        writer_.EndArray();
    }

    void WriteObject(int table) {
        writer_.StartObject();
        lua_pushnil(L_);
        while (lua_next(L_, table) != 0) {
            const int value = lua_gettop(L_);
            if (lua_type(L_, value - 1) == LUA_TSTRING) {
                const std::string_view key = Bytes(value - 1);
                if (key != "__array" && IsWritten(value)) {
                    writer_.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
                    WriteValue(value);
                }
            }
            lua_pop(L_, 1);
        }
        writer_.EndObject();
    }

    lua_State* L_;
    StringOutput output_;
    rapidjson::Writer<StringOutput> writer_;
    std::vector<const void*> path_;
};

// ---- Arguments and host ----------------------------------------------------------------------

double CheckNumber(lua_State* L, int32_t index) {
    if (!lua_isnumber(L, index)) {
        LuaArgError(index, LuaTypeMessage(L, index, "number"));
    }
    return lua_tonumber(L, index);
}

std::mt19937& RequireGenerator() {
    std::mt19937* random = GetLuaLibraryHost().random;
    if (random == nullptr) {
        LuaRaiseError("no random generator");
    }
    return *random;
}

}  // namespace

void LuaWriteJSON(lua_State* L, int32_t index, std::string& out) {
    const int top = lua_gettop(L);
    const int absolute = index < 0 ? top + index + 1 : index;
    JSONWriter writer(L, out);
    writer.WriteValue(absolute);
    lua_settop(L, top);
}

int32_t PHPDeserializeBody(lua_State* L) {
    const std::string text = LuaGetStringArg(L, 1);
    const CPHPValue value(text);
    LuaEnsureStack(L, 1);
    lua_newtable(L);
    LuaPushPHPValue(L, value, true);
    return 1;
}

int32_t CryptRandHexBody(lua_State* L) {
    const int32_t length = LuaCheckInt32(L, 1);
    std::string text;
    if (length > 0) {
        const SLuaLibraryHost& host = GetLuaLibraryHost();
        if (!host.randomHex) {
            LuaRaiseError("no secure random generator");
        }
        text = host.randomHex(static_cast<uint32_t>(length));
        if (text.empty()) {
            // Digits made up after a failed draw would pass for secret ones.
            LuaRaiseError("the secure random generator failed");
        }
    }
    LuaEnsureStack(L, 1);
    LuaPushString(L, text);
    return 1;
}

int32_t RandomIntBody(lua_State* L) {
    const int32_t high = LuaCheckInt32(L, 2);
    const int32_t low = LuaCheckInt32(L, 1);
    if (high < low) {
        LuaArgError(2, "interval is empty");
    }
    const int32_t value = DrawRandomInt(RequireGenerator(), low, high);
    LuaEnsureStack(L, 1);
    lua_pushnumber(L, value);
    return 1;
}

int32_t RandomFloatBody(lua_State* L) {
    const auto high = static_cast<float>(CheckNumber(L, 2));
    const auto low = static_cast<float>(CheckNumber(L, 1));
    const float value = DrawRandomFloat(RequireGenerator(), low, high);
    LuaEnsureStack(L, 1);
    lua_pushnumber(L, value);
    return 1;
}

int32_t RandomNormalDistBody(lua_State* L) {
    const auto mean = static_cast<float>(CheckNumber(L, 1));
    const auto deviation = static_cast<float>(CheckNumber(L, 2));
    const float value = DrawRandomNormal(RequireGenerator(), mean, deviation);
    LuaEnsureStack(L, 1);
    lua_pushnumber(L, value);
    return 1;
}

int32_t JSONToTableBody(lua_State* L) {
    // The parser reads the text up to its first zero byte.
    const std::string text(LuaCheckStringData(L, 1));
    LuaEnsureStack(L, 2);
    CLuaTable table(L);
    table.AddJSONText(text);
    return 1;
}

int32_t TableToJSONBody(lua_State* L) {
    std::string text;
    LuaWriteJSON(L, 1, text);
    LuaEnsureStack(L, 1);
    LuaPushString(L, text);
    return 1;
}
