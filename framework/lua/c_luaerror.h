#pragma once

#include <cstdint>
#include <string>

#include <lua.hpp>

// A Lua error decided inside a native Lua function. Lua errors unwind by longjmp, which
// would skip the destructors of the function's C++ objects; so the function's body throws
// this instead, and its LuaNative<> wrapper raises the Lua error only after the body's
// scope has ended. It never leaves a LuaNative<> wrapper.
class CLuaError {
public:
    enum EKind : int32_t {
        // The position of the calling Lua code (chunk name, ":", line, ": "), then the text.
        kPositioned = 0,
        // The argument error for one argument: "bad argument #n to 'f' (text)", or
        // "calling 'f' on bad self (text)" for the object of a method call.
        kArgument = 1,
        // The text alone, without position.
        kPlain = 2,
        // The value that lies on top of the Lua stack is raised as it is.
        kTopValue = 3,
    };

    static CLuaError Positioned(std::string text) { return CLuaError(kPositioned, 0, std::move(text)); }
    static CLuaError Argument(int32_t index, std::string text) { return CLuaError(kArgument, index, std::move(text)); }
    static CLuaError Plain(std::string text) { return CLuaError(kPlain, 0, std::move(text)); }
    static CLuaError TopValue() { return CLuaError(kTopValue, 0, std::string()); }

    EKind GetKind() const { return kind_; }
    int32_t GetArgument() const { return argument_; }
    const std::string& GetText() const { return text_; }

private:
    CLuaError(EKind kind, int32_t argument, std::string text)
        : kind_(kind), argument_(argument), text_(std::move(text)) {}

    EKind kind_;
    int32_t argument_;
    std::string text_;
};

// The body of a native Lua function: reads its arguments, pushes its results and returns
// their count (or the value of lua_yield). It may throw CLuaError. Lua code that it calls
// must run protected (lua_pcall, LuaProtectedCall), never with lua_call or lua_error.
using LuaBody = int32_t (*)(lua_State* L);

namespace lua_native_detail {

// Runs body; on success stores its result count and returns true. On an exception the
// error is kept (outside this frame) for RaiseKeptError and false is returned; nothing of
// the body is alive any more when this returns.
bool RunBody(lua_State* L, LuaBody body, int32_t& results);
// Raises the error that RunBody kept. Does not return.
int RaiseKeptError(lua_State* L);

}  // namespace lua_native_detail

// The lua_CFunction of a body: LuaNative<&MyBody>. The wrapper holds no C++ object, so the
// longjmp of the Lua error it raises skips nothing.
template <LuaBody Body>
int LuaNative(lua_State* L) {
    int32_t results = 0;
    if (lua_native_detail::RunBody(L, Body, results)) {
        return results;
    }
    return lua_native_detail::RaiseKeptError(L);
}
