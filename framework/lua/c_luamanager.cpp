/*
 * Owns one Lua state and everything that runs in it: text chunks, stored functions kept under
 * number ids, and scripts that pause and are resumed by Frame. Open builds the state and its
 * registry tables, after which descriptors are installed and console commands feed text in. Plain
 * chunks and stored functions run through Call, which logs errors and restores the stack, while
 * RunScript gives a script a Lua thread of its own. Work that may raise Lua errors during setup
 * goes through RunProtected. A null state_ means there is no usable state, and the methods that
 * need one then return without doing anything.
 */
#include "lua/c_luamanager.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <new>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "lua/c_luaerror.h"
#include "lua/c_luascript.h"
#include "lua/lua_binding.h"
#include "system/c_system.h"

namespace {

// Registry keys: the addresses of these tokens, as light userdata.
char g_objectCacheToken;
// The values of these tokens are unused. Their distinct addresses are the keys, so they cannot
// clash with string keys such as class names or with the integer keys of luaL_ref in the same
// registry.
char g_databaseCacheToken;
char g_referenceTableToken;

// Set by MakeCurrent, not by the constructor. The console commands look the manager up here at
// each call and do nothing while it is null.
CLuaManager* g_currentManager = nullptr;

// ---- Functions that run under lua_cpcall (plain C API, no C++ object alive) -------------

void NewWeakTable(lua_State* L, void* key) {
    // The key stays at the bottom while the table and its metatable are built above it, because
    // lua_rawset needs key and value as the top two entries. The mode "v" makes the values weak:
    // an entry here does not keep its object alive.
    lua_pushlightuserdata(L, key);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int OpenLibraries(lua_State* L) {
    // The base library is opened under the name "coroutine": it opens the base functions
    // and the coroutine library together.
    static const luaL_Reg kLibraries[] = {
        {"coroutine", luaopen_base}, {"table", luaopen_table}, {"string", luaopen_string},
        {"math", luaopen_math},      {"package", luaopen_package}, {"io", luaopen_io},
        {"os", luaopen_os},          {"debug", luaopen_debug},
    };
    for (const luaL_Reg& library : kLibraries) {
        // An opener runs as a Lua function that gets its library name as argument. An error in one
        // of them leaves this whole function through lua_cpcall, and Open then closes the state
        // instead of keeping a half-filled one.
        lua_pushcfunction(L, library.func);
        lua_pushstring(L, library.name);
        lua_call(L, 1, 0);
    }
    NewWeakTable(L, &g_objectCacheToken);
    NewWeakTable(L, &g_databaseCacheToken);
    // Unlike the two caches this table is strong: a function stored by CreateReference must
    // survive garbage collection until ReleaseReference clears its slot.
    lua_pushlightuserdata(L, &g_referenceTableToken);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Carries the path through the single void pointer of lua_cpcall. It only borrows the characters,
// so the string behind it must live until the protected call returns.
struct PathText {
    const char* data;
    size_t size;
};

int SetPackagePath(lua_State* L) {
    const auto* text = static_cast<const PathText*>(lua_touserdata(L, 1));
    lua_getglobal(L, "package");
    // A script may have replaced or removed the global "package"; in that case the path is left
    // alone instead of raising an error.
    if (lua_istable(L, -1)) {
        lua_pushlstring(L, text->data, text->size);
        lua_setfield(L, -2, "path");
    }
    return 0;
}

// Leaves the global table name on top, creating it (and its package.loaded entry) when
// the global is not a table.
void PushGlobalTable(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    if (lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    static const luaL_Reg kNoFunctions[] = {{nullptr, nullptr}};
    // With an empty function list luaL_register just provides the table and leaves it on top, so
    // both ways out of this function add exactly one value to the stack.
    luaL_register(L, name, kNoFunctions);
}

// The finaliser of a class without one of its own: it only checks its argument, so Lua
// never deletes such objects (their native owners do).
int32_t DefaultFinaliserBody(lua_State* L) {
    // Upvalue 1 is the class name that InstallDescriptor bound to the closure. It is readable here
    // because LuaNative calls the body inside the same Lua call frame.
    LuaCheckObject(L, lua_tostring(L, lua_upvalueindex(1)));
    return 0;
}

// "__index" of a class with an index function: the class's own fields first, then the
// function. Plain C API, so Lua errors of the function pass through freely.
int IndexDispatcher(lua_State* L) {
    // Lua calls this with the object at 1 and the key at 2. The metatable and the looked-up value
    // come on top; when the value is nil both are popped, so that only object and key are left for
    // the index function.
    if (lua_getmetatable(L, 1)) {
        lua_pushvalue(L, 2);
        lua_gettable(L, -2);
        if (!lua_isnil(L, -1)) {
            return 1;
        }
        lua_pop(L, 2);
    }
    // The function is moved below its arguments, as lua_call expects. With object and key the
    // stack then holds three entries, so gettop - 1 passes 2 arguments.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// Chooses among three places: a plain global when the table name is empty, a field of a global
// table for a non-method, and the class metatable for a method. Values left on the stack at the
// end do no harm, since lua_cpcall discards them.
int InstallDescriptor(lua_State* L) {
    const auto* descriptor = static_cast<const CLuaFunctionDescriptor*>(lua_touserdata(L, 1));
    const char* table = descriptor->table.c_str();
    const char* name = descriptor->name.c_str();
    if (descriptor->table.empty()) {
        lua_pushcfunction(L, descriptor->function);
        lua_setglobal(L, name);
        return 0;
    }
    if (!descriptor->isMethod) {
        PushGlobalTable(L, table);
        lua_pushcfunction(L, descriptor->function);
        lua_setfield(L, -2, name);
        return 0;
    }
    // The class metatable is stored in the registry under the class name. The first method of a
    // class creates it, and later ones find it here and only add their field.
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        luaL_newmetatable(L, table);
        // The metatable becomes its own "__index", so methods stored in it are found on objects. A
        // later "__index" descriptor replaces this with IndexDispatcher, which still looks in the
        // metatable first.
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
        lua_pushstring(L, table);
        // Installed before the descriptor itself is looked at, so a "__gc" descriptor overwrites
        // it below, whether it is the first method of the class or a later one.
        lua_pushcclosure(L, LuaNative<DefaultFinaliserBody>, 1);
        lua_setfield(L, -2, "__gc");
        // The class's global table shares the metatable, so Class.Method and the class's
        // constants are reachable through it. Only a table gets it: a metatable set on any
        // other type would be shared by every value of that type.
        PushGlobalTable(L, table);
        lua_pushvalue(L, -2);
        lua_setmetatable(L, -2);
        lua_pop(L, 1);
    }
    // A finaliser gets the class name as upvalue 1, just as the default one does. The ordinary
    // methods below are stored without upvalues.
    if (descriptor->name == "__gc") {
        lua_pushstring(L, table);
        lua_pushcclosure(L, descriptor->function, 1);
        lua_setfield(L, -2, "__gc");
    } else if (descriptor->name == "__index") {
        // The descriptor's function becomes upvalue 1 of the dispatcher and is called only for
        // keys that the metatable does not hold.
        lua_pushcfunction(L, descriptor->function);
        lua_pushcclosure(L, IndexDispatcher, 1);
        lua_setfield(L, -2, "__index");
    } else {
        lua_pushcfunction(L, descriptor->function);
        lua_setfield(L, -2, name);
    }
    return 0;
}

struct NamespaceConstant {
    const char* table;
    const char* name;
    const void* token;
};

int InstallNamespaceConstant(lua_State* L) {
    const auto* constant = static_cast<const NamespaceConstant*>(lua_touserdata(L, 1));
    // Constants go into the class metatable, not into the global table. The metatable exists only
    // after a method of the class was registered, so RegisterFunctions has to come before
    // SetNamespaceConstant; otherwise the constant is silently dropped. File.READ, for example, is
    // then found through the metatable that the global File shares.
    lua_getfield(L, LUA_REGISTRYINDEX, constant->table);
    if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, const_cast<void*>(constant->token));
        lua_setfield(L, -2, constant->name);
    }
    return 0;
}

// The reference table on top of L; false (nothing pushed) without one.
bool PushReferenceTable(lua_State* L) {
    // Needs one free stack slot. Callers reserve room with lua_checkstack for this table and for
    // what they push on top of it.
    lua_pushlightuserdata(L, &g_referenceTableToken);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        return true;
    }
    lua_pop(L, 1);
    return false;
}

// A call result as console text.
std::string ResultText(lua_State* L, int index) {
    // The type is tested before any conversion, so a nil, table or function gives an empty string
    // and still takes its place in a result list. Strings are copied with their length, which
    // keeps embedded zero bytes.
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
        case LUA_TNUMBER: {
            size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            return std::string(bytes, length);
        }
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) ? "true" : "false";
        default:
            return std::string();
    }
}

