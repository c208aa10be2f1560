/*
 * Gives Lua scripts access to the console: input history, command registration, text execution and
 * cvar lookup. Each body reads its arguments from fixed stack positions, pushes its results and
 * returns how many there are; a bad argument or an absent console ends the call with a thrown
 * error. The bodies are wrapped by LuaNative inside static descriptors, whose addresses the two
 * Register functions hand to the current Lua manager, so the descriptors must outlive that
 * registration.
 */
#include "lua/console_lua_functions.h"

#include <limits>
#include <memory>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "system/c_shell.h"

namespace {

// The same name must serve for pushing and for checking, because both the class tag and the
// metatable lookup are derived from it.
constexpr const char* kCvarClass = "Cvar";

CConsole& RequireConsole() {
    CConsole* console = CConsole::GetInstance();
    // LuaRaiseError throws, so the dereference below is reached only with a live console.
    if (console == nullptr) {
        LuaRaiseError("no console");
    }
    return *console;
}

int32_t HistoryAppend(lua_State* L, int32_t mode) {
    // The argument is read before the console is looked up, so a bad argument is reported even
    // when there is no console.
    const std::string line = LuaGetStringArg(L, 1);
    RequireConsole().AddInputHistory(mode, line);
    return 0;
}

int32_t ConsoleHistoryAppendBody(lua_State* L) {
    return HistoryAppend(L, CShell::kModeConsole);
}

int32_t ConsoleHistoryAppendLuaBody(lua_State* L) {
    return HistoryAppend(L, CShell::kModeLua);
}

// Every check that throws comes before the first CreateReference, so a call refused by them leaves
// no reference behind.
int32_t RegisterCommandBody(lua_State* L) {
    const std::string name = LuaGetStringArg(L, 1);
    int32_t minArgs = 0;
    // A third argument that is not numeric is ignored and leaves 0; a numeric string such as "2"
    // counts as a number.
    if (!lua_isnoneornil(L, 3) && lua_isnumber(L, 3)) {
        minArgs = LuaCheckInt32(L, 3);
    }
    LuaCheckFunction(L, 2);
    CLuaManager* lua = CLuaManager::GetInstance();
    CConsole& console = RequireConsole();
    if (lua == nullptr) {
        LuaRaiseError("no Lua manager");
    }
    LuaEnsureStack(L, 1);
    // A copy is referenced, so the arguments keep their positions and index 4 still means the help
    // function below.
    lua_pushvalue(L, 2);
    const int32_t function = lua->CreateReference(L);
    // The command receives -1 when argument 4 is not a function; a value of another type is not
    // reported.
    int32_t help = -1;
    if (lua_isfunction(L, 4)) {
        lua_pushvalue(L, 4);
        help = lua->CreateReference(L);
    }
    // A name held by another kind of element refuses the command, whose destruction then
    // frees both references again.
    console.AddLuaCommand(std::make_shared<CLuaConsoleCommand>(name, function, minArgs, help));
    return 0;
}

int32_t ConsoleExecuteBody(lua_State* L) {
    // The count of pushed strings is also the number of results Lua takes, so it is passed on
    // unchanged.
    return LuaExecuteConsoleText(L, LuaGetStringArg(L, 1));
}

int32_t GetCvarBody(lua_State* L) {
    const std::string name = LuaGetStringArg(L, 1);
    // An unknown name yields null here, which LuaPushObject turns into nil.
    CCvar* cvar = RequireConsole().FindCvar(name);
    // The cvar is keyed by its element address, as its destructor invalidates it.
    LuaPushObject(L, cvar != nullptr ? static_cast<CConsoleElement*>(cvar) : nullptr, kCvarClass);
    return 1;
}

int32_t CvarGetStringBody(lua_State* L) {
    // The userdata holds a CConsoleElement address, so it must be read back as that type before
    // the downcast; going straight from the untyped pointer to CCvar could give a wrong address.
    auto* element = LuaCheckLiveObject<CConsoleElement>(L, kCvarClass);
    LuaPushString(L, static_cast<CCvar*>(element)->ToString());
    return 1;
}

const CLuaFunctionDescriptor g_historyAppend("", "ConsoleHistoryAppend", "void", "string line",
                                             LuaNative<ConsoleHistoryAppendBody>);
const CLuaFunctionDescriptor g_historyAppendLua("", "ConsoleHistoryAppendLua", "void", "string line",
                                                LuaNative<ConsoleHistoryAppendLuaBody>);
const CLuaFunctionDescriptor g_registerCommand("Console", "RegisterCommand", "void",
                                               "string command, function, number minargs = 0, function help = nil",
                                               LuaNative<RegisterCommandBody>);
const CLuaFunctionDescriptor g_consoleExecute("Console", "Execute", "...", "string command",
                                              LuaNative<ConsoleExecuteBody>);
const CLuaFunctionDescriptor g_getCvar("Console", "GetCvar", "Cvar", "string name", LuaNative<GetCvarBody>);
const CLuaFunctionDescriptor g_cvarGetString(kCvarClass, "GetString", "string", "", LuaNative<CvarGetStringBody>,
                                             true);

}  // namespace

int32_t LuaExecuteConsoleText(lua_State* L, const std::string& text) {
    CConsole& console = RequireConsole();
    CConsoleContext context(console, console, nullptr);
    console.Execute(context, text);
    // Room for all results is reserved before the first push. The clamp keeps a huge count from
    // turning negative in the cast, so it ends in the stack overflow error.
    LuaEnsureStack(L, static_cast<int32_t>(std::min<size_t>(context.results.size(), INT32_MAX)));
    for (const CConsoleValue& result : context.results) {
        LuaPushString(L, std::string_view(result.bytes.data(), result.bytes.size()));
    }
    return static_cast<int32_t>(context.results.size());
}

void RegisterConsoleLuaFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    // Without a manager the console commands below are not added either.
    if (lua == nullptr) {
        return;
    }
    for (const CLuaFunctionDescriptor* descriptor :
         {&g_historyAppend, &g_historyAppendLua, &g_registerCommand, &g_consoleExecute}) {
        lua->RegisterFunction(descriptor);
    }
    // As console commands too, so the configuration file restores the histories.
    if (CConsole* console = CConsole::GetInstance()) {
        // The commands reuse the descriptors' native functions and require one argument, the
        // history line.
        for (const CLuaFunctionDescriptor* descriptor : {&g_historyAppend, &g_historyAppendLua}) {
            console->TryAddOwnedElement(
                std::make_shared<CLuaConsoleCommand>(descriptor->name, descriptor->function, 1));
        }
    }
}

void RegisterCvarLuaFunctions() {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunction(&g_getCvar);
        lua->RegisterFunction(&g_cvarGetString);
    }
}
