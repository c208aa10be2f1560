#include "lua/lua_hash_functions.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "foundation/c_hash160.h"
#include "foundation/c_hash32.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/lua_binding.h"

namespace {

// The hashes take 32-bit lengths; a longer string would be hashed short without a word.
uint32_t CheckedLength(std::string_view data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        LuaRaiseError("string too long");
    }
    return static_cast<uint32_t>(data.size());
}

int32_t SHA1Body(lua_State* L) {
    const std::string_view data = LuaCheckStringData(L, 1);
    CHash160 hash;
    if (!hash.ComputeSHA1(data.data(), CheckedLength(data))) {
        // A digest of zeros would pass for a real one.
        LuaRaiseError("SHA-1 digest failed");
    }
    LuaEnsureStack(L, 1);
    LuaPushString(L, hash.ToHex());
    return 1;
}

int32_t CRC32Body(lua_State* L) {
    const std::string_view data = LuaCheckStringData(L, 1);
    CHash32 hash;
    hash.ComputeCRC32(data.data(), CheckedLength(data));
    LuaEnsureStack(L, 1);
    LuaPushString(L, hash.ToHex());
    return 1;
}

const CLuaFunctionDescriptor g_sha1Function("", "SHA1", "string", "string s", LuaNative<SHA1Body>);
const CLuaFunctionDescriptor g_crc32Function("", "CRC32", "string", "string s", LuaNative<CRC32Body>);

}  // namespace

void RegisterSHA1() {
    CLuaConsoleCommand::Install(g_sha1Function, 1);
}

void RegisterCRC32() {
    CLuaConsoleCommand::Install(g_crc32Function, 1);
}