// The argument of LuaDeleteCallback and LuaCallback: an unsigned decimal with 32-bit
// wrap-around of a '-' value, so "-1" stands for no reference.
int32_t ReferenceArg(const CConsoleContext& context) {
    return static_cast<int32_t>(StringToULong(context.GetArg(0)));
}

bool ReadTextFile(const CPath& path, std::string& text) {
    CTextFile file(path, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    // Read takes a 32-bit count, so a longer file is cut to that limit. The text is then shrunk to
    // the number of bytes Read returned, which leaves no zero filling at its end. An empty file
    // still counts as read.
    const uint64_t length = std::min<uint64_t>(file.GetLength(), std::numeric_limits<uint32_t>::max());
    text.assign(static_cast<size_t>(length), '\0');
    text.resize(file.Read(text.data(), static_cast<uint32_t>(length)));
    return true;
}

// ---- Console commands -------------------------------------------------------------------

void CmdLuaFunctions(CConsoleContext&) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->PrintFunctions();
    }
}

void CmdLua(CConsoleContext& context) {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    // A single argument is taken as it stands; several are joined back into one text, so Lua code
    // that the console split into words still forms one chunk.
    const std::string text = context.GetArgCount() == 1 ? context.GetArg(0) : context.JoinArgs();
    std::vector<std::string> results;
    lua->RunText(text, context.console->GetLuaChunkName(), {}, &results);
    for (const std::string& result : results) {
        context.AddResult(result);
    }
}

