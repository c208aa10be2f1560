#include "lua/c_luadatabase.h"

#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luadatarecord.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace {

constexpr const char* kDatabaseClass = "Database";
constexpr const char* kFolder = "~/luadata/";

// The entries of a database's own metatable that make it work; data never replaces them.
bool IsReservedKey(std::string_view key) {
    return key == "__index" || key == "__newindex" || key == "__gc";
}

// ---- Reading ----------------------------------------------------------------------------------

void PushRecordValue(lua_State* L, int32_t kind, const std::string& bytes) {
    switch (kind) {
        case CLuaDataRecord::kString:
            lua_pushlstring(L, bytes.data(), bytes.size());
            return;
        case CLuaDataRecord::kNumber: {
            double value = 0.0;
            std::memcpy(&value, bytes.data(), sizeof(value));  // x86-64 is little-endian, as the file
            lua_pushnumber(L, value);
            return;
        }
        case CLuaDataRecord::kBoolean:
            lua_pushboolean(L, bytes[0] != 0 ? 1 : 0);
            return;
        default:
            lua_pushnil(L);
            return;
    }
}

// Whether a pair can be stored: it has a value, and a key a Lua table can hold.
bool IsLoadablePair(const CLuaDataRecord& pair, bool topLevel) {
    switch (pair.valueKind) {
        case CLuaDataRecord::kTable:
        case CLuaDataRecord::kString:
        case CLuaDataRecord::kNumber:
        case CLuaDataRecord::kBoolean:
            break;
        default:
            return false;
    }
    switch (pair.keyKind) {
        case CLuaDataRecord::kString:
            return !topLevel || !IsReservedKey(pair.keyBytes);
        case CLuaDataRecord::kNumber: {
            double key = 0.0;
            std::memcpy(&key, pair.keyBytes.data(), sizeof(key));
            return !std::isnan(key);
        }
        case CLuaDataRecord::kBoolean:
            return true;
        default:
            return false;
    }
}

// Fills the table at index (absolute) from a table record. Raw sets: loading runs no
// script code. Depth is bounded by the parser; the stack is checked at every level.
void FillTable(lua_State* L, int index, const CLuaDataRecord& table, bool topLevel) {
    if (!lua_checkstack(L, 3)) {
        LOG_LINE << "No Lua stack room to load a database table." << kEndLine;
        return;
    }
    for (const CLuaDataRecord& pair : table.pairs) {
        if (!IsLoadablePair(pair, topLevel)) {
            continue;
        }
        PushRecordValue(L, pair.keyKind, pair.keyBytes);
        if (pair.valueKind == CLuaDataRecord::kTable) {
            lua_createtable(L, 0, static_cast<int>(std::min<size_t>(pair.pairs.size(), 1u << 16)));
            FillTable(L, lua_gettop(L), pair, false);
        } else {
            PushRecordValue(L, pair.valueKind, pair.valueBytes);
        }
        lua_rawset(L, index);
    }
}

// ---- Writing ----------------------------------------------------------------------------------

void AppendCount(std::string& out, uint32_t value) {
    const char bytes[] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF),
                          static_cast<char>(value >> 16 & 0xFF), static_cast<char>(value >> 24 & 0xFF)};
    out.append(bytes, sizeof(bytes));
}

bool IsStoredKey(int type) {
    return type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
}

bool IsStoredValue(int type) {
    return IsStoredKey(type) || type == LUA_TTABLE;
}

// Why a write was refused.
enum class WriteRefusal { kNone, kCycle, kDepth, kSize };

// Writes tables in the file format. Tables on the way to the current one are kept so that
// a table inside itself, which the format cannot hold, is found instead of followed.
class TableWriter {
public:
    TableWriter(lua_State* L, std::string& out) : L_(L), out_(out) {}

