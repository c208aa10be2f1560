#pragma once

// The data and random functions of the global library: tables to and from JSON text,
// PHP-serialize text to tables, and draws from the host's random generators. The bodies
// are installed by RegisterLuaFunctionLibrary (lua/lua_functions.h) in the library's order.

#include <cmath>
#include <cstdint>
#include <string>

struct lua_State;

// ---- The JSON writer --------------------------------------------------------------------

// Appends the JSON text of the value at index to out, compact: nil and no value are null,
// booleans, numbers ("%g"; NaN and the infinities, which JSON lacks, as null) and strings
// their JSON forms; tables are arrays when "__array" is true, or when their length equals
// their pair count and "__array" is not false, else objects of their string-keyed pairs.
// Functions, userdata, threads and a table inside itself are left out (an object drops the
// member, an array is shorter). Tables nested more than 512 deep (or too deep for the Lua
// stack) are left out of an object too, but keep their place in an array as null, so
// that the later elements keep their indices. Called from a native function's body: an
// error raised by an "__index" metamethod while "__array" is read throws CLuaError with the error
// value on top of the stack.
void LuaWriteJSON(lua_State* L, int32_t index, std::string& out);

// ---- The random draws -------------------------------------------------------------------
// Each takes any generator that gives 32-bit values (the core's MT19937 in the program).

// The generator's next output as a fraction from 0 to 1, in single precision.
template <class Generator>
float NextUnitFloat(Generator& random) {
    constexpr float kTwoToMinus32 = 2.3283064365386963e-10f;
    return static_cast<float>(static_cast<uint32_t>(random())) * kTwoToMinus32;
}

// A value from low to high, both included, uniform over the range; low == high draws
// nothing. high must not lie below low.
template <class Generator>
int32_t DrawRandomInt(Generator& random, int32_t low, int32_t high) {
    const uint32_t base = static_cast<uint32_t>(low);
    const uint32_t count = static_cast<uint32_t>(high) - base + 1u;
    if (count == 0) {
        // The range holds all 2^32 values.
        return static_cast<int32_t>(base + static_cast<uint32_t>(random()));
    }
    if (count == 1) {
        return low;
    }
    constexpr uint32_t kMax = 0xFFFFFFFFu;
    for (;;) {
        const uint32_t r = static_cast<uint32_t>(random());
        // Only draws below the largest multiple of count are taken, so every value of the
        // range is equally likely.
        if (r / count < kMax / count || kMax % count == count - 1) {
            return static_cast<int32_t>(base + r % count);
        }
    }
}

// low + (high - low) * u in single precision, u the next output times 2^-32.
template <class Generator>
float DrawRandomFloat(Generator& random, float low, float high) {
    const float unit = NextUnitFloat(random);
    return low + (high - low) * unit;
}

// One normally distributed value by Marsaglia's polar method (the second value it makes
// is dropped). A draw pair whose squared length is at least 1, or exactly 0 (the logarithm
// below would then divide by zero), is drawn again.
template <class Generator>
float DrawRandomNormal(Generator& random, float mean, float deviation) {
    double a = 0.0;
    double s = 0.0;
    do {
        a = 2.0 * NextUnitFloat(random) - 1.0;
        const double b = 2.0 * NextUnitFloat(random) - 1.0;
        s = a * a + b * b;
    } while (s >= 1.0 || s == 0.0);
    const float x = static_cast<float>(a * std::sqrt(-2.0 * std::log(s) / s));
    return deviation * x + mean;
}

// ---- Bodies of the library's functions ----------------------------------------------------

int32_t PHPDeserializeBody(lua_State* L);
int32_t CryptRandHexBody(lua_State* L);
int32_t RandomIntBody(lua_State* L);
int32_t RandomFloatBody(lua_State* L);
int32_t RandomNormalDistBody(lua_State* L);
int32_t JSONToTableBody(lua_State* L);
int32_t TableToJSONBody(lua_State* L);
