#pragma once

#include <cstdint>
#include <string>

#include <lua.hpp>

#include "console/c_consoleelement.h"

class CLuaFunctionDescriptor;

// A console command whose work is done by Lua: a native Lua function, or a script's Lua
// function kept under a reference id of the Lua manager (Console.RegisterCommand).
class CLuaConsoleCommand : public CConsoleElement {
public:
    // A native Lua function (made with LuaNative<>); no references.
    CLuaConsoleCommand(const std::string& name, lua_CFunction function, int32_t minArgs);
    // A script's function and optional help function (-1: none), both reference ids that
    // the command owns from now on.
    CLuaConsoleCommand(const std::string& name, int32_t functionReference, int32_t minArgs, int32_t helpReference);
    // Releases both references.
    ~CLuaConsoleCommand() override;

    int32_t GetMinArgs() const override { return minArgs_; }
    // Calls the function with the arguments as strings; its results become the results.
    void Execute(CConsoleContext& context) override;
    // A script's help function runs as Execute would; otherwise "No help available".
    void PrintHelp(CConsoleContext& context) override;
    // A script calls the command by name with the arguments on L from index 1: the results
    // stay above them and their count is returned.
    int32_t CallFromLua(lua_State* L) override;

    lua_CFunction GetFunction() const { return function_; }
    int32_t GetFunctionReference() const { return functionReference_; }
    int32_t GetHelpReference() const { return helpReference_; }

    // Installs the descriptor with the current Lua manager and adds a console command of the
    // descriptor's name running its function to the current console.
    static void Install(const CLuaFunctionDescriptor& descriptor, int32_t minArgs);

private:
    // Pushes the function onto L; false when nothing was pushed.
    bool PushFunction(lua_State* L, int32_t reference) const;
    void RunWithContextArgs(CConsoleContext& context, int32_t reference);

    lua_CFunction function_ = nullptr;
    int32_t functionReference_ = -1;
    int32_t minArgs_ = 0;
    int32_t helpReference_ = -1;
};

// The global Lua function SHA256 (string s) and its console command (1 argument).
void RegisterSHA256();