    bool WriteTable(int index, int32_t depth) {
        const void* identity = lua_topointer(L_, index);
        for (const void* entry : path_) {
            if (entry == identity) {
                return Refuse(WriteRefusal::kCycle);
            }
        }
        if (depth >= CLuaDataRecord::kMaxDepth || !lua_checkstack(L_, 3)) {
            return Refuse(WriteRefusal::kDepth);
        }
        path_.push_back(identity);
        out_.push_back(static_cast<char>(CLuaDataRecord::kTagTable));
        const size_t countAt = out_.size();
        AppendCount(out_, 0);
        uint32_t count = 0;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const int value = lua_gettop(L_);
            if (IsStoredKey(lua_type(L_, value - 1)) && IsStoredValue(lua_type(L_, value))) {
                WriteScalar(value - 1);
                if (lua_type(L_, value) == LUA_TTABLE) {
                    if (!WriteTable(value, depth + 1)) {
                        lua_pop(L_, 2);
                        return false;
                    }
                } else {
                    WriteScalar(value);
                }
                if (++count == 0) {
                    lua_pop(L_, 2);
                    return Refuse(WriteRefusal::kSize);
                }
            }
            lua_pop(L_, 1);
        }
        std::string countBytes;
        AppendCount(countBytes, count);
        out_.replace(countAt, countBytes.size(), countBytes);
        path_.pop_back();
        return true;
    }

    WriteRefusal GetRefusal() const { return refusal_; }

private:
    bool Refuse(WriteRefusal refusal) {
        refusal_ = refusal;
        return false;
    }

    // A string, number or boolean at index (never converted in place: it may be a key
    // that lua_next still needs).
    void WriteScalar(int index) {
        switch (lua_type(L_, index)) {
            case LUA_TBOOLEAN:
                out_.push_back(static_cast<char>(CLuaDataRecord::kTagBoolean));
                out_.push_back(lua_toboolean(L_, index) != 0 ? 1 : 0);
                return;
            case LUA_TNUMBER: {
                const double number = lua_tonumber(L_, index);
                char bytes[sizeof(number)];
                std::memcpy(bytes, &number, sizeof(number));
                out_.push_back(static_cast<char>(CLuaDataRecord::kTagNumber));
                out_.append(bytes, sizeof(bytes));
                return;
            }
            default: {
                size_t length = 0;
                const char* text = lua_tolstring(L_, index, &length);
                if (length > UINT32_MAX) {
                    throw CLuaError::Positioned("string too long for a database");
                }
                out_.push_back(static_cast<char>(CLuaDataRecord::kTagString));
                AppendCount(out_, static_cast<uint32_t>(length));
                out_.append(text, length);
                return;
            }
        }
    }

    lua_State* L_;
    std::string& out_;
    std::vector<const void*> path_;
    WriteRefusal refusal_ = WriteRefusal::kNone;
};

// ---- Lua side -----------------------------------------------------------------------------------

// Database objects carry a metatable of their own (their data), whose metatable is the
// class metatable. The memory of argument 1's object, or null for a value of that shape that
// holds none (such as a destroyed object); the argument error for anything else.
void* CheckDatabaseMemory(lua_State* L) {
    bool match = false;
    if (lua_getmetatable(L, 1)) {
        if (lua_getmetatable(L, -1)) {
            lua_getfield(L, LUA_REGISTRYINDEX, kDatabaseClass);
            match = lua_rawequal(L, -1, -2) != 0;
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
    }
    if (!match) {
        LuaArgError(1, LuaTypeMessage(L, 1, kDatabaseClass));
    }
    return LuaObjectMemory(L, 1, kDatabaseClass);
}

CLuaDatabase& CheckDatabase(lua_State* L) {
    void* memory = CheckDatabaseMemory(L);
    if (memory == nullptr) {
        LuaRaiseError("invalid Database");
    }
    return *static_cast<CLuaDatabase*>(memory);
}

// Pushes the database cache; false (nothing pushed) without one.
bool PushCache(lua_State* L) {
    lua_pushlightuserdata(L, CLuaManager::GetDatabaseCacheKey());
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        return true;
    }
    lua_pop(L, 1);
    return false;
}

int32_t NewBody(lua_State* L);

int32_t CheckSelfBody(lua_State* L) {
    CheckDatabase(L);
    return 0;
}

int32_t CheckAssignmentBody(lua_State* L) {
    CheckDatabase(L);
    size_t length = 0;
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
    if (key != nullptr && IsReservedKey(std::string_view(key, length))) {
        LuaArgError(2, "'" + std::string(key, length) + "' is reserved in a Database");
    }
    return 0;
}