void CmdLuaYield(CConsoleContext& context) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        // The empty chunk name is handed on to the script together with the text. No results come
        // back, since the script may still be paused when this returns.
        lua->RunScript(context.GetArg(0), std::string());
    }
}

void CmdLuaFile(CConsoleContext& context) {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    const CPath path(context.GetArg(0), CPath::kFramework);
    std::string text;
    if (!ReadTextFile(path, text)) {
        LOG_LINE << "File not found." << kEndLine;
        return;
    }
    std::vector<std::string> args;
    // Argument 0 is the file name, so the chunk's own arguments start at 1 and reach it as "...".
    // The "@" in front of the chunk name tells Lua that it is a file name, which error messages
    // then show as such.
    for (int32_t i = 1; i < context.GetArgCount(); ++i) {
        args.push_back(context.GetArg(i));
    }
    lua->RunText(text, "@" + path.GetText(), args, nullptr);
}

void CmdLuaFileYield(CConsoleContext& context) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RunFile(CPath(context.GetArg(0), CPath::kFramework), true, {});
    }
}

void CmdLuaManagerPrintStackSize(CConsoleContext&) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->PrintStack();
    }
}

void CmdLuaBinaryFile(CConsoleContext& context) {
    // Only names the file; binary chunks are never loaded.
    const CPath path(context.GetArg(0), CPath::kFramework);
    (void)path;
}

void CmdLuaStoreScript(CConsoleContext& context) {
    CLuaManager* lua = CLuaManager::GetInstance();
    // A failed store gives -1, which is printed unsigned as 4294967295. Ids that were handed out
    // are positive and print unchanged.
    const int32_t id = lua != nullptr ? lua->StoreChunk(context.GetArg(0)) : -1;
    context.AddResult(std::to_string(static_cast<uint32_t>(id)));
}

void CmdLuaDeleteCallback(CConsoleContext& context) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->ReleaseReference(ReferenceArg(context));
    }
}

void CmdLuaCallback(CConsoleContext& context) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->CallReference(ReferenceArg(context));
    }
}

// The commands have static storage, so the addresses that RegisterConsoleCommands passes to the
// console stay valid until the program ends.
CConsoleCommand g_cmdLuaFunctions("LuaFunctions", CmdLuaFunctions, 0);
CConsoleCommand g_cmdLua("Lua", CmdLua, 1);
CConsoleCommand g_cmdLuaYield("LuaYield", CmdLuaYield, -1);
CConsoleCommand g_cmdLuaFile("LuaFile", CmdLuaFile, 1);
CConsoleCommand g_cmdLuaFileYield("LuaFileYield", CmdLuaFileYield, 1);
CConsoleCommand g_cmdLuaManagerPrintStackSize("LuaManagerPrintStackSize", CmdLuaManagerPrintStackSize, 0);
CConsoleCommand g_cmdLuaBinaryFile("LuaBinaryFile", CmdLuaBinaryFile, 1);
CConsoleCommand g_cmdLuaStoreScript("LuaStoreScript", CmdLuaStoreScript, -1);
CConsoleCommand g_cmdLuaDeleteCallback("LuaDeleteCallback", CmdLuaDeleteCallback, 1);
CConsoleCommand g_cmdLuaCallback("LuaCallback", CmdLuaCallback, 1);

}  // namespace

// ---- Construction -------------------------------------------------------------------------

CLuaManager& CLuaManager::CreateInstance(const std::string& rootDirectory) {
    // Lives in static storage and is never destroyed; the core closes its state.
    alignas(CLuaManager) static unsigned char storage[sizeof(CLuaManager)];
    static CLuaManager* instance = nullptr;
    // rootDirectory matters only in the call that creates the manager. Later calls return the
    // existing one unchanged and do not make it current again.
    if (instance == nullptr) {
        instance = ::new (static_cast<void*>(storage)) CLuaManager(rootDirectory);
        instance->MakeCurrent();
    }
    return *instance;
}

CLuaManager* CLuaManager::GetInstance() {
    return g_currentManager;
}

