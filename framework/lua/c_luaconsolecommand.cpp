/*
 * Lets console commands run Lua code, and lets Lua scripts call those same commands. A command
 * holds either a native function or reference ids, and PushFunction turns whichever it has into a
 * callable on the stack. Console calls pass through RunWithContextArgs, which sends arguments as
 * strings and collects string results, while CallFromLua works on the script's own stack values
 * and keeps their types. SHA256 is set up at the end as a function reachable both ways.
 */
#include "lua/c_luaconsolecommand.h"

#include <limits>
#include <memory>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/hashes/c_hash256.h"
#include "foundation/text/c_logline.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace {

int32_t SHA256Body(lua_State* L) {
    const std::string_view data = LuaCheckStringData(L, 1);
    // The hash takes a 32-bit length, so a longer string must be refused before the cast:
    // 4294967296 bytes would become 0 and give the digest of an empty input.
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        LuaRaiseError("string too long");
    }
    CHash256 hash;
    hash.ComputeSHA256(data.data(), static_cast<uint32_t>(data.size()));
    LuaPushString(L, hash.ToHex());
    return 1;
}

const CLuaFunctionDescriptor g_sha256Descriptor("", "SHA256", "string", "string s", LuaNative<SHA256Body>);

}  // namespace

CLuaConsoleCommand::CLuaConsoleCommand(const std::string& name, lua_CFunction function, int32_t minArgs)
    : CConsoleElement(name, kKindLuaCommand), function_(function), minArgs_(minArgs) {}

CLuaConsoleCommand::CLuaConsoleCommand(const std::string& name, int32_t functionReference, int32_t minArgs,
                                       int32_t helpReference)
    : CConsoleElement(name, kKindLuaCommand),
      functionReference_(functionReference),
      minArgs_(minArgs),
      helpReference_(helpReference) {}

CLuaConsoleCommand::~CLuaConsoleCommand() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    // A command built from a native function keeps both ids at -1, so it has nothing to release.
    if (functionReference_ != -1) {
        lua->ReleaseReference(functionReference_);
    }
    if (helpReference_ != -1) {
        lua->ReleaseReference(helpReference_);
    }
}

bool CLuaConsoleCommand::PushFunction(lua_State* L, int32_t reference) const {
    // A native function takes precedence and the reference argument is then ignored, which is why
    // PrintHelp checks function_ before asking for the help reference.
    if (function_ != nullptr) {
        if (!lua_checkstack(L, 1)) {
            return false;
        }
        lua_pushcfunction(L, function_);
        return true;
    }
    CLuaManager* lua = CLuaManager::GetInstance();
    return lua != nullptr && lua->PushReference(L, reference);
}

void CLuaConsoleCommand::RunWithContextArgs(CConsoleContext& context, int32_t reference) {
    CLuaManager* lua = CLuaManager::GetInstance();
    lua_State* L = lua != nullptr ? lua->GetState() : nullptr;
    if (L == nullptr || !PushFunction(L, reference)) {
        return;
    }
    const int32_t count = context.GetArgCount();
    // The function is already on the stack here, so the failure path pops that one slot to leave
    // the stack as it was.
    if (!lua_checkstack(L, count)) {
        lua_pop(L, 1);
        LOG_LINE << "Too many arguments for " << GetName() << "." << kEndLine;
        return;
    }
    for (const CConsoleValue& arg : context.args) {
        LuaPushString(L, std::string_view(arg.bytes.data(), arg.bytes.size()));
    }
    std::vector<std::string> results;
    lua->Call(L, count, &results);
    for (const std::string& result : results) {
        context.AddResult(result);
    }
}

void CLuaConsoleCommand::Execute(CConsoleContext& context) {
    RunWithContextArgs(context, functionReference_);
}

void CLuaConsoleCommand::PrintHelp(CConsoleContext& context) {
    if (function_ == nullptr && helpReference_ != -1) {
        RunWithContextArgs(context, helpReference_);
        return;
    }
    CConsoleElement::PrintHelp(context);
}

int32_t CLuaConsoleCommand::CallFromLua(lua_State* L) {
    const int count = lua_gettop(L);
    // Room is needed for the function plus a copy of each argument.
    if (!lua_checkstack(L, count + 1) || !PushFunction(L, functionReference_)) {
        return 0;
    }
    // Copies are passed because the call consumes its arguments, while the originals must stay
    // below the results. With 2 arguments the function sits at 3 and the copies at 4 and 5; three
    // results then fill 3 to 5, and 5 - 2 returns 3.
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(L, i);
    }
    const int status = lua_pcall(L, count, LUA_MULTRET, 0);
    if (status == LUA_YIELD) {
        lua_settop(L, count);
        return 0;
    }
    if (status != 0) {
        const int type = lua_type(L, -1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            return 1;  // an error value that is no text is handed back as the one result
        }
        size_t length = 0;
        const char* message = lua_tolstring(L, -1, &length);
        LOG_LINE << TextSpan(message, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX))) << kEndLine;
        lua_settop(L, count);
        return 0;
    }
    return lua_gettop(L) - count;
}

void CLuaConsoleCommand::Install(const CLuaFunctionDescriptor& descriptor, int32_t minArgs) {
    // The manager and the console are looked up separately, so the absence of one does not stop
    // registration with the other.
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunction(&descriptor);
    }
    if (CConsole* console = CConsole::GetInstance()) {
        console->TryAddOwnedElement(std::make_shared<CLuaConsoleCommand>(descriptor.name, descriptor.function, minArgs));
    }
}

void RegisterSHA256() {
    CLuaConsoleCommand::Install(g_sha256Descriptor, 1);
}
