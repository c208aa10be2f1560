#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "console/i_consolelua.h"
#include "lua/c_luafunctiondescriptor.h"

class CLuaScript;
class CPath;
class CSystem;

// Owns the program's one Lua state: installs the framework's native Lua functions, keeps
// Lua values alive for native code under reference ids, runs Lua text, files, coroutine
// scripts and console input, and resumes waiting scripts from the frame loop.
class CLuaManager : public IConsoleLua {
public:
    // The core's milliseconds since start-up, refreshed once per frame; scripts' wake times
    // are measured on it.
    using Clock = std::function<uint64_t()>;

    // Builds the program's manager in static storage (once, never destroyed) and makes it
    // current. rootDirectory is the system layer's root folder (it ends in '/').
    static CLuaManager& CreateInstance(const std::string& rootDirectory);
    // The current manager, or null before there is one.
    static CLuaManager* GetInstance();

    // Opens the state and the standard libraries and adds rootDirectory to the module path.
    // Without a state (creation failed) every operation that needs one does nothing.
    explicit CLuaManager(const std::string& rootDirectory);
    ~CLuaManager() override;
    CLuaManager(const CLuaManager&) = delete;
    CLuaManager& operator=(const CLuaManager&) = delete;

    // From now on GetInstance, the console's Lua side (console Lua input, scripts calling
    // console elements, cvar objects) and the Lua functions use this manager.
    void MakeCurrent();

    // Sets the clock that Frame and the script functions read (a steady clock from
    // construction until then).
    void SetClock(Clock clock);
    uint64_t GetMilliseconds() const;

    // Keeps the module path on the system layer's root folder whenever it changes.
    void FollowRootDirectory(CSystem& system);

    // ---- Installation ---------------------------------------------------------------------

    // package.path becomes the libraries' own path + ";" + directory + "?.lua".
    void AddScriptDirectory(const std::string& directory);
    // Installs one descriptor (kept by pointer; it must live as long as the manager).
    void RegisterFunction(const CLuaFunctionDescriptor* descriptor);
    // Installs each descriptor of a static table, in order.
    template <size_t N>
    void RegisterFunctions(const CLuaFunctionDescriptor (&descriptors)[N]) {
        for (const CLuaFunctionDescriptor& descriptor : descriptors) {
            RegisterFunction(&descriptor);
        }
    }
    // Stores token as the light-userdata field name of the class metatable registry[table]
    // (installed before), so scripts read it as table.name.
    void SetNamespaceConstant(const std::string& table, const std::string& name, const void* token);
    // Adds the manager's console commands to the current console.
    void RegisterConsoleCommands();

    // ---- Calls and references -----------------------------------------------------------

    // Calls the function below nargs arguments on L protected and returns Lua's status
    // (0 success, 1 yielded, else an error, which is reported). With results, each result
    // is appended as text (strings as they are, numbers "%.14g", booleans "true"/"false",
    // anything else empty). Except after a yield the stack ends just below the function; a
    // yield cuts it back there too.
    int32_t Call(lua_State* L, int32_t nargs, std::vector<std::string>* results);
    // Stores the value on top of L (null: the manager's own state) under a new reference id
    // and pops it. Ids freed last are reused first. -1 without a state.
    int32_t CreateReference(lua_State* L = nullptr);
    // Pushes the value kept under id; false, with nothing pushed, when there is none.
    bool PushReference(lua_State* L, int32_t id);
    // Frees id (-1 and ids that hold nothing are ignored, so an id is freed once).
    void ReleaseReference(int32_t id);
    // Calls the referenced function without arguments or results; errors are reported.
    void CallReference(int32_t id);

    // ---- Running Lua ----------------------------------------------------------------------

    // Compiles text (its own chunk name) and keeps the function under a new reference id;
    // -1 after reporting a compile error.
    int32_t StoreChunk(const std::string& text);
    // Compiles text as chunk chunkName (text itself when empty) and calls it with the
    // arguments as strings; a compile error is reported and nothing runs.
    void RunText(const std::string& text, const std::string& chunkName, const std::vector<std::string>& args,
                 std::vector<std::string>* results);
    // Runs text as a new coroutine script; it stays only when it paused.
    void RunScript(const std::string& text, const std::string& chunkName);
    // Runs a text file: as a script, or as plain text with the arguments. Logs "File not
    // found." when it does not open.
    void RunFile(const CPath& path, bool asScript, const std::vector<std::string>& args);
    // One line of console Lua input, joined to an unfinished chunk before it (chunk name
    // "=buffer"); true when a chunk ran.
    bool RunChunk(const std::string& text, std::vector<std::string>* results);

    // ---- Scripts ----------------------------------------------------------------------------

    // Makes a script on a new anchored coroutine and appends it to the list.
    CLuaScript* NewScript();
    // Takes the script out of the list without deleting it.
    void RemoveScript(CLuaScript* script);
    // Releases the script's coroutine, takes it out of the list and deletes it.
    void DeleteScript(CLuaScript* script);
    // Resumes every listed script whose wake time has come; removes those that end.
    void Frame();
    CLuaScript* GetCurrentScript() const { return currentScript_; }
    void SetCurrentScript(CLuaScript* script) { currentScript_ = script; }
    const std::vector<std::unique_ptr<CLuaScript>>& GetScripts() const { return scripts_; }

    // ---- Reporting --------------------------------------------------------------------------

    // Logs the error value on top of the manager's stack when it is a string or a number,
    // and pops it; other values stay.
    void ReportError();
    // The LuaFunctions and LuaManagerPrintStackSize listings.
    void PrintFunctions() const;
    void PrintStack();

    // Closes the state (every remaining userdata is finalised); later operations do nothing.
    void Close();

    lua_State* GetState() const { return state_; }
    bool IsChunkComplete() const override { return chunkComplete_; }
    const std::vector<const CLuaFunctionDescriptor*>& GetDescriptors() const { return descriptors_; }

    // Registry keys (light userdata) of the weak-valued object cache and database cache.
    static void* GetObjectCacheKey();
    static void* GetDatabaseCacheKey();

    // ---- The console's Lua side -------------------------------------------------------------
    bool RunChunk(const std::string& text, std::vector<std::string>& results) override;
    // Runs a console command or variable for a script. Called from the body of a native Lua
    // function: a bad value for a variable throws CLuaError, which that body's wrapper raises.
    int32_t CallElement(CConsoleElement& element, lua_State* L) override;
    void OnCvarDestroyed(CCvar& cvar) override;

private:
    void Open(const std::string& rootDirectory);
    // Runs fn under lua_cpcall with data as its light-userdata argument; false (the error
    // reported) when it raised an error.
    bool RunProtected(lua_CFunction fn, void* data);
    // Logs the error value on top of L when it is a string or a number, and pops it.
    static void ReportErrorOn(lua_State* L);

    lua_State* state_ = nullptr;
    CLuaScript* currentScript_ = nullptr;
    std::vector<std::unique_ptr<CLuaScript>> scripts_;
    int32_t nextReference_ = 1;
    std::vector<int32_t> freeReferences_;
    std::vector<const CLuaFunctionDescriptor*> descriptors_;
    bool chunkComplete_ = true;
    std::string pendingChunk_;  // the unfinished console chunk while chunkComplete_ is false
    std::string savedPackagePath_;
    Clock clock_;
};