CLuaManager::CLuaManager(const std::string& rootDirectory) {
    const auto start = std::chrono::steady_clock::now();
    // Counts milliseconds from construction on a clock that is never set back, so wake times
    // compared in Frame do not jump when the system time changes.
    clock_ = [start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    Open(rootDirectory);
}

CLuaManager::~CLuaManager() {
    Close();
    // Another manager may have become current in the meantime. The global pointer and the
    // console's pointer are therefore cleared separately, and only where they still name this one.
    if (g_currentManager == this) {
        g_currentManager = nullptr;
    }
    if (GetConsoleLua() == this) {
        SetConsoleLua(nullptr);
    }
}

void CLuaManager::Open(const std::string& rootDirectory) {
    state_ = luaL_newstate();
    if (state_ == nullptr) {
        LOG_LINE << "The Lua state could not be created." << kEndLine;
        return;
    }
    // On failure the state is closed and state_ reset, so that later calls see no state rather
    // than one without libraries or reference table.
    if (!RunProtected(OpenLibraries, nullptr)) {
        LOG_LINE << "The Lua libraries could not be opened." << kEndLine;
        lua_close(state_);
        state_ = nullptr;
        return;
    }
    // Lua's own search path is saved before any directory is added. AddScriptDirectory builds on
    // this copy each time, so directories replace one another and do not pile up.
    lua_getglobal(state_, "package");
    if (lua_istable(state_, -1)) {
        lua_getfield(state_, -1, "path");
        if (lua_isstring(state_, -1)) {
            savedPackagePath_ = lua_tostring(state_, -1);
        }
        lua_pop(state_, 1);
    }
    lua_pop(state_, 1);
    AddScriptDirectory(rootDirectory);
}

void CLuaManager::MakeCurrent() {
    g_currentManager = this;
    SetConsoleLua(this);
}

void CLuaManager::SetClock(Clock clock) {
    // An empty clock is ignored and the old one stays, because GetMilliseconds calls clock_
    // without testing it.
    if (clock) {
        clock_ = std::move(clock);
    }
}

uint64_t CLuaManager::GetMilliseconds() const {
    return clock_();
}

void CLuaManager::FollowRootDirectory(CSystem& system) {
    // The handler captures no manager and asks for the current one when the root changes. It thus
    // follows MakeCurrent and does nothing once no manager is left.
    system.SetRootChangedHandler([](const std::string& rootDirectory) {
        if (CLuaManager* lua = CLuaManager::GetInstance()) {
            lua->AddScriptDirectory(rootDirectory);
        }
    });
}

bool CLuaManager::RunProtected(lua_CFunction fn, void* data) {
    if (state_ == nullptr) {
        return false;
    }
    // fn finds data as light userdata at index 1. lua_cpcall leaves nothing behind on success, but
    // an error value on failure; ReportErrorOn pops that only when it is text, so the old top is
    // restored in any case.
    const int top = lua_gettop(state_);
    if (lua_cpcall(state_, fn, data) != 0) {
        ReportErrorOn(state_);
        lua_settop(state_, top);
        return false;
    }
    return true;
}

// ---- Installation ---------------------------------------------------------------------

void CLuaManager::AddScriptDirectory(const std::string& directory) {
    if (state_ == nullptr) {
        return;
    }
    // The directory must end with its separator, since "?.lua" is appended directly. With a saved
    // path "./?.lua" and the directory "scripts/" the result is "./?.lua;scripts/?.lua"; a later
    // call with "mods/" gives "./?.lua;mods/?.lua".
    const std::string path = savedPackagePath_ + ";" + directory + "?.lua";
    PathText text{path.data(), path.size()};
    RunProtected(SetPackagePath, &text);
}

void CLuaManager::RegisterFunction(const CLuaFunctionDescriptor* descriptor) {
    if (state_ == nullptr || descriptor == nullptr || descriptor->function == nullptr) {
        return;
    }
    // Only the pointer is kept, and PrintFunctions reads it later, so the descriptor must outlive
    // the manager. It is recorded before the installation and is therefore listed even if that
    // fails.
    descriptors_.push_back(descriptor);
    RunProtected(InstallDescriptor, const_cast<CLuaFunctionDescriptor*>(descriptor));
}

void CLuaManager::SetNamespaceConstant(const std::string& table, const std::string& name, const void* token) {
    // The struct borrows both names for the length of the protected call. The token is stored as a
    // bare address, and that address is what scripts hold and compare.
    NamespaceConstant constant{table.c_str(), name.c_str(), token};
    RunProtected(InstallNamespaceConstant, &constant);
}

void CLuaManager::RegisterConsoleCommands() {
    CConsole* console = CConsole::GetInstance();
    if (console == nullptr) {
        return;
    }
    for (CConsoleCommand* command :
         {&g_cmdLuaFunctions, &g_cmdLua, &g_cmdLuaYield, &g_cmdLuaFile, &g_cmdLuaFileYield,
          &g_cmdLuaManagerPrintStackSize, &g_cmdLuaBinaryFile, &g_cmdLuaStoreScript, &g_cmdLuaDeleteCallback,
          &g_cmdLuaCallback}) {
        console->AddElement(command);
    }
}

// ---- Calls and references -----------------------------------------------------------

int32_t CLuaManager::Call(lua_State* L, int32_t nargs, std::vector<std::string>* results) {
    // The function and its nargs arguments must lie on top of L, which may be a thread of the
    // state and not just the main one. If they do not, an error status is returned and the stack
    // stays untouched.
    if (L == nullptr || state_ == nullptr || nargs < 0 || lua_gettop(L) < nargs + 1) {
        return LUA_ERRRUN;
    }
    // The height below the function. With 5 entries and 2 arguments base is 2: the function lies
    // at 3, its arguments at 4 and 5, and the results start again at 3. Every later way out cuts
    // the stack back to base, so function, arguments and results are consumed.
    const int base = lua_gettop(L) - nargs - 1;
    const int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    // A yield is not an error and is not logged; the caller learns of it from the status alone.
    if (status == LUA_YIELD) {
        lua_settop(L, base);
        return status;
    }
    if (status != 0) {
        ReportErrorOn(L);
        lua_settop(L, base);
        return status;
    }
    if (results != nullptr) {
        for (int i = base + 1; i <= lua_gettop(L); ++i) {
            results->push_back(ResultText(L, i));
        }
    }
    lua_settop(L, base);
    return status;
}

int32_t CLuaManager::CreateReference(lua_State* L) {
    if (L == nullptr) {
        L = state_;
    }
    if (L == nullptr || state_ == nullptr) {
        return -1;
    }
    // The value to store lies on top of L. From here on it is popped on failure as well as on
    // success, so callers need no cleanup of their own.
    if (!lua_checkstack(L, 2) || !PushReferenceTable(L)) {
        lua_pop(L, 1);
        return -1;
    }
    int32_t id = -1;
    // Released ids are used again before new ones, the last released first. With 1, 2 and 3 handed
    // out and 2 released, the next reference gets 2 and the one after it gets 4. An id kept past
    // its release can therefore come to mean another value.
    if (!freeReferences_.empty()) {
        id = freeReferences_.back();
        freeReferences_.pop_back();
    } else if (nextReference_ < std::numeric_limits<int32_t>::max()) {
        id = nextReference_++;
    } else {
        LOG_LINE << "No Lua reference ids are left." << kEndLine;
        lua_pop(L, 2);
        return -1;
    }
    // The table is on top and the value just below it, so -2 is the value. lua_rawseti pops the
    // copy, and the final pop removes both table and original.
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, id);
    lua_pop(L, 2);
    return id;
}

