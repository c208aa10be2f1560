/*
 * Prepares the surroundings of a script and runs it. The set-up must come before the first
 * manager, because it fills g_root, from which the manager is built. A new manager is made current
 * before the registration calls, none of which is handed the manager.
 */
#include "fuzz_lua_scripts.h"

#include <lua.hpp>

#include <filesystem>
#include <random>

#include "console/c_console.h"
#include "foundation/files/c_path.h"
#include "fuzz_target.h"
#include "lua/c_luadatabase.h"
#include "lua/c_luafile.h"
#include "lua/c_luamanager.h"
#include "lua/lua_functions.h"

namespace {

std::string g_root;
std::string g_user;

}  // namespace

void FuzzLuaScriptsSetUp() {
    static CConsole* console = new CConsole;
    console->MakeCurrent();
    RegisterConsoleCvars();
    g_root = FuzzScratchFolder() + "/root/";
    g_user = FuzzScratchFolder() + "/user/";
    std::filesystem::create_directories(g_root);
    std::filesystem::create_directories(g_user);
    SetPathRoots(g_root, g_user);
}

std::unique_ptr<CLuaManager> FuzzNewLuaManager() {
    auto manager = std::make_unique<CLuaManager>(g_root);
    manager->MakeCurrent();
    FUZZ_CHECK(manager->GetState() != nullptr, "no Lua state");
    // One generator serves every manager of the process, so its sequence carries on from one input
    // to the next.
    static std::mt19937 random(1);
    SLuaLibraryHost host;
    host.random = &random;
    RegisterLuaFunctionLibrary(host);
    RegisterFileLuaFunctions();
    RegisterDatabaseLuaFunctions();
    return manager;
}

const std::string& FuzzLuaRootFolder() { return g_root; }
const std::string& FuzzLuaUserFolder() { return g_user; }

std::string FuzzRunLua(lua_State* L, const std::string& code, int nargs) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "=fuzz") != 0) {
        const std::string error = lua_tostring(L, -1);
        lua_pop(L, 1 + nargs);
        return "load: " + error;
    }
    // The chunk must lie below its arguments: with two, the stack a, b, chunk becomes chunk, a, b.
    lua_insert(L, -1 - nargs);
    if (lua_pcall(L, nargs, LUA_MULTRET, 0) != 0) {
        const char* message = lua_tostring(L, -1);
        const std::string error = message != nullptr ? message : "(non-text error)";
        lua_pop(L, 1);
        // An empty message is replaced, since empty text means success.
        return error.empty() ? "(empty error)" : error;
    }
    return std::string();
}
