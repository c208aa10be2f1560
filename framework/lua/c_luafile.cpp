#include "lua/c_luafile.h"

#include <lua.hpp>

#include <algorithm>

#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace {

constexpr const char* kFileClass = "File";

// Writes go to the file in pieces a 32-bit count can hold.
constexpr size_t kWritePiece = size_t{1} << 30;

// The flag constants: scripts hold light userdata of these tokens, which only this file
// can make, so no other value passes for a flag.
struct FileFlag {
    const char* name;
    uint32_t bit;
};

const FileFlag kFlags[] = {
    {"READ", IFile::READ},     {"WRITE", IFile::WRITE},
    {"APPEND", IFile::APPEND}, {"TRUNCATE", IFile::TRUNCATE},
    {"BINARY", IFile::BINARY}, {"TEXT", IFile::TEXT},
    {"DETECT_ENCODING", 0},  // accepted for old scripts; it adds no bit
    {"BUFFER", IFile::BUFFER},
};

char g_flagTokens[std::size(kFlags)];

// Argument 1 as a File. The class's global table shares the class metatable but holds no
// file: it is "invalid File", as a destroyed object is.
CLuaFile& CheckFile(lua_State* L) {
    if (lua_type(L, 1) != LUA_TUSERDATA && LuaHasClassMetatable(L, 1, kFileClass)) {
        LuaRaiseError("invalid File");
    }
    return *LuaCheckUserdata<CLuaFile>(L, kFileClass);
}

void WriteAll(IByteStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t piece = std::min(bytes.size(), kWritePiece);
        if (stream.Write(bytes.data(), static_cast<uint32_t>(piece)) != piece) {
            return;
        }
        bytes.remove_prefix(piece);
    }
}

int32_t OpenBody(lua_State* L) {
    const std::string name = LuaGetStringArg(L, 1);
    LuaCheckTableArg(L);
    const size_t count = std::min<size_t>(lua_objlen(L, 2), INT32_MAX);
    LuaEnsureStack(L, 1);
    uint32_t flags = 0;
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, 2, static_cast<int>(i));
        if (lua_type(L, -1) != LUA_TLIGHTUSERDATA) {
            LuaArrayArgError(L, static_cast<int32_t>(i), LuaTypeMessage(L, -1, "LuaFlag"));
        }
        const void* token = lua_touserdata(L, -1);
        for (size_t flag = 0; flag < std::size(kFlags); ++flag) {
            if (token == &g_flagTokens[flag]) {
                flags |= kFlags[flag].bit;
            }
        }
        lua_pop(L, 1);
    }
    LuaNewObject<CLuaFile>(L, kFileClass, name, flags);
    return 1;
}

int32_t LuaFileCollectBody(lua_State* L) {
    return LuaFinaliseObjectBody<CLuaFile>(L, kFileClass);
}

int32_t IsOpenBody(lua_State* L) {
    const bool open = CheckFile(L).IsOpen();
    lua_pushboolean(L, open ? 1 : 0);
    return 1;
}

int32_t LuaFileGetFilenameBody(lua_State* L) {
    const std::string& text = CheckFile(L).GetPath().GetText();
    LuaPushString(L, text);
    return 1;
}

int32_t ReadLineBody(lua_State* L) {
    std::string line;
    if (!CheckFile(L).ReadLine(line)) {
        return 0;
    }
    LuaEnsureStack(L, 1);
    LuaPushString(L, line);
    return 1;
}

// The iterator ReadLine itself: a for loop calls it with the file as its first argument.
int32_t LinesBody(lua_State* L) {
    CheckFile(L);
    LuaEnsureStack(L, 2);
    lua_pushcfunction(L, LuaNative<ReadLineBody>);
    lua_pushvalue(L, 1);
    return 2;
}

int32_t WriteBody(lua_State* L) {
    CLuaFile& file = CheckFile(L);
    file.Write(LuaCheckStringData(L, 2));
    lua_settop(L, 1);
    return 1;
}

int32_t CloseBody(lua_State* L) {
    CheckFile(L).Close();
    return 0;
}

const CLuaFunctionDescriptor g_fileClass[] = {
    {kFileClass, "Open", "File", "string filename, table flags", LuaNative<OpenBody>},
    {kFileClass, "__gc", "void", "", LuaNative<LuaFileCollectBody>, true},
    {kFileClass, "IsOpen", "boolean", "", LuaNative<IsOpenBody>, true},
    {kFileClass, "GetFilename", "string", "", LuaNative<LuaFileGetFilenameBody>, true},
    {kFileClass, "ReadLine", "string", "", LuaNative<ReadLineBody>, true},
    {kFileClass, "Lines", "iterator", "", LuaNative<LinesBody>, true},
    {kFileClass, "Write", "self", "string value", LuaNative<WriteBody>, true},
    {kFileClass, "Close", "void", "", LuaNative<CloseBody>, true},
};

}  // namespace

CLuaFile::CLuaFile(const std::string& name, uint32_t flags) : path_(name, CPath::kSystem), openFlags_(flags) {
    if (IsBinary()) {
        binaryFile_.Open(path_, flags);
    } else {
        textFile_.Open(path_, flags);
    }
}

bool CLuaFile::IsOpen() const {
    return IsBinary() ? binaryFile_.IsOpen() : textFile_.IsOpen();
}

bool CLuaFile::ReadLine(std::string& line) {
    if (IsBinary()) {
        return false;
    }
    line = textFile_.ReadLine();
    if (line.empty()) {
        return false;
    }
    // Only a line end is cut: the last line of a file need not have one.
    if (line.back() == '\n') {
        line.pop_back();
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

void CLuaFile::Write(std::string_view bytes) {
    if (IsBinary()) {
        WriteAll(binaryFile_, bytes);
        WriteAll(binaryFile_, std::string_view("\0", 1));
    } else {
        WriteAll(textFile_, bytes);
    }
}

void CLuaFile::Close() {
    if (IsBinary()) {
        binaryFile_.Close();
    } else {
        textFile_.Close();
    }
}

void RegisterFileLuaFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    lua->RegisterFunctions(g_fileClass);
    for (size_t flag = 0; flag < std::size(kFlags); ++flag) {
        lua->SetNamespaceConstant(kFileClass, kFlags[flag].name, &g_flagTokens[flag]);
    }
}