// "__index" of every database: the data table answers, and through its own metatable the
// class's methods. The checks run first in a native body; what follows is plain Lua C API
// with nothing to clean up should a metamethod raise an error.
int DatabaseIndex(lua_State* L) {
    LuaNative<CheckSelfBody>(L);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 2);
    lua_gettable(L, -2);
    return 1;
}

// "__newindex" of every database: stores into the data table and marks the object dirty.
// Only top-level assignments pass here; a change inside a nested table does not.
int DatabaseNewIndex(lua_State* L) {
    LuaNative<CheckAssignmentBody>(L);
    lua_getmetatable(L, 1);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_settable(L, -3);
    if (void* memory = LuaObjectMemory(L, 1, kDatabaseClass)) {
        static_cast<CLuaDatabase*>(memory)->MarkDirty();
    }
    return 0;
}

int32_t NewBody(lua_State* L) {
    const std::string name = LuaGetStringArg(L, 1);
    if (!CLuaDatabase::IsAcceptedName(name)) {
        LuaArgError(1, "a name inside " + std::string(kFolder) + " expected");
    }
    CPath path(kFolder + name, CPath::kFramework);
    std::string key = ToLowerCopy(path.GetText());
    LuaEnsureStack(L, 6);
    if (!PushCache(L)) {
        LuaRaiseError("no database cache");
    }
    const int cache = lua_gettop(L);
    LuaPushString(L, key);
    lua_rawget(L, cache);
    if (LuaObjectMemory(L, -1, kDatabaseClass) != nullptr) {
        return 1;
    }
    lua_pop(L, 1);

    void* memory = LuaNewObject(L, sizeof(CLuaDatabase), kDatabaseClass, false);
    const int object = lua_gettop(L);
    LuaMarkObjectConstructed(L, object, false);
    // The object's own metatable is its data table, with the three entries that make
    // indexing and collection work; the class metatable behind it holds the methods.
    lua_newtable(L);
    lua_pushcfunction(L, DatabaseIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, DatabaseNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_getfield(L, LUA_REGISTRYINDEX, kDatabaseClass);
    lua_getfield(L, -1, "__gc");
    lua_setfield(L, -3, "__gc");
    lua_setmetatable(L, -2);
    lua_setmetatable(L, object);
    LuaPushString(L, key);
    lua_pushvalue(L, object);
    lua_rawset(L, cache);

    auto* database = new (memory) CLuaDatabase(std::move(path), std::move(key));
    LuaMarkObjectConstructed(L, object, true);
    database->Load(L, object);
    lua_settop(L, object);
    return 1;
}

int32_t GetFilenameBody(lua_State* L) {
    const std::string& text = CheckDatabase(L).GetPath().GetText();
    LuaPushString(L, text);
    return 1;
}

int32_t FlushBody(lua_State* L) {
    CLuaDatabase& database = CheckDatabase(L);
    if (LuaOptBoolean(L)) {
        database.MarkDirty();
    }
    database.Write(L, 1);
    return 0;
}

// The finaliser, also callable by scripts: writes pending changes through the object's own
// data table (the cache may already have let go of it), then destroys the object, once.
// It never raises: the collector runs it unprotected.
int32_t CollectBody(lua_State* L) {
    auto* database = static_cast<CLuaDatabase*>(LuaObjectMemory(L, 1, kDatabaseClass));
    if (database == nullptr || !lua_checkstack(L, 4)) {
        return 0;
    }
    try {
        database->Write(L, 1);
    } catch (...) {
        LOG_LINE << "Database '" << database->GetPath().GetText() << "' could not be written." << kEndLine;
    }
    // A later Database.New of the name makes a fresh object rather than finding this one.
    if (PushCache(L)) {
        LuaPushString(L, database->GetKey());
        lua_rawget(L, -2);
        if (lua_rawequal(L, -1, 1)) {
            LuaPushString(L, database->GetKey());
            lua_pushnil(L);
            lua_rawset(L, -4);
        }
        lua_pop(L, 2);
    }
    LuaTakeObjectMemory(L, 1, kDatabaseClass);
    database->~CLuaDatabase();
    return 0;
}

const CLuaFunctionDescriptor g_databaseClass[] = {
    {kDatabaseClass, "New", "Database", "string filename", LuaNative<NewBody>},
    {kDatabaseClass, "GetFilename", "string", "", LuaNative<GetFilenameBody>, true},
    {kDatabaseClass, "Flush", "void", "boolean force = false", LuaNative<FlushBody>, true},
    {kDatabaseClass, "__gc", "void", "", LuaNative<CollectBody>, true},
};

}  // namespace

