#pragma once

#include <cstdint>
#include <string>

struct lua_State;

// The console's and the console variables' Lua functions: ConsoleHistoryAppend,
// ConsoleHistoryAppendLua (also console commands, so the configuration file can restore
// the input histories), Console.RegisterCommand, Console.Execute, Console.GetCvar and the
// Cvar class. Installed with the current Lua manager and console.
void RegisterConsoleLuaFunctions();
void RegisterCvarLuaFunctions();

// Runs text through the current console in a new context and pushes every result the
// executed commands added, as strings, in order; returns their count. Called from the
// body of a native Lua function: without a console it throws CLuaError.
int32_t LuaExecuteConsoleText(lua_State* L, const std::string& text);
