/*
 * Judges whether a Lua value survived being written and read again, and builds database bytes from
 * Lua code for seeds. A comparison starts with fixed stack positions and descends through values,
 * tables and table keys by mutual recursion, sharing the path of open tables. Each step must leave
 * the stack as it found it, because the callers' walks keep their keys there.
 */
#include "fuzz_lua_values.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lua/c_luadatabase.h"

namespace {

// The value types that Lua text can hold.
bool HasLiteral(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN:
        case LUA_TNUMBER:
        case LUA_TSTRING:
        case LUA_TTABLE:
            return true;
        default:
            return false;
    }
}

// The index must be absolute, since a nil is pushed before it is used. When the walk ends,
// lua_next has already popped the key, so only the other branch pops.
bool HasNoPairs(lua_State* L, int table) {
    lua_pushnil(L);
    if (lua_next(L, table) == 0) {
        return true;
    }
    lua_pop(L, 2);
    return false;
}

// One comparison of a value with what it read back as. The tables of the original on
// the way from the top value to the one being compared are kept, as the writers keep
// them, so that a table inside itself is expected as an empty table.
class ReadBackCheck {
public:
    explicit ReadBackCheck(lua_State* L) : L_(L) {}

    // An original that text cannot hold, such as a function, must have become nil. NaN counts as
    // equal to NaN, which a plain comparison would deny.
    bool Same(int original, int loaded) {
        if (!HasLiteral(L_, original)) {
            return lua_isnil(L_, loaded);
        }
        if (lua_type(L_, original) != lua_type(L_, loaded)) {
            return false;
        }
        switch (lua_type(L_, original)) {
            case LUA_TNUMBER: {
                const double a = lua_tonumber(L_, original);
                const double b = lua_tonumber(L_, loaded);
                return a == b || (std::isnan(a) && std::isnan(b));
            }
            case LUA_TTABLE:
                return SameTable(original, loaded);
            default:
                return lua_rawequal(L_, original, loaded) != 0;
        }
    }

private:
    // Each pair of the original is looked up in the loaded table, then the counts are compared to
    // catch additions. An original with a = 1 and a function under f expects one pair, so a loaded
    // table with a = 1 and b = 2 fails on its count of two.
    bool SameTable(int original, int loaded) {
        const void* identity = lua_topointer(L_, original);
        if (std::find(path_.begin(), path_.end(), identity) != path_.end()) {
            return HasNoPairs(L_, loaded);
        }
        if (!lua_checkstack(L_, 8)) {
            return false;
        }
        path_.push_back(identity);
        std::vector<const void*> matchedKeys;
        size_t expected = 0;
        bool same = true;
        lua_pushnil(L_);
        while (same && lua_next(L_, original) != 0) {
            const int value = lua_gettop(L_);
            const int key = value - 1;
            if (HasLiteral(L_, key) && HasLiteral(L_, value)) {
                ++expected;
                if (lua_type(L_, key) == LUA_TTABLE) {
                    same = FindTableKey(key, value, loaded, matchedKeys);
                } else {
                    // A copy is looked up because lua_rawget replaces the key it is given, and the
                    // walk still needs the original.
                    lua_pushvalue(L_, key);
                    lua_rawget(L_, loaded);
                    same = Same(value, lua_gettop(L_));
                    lua_pop(L_, 1);
                }
            }
            // After a match the key stays for the next lua_next; after a mismatch the loop ends,
            // so the key goes too.
            lua_pop(L_, same ? 1 : 2);
        }
        // Only enclosing tables count as repeats: a table met twice side by side is compared in
        // full both times.
        path_.pop_back();
        return same && CountPairs(loaded) == expected;
    }

    // Finds a table key of loaded, not matched yet, that the table key at key reads back
    // as, with a value that the value at value reads back as.
    bool FindTableKey(int key, int value, int loaded, std::vector<const void*>& matched) {
        lua_pushnil(L_);
        while (lua_next(L_, loaded) != 0) {
            const int loadedValue = lua_gettop(L_);
            const int loadedKey = loadedValue - 1;
            const void* identity = lua_topointer(L_, loadedKey);
            if (lua_type(L_, loadedKey) == LUA_TTABLE &&
                std::find(matched.begin(), matched.end(), identity) == matched.end() && Same(key, loadedKey) &&
                Same(value, loadedValue)) {
                matched.push_back(identity);
                lua_pop(L_, 2);
                return true;
            }
            lua_pop(L_, 1);
        }
        return false;
    }

    size_t CountPairs(int table) {
        size_t count = 0;
        lua_pushnil(L_);
        while (lua_next(L_, table) != 0) {
            ++count;
            lua_pop(L_, 1);
        }
        return count;
    }

    lua_State* L_;
    std::vector<const void*> path_;
};

}  // namespace

FuzzLuaStatePtr FuzzNewLuaState(bool standardLibraries) {
    FuzzLuaStatePtr state(luaL_newstate(), lua_close);
    if (!state) {
        std::fprintf(stderr, "no Lua state\n");
        std::abort();
    }
    if (standardLibraries) {
        luaL_openlibs(state.get());
    }
    return state;
}

std::string FuzzDatabaseFileOf(const std::string& code) {
    // The state has no libraries, so seed code can use plain values and operators but no library
    // functions.
    const FuzzLuaStatePtr state = FuzzNewLuaState(false);
    lua_State* L = state.get();
    std::string bytes;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=seed") != 0 || lua_pcall(L, 0, 1, 0) != 0 ||
        !LuaWriteDatabaseTable(L, -1, bytes)) {
        std::fprintf(stderr, "no database file of the seed code %s: %s\n", code.c_str(), lua_tostring(L, -1));
        std::abort();
    }
    return bytes;
}

bool FuzzLuaReadsBackAs(lua_State* L, int original, int loaded) {
    const int top = lua_gettop(L);
    // Negative indexes would shift with every push; with three values on the stack, -1 becomes 3
    // and -3 becomes 1.
    original = original < 0 ? top + original + 1 : original;
    loaded = loaded < 0 ? top + loaded + 1 : loaded;
    const bool same = ReadBackCheck(L).Same(original, loaded);
    lua_settop(L, top);
    return same;
}
