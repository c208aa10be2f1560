/*
 * Bodies of script functions that answer questions about paths and directories. A body reads its
 * arguments from the Lua stack, turns path texts into CPath values, asks the path or the file
 * manager, and pushes one result once LuaEnsureStack has made room. A bad argument leaves the body
 * as a thrown CLuaError, so the bodies are run only through LuaNative<>. The descriptor table ties
 * them to their script names, and RegisterFileFunctions hands it to the current Lua manager.
 */
#include "lua/lua_file_functions.h"

#include <cstdint>
#include <string>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace {

// The number is padded to this many digits at most; a script's typo must not make the
// file manager build a name gigabytes long.
constexpr int32_t kMaxIncrementDigits = 64;

// LuaCheckInt32 saturates, so 1e12 arrives as 2147483647 and is refused here like 65; 64 still
// passes.
int32_t CheckDigits(lua_State* L) {
    const int32_t digits = LuaCheckInt32(L, 1);
    if (digits > kMaxIncrementDigits) {
        LuaArgError(1, "at most " + std::to_string(kMaxIncrementDigits) + " digits expected");
    }
    return digits;
}

int32_t GetWorkingDirectoryBody(lua_State* L) {
    LuaEnsureStack(L, 1);
    LuaPushString(L, CFileManager::Get().GetCurrentDirectory());
    return 1;
}

int32_t GetSystemPathBody(lua_State* L) {
    const CPath path(LuaCheckString(L, 1), CPath::kFramework);
    LuaEnsureStack(L, 1);
    LuaPushString(L, path.GetSystemPathString());
    return 1;
}

int32_t DirectoryExistsBody(lua_State* L) {
    const CPath path(LuaCheckString(L, 1), CPath::kFramework);
    const bool exists = CFileManager::Get().DirectoryExists(path);
    LuaEnsureStack(L, 1);
    lua_pushboolean(L, exists ? 1 : 0);
    return 1;
}

// (digits, path, ext, start = 0): the texts are checked before the numbers, ext first.
int32_t GetNextFileIncrementBody(lua_State* L) {
    // Separate statements fix the order of the checks: with both ext and path wrong, the error
    // names argument 3.
    const std::string ext = LuaCheckString(L, 3);
    const CPath base(LuaCheckString(L, 2), CPath::kFramework);
    const int32_t digits = CheckDigits(L);
    const int32_t start = LuaOptInt32(L, 4, 0);
    const CPath next = CFileManager::Get().GetNextFileIncrement(digits, base, ext, start);
    LuaEnsureStack(L, 1);
    LuaPushString(L, next.GetText());
    return 1;
}

// (digits, path, start = 0).
int32_t GetNextDirectoryIncrementBody(lua_State* L) {
    const CPath base(LuaCheckString(L, 2), CPath::kFramework);
    const int32_t digits = CheckDigits(L);
    // There is no ext here, so start is argument 3, not 4.
    const int32_t start = LuaOptInt32(L, 3, 0);
    const CPath next = CFileManager::Get().GetNextDirectoryIncrement(digits, base, start);
    LuaEnsureStack(L, 1);
    LuaPushString(L, next.GetText());
    return 1;
}

const CLuaFunctionDescriptor g_fileFunctions[] = {
    {"File", "GetWorkingDirectory", "string", "", LuaNative<GetWorkingDirectoryBody>},
    {"File", "GetSystemPath", "string", "string path", LuaNative<GetSystemPathBody>},
    {"File", "DirectoryExists", "boolean", "string path", LuaNative<DirectoryExistsBody>},
    {"File", "GetNextFileIncrement", "string", "number digits, string path, string ext, number start = 0",
     LuaNative<GetNextFileIncrementBody>},
    {"File", "GetNextDirectoryIncrement", "string", "number digits, string path, number start = 0",
     LuaNative<GetNextDirectoryIncrementBody>},
};

}  // namespace

// Without a Lua manager nothing is installed, so the manager must exist before this call.
void RegisterFileFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua != nullptr) {
        lua->RegisterFunctions(g_fileFunctions);
    }
}