bool CLuaManager::PushReference(lua_State* L, int32_t id) {
    // Success adds exactly one value to L; failure leaves the stack as it was. The id may have
    // been created on another thread, since all threads of a state share the registry.
    if (L == nullptr || state_ == nullptr || id <= 0 || !lua_checkstack(L, 2) || !PushReferenceTable(L)) {
        return false;
    }
    lua_rawgeti(L, -1, id);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
        return false;
    }
    // Takes out the reference table from under the value, so that only the value is left.
    lua_remove(L, -2);
    return true;
}

void CLuaManager::ReleaseReference(int32_t id) {
    if (id <= 0 || state_ == nullptr || !lua_checkstack(state_, 3) || !PushReferenceTable(state_)) {
        return;
    }
    lua_rawgeti(state_, -1, id);
    // An id goes to the free list only if its slot was filled. Releasing it twice would otherwise
    // list it twice, and two later references would share one slot.
    const bool held = !lua_isnil(state_, -1);
    lua_pop(state_, 1);
    if (held) {
        lua_pushnil(state_);
        lua_rawseti(state_, -2, id);
        freeReferences_.push_back(id);
    }
    lua_pop(state_, 1);
}

void CLuaManager::CallReference(int32_t id) {
    // The slot keeps its function, so the same id can be called again until it is released.
    if (PushReference(state_, id)) {
        Call(state_, 0, nullptr);
    }
}

// ---- Running Lua ----------------------------------------------------------------------

int32_t CLuaManager::StoreChunk(const std::string& text) {
    if (state_ == nullptr) {
        return -1;
    }
    // The text is compiled but not run, and it also serves as its own chunk name. On success the
    // function lies on top, where CreateReference takes it; on failure ReportError logs and pops
    // the message.
    if (luaL_loadbuffer(state_, text.data(), text.size(), text.c_str()) != 0) {
        ReportError();
        return -1;
    }
    return CreateReference(state_);
}