// ---- CLuaDatabase -------------------------------------------------------------------------------

bool CLuaDatabase::IsAcceptedName(const std::string& name) {
    return CManifestEntry::IsSafeRelativePath(name);
}

CLuaDatabase::CLuaDatabase(CPath path, std::string key) : path_(std::move(path)), key_(std::move(key)) {
    LOG_LINE << "Database '" << path_.GetText() << "' created." << kEndLine;
}

CLuaDatabase::~CLuaDatabase() {
    LOG_LINE << "Database '" << path_.GetText() << "' destroyed." << kEndLine;
}

void CLuaDatabase::Load(lua_State* L, int32_t userdataIndex) {
    const int top = lua_gettop(L);
    const int object = userdataIndex < 0 ? top + userdataIndex + 1 : userdataIndex;
    if (!lua_checkstack(L, 1) || !lua_getmetatable(L, object)) {
        return;
    }
    CFileManager& files = CFileManager::Get();
    const CPath folder = path_.GetDirectory();
    if (!files.DirectoryExists(folder)) {
        files.CreateDirectory(folder);
    }
    CBinaryFile file(path_, IFile::READ);
    if (file.IsOpen()) {
        CBuffer bytes;
        file.ReadAll(bytes);
        LuaFillDatabaseTable(L, lua_gettop(L), bytes.GetData(), bytes.GetSize());
    }
    lua_settop(L, top);
}

void CLuaDatabase::Write(lua_State* L, int32_t userdataIndex) {
    if (!IsDirty()) {
        return;
    }
    LOG_LINE << "Writing Database '" << path_.GetText() << "'" << kEndLine;
    flags_ &= ~kFlagDirty;
    const int top = lua_gettop(L);
    const int object = userdataIndex < 0 ? top + userdataIndex + 1 : userdataIndex;
    if (!lua_checkstack(L, 1) || !lua_getmetatable(L, object)) {
        LOG_LINE << "Lua table not found for '" << key_ << "'" << kEndLine;
        return;
    }
    std::string bytes;
    const bool written = LuaWriteDatabaseTable(L, lua_gettop(L), bytes);
    lua_settop(L, top);
    if (!written) {
        LOG_LINE << "Database '" << path_.GetText() << "' not written: it holds a table inside itself or tables "
                 << "nested deeper than " << CLuaDataRecord::kMaxDepth << " levels" << kEndLine;
        return;
    }
    CFileManager& files = CFileManager::Get();
    files.CreateDirectory(path_.GetDirectory());
    if (!files.WriteFileAtomically(path_, bytes.data(), bytes.size())) {
        LOG_LINE << "Database '" << path_.GetText() << "' could not be written." << kEndLine;
    }
}

// ---- Free functions -------------------------------------------------------------------------------

void LuaFillDatabaseTable(lua_State* L, int32_t tableIndex, const uint8_t* data, size_t size) {
    const int top = lua_gettop(L);
    const int table = tableIndex < 0 ? top + tableIndex + 1 : tableIndex;
    if (!lua_istable(L, table)) {
        return;
    }
    const CLuaDataRecord root = CLuaDataRecord::Parse(data, size);
    if (root.valueKind == CLuaDataRecord::kTable) {
        FillTable(L, table, root, true);
    }
    lua_settop(L, top);
}

bool LuaWriteDatabaseTable(lua_State* L, int32_t tableIndex, std::string& out) {
    const int top = lua_gettop(L);
    const int table = tableIndex < 0 ? top + tableIndex + 1 : tableIndex;
    if (!lua_istable(L, table)) {
        return false;
    }
    std::string bytes;
    TableWriter writer(L, bytes);
    const bool written = writer.WriteTable(table, 0);
    lua_settop(L, top);
    if (written) {
        out += bytes;
    }
    return written;
}

void RegisterDatabaseLuaFunctions() {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunctions(g_databaseClass);
    }
}
