#include "lua/c_luascript.h"

#include <lua.hpp>

#include "foundation/text/c_logline.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace {

// Makes a script the manager's current one for the length of a resume and puts the
// previous one back however the resume is left.
class CurrentScriptScope {
public:
    CurrentScriptScope(CLuaManager* manager, CLuaScript* script)
        : manager_(manager), previous_(manager != nullptr ? manager->GetCurrentScript() : nullptr) {
        if (manager_ != nullptr) manager_->SetCurrentScript(script);
    }
    ~CurrentScriptScope() {
        if (manager_ != nullptr) manager_->SetCurrentScript(previous_);
    }
    CurrentScriptScope(const CurrentScriptScope&) = delete;
    CurrentScriptScope& operator=(const CurrentScriptScope&) = delete;

    CLuaScript* GetPrevious() const { return previous_; }

private:
    CLuaManager* manager_;
    CLuaScript* previous_;
};

}  // namespace

CLuaScript::CLuaScript(lua_State* thread, int32_t anchor, CLuaManager* manager)
    : thread_(thread), anchor_(anchor), manager_(manager) {}

CLuaManager* CLuaScript::Manager() const {
    return manager_ != nullptr ? manager_ : CLuaManager::GetInstance();
}

int32_t CLuaScript::Run(const std::string& text, const std::string& chunkName) {
    if (thread_ == nullptr) {
        flags_ |= kFlagLoadFailed;
        LOG_LINE << "Script has no Lua thread." << kEndLine;
        return LUA_ERRRUN;
    }
    const std::string& name = chunkName.empty() ? text : chunkName;
    const int loadStatus = luaL_loadbuffer(thread_, text.data(), text.size(), name.c_str());
    if (loadStatus != 0) {
        flags_ |= kFlagLoadFailed;
        ReportError();
        return loadStatus;
    }
    const int32_t status = ResumeThread();
    if (status == LUA_YIELD) return LUA_YIELD;
    if (status != 0) ReportError();
    flags_ |= kFlagFinished;
    return status;
}

bool CLuaScript::Resume() {
    if (thread_ == nullptr || IsDone()) return false;
    const int32_t status = ResumeThread();
    if (status == LUA_YIELD) return true;
    if (status != 0) ReportError();
    flags_ |= kFlagFinished;
    return false;
}

int32_t CLuaScript::ResumeThread() {
    CLuaManager* manager = Manager();
    CurrentScriptScope scope(manager, this);
    // The resume nests inside whatever Lua code is running now: a script that was current
    // (a script started from a script's native call) or else the manager's own state. The
    // native-call level is carried over from it, so scripts that start scripts cannot nest
    // without bound.
    lua_State* from = nullptr;
    if (scope.GetPrevious() != nullptr && scope.GetPrevious() != this) {
        from = scope.GetPrevious()->GetThread();
    } else if (manager != nullptr) {
        from = manager->GetState();
    }
    const int32_t status = LuaResume(from, thread_, 0);
    if (status == LUA_YIELD) {
        // Values handed to a direct coroutine.yield are not wanted by anyone.
        lua_settop(thread_, 0);
    }
    return status;
}

void CLuaScript::ReportError() {
    if (thread_ == nullptr) return;
    const int type = lua_type(thread_, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return;
    size_t length = 0;
    const char* text = lua_tolstring(thread_, -1, &length);
    LOG_LINE << TextSpan(text, static_cast<uint32_t>(length)) << kEndLine;
    lua_pop(thread_, 1);
}
