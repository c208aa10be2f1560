// Lua database files as a database object loads them: CLuaDataRecord::Parse, and
// LuaFillDatabaseTable into the object's data table. What was read is written back with
// LuaWriteDatabaseTable and read again: the second table must equal the first.

#include <lua.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "fuzz_lua_values.h"
#include "fuzz_target.h"
#include "lua/c_luadatabase.h"
#include "lua/c_luadatarecord.h"

namespace {

constexpr const char* kReservedKeys[] = {"__index", "__newindex", "__gc"};

// Every record of a parse is of a kind the file can hold, with the payload of its kind.
// Tables stand at most kMaxDepth - 1 levels below the root; the pairs of the deepest hold
// one level more, as long as they hold no table.
void CheckRecord(const CLuaDataRecord& record, int32_t depth, bool isRoot) {
    FUZZ_CHECK(record.valueKind != CLuaDataRecord::kTable || depth < CLuaDataRecord::kMaxDepth,
               "tables nest deeper than the format allows");
    if (!isRoot) {
        FUZZ_CHECK(record.keyKind >= CLuaDataRecord::kNone && record.keyKind <= CLuaDataRecord::kBoolean &&
                       record.keyKind != CLuaDataRecord::kTable,
                   "a key of kind " + std::to_string(record.keyKind));
    }
    for (const auto& [kind, bytes] : {std::pair{record.keyKind, &record.keyBytes},
                                      std::pair{record.valueKind, &record.valueBytes}}) {
        if (kind == CLuaDataRecord::kNumber) {
            FUZZ_CHECK(bytes->size() == 8, "a number of " + std::to_string(bytes->size()) + " bytes");
        } else if (kind == CLuaDataRecord::kBoolean) {
            FUZZ_CHECK(bytes->size() == 1, "a boolean of " + std::to_string(bytes->size()) + " bytes");
        }
    }
    FUZZ_CHECK(record.valueKind == CLuaDataRecord::kTable || record.pairs.empty(), "pairs under a value that is no table");
    for (const CLuaDataRecord& pair : record.pairs) {
        CheckRecord(pair, depth + 1, false);
    }
}

// Pushes a data table as a database object has it: the entries that make the object work
// are already there (stand-ins here), and a metamethod that would run for any assignment
// that is not raw.
int g_assignments = 0;

int CountAssignment(lua_State*) {
    ++g_assignments;
    return 0;
}

void PushDataTable(lua_State* L) {
    lua_newtable(L);
    for (const char* key : kReservedKeys) {
        lua_pushlightuserdata(L, const_cast<char*>(key));
        lua_setfield(L, -2, key);
    }
    lua_newtable(L);
    lua_pushcfunction(L, CountAssignment);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, -2);
}

void CheckReservedKeysKept(lua_State* L, int table) {
    for (const char* key : kReservedKeys) {
        lua_getfield(L, table, key);
        FUZZ_CHECK(lua_touserdata(L, -1) == key, std::string("the file replaced ") + key);
        lua_pop(L, 1);
    }
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const CLuaDataRecord root = CLuaDataRecord::Parse(data, size);
    const bool parsed = root.valueKind != CLuaDataRecord::kUnparsed;
    FUZZ_CHECK(parsed || (root.keyKind == CLuaDataRecord::kUnparsed && root.pairs.empty()),
               "an unparsed root holds something");
    if (parsed) {
        CheckRecord(root, 0, true);
    }

    const FuzzLuaStatePtr state = FuzzNewLuaState(false);
    lua_State* L = state.get();
    g_assignments = 0;
    PushDataTable(L);
    LuaFillDatabaseTable(L, 1, data, size);
    FUZZ_CHECK(lua_gettop(L) == 1, "reading left the stack changed");
    FUZZ_CHECK(g_assignments == 0, "reading ran a metamethod");
    CheckReservedKeysKept(L, 1);

    std::string written;
    FUZZ_CHECK(LuaWriteDatabaseTable(L, 1, written), "a table read from a file cannot be written");
    FUZZ_CHECK(lua_gettop(L) == 1, "writing left the stack changed");
    const CLuaDataRecord again = CLuaDataRecord::Parse(reinterpret_cast<const uint8_t*>(written.data()), written.size());
    FUZZ_CHECK(again.valueKind == CLuaDataRecord::kTable, "the written file does not read as a table");

    lua_newtable(L);
    LuaFillDatabaseTable(L, 2, reinterpret_cast<const uint8_t*>(written.data()), written.size());
    // The stand-ins of the first table are not data: they are neither written nor expected.
    FUZZ_CHECK(FuzzLuaReadsBackAs(L, 1, 2), "the table written reads back as another");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    using namespace std::string_view_literals;
    const char* const tables[] = {
        "return {}",
        "return {name = 'Vellmark', level = 12, ratio = 0.25, on = true, [1] = 'a', [-0.5] = false, [true] = 'yes'}",
        "return {bytes = '\\0\\1\\255\"', [2] = 'b', [''] = ''}",
        "return {nested = {deeper = {deepest = {1, 2, 3}}}, inf = 1/0, minus_inf = -1/0, nan = 0/0, [2^40] = 2^-40}",
        "local t = {} for i = 1, 100 do t['k' .. i] = i * 1.5 end return t",
        // As deep as the format allows: 200 tables inside each other.
        "local t = {} local c = t for i = 1, 199 do c.n = {} c = c.n end return t",
    };
    int number = 0;
    for (const char* code : tables) {
        seeds.Add("writer_" + std::to_string(++number) + ".bin", FuzzDatabaseFileOf(code));
    }
    const std::string first = FuzzDatabaseFileOf(tables[1]);
    // Damage: a file cut short, a root that is no table, keys of every kind the reader
    // refuses (none, table), the object's own entries, and a count far beyond the bytes.
    seeds.Add("cut_short.bin", first.substr(0, first.size() / 2));
    seeds.Add("string_root.bin", "\x02\x03\x00\x00\x00" "abc"sv);
    seeds.Add("refused_keys.bin", "\x01\x03\x00\x00\x00" "\x00\x04\x01" "\x02\x07\x00\x00\x00__index\x04\x01"
                                  "\x01\x00\x00\x00\x00\x04\x01"sv);
    seeds.Add("huge_count.bin", "\x01\xff\xff\xff\xff\x04\x01\x04\x00"sv);
}
