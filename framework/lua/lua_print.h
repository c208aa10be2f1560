#pragma once

// The four value writers behind the script functions printr, serialize, varexport and
// vardump. Each turns one Lua value into text on a text stream and leaves the Lua stack
// as it found it; none of them raises a Lua error.

#include <cstdint>
#include <string>

#include "lua/c_luafunctiondescriptor.h"

struct lua_State;
class ITextStream;

// Tables nested deeper than this are written in the writer's stack-error form, so a
// script's deeply nested table cannot exhaust the native stack of the writer.
inline constexpr int32_t kLuaDumpMaxDepth = 1000;

// A readable dump: one entry per line, string values quoted below the top level.
void LuaDumpPrintR(lua_State* L, ITextStream& out);
// A compact table constructor without spaces or line breaks; values Lua cannot read
// back are written as nil, and pairs whose key it cannot read back are left out. Writes
// the value at index 1.
//
// serialize and varexport write text that scripts load back as Lua: strings are escaped
// literals (as string.format's %q would make them), the special numbers are the
// expressions 0/0, 1/0 and -1/0, reserved words are never bare keys, and no key is
// written as nil, so loading the text gives the values back and runs nothing else.
// Numbers keep 14 decimals, as printr shows them. Both take any Lua state and any
// value at index 1, which makes them their own fuzzing entry points.
void LuaDumpSerialize(lua_State* L, ITextStream& out);
// An indented table constructor; what Lua cannot read back is commented out (a pair
// whose key it cannot read back as a line "-- [function(...)] = ..."). Writes the value
// at index 1.
void LuaDumpVarExport(lua_State* L, ITextStream& out);
// A dump that names the type of every value (and key); writes the value at index.
void LuaDumpVarDump(lua_State* L, int32_t index, ITextStream& out);

// Appends text to the console's current output line (no line end). Without a console the
// text goes out as a log line of its own.
void LuaWriteConsole(const std::string& text);

// The script functions over the writers (installed by the global function library, in its
// order, with CLuaManager::RegisterFunction):
//   printr(var[, return]), varexport(var[, return]): with return true the text plus "\n"
//     is returned; otherwise it goes to the console, followed by an empty log line.
//   vardump(...): each argument to the console, each followed by an empty log line.
//   serialize(var): the text is returned.
// Without a console the text goes out as a log line of its own.
extern const CLuaFunctionDescriptor g_luaVarDumpFunction;
extern const CLuaFunctionDescriptor g_luaVarExportFunction;
extern const CLuaFunctionDescriptor g_luaSerializeFunction;
extern const CLuaFunctionDescriptor g_luaPrintRFunction;
