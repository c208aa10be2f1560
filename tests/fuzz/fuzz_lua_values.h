#pragma once

// What the Lua targets share: Lua states, values made by Lua text (for the seeds), and the
// check that a value read back from what a writer wrote is the value it was written from.

#include <memory>
#include <string>

struct lua_State;

using FuzzLuaStatePtr = std::unique_ptr<lua_State, void (*)(lua_State*)>;

// A new state, with Lua's standard libraries when asked for (so that text which could
// call a script function finds one). Each input gets its own: nothing carries over to the
// next, and what an input allocates is freed with it, so the fuzzer sees no growth that it
// would take for a leak.
FuzzLuaStatePtr FuzzNewLuaState(bool standardLibraries);

// The Lua database file of the table that code, a chunk, returns: seeds written by the
// database writer. Aborts when the chunk does not run or the table cannot be written
// (seed code is the target's own).
std::string FuzzDatabaseFileOf(const std::string& code);

// Whether the value at loaded is what the value at original reads back as, once written
// in a form that keeps only what Lua text can hold:
// - booleans and strings are equal, numbers equal or both NaN;
// - nil, functions, userdata and threads read back as nil;
// - a table reads back as a table of the same pairs, less those whose key or value reads
//   back as nil; table keys are matched by their contents;
// - a table met again inside itself reads back as an empty table.
// Uses at most a few stack slots per nesting level and leaves the stack as it was.
bool FuzzLuaReadsBackAs(lua_State* L, int original, int loaded);
