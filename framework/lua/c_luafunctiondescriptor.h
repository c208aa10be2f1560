#pragma once

#include <string>
#include <utility>

#include <lua.hpp>

// The static description of one native Lua function: where it lives in Lua (a global, a
// function of a global table, or a method of a Lua class) and the documentation texts that
// the LuaFunctions listing prints. Source files declare these as static objects and hand
// them to CLuaManager::RegisterFunction from their registration function.
class CLuaFunctionDescriptor {
public:
    // function must be a native entry point made with LuaNative<> (lua/c_luaerror.h), so
    // that no C++ exception and no live C++ object meets a Lua error.
    CLuaFunctionDescriptor(std::string table_, std::string name_, std::string returns_, std::string arguments_,
                           lua_CFunction function_, bool isMethod_ = false)
        : table(std::move(table_)),
          name(std::move(name_)),
          returns(std::move(returns_)),
          arguments(std::move(arguments_)),
          function(function_),
          isMethod(isMethod_) {}

    std::string table;  // global table or Lua class; empty for a plain global function
    std::string name;  // the function's name in Lua
    std::string returns;  // documentation: what it returns ("string", "void", "File", ...)
    std::string arguments;  // documentation: its arguments ("string filename, table flags")
    lua_CFunction function;
    bool isMethod;  // a method of the Lua class `table`, called on an object
};