void CLuaManager::RunText(const std::string& text, const std::string& chunkName, const std::vector<std::string>& args,
                          std::vector<std::string>* results) {
    if (state_ == nullptr) {
        return;
    }
    const int base = lua_gettop(state_);
    const std::string& name = chunkName.empty() ? text : chunkName;
    if (luaL_loadbuffer(state_, text.data(), text.size(), name.c_str()) != 0) {
        ReportErrorOn(state_);
        lua_settop(state_, base);
        return;
    }
    // The size is tested before it is narrowed to int, and the room for all arguments is reserved
    // at once, because LuaPushString in the loop is called without a further check.
    if (args.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1) ||
        !lua_checkstack(state_, static_cast<int>(args.size()) + 1)) {
        LOG_LINE << "Too many arguments for a Lua chunk." << kEndLine;
        lua_settop(state_, base);
        return;
    }
    for (const std::string& arg : args) {
        LuaPushString(state_, arg);
    }
    // Call removes the function and its arguments again, so the stack is back at base without
    // another lua_settop.
    Call(state_, static_cast<int32_t>(args.size()), results);
}

void CLuaManager::RunScript(const std::string& text, const std::string& chunkName) {
    CLuaScript* script = NewScript();
    if (script == nullptr) {
        return;
    }
    script->Run(text, chunkName);
    // A script that failed to load or ran to its end in Run is deleted at once. One that paused
    // stays in scripts_, and Frame resumes it when its wake time has come.
    if (script->HasLoadFailed() || script->IsFinished()) {
        DeleteScript(script);
    }
}

void CLuaManager::RunFile(const CPath& path, bool asScript, const std::vector<std::string>& args) {
    std::string text;
    if (!ReadTextFile(path, text)) {
        LOG_LINE << "File not found." << kEndLine;
        return;
    }
    const std::string chunkName = "@" + path.GetText();
    if (asScript) {
        // Arguments reach the file only when it runs as a plain chunk; on this path args is not
        // used.
        RunScript(text, chunkName);
    } else {
        RunText(text, chunkName, args, nullptr);
    }
}

// Collects input that arrives line by line until it forms a whole chunk. True means that a chunk
// was run, even if the call itself then failed. False means that more text is needed or that the
// text was rejected; chunkComplete_ tells the two apart, being false only while input is pending.
bool CLuaManager::RunChunk(const std::string& text, std::vector<std::string>* results) {
    if (state_ == nullptr) {
        return false;
    }
    std::string chunk;
    if (chunkComplete_) {
        chunk = text;
        chunkComplete_ = false;
    } else {
        // After "for i = 1, 2 do" was kept as unfinished, the text "print(i) end" gives a two-line
        // chunk that is compiled again from its start. The line break keeps the last word of one
        // input from running into the next.
        chunk = pendingChunk_ + "\n" + text;
    }
    const int base = lua_gettop(state_);
    // The "=" makes Lua show the name as plain "buffer" in messages.
    const int status = luaL_loadbuffer(state_, chunk.data(), chunk.size(), "=buffer");
    if (status == LUA_ERRSYNTAX) {
        // A chunk that only needs more text fails at its end: the message ends with the
        // one mention of '<eof>'.
        static constexpr std::string_view kEof = "'<eof>'";
        size_t length = 0;
        const char* message = lua_tolstring(state_, -1, &length);
        const std::string_view text_(message != nullptr ? message : "", message != nullptr ? length : 0);
        const size_t at = text_.find(kEof);
        // The position matters, not just the mention: "'<eof>' expected near 'end'" also names it,
        // but at the front, and is a real syntax error that more text cannot cure. The view points
        // into Lua's string, so it must not be used after lua_settop.
        if (at != std::string_view::npos && at + kEof.size() == text_.size()) {
            pendingChunk_ = std::move(chunk);
            lua_settop(state_, base);
            return false;
        }
    }
    if (status != 0) {
        ReportErrorOn(state_);
        lua_settop(state_, base);
        chunkComplete_ = true;
        pendingChunk_.clear();
        return false;
    }
    // The pending state is reset before the call, so code in the chunk that comes back to RunChunk
    // starts a fresh chunk and does not extend this one.
    chunkComplete_ = true;
    pendingChunk_.clear();
    Call(state_, 0, results);
    return true;
}

bool CLuaManager::RunChunk(const std::string& text, std::vector<std::string>& results) {
    return RunChunk(text, &results);
}

// ---- Scripts ----------------------------------------------------------------------------

CLuaScript* CLuaManager::NewScript() {
    if (state_ == nullptr || !lua_checkstack(state_, 1)) {
        return nullptr;
    }
    lua_State* thread = lua_newthread(state_);
    // The registry reference keeps the thread from being collected while its script exists;
    // luaL_ref also pops it off the main stack. Whoever ends the script must give the anchor back
    // with luaL_unref, as DeleteScript and Frame do.
    const int anchor = luaL_ref(state_, LUA_REGISTRYINDEX);
    scripts_.push_back(std::make_unique<CLuaScript>(thread, anchor, this));
    return scripts_.back().get();
}

