/*
 * Binds child-process objects to Lua as a script class. Create puts an idle CProcess in a
 * userdata. The other bodies fetch that object again through CheckProcess, make one call on it and
 * push at most one result. The descriptor table ties script names to these bodies, and
 * registration hands it to the current Lua manager.
 */
#include "lua/lua_process_functions.h"

#include <lua.hpp>

#include <algorithm>
#include <string>

#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "system/c_process.h"

namespace {

// Creation, the userdata check, the finaliser and the descriptors all use this one name, so an
// object made here passes the check in its methods.
constexpr const char* kProcessClass = "Process";

CProcess& CheckProcess(lua_State* L) {
    return *LuaCheckUserdata<CProcess>(L, kProcessClass);
}

int32_t CreateBody(lua_State* L) {
    LuaEnsureStack(L, 1);
    LuaNewObject<CProcess>(L, kProcessClass);
    return 1;
}

int32_t LuaProcessFunctionsCollectBody(lua_State* L) {
    // Ends a child that still runs; a detached one is no longer the object's.
    return LuaFinaliseObjectBody<CProcess>(L, kProcessClass);
}

// (table startInfo): startInfo.command is the program and its arguments, each a string or
// a number.
int32_t StartBody(lua_State* L) {
    CProcess& process = CheckProcess(L);
    LuaCheckTableArg(L);
    // The loop pops each element again, so this reservation does not grow with the list.
    LuaEnsureStack(L, 4);
    LuaProtectedGetField(L, 2, "command");
    // Kept as an absolute index, because each element pushed below moves what -1 refers to.
    const int command = lua_gettop(L);
    CProcess::StartInfo info;
    // Any other value, nil included, leaves the argument list empty, and Start is still called.
    if (lua_istable(L, command)) {
        // Capped because lua_rawgeti takes an int index.
        const size_t count = std::min<size_t>(lua_objlen(L, command), INT32_MAX);
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, command, static_cast<int>(i));
            // Numbers pass too: {"sleep", 5} gives the arguments "sleep" and "5", while a boolean
            // at position 2 is reported with index 2.
            if (!lua_isstring(L, -1)) {
                LuaArrayArgError(L, static_cast<int32_t>(i), LuaTypeMessage(L, -1, "string"));
            }
            size_t length = 0;
            // Converts a number in its stack slot only, so the script's table keeps its number.
            const char* text = lua_tolstring(L, -1, &length);
            info.arguments.emplace_back(text, length);
            lua_pop(L, 1);
        }
    }
    process.Start(info);
    return 0;
}

int32_t HasExitedBody(lua_State* L) {
    const bool exited = CheckProcess(L).HasExited();
    lua_pushboolean(L, exited ? 1 : 0);
    return 1;
}

int32_t PumpOutputBody(lua_State* L) {
    const bool more = CheckProcess(L).PumpOutput();
    lua_pushboolean(L, more ? 1 : 0);
    return 1;
}

int32_t HasOutputWaitingBody(lua_State* L) {
    const bool waiting = CheckProcess(L).HasOutputWaiting();
    lua_pushboolean(L, waiting ? 1 : 0);
    return 1;
}

int32_t DrainOutputBufferBody(lua_State* L) {
    std::string text;
    CheckProcess(L).DrainOutputBuffer(text);
    LuaPushString(L, text);
    return 1;
}

int32_t DetachBody(lua_State* L) {
    CheckProcess(L).Close();
    return 0;
}

// The final true marks the entries whose bodies work on an existing object; Create leaves it out.
const CLuaFunctionDescriptor g_processClass[] = {
    {kProcessClass, "Create", "Process", "", LuaNative<CreateBody>},
    {kProcessClass, "__gc", "void", "", LuaNative<LuaProcessFunctionsCollectBody>, true},
    {kProcessClass, "Start", "void", "table startInfo", LuaNative<StartBody>, true},
    {kProcessClass, "HasExited", "boolean", "", LuaNative<HasExitedBody>, true},
    {kProcessClass, "PumpOutput", "boolean", "", LuaNative<PumpOutputBody>, true},
    {kProcessClass, "HasOutputWaiting", "boolean", "", LuaNative<HasOutputWaitingBody>, true},
    {kProcessClass, "DrainOutputBuffer", "string", "", LuaNative<DrainOutputBufferBody>, true},
    {kProcessClass, "Detach", "void", "", LuaNative<DetachBody>, true},
};

}  // namespace

// Does nothing while no Lua manager exists, so the manager has to be created first.
void RegisterProcessLuaFunctions() {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunctions(g_processClass);
    }
}
