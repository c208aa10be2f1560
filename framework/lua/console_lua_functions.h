#pragma once

// The console's and the console variables' Lua functions: ConsoleHistoryAppend,
// ConsoleHistoryAppendLua (also console commands, so the configuration file can restore
// the input histories), Console.RegisterCommand, Console.Execute, Console.GetCvar and the
// Cvar class. Installed with the current Lua manager and console.
void RegisterConsoleLuaFunctions();
void RegisterCvarLuaFunctions();
