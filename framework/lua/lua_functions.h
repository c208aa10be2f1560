#pragma once

// The global function library every script of the program shares: console output and
// value dumps, script control, the bridge to the console, program and console functions,
// text functions, and the data and random functions (lua/lua_data_functions.h).
//
// The library lives below the core, so the core hands in what it owns through the host:
// the system layer, its random generator, its secure random hex texts and its console
// title. A function whose part of the host is missing raises a Lua error.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

class CSystem;

struct SLuaLibraryHost {
    // quit and System.Microseconds.
    CSystem* system = nullptr;
    // The one generator behind RandomInt, RandomFloat and RandomNormalDist.
    std::mt19937* random = nullptr;
    // CryptRandHex: `length` lower-case hex digits from the secure generator; the empty
    // text when the generator failed.
    std::function<std::string(uint32_t length)> randomHex;
    // GetDefaultConsoleTitle.
    std::function<std::string()> consoleTitle;
};

// Keeps the host, installs the library's 37 functions in their documented order with the
// current Lua manager, then adds the console commands RandomInt, RandomFloat,
// Filename_AppendSuffix and JSONToTable to the current console.
void RegisterLuaFunctionLibrary(const SLuaLibraryHost& host);

// The host the library was registered with (empty before).
const SLuaLibraryHost& GetLuaLibraryHost();
