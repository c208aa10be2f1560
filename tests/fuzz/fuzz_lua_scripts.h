#pragma once

// What the script-driven Lua targets share: the program's console and, for each input, a
// fresh Lua manager with the framework's functions, run as scripts run them. The path
// roots (the game folder and the user's folder) lie in the scratch folder.

#include <memory>
#include <string>

struct lua_State;
class CLuaManager;

// Once: the console, made current, and the path roots.
void FuzzLuaScriptsSetUp();
// A new manager, current, with the global library, the File and the Database classes.
std::unique_ptr<CLuaManager> FuzzNewLuaManager();
// The game folder and the user's folder (both end with '/').
const std::string& FuzzLuaRootFolder();
const std::string& FuzzLuaUserFolder();
// Runs code with the nargs values on top of the stack as its arguments; its results
// (LUA_MULTRET) are left on the stack in their place. "" on success, else the error.
std::string FuzzRunLua(lua_State* L, const std::string& code, int nargs);
