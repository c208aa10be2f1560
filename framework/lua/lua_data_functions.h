#pragma once

// The data and random functions of the global library: tables to and from JSON text,
// PHP-serialize text to tables, and draws from the host's random generators. The bodies
// are installed by RegisterLuaFunctionLibrary (lua/lua_functions.h) in the library's order.

#include <cstdint>
#include <random>
#include <string>

struct lua_State;

// ---- The JSON writer --------------------------------------------------------------------

// Appends the JSON text of the value at index to out, compact: nil and no value are null,
// booleans, numbers ("%g"; NaN and the infinities, which JSON lacks, as null) and strings
// their JSON forms; tables are arrays when "__array" is true, or when their length equals
// their pair count and "__array" is not false, else objects of their string-keyed pairs.
// Functions, userdata, threads, a table inside itself and tables too deep for the Lua stack
// are left out (an object drops the member). Called from a native function's body: an error
// raised by an "__index" metamethod while "__array" is read throws CLuaError with the error
// value on top of the stack.
void LuaWriteJSON(lua_State* L, int32_t index, std::string& out);

// ---- The random draws -------------------------------------------------------------------

// A value from low to high, both included, uniform over the range; low == high draws
// nothing. high must not lie below low.
int32_t DrawRandomInt(std::mt19937& random, int32_t low, int32_t high);
// low + (high - low) * u in single precision, u the next output times 2^-32.
float DrawRandomFloat(std::mt19937& random, float low, float high);
// One normally distributed value by Marsaglia's polar method; a draw pair whose squared
// length is 0 or at least 1 is drawn again.
float DrawRandomNormal(std::mt19937& random, float mean, float deviation);

// ---- Bodies of the library's functions ----------------------------------------------------

int32_t PHPDeserializeBody(lua_State* L);
int32_t CryptRandHexBody(lua_State* L);
int32_t RandomIntBody(lua_State* L);
int32_t RandomFloatBody(lua_State* L);
int32_t RandomNormalDistBody(lua_State* L);
int32_t JSONToTableBody(lua_State* L);
int32_t TableToJSONBody(lua_State* L);
