// A Lua database through its whole life as scripts live it: a file left on disk (any
// bytes) is loaded by Database.New, changed at its top level (a key of the input set to a
// string, number, boolean, table or nil, and one of the loaded keys removed), flushed or
// not, forced or not, collected (which writes pending changes), and opened again.
// Checked: the reopened data are the loaded data with the changes; the file on disk holds
// the same; and a database that was neither changed nor forced leaves its file's bytes
// as they were.

#include <lua.hpp>

#include <filesystem>
#include <string>

#include "fuzz_lua_scripts.h"
#include "fuzz_lua_values.h"
#include "fuzz_target.h"
#include "lua/c_luadatabase.h"
#include "lua/c_luamanager.h"

namespace {

constexpr const char* kName = "fuzz/life.db";

const char* const kScript =
    "local name, key, value, removed, flush, force = ...\n"
    "local db = Database.New(name)\n"
    "if key ~= nil then db[key] = value end\n"
    "if removed ~= nil then db[removed] = nil end\n"
    "if flush then db:Flush(force) end\n"
    "db = nil\n"
    "collectgarbage('collect')\n"
    "collectgarbage('collect')\n"
    "return Database.New(name)\n";

std::string ReadIfThere(const std::string& path) {
    return std::filesystem::exists(path) ? FuzzReadFile(path) : std::string();
}

// Pushes the value the control byte chooses, made from text.
void PushValue(lua_State* L, uint8_t choice, const std::string& text) {
    switch (choice % 5) {
        case 0: lua_pushlstring(L, text.data(), text.size()); break;
        case 1: lua_pushnumber(L, static_cast<double>(text.size()) * -0.75); break;
        case 2: lua_pushboolean(L, text.size() % 2); break;
        case 3:
            lua_newtable(L);
            lua_pushlstring(L, text.data(), text.size());
            lua_rawseti(L, -2, 1);
            break;
        default: lua_pushnil(L); break;
    }
}

}  // namespace

void FuzzSetUp() { FuzzLuaScriptsSetUp(); }

// The first byte: bit 0 flush, bit 1 force, bit 2 set a key, bit 3 remove a loaded key,
// bits 4-6 the value's kind. Then the length of the key text, the key text, and the file.
void FuzzInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return;
    }
    const uint8_t control = data[0];
    const size_t keyLength = std::min<size_t>(data[1], size - 2);
    const std::string keyText(reinterpret_cast<const char*>(data + 2), keyLength);
    const std::string file(reinterpret_cast<const char*>(data + 2 + keyLength), size - 2 - keyLength);
    const bool flush = (control & 1) != 0;
    const bool force = (control & 2) != 0;
    const bool setKey = (control & 4) != 0 && !keyText.empty() && keyText.rfind("__", 0) != 0;
    const bool removeKey = (control & 8) != 0;

    const std::string folder = FuzzLuaUserFolder() + "luadata/fuzz/";
    const std::string path = folder + "life.db";
    std::filesystem::remove_all(FuzzLuaUserFolder() + "luadata");
    std::filesystem::create_directories(folder);
    FuzzWriteScratchFile("life.db", data + 2 + keyLength, file.size());
    std::filesystem::rename(FuzzScratchFolder() + "/life.db", path);

    const auto manager = FuzzNewLuaManager();
    lua_State* L = manager->GetState();
    // 1: what the file holds, with the changes made as the script makes them.
    lua_newtable(L);
    LuaFillDatabaseTable(L, 1, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    bool changed = false;
    // The arguments: name, key, value, removed, flush, force.
    lua_pushstring(L, kName);
    if (setKey) {
        lua_pushlstring(L, keyText.data(), keyText.size());
        PushValue(L, static_cast<uint8_t>(control >> 4), keyText);
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_rawset(L, 1);
        changed = true;
    } else {
        lua_pushnil(L);
        lua_pushnil(L);
    }
    lua_pushnil(L);
    if (removeKey && lua_next(L, 1) != 0) {
        lua_pop(L, 1);  // the key stays, as the removed key
        if (lua_type(L, -1) == LUA_TSTRING && std::string(lua_tostring(L, -1)).rfind("__", 0) == 0) {
            lua_pop(L, 1);
            lua_pushnil(L);
        } else {
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, 1);
            changed = true;
        }
    } else if (removeKey) {
        lua_pushnil(L);
    }
    lua_pushboolean(L, flush);
    lua_pushboolean(L, force);
    const std::string error = FuzzRunLua(L, kScript, 6);
    FUZZ_CHECK(error.empty(), "the script failed: " + error);
    FUZZ_CHECK(lua_gettop(L) == 2 && lua_type(L, 2) == LUA_TUSERDATA && lua_getmetatable(L, 2) != 0,
               "no database came back");
    // 3: the reopened database's data.
    FUZZ_CHECK(FuzzLuaReadsBackAs(L, 3, 1), "the reopened database is not the loaded one with its changes");

    const std::string after = ReadIfThere(path);
    if (!changed && !(flush && force)) {
        FUZZ_CHECK(after == file, "a database neither changed nor forced rewrote its file");
    } else {
        lua_newtable(L);
        LuaFillDatabaseTable(L, 4, reinterpret_cast<const uint8_t*>(after.data()), after.size());
        FUZZ_CHECK(FuzzLuaReadsBackAs(L, 3, 4), "the file on disk is not the database");
    }
    lua_settop(L, 0);
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const std::string flat = FuzzDatabaseFileOf("return {name = 'Vellmark', level = 12, [1] = 'a', on = true}");
    const std::string nested = FuzzDatabaseFileOf("return {n = {m = {1, 2, 3}}, x = 0.5, [true] = 'yes'}");
    const auto input = [](uint8_t control, const std::string& key, const std::string& file) {
        return std::string(1, static_cast<char>(control)) + static_cast<char>(key.size()) + key + file;
    };
    seeds.Add("unchanged", input(0x00, "", flat));
    seeds.Add("set_string", input(0x05, "score", flat));
    seeds.Add("set_table_forced", input(0x37, "list", nested));
    seeds.Add("remove_flushed", input(0x09, "", nested));
    seeds.Add("set_nil", input(0x4C, "name", flat));
    seeds.Add("damaged", input(0x15, "k", flat.substr(0, flat.size() - 3)));
    seeds.Add("missing", input(0x04, "new", ""));
}