// Takes the script out of the walk of Frame without destroying it. Its anchor stays in place, so
// its thread lives on until DeleteScript is called for it.
void CLuaManager::RemoveScript(CLuaScript* script) {
    const auto it = std::find_if(scripts_.begin(), scripts_.end(),
                                 [script](const std::unique_ptr<CLuaScript>& entry) { return entry.get() == script; });
    if (it != scripts_.end()) {
        (void)it->release();  // the caller owns the script from now on
        scripts_.erase(it);
    }
}

void CLuaManager::DeleteScript(CLuaScript* script) {
    if (script == nullptr) {
        return;
    }
    if (currentScript_ == script) {
        currentScript_ = nullptr;
    }
    if (state_ != nullptr) {
        // The anchor is read from the script, so this has to happen before the script is destroyed
        // below. After Close there is no state any more and nothing to unreference.
        luaL_unref(state_, LUA_REGISTRYINDEX, script->GetAnchor());
    }
    const auto it = std::find_if(scripts_.begin(), scripts_.end(),
                                 [script](const std::unique_ptr<CLuaScript>& entry) { return entry.get() == script; });
    if (it != scripts_.end()) {
        scripts_.erase(it);
    } else {
        std::unique_ptr<CLuaScript> owned(script);  // already taken out with RemoveScript
    }
}

void CLuaManager::Frame() {
    if (state_ == nullptr) {
        return;
    }
    // The time is taken once, so all scripts of one walk are measured against the same moment,
    // however long a resumed one runs. At 1000 a script with wake time 1000 is resumed and one
    // with 1001 waits.
    const uint64_t now = GetMilliseconds();
    // By index: scripts that a resumed script starts are appended and visited in this walk.
    for (size_t i = 0; i < scripts_.size();) {
        CLuaScript* script = scripts_[i].get();
        if (now < script->GetWakeTime()) {
            ++i;
            continue;
        }
        const bool paused = script->Resume();
        // The resumed script may have started or ended others: find it again.
        if (i >= scripts_.size() || scripts_[i].get() != script) {
            const auto it =
                std::find_if(scripts_.begin(), scripts_.end(),
                             [script](const std::unique_ptr<CLuaScript>& entry) { return entry.get() == script; });
            if (it == scripts_.end()) {
                // The script was removed while it ran, so it is not touched again. The index stays
                // as it is, because a later script may have moved into this place.
                continue;
            }
            i = static_cast<size_t>(it - scripts_.begin());
        }
        if (paused) {
            ++i;
            continue;
        }
        // The script has ended. This does the work of DeleteScript, but with the index already
        // known; the next script moves into place i, which is why i is not advanced.
        luaL_unref(state_, LUA_REGISTRYINDEX, script->GetAnchor());
        if (currentScript_ == script) {
            currentScript_ = nullptr;
        }
        scripts_.erase(scripts_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// ---- Reporting --------------------------------------------------------------------------

void CLuaManager::ReportErrorOn(lua_State* L) {
    const int type = lua_type(L, -1);
    // An error value that is not text, such as a table, is neither logged nor popped. Callers that
    // need a clean stack therefore restore the height themselves.
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return;
    }
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    LOG_LINE << TextSpan(message, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX))) << kEndLine;
    lua_pop(L, 1);
}

void CLuaManager::ReportError() {
    if (state_ != nullptr) {
        ReportErrorOn(state_);
    }
}

void CLuaManager::PrintFunctions() const {
    std::vector<const CLuaFunctionDescriptor*> globals;
    std::vector<const CLuaFunctionDescriptor*> members;
    for (const CLuaFunctionDescriptor* descriptor : descriptors_) {
        (descriptor->table.empty() ? globals : members).push_back(descriptor);
    }
    const auto byName = [](const CLuaFunctionDescriptor* a, const CLuaFunctionDescriptor* b) { return a->name < b->name; };
    const auto byTableAndName = [](const CLuaFunctionDescriptor* a, const CLuaFunctionDescriptor* b) {
        return a->table != b->table ? a->table < b->table : a->name < b->name;
    };
    const auto sameEntry = [](const CLuaFunctionDescriptor* a, const CLuaFunctionDescriptor* b) {
        return a->table == b->table && a->name == b->name;
    };
    // The stable sort keeps entries with equal names in the order of their registration, so
    // std::unique keeps the first registered of them. Sorting has to come first, since std::unique
    // only compares neighbours.
    std::stable_sort(globals.begin(), globals.end(), byName);
    globals.erase(std::unique(globals.begin(), globals.end(), sameEntry), globals.end());
    std::stable_sort(members.begin(), members.end(), byTableAndName);
    members.erase(std::unique(members.begin(), members.end(), sameEntry), members.end());

    const auto printLine = [](const CLuaFunctionDescriptor* d) {
        LOG_LINE << "  " << d->returns << " " << d->name << "(" << d->arguments << ")" << kEndLine;
    };
    LOG_LINE << "Global functions" << kEndLine;
    for (const CLuaFunctionDescriptor* descriptor : globals) {
        printLine(descriptor);
    }
    // The members are sorted by table, so those of one table form the run from first to end. Each
    // run is walked twice, functions before methods, and a heading is printed only when a matching
    // entry turns up. File, for example, gives "File library" with Open and then "File members"
    // with its methods.
    for (size_t first = 0; first < members.size();) {
        size_t end = first;
        while (end < members.size() && members[end]->table == members[first]->table) {
            ++end;
        }
        for (const bool methods : {false, true}) {
            bool headed = false;
            for (size_t i = first; i < end; ++i) {
                if (members[i]->isMethod != methods) {
                    continue;
                }
                if (!headed) {
                    LOG_LINE << members[first]->table << (methods ? " members" : " library") << kEndLine;
                    headed = true;
                }
                printLine(members[i]);
            }
        }
        first = end;
    }
}

