#include "lua/lua_hash_functions.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/hashes/hash_functions.h"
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

// MurmurHash3 counts bytes in a signed 32-bit length and would hash the front of a longer
// string only.
uint32_t CheckedMurmurLength(std::string_view data) {
    if (data.size() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        LuaRaiseError("string too long");
    }
    return static_cast<uint32_t>(data.size());
}

// ---- One string in, its hash's text out ---------------------------------------------------

// The hex text of one hash of all bytes of data. Called from a native function's body
// only: it may raise the function's Lua error.
using HexOfBytes = std::string (*)(std::string_view data);

std::string SHA1Hex(std::string_view data) {
    CHash160 hash;
    if (!hash.ComputeSHA1(data.data(), CheckedLength(data))) {
        // A digest of zeros would pass for a real one.
        LuaRaiseError("SHA-1 digest failed");
    }
    return hash.ToHex();
}

std::string CRC32Hex(std::string_view data) {
    CHash32 hash;
    hash.ComputeCRC32(data.data(), CheckedLength(data));
    return hash.ToHex();
}

std::string City32Hex(std::string_view data) {
    return ComputeCity32(data.data(), CheckedLength(data)).ToHex();
}

std::string City64Hex(std::string_view data) {
    return ComputeCity64(data.data(), CheckedLength(data)).ToHex();
}

std::string MD5Hex(std::string_view data) {
    return ComputeMD5(data.data(), CheckedLength(data)).ToHex();
}

std::string MD6Hex(std::string_view data) {
    return ComputeMD6(data.data(), CheckedLength(data)).ToHex();
}

std::string Murmur3AHex(std::string_view data) {
    return ComputeMurmur3A(data.data(), CheckedMurmurLength(data)).ToHex();
}

std::string Murmur3CHex(std::string_view data) {
    return ComputeMurmur3C(data.data(), CheckedMurmurLength(data)).ToHex();
}

std::string Murmur3FHex(std::string_view data) {
    return ComputeMurmur3F(data.data(), CheckedMurmurLength(data)).ToHex();
}

// (string s): the hash of s's bytes, embedded zero bytes included.
template <HexOfBytes Hash>
int32_t StringHashBody(lua_State* L) {
    const std::string_view data = LuaCheckStringData(L, 1);
    const std::string hex = Hash(data);
    LuaEnsureStack(L, 1);
    LuaPushString(L, hex);
    return 1;
}

// ---- Keyed digests -----------------------------------------------------------------------

// Pushes the HMAC of data under the whole key as hex text.
int32_t PushHMAC(lua_State* L, EHMACDigest digest, std::string_view data, std::string_view key) {
    const std::string hex =
        ComputeHMACHex(digest, data.data(), CheckedLength(data), key.data(), CheckedLength(key));
    if (hex.empty()) {
        // An empty text would pass for a digest a caller could compare against.
        LuaRaiseError("HMAC failed");
    }
    LuaEnsureStack(L, 1);
    LuaPushString(L, hex);
    return 1;
}

// The digest algo names exactly (case included). Any other name is refused: taking it
// for MD5 would hand a script a digest of another algorithm than the one it asked for.
EHMACDigest CheckDigestName(lua_State* L) {
    const std::string name = LuaCheckString(L, 1);
    for (const EHMACDigest digest : {HMAC_MD5, HMAC_SHA1, HMAC_SHA256}) {
        if (name == kHMACDigestNames[digest]) {
            return digest;
        }
    }
    LuaArgError(1, "unknown digest '" + name + "' (md5, sha1 or sha256 expected)");
}

// (string algo, string data, string key)
int32_t HMACBody(lua_State* L) {
    const EHMACDigest digest = CheckDigestName(L);
    const std::string_view data = LuaCheckStringData(L, 2);
    const std::string_view key = LuaCheckStringData(L, 3);
    return PushHMAC(L, digest, data, key);
}

// (string data, string key)
int32_t HMACSHA256Body(lua_State* L) {
    const std::string_view data = LuaCheckStringData(L, 1);
    const std::string_view key = LuaCheckStringData(L, 2);
    return PushHMAC(L, HMAC_SHA256, data, key);
}

// ---- Descriptors ---------------------------------------------------------------------------

const char* const kOneString = "string s";

const CLuaFunctionDescriptor g_cityHash32Function("", "CityHash32", "string", kOneString,
                                                  LuaNative<StringHashBody<City32Hex>>);
const CLuaFunctionDescriptor g_cityHash64Function("", "CityHash64", "string", kOneString,
                                                  LuaNative<StringHashBody<City64Hex>>);
const CLuaFunctionDescriptor g_crc32Function("", "CRC32", "string", kOneString, LuaNative<StringHashBody<CRC32Hex>>);
const CLuaFunctionDescriptor g_hmacFunction("", "HMAC", "string", "string algo, string data, string key",
                                            LuaNative<HMACBody>);
const CLuaFunctionDescriptor g_hmacSHA256Function("", "HMAC_SHA256", "string", "string data, string key",
                                                  LuaNative<HMACSHA256Body>);
const CLuaFunctionDescriptor g_md5Function("", "MD5", "string", kOneString, LuaNative<StringHashBody<MD5Hex>>);
const CLuaFunctionDescriptor g_md6Function("", "MD6", "string", kOneString, LuaNative<StringHashBody<MD6Hex>>);
const CLuaFunctionDescriptor g_murmur3AFunction("", "Murmur3A", "string", kOneString,
                                                LuaNative<StringHashBody<Murmur3AHex>>);
const CLuaFunctionDescriptor g_murmur3CFunction("", "Murmur3C", "string", kOneString,
                                                LuaNative<StringHashBody<Murmur3CHex>>);
const CLuaFunctionDescriptor g_murmur3FFunction("", "Murmur3F", "string", kOneString,
                                                LuaNative<StringHashBody<Murmur3FHex>>);
const CLuaFunctionDescriptor g_sha1Function("", "SHA1", "string", kOneString, LuaNative<StringHashBody<SHA1Hex>>);

}  // namespace

void RegisterCityHash32() {
    CLuaConsoleCommand::Install(g_cityHash32Function, 1);
}

void RegisterCityHash64() {
    CLuaConsoleCommand::Install(g_cityHash64Function, 1);
}

void RegisterCRC32() {
    CLuaConsoleCommand::Install(g_crc32Function, 1);
}

void RegisterHMAC() {
    CLuaConsoleCommand::Install(g_hmacFunction, 3);
}

void RegisterHMAC_SHA256() {
    CLuaConsoleCommand::Install(g_hmacSHA256Function, 2);
}

void RegisterMD5() {
    CLuaConsoleCommand::Install(g_md5Function, 1);
}

void RegisterMD6() {
    CLuaConsoleCommand::Install(g_md6Function, 1);
}

void RegisterMurmur3A() {
    CLuaConsoleCommand::Install(g_murmur3AFunction, 1);
}

void RegisterMurmur3C() {
    CLuaConsoleCommand::Install(g_murmur3CFunction, 1);
}

void RegisterMurmur3F() {
    CLuaConsoleCommand::Install(g_murmur3FFunction, 1);
}

void RegisterSHA1() {
    CLuaConsoleCommand::Install(g_sha1Function, 1);
}

void RegisterHashFunctions() {
    RegisterCityHash32();
    RegisterCityHash64();
    RegisterCRC32();
    RegisterHMAC();
    RegisterHMAC_SHA256();
    RegisterMD5();
    RegisterMD6();
    RegisterMurmur3A();
    RegisterMurmur3C();
    RegisterMurmur3F();
    RegisterSHA1();
    RegisterSHA256();
}
