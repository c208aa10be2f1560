#include "lua/c_luaerror.h"

#include <exception>
#include <new>

namespace lua_native_detail {
namespace {

// The error of the body that just failed. It lives outside every native frame, so the
// longjmp of the Lua error raised from it skips no destructor; it is read at once, before
// any other Lua code can run.
struct KeptError {
    CLuaError::EKind kind = CLuaError::kPlain;
    int32_t argument = 0;
    std::string text;
};

KeptError& GetKeptError() {
    static KeptError kept;
    return kept;
}

void Keep(CLuaError::EKind kind, int32_t argument, const char* text) {
    KeptError& kept = GetKeptError();
    kept.kind = kind;
    kept.argument = argument;
    try {
        kept.text.assign(text);
    } catch (...) {
        kept.kind = CLuaError::kPlain;
        kept.text.clear();
    }
}

}  // namespace

bool RunBody(lua_State* L, LuaBody body, int32_t& results) {
    try {
        results = body(L);
        return true;
    } catch (const CLuaError& error) {
        KeptError& kept = GetKeptError();
        kept.kind = error.GetKind();
        kept.argument = error.GetArgument();
        try {
            kept.text = error.GetText();
        } catch (...) {
            kept.kind = CLuaError::kPlain;
            kept.text.clear();
        }
    } catch (const std::bad_alloc&) {
        Keep(CLuaError::kPlain, 0, "not enough memory");
    } catch (const std::exception& error) {
        Keep(CLuaError::kPositioned, 0, error.what());
    } catch (...) {
        Keep(CLuaError::kPositioned, 0, "unexpected native error");
    }
    return false;
}

int RaiseKeptError(lua_State* L) {
    const KeptError& kept = GetKeptError();
    if (kept.kind != CLuaError::kTopValue && !lua_checkstack(L, 3)) {
        return lua_error(L);  // no room for a message: whatever lies on top is raised
    }
    switch (kept.kind) {
        case CLuaError::kArgument:
            return luaL_argerror(L, kept.argument, kept.text.c_str());
        case CLuaError::kPositioned:
            luaL_where(L, 1);
            lua_pushlstring(L, kept.text.data(), kept.text.size());
            lua_concat(L, 2);
            return lua_error(L);
        case CLuaError::kTopValue:
            return lua_error(L);
        case CLuaError::kPlain:
        default:
            lua_pushlstring(L, kept.text.data(), kept.text.size());
            return lua_error(L);
    }
}

}  // namespace lua_native_detail
