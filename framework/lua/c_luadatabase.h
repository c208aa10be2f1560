#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/files/c_path.h"

struct lua_State;

// A Lua table that outlives the program. A script opens it by name with Database.New and
// uses it like a table; the data live in the userdata's own metatable and in a file under
// "~/luadata/" (format in lua/c_luadatarecord.h), read once when the object is made and
// written when the object is dirty and a script flushes it, or when the object goes.
// The object lives inside its Lua userdata; every step that needs the data is handed that
// userdata, so the collector's finaliser still reaches them and writes pending changes.
class CLuaDatabase {
public:
    // Names must stay inside "~/luadata/": no absolute path, no ".." segment, no backslash.
    static bool IsAcceptedName(const std::string& name);

    // Logs "Database '<path>' created.".
    CLuaDatabase(CPath path, std::string key);
    // Logs "Database '<path>' destroyed."; the owner writes pending changes first (Write).
    ~CLuaDatabase();
    CLuaDatabase(const CLuaDatabase&) = delete;
    CLuaDatabase& operator=(const CLuaDatabase&) = delete;

    // Creates the file's folder and fills the data table of the userdata at index from the
    // file; a missing or empty file leaves the database empty.
    void Load(lua_State* L, int32_t userdataIndex);
    // When dirty: clears the mark and writes the data table of the userdata at index to
    // the file through a temporary file and a rename. A table that contains itself, or
    // tables nested deeper than the format allows, refuse the whole write (logged), so the
    // old file stays as it was.
    void Write(lua_State* L, int32_t userdataIndex);

    void MarkDirty() { flags_ |= kFlagDirty; }
    bool IsDirty() const { return (flags_ & kFlagDirty) != 0; }
    const CPath& GetPath() const { return path_; }
    // The lower-cased path text: the object's key in the database cache.
    const std::string& GetKey() const { return key_; }

private:
    static constexpr uint32_t kFlagDirty = 1u;

    CPath path_;
    std::string key_;
    uint32_t flags_ = 0;
};

// Fills the table at tableIndex from the bytes of a database file, as loading a database
// does: pairs keep their file order (a later duplicate wins), pairs without a value or with
// a key Lua cannot hold (none, NaN) are skipped, and so are top-level keys that would
// replace the object's own "__index", "__newindex" and "__gc". Raises no Lua error (short
// of running out of memory) and leaves the stack as it was; the fuzzing entry point of the
// reader.
void LuaFillDatabaseTable(lua_State* L, int32_t tableIndex, const uint8_t* data, size_t size);

// Appends the file bytes of the table at tableIndex to out: its string, number and boolean
// keys with string, number, boolean and table values. False, with out unchanged, when a
// table contains itself or nesting is too deep. Leaves the stack as it was.
bool LuaWriteDatabaseTable(lua_State* L, int32_t tableIndex, std::string& out);

// Installs Database.New and the methods GetFilename, Flush and __gc with the current Lua
// manager.
void RegisterDatabaseLuaFunctions();