void CLuaManager::PrintStack() {
    if (state_ == nullptr) {
        return;
    }
    const int top = lua_gettop(state_);
    for (int i = 1; i <= top; ++i) {
        LOG_LINE << i << ": " << kEndLine;
        const int type = lua_type(state_, i);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            size_t length = 0;
            const char* text = lua_tolstring(state_, i, &length);
            LOG_LINE << TextSpan(text, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX))) << kEndLine;
        } else if (type == LUA_TNIL) {
            LOG_LINE << "nil" << kEndLine;
        } else if (type == LUA_TBOOLEAN) {
            LOG_LINE << (lua_toboolean(state_, i) ? "true" : "false") << kEndLine;
        } else {
            char address[32];
            // Two characters of prefix, 16 digits and the closing zero take 19 bytes of the 32.
            std::snprintf(address, sizeof(address), "0x%016" PRIxPTR,
                          reinterpret_cast<uintptr_t>(lua_topointer(state_, i)));
            LOG_LINE << lua_typename(state_, type) << ":" << address << kEndLine;
        }
        LOG_LINE << kEndLine;
    }
    LOG_LINE << top << kEndLine;
}

void CLuaManager::Close() {
    if (state_ == nullptr) {
        return;
    }
    currentScript_ = nullptr;
    // Finalisers of remaining objects run inside lua_close, while state_ is still set and the
    // scripts still exist. Only afterwards is the rest reset: ids and pending text belong to the
    // closed state. A second Close returns at the top.
    lua_close(state_);
    state_ = nullptr;
    scripts_.clear();
    freeReferences_.clear();
    nextReference_ = 1;
    chunkComplete_ = true;
    pendingChunk_.clear();
}

void* CLuaManager::GetObjectCacheKey() {
    return &g_objectCacheToken;
}

void* CLuaManager::GetDatabaseCacheKey() {
    return &g_databaseCacheToken;
}

// ---- The console's Lua side -------------------------------------------------------------

int32_t CLuaManager::CallElement(CConsoleElement& element, lua_State* L) {
    if (element.GetKind() == CConsoleElement::kKindCvar) {
        auto& cvar = static_cast<CCvar&>(element);
        // A given argument is assigned first and the value is read back afterwards, so the caller
        // gets the text the cvar holds after the change. Without an argument this is a plain read.
        if (lua_gettop(L) >= 1) {
            cvar.FromString(LuaGetStringArg(L, 1));
        }
        LuaEnsureStack(L, 1);
        LuaPushString(L, cvar.ToString());
        return 1;
    }
    auto* command = dynamic_cast<CConsoleCommand*>(&element);
    CConsole* console = CConsole::GetInstance();
    if (command == nullptr || console == nullptr) {
        return 0;
    }
    CConsoleContext context(*console, *console);
    const int count = lua_gettop(L);
    // Arguments become text by position; a nil or table turns into an empty argument and does not
    // shift those behind it.
    for (int i = 1; i <= count; ++i) {
        context.args.emplace_back(ResultText(L, i));
    }
    command->Execute(context);
    // Room for all results is reserved before the first is pushed, since a command can return more
    // values than a native function's guaranteed stack holds.
    LuaEnsureStack(L, static_cast<int32_t>(std::min<size_t>(context.results.size(), INT32_MAX)));
    for (const CConsoleValue& result : context.results) {
        LuaPushString(L, std::string_view(result.bytes.data(), result.bytes.size()));
    }
    return static_cast<int32_t>(context.results.size());
}

void CLuaManager::OnCvarDestroyed(CCvar& cvar) {
    // The cvar is passed as a CConsoleElement pointer on purpose: a base class pointer can hold a
    // different address from the CCvar pointer, so the cast must stay.
    LuaInvalidateObject(state_, static_cast<CConsoleElement*>(&cvar), "Cvar");
}
