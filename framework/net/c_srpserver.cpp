/*
 * Plays the server's side of an SRP-6a login and offers it to Lua as a userdata class. Begin draws
 * both salts, then Start turns the plain password into a verifier and answers the client's A with
 * B. Finish checks the client's proof M, hands back the server's own proof and stores the session
 * key. Finish works on the state that Begin or BeginDebug left, and Fail drops that state, so
 * after a wrong proof a new start is needed. The salts and B feed CSRPClient::Middle, and the
 * returned proof feeds CSRPClient::Finish.
 */
#include "net/c_srpserver.h"

#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_secretbytes.h"
#include "net/c_srpclient.h"
#include "net/srp_routines.h"
#include "system/c_system.h"

namespace {

// 64 random values of 4 bytes make the 256-byte salt.
constexpr size_t kSaltValues = 64;
// 4 random values of 8 hex digits make the 32-digit database salt.
constexpr size_t kDatabaseSaltValues = 4;

}  // namespace

CSRPServer::CSRPServer() = default;

CSRPServer::~CSRPServer() {
    WipeText(sessionKey_);
}

// A random source set on the object takes the place of the system generator. False means no value
// was drawn, and callers must not use what value holds then.
bool CSRPServer::DrawRandom(uint32_t& value) const {
    return randomSource_ ? randomSource_(value) : CSystem::GetRandom(value);
}

bool CSRPServer::Begin(const std::string& user, const std::string& password, const std::string& A,
                       std::string& outSalt, std::string& outB, std::string& outDatabaseSalt) {
    // Old messages, key and state go before the first draw, so a failure below can't leave an
    // earlier login usable.
    messages_.clear();
    WipeText(sessionKey_);
    state_.reset();

    // A salt made of zeros after a failed draw would look random without being so.
    std::vector<uint8_t> salt;
    salt.reserve(kSaltValues * 4);
    for (size_t i = 0; i < kSaltValues; ++i) {
        uint32_t value = 0;
        if (!DrawRandom(value)) {
            return Fail("Random generator failed");
        }
        // Takes the lowest byte first: 0x11223344 adds 44, 33, 22, 11. Shifts 0, 8, 16 and 24 give
        // 4 bytes per draw, 256 in all.
        for (int32_t shift = 0; shift < 32; shift += 8) {
            salt.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string databaseSalt;
    for (size_t i = 0; i < kDatabaseSaltValues; ++i) {
        uint32_t value = 0;
        if (!DrawRandom(value)) {
            return Fail("Random generator failed");
        }
        // Takes the lowest four bits first, so 0x1234abcd adds "dcba4321". The digits themselves
        // are the database salt: they are hashed as text and never decoded to bytes.
        for (int32_t digit = 0; digit < 8; ++digit, value >>= 4) {
            databaseSalt.push_back(kDigits[value & 0xF]);
        }
    }
    // The salts stay in locals until Start succeeds, so after a failure the caller's output
    // strings are as they were.
    if (!Start(user, password, A, salt, databaseSalt, nullptr, outB)) {
        return false;
    }
    outSalt = BytesToHex(salt.data(), static_cast<uint32_t>(salt.size()));
    outDatabaseSalt = databaseSalt;
    return true;
}

// Takes both salts and the secret b from the caller instead of drawing them, so no random value is
// drawn here. Only B is an output, since the caller already has the salts.
bool CSRPServer::BeginDebug(const std::string& user, const std::string& password, const std::string& A,
                            const std::string& salt, const std::string& databaseSalt, const std::string& secretB,
                            std::string& outB) {
    messages_.clear();
    WipeText(sessionKey_);
    state_.reset();
    std::vector<uint8_t> saltBytes;
    HexToBytes(saltBytes, salt);
    return Start(user, password, A, saltBytes, databaseSalt, &secretB, outB);
}

// Shared by both starts; a null secretB means that the routine picks its own secret. The salt must
// be the same bytes whose hex text the client receives, or the two sides compute different proofs.
bool CSRPServer::Start(const std::string& user, const std::string& password, const std::string& A,
                       const std::vector<uint8_t>& salt, const std::string& databaseSalt, const std::string* secretB,
                       std::string& outB) {
    // The same derivation as in CSRPClient::Middle. The client has to be sent this very database
    // salt, as a different one gives a different SRP password.
    const CSecretBytes srpPassword = MakeSRPPassword(
        {reinterpret_cast<const uint8_t*>(password.data()), password.size()}, databaseSalt);
    std::vector<uint8_t> verifier;
    // The verifier is computed anew from the password and salt at each start; it is a local and is
    // not kept in this object.
    if (!SRPCreateVerifier(user, {srpPassword.Data(), srpPassword.Size()}, salt, verifier, SRPDefaultParameters(),
                           secretB != nullptr)) {
        return Fail("Server SRP-6a start failed");
    }
    std::vector<uint8_t> aBytes;
    HexToBytes(aBytes, A);
    if (secretB != nullptr) {
        std::vector<uint8_t> secret;
        HexToBytes(secret, *secretB);
        state_ = SRPServerStartDebug(user, salt, verifier, aBytes, secret);
        WipeMemory(secret.data(), secret.size());
    } else {
        state_ = SRPServerStart(user, salt, verifier, aBytes);
    }
    // No state at all means that the start itself failed. A refused A does not end here: it leaves
    // a state whose B is empty, which the padding below turns into 512 zeros.
    if (!state_) {
        return Fail("Server SRP-6a start failed");
    }
    // A refused A gives no B: the client is answered with zeros and its proof never matches.
    outB = PadHexLeft(BytesToHex(state_->bBytes.data(), static_cast<uint32_t>(state_->bBytes.size())),
                      CSRPClient::kPublicValueDigits);
    return true;
}

// A failure at any step drops the exchange, so each start allows one wrong proof at most. After
// success the state is kept, unlike in CSRPClient::Finish.
bool CSRPServer::Finish(const std::string& M, std::string& outHAMK) {
    std::vector<uint8_t> proof;
    HexToBytes(proof, M);
    // M is not padded here, so it must arrive at full width: 64 hex digits for the 32 bytes of a
    // SHA-256 digest, which is what CSRPClient::Middle hands out. The length is tested before the
    // state, so a wrong length is reported as such even when no exchange is running.
    if (proof.size() != static_cast<size_t>(SRPDigestLength(SRP_SHA256))) {
        return Fail("Incorrect M size");
    }
    if (!state_) {
        return Fail("User authentication failed");
    }
    const uint8_t* hamk = SRPServerVerifyClientProof(*state_, proof);
    // Null means that the proof did not match. The server's own proof is handed out only past this
    // point, so a client that failed never receives it.
    if (hamk == nullptr) {
        return Fail("User authentication failed");
    }
    const uint32_t length = state_->DigestLength();
    outHAMK = PadHexLeft(BytesToHex(hamk, length), CSRPClient::kProofDigits);
    const std::span<const uint8_t> key = SRPServerGetSessionKey(*state_);
    sessionKey_ = BytesToHex(key.data(), static_cast<uint32_t>(key.size()));
    return true;
}

// Keeps the message for the object's user and also writes it to the log, which the client's Fail
// does not do. The messages outlive the state, so the reason can still be read afterwards.
bool CSRPServer::Fail(const std::string& message) {
    messages_ += message;
    messages_ += '\n';
    LOG_LINE << message << kEndLine;
    state_.reset();
    WipeText(sessionKey_);
    return false;
}

// ---- Lua class SRPServer --------------------------------------------------------------

namespace {

constexpr const char* kSrpServerClassName = "SRPServer";

// Each method body calls this first, so a value that is not an SRPServer is turned away before any
// other argument is read.
CSRPServer* CheckServer(lua_State* L) {
    return LuaCheckUserdata<CSRPServer>(L, kSrpServerClassName);
}

int32_t SrpServerCreateBody(lua_State* L) {
    LuaNewObject<CSRPServer>(L, kSrpServerClassName);
    return 1;
}

int32_t SrpServerCollectBody(lua_State* L) {
    return LuaDestroyObjectBody<CSRPServer>(L, kSrpServerClassName);
}

// true, s, B and the database salt; or false alone.
int32_t PushBeginResults(lua_State* L, bool ok, const std::string& salt, const std::string& B,
                         const std::string& databaseSalt) {
    lua_pushboolean(L, ok ? 1 : 0);
    if (!ok) {
        return 1;
    }
    LuaPushString(L, salt);
    LuaPushString(L, B);
    LuaPushString(L, databaseSalt);
    return 4;
}

// A script sends the three texts after true on to the client, whose Middle takes them in the same
// order: s, B, database salt.
int32_t SrpServerBeginBody(lua_State* L) {
    CSRPServer* server = CheckServer(L);
    const std::string user = LuaCheckString(L, 2);
    std::string password = LuaCheckString(L, 3);
    const std::string A = LuaCheckString(L, 4);
    std::string salt;
    std::string B;
    std::string databaseSalt;
    const bool ok = server->Begin(user, password, A, salt, B, databaseSalt);
    WipeText(password);
    return PushBeginResults(L, ok, salt, B, databaseSalt);
}

int32_t SrpServerBeginDebugBody(lua_State* L) {
    CSRPServer* server = CheckServer(L);
    const std::string user = LuaCheckString(L, 2);
    std::string password = LuaCheckString(L, 3);
    const std::string A = LuaCheckString(L, 4);
    const std::string salt = LuaCheckString(L, 5);
    const std::string databaseSalt = LuaCheckString(L, 6);
    std::string secret = LuaCheckString(L, 7);
    std::string B;
    const bool ok = server->BeginDebug(user, password, A, salt, databaseSalt, secret, B);
    WipeText(password);
    WipeText(secret);
    // The salts go back just as the script gave them, so the four results have the same layout as
    // those of Begin.
    return PushBeginResults(L, ok, salt, B, databaseSalt);
}

int32_t SrpServerFinishBody(lua_State* L) {
    CSRPServer* server = CheckServer(L);
    std::string hamk;
    // On success the second result is the server's proof, which the client needs for its own
    // Finish.
    const bool ok = server->Finish(LuaCheckString(L, 2), hamk);
    lua_pushboolean(L, ok ? 1 : 0);
    if (!ok) {
        return 1;
    }
    LuaPushString(L, hamk);
    return 2;
}

int32_t SrpServerGetSessionKeyBody(lua_State* L) {
    // Before the first successful Finish this is the empty string.
    LuaPushString(L, CheckServer(L)->GetSessionKey());
    return 1;
}

// The entry names are what scripts call. As in the client's table, the last field is false only
// for Create, which has no object to work on yet.
const CLuaFunctionDescriptor kServerFunctions[] = {
    {kSrpServerClassName, "__gc", "void", "", &LuaNative<&SrpServerCollectBody>, true},
    {kSrpServerClassName, "Begin", "boolean,string,string,string", "string username, string password, string A",
     &LuaNative<&SrpServerBeginBody>, true},
    {kSrpServerClassName, "BeginDebug", "boolean, string, string, string",
     "string username, string password, string A, string s, string dbsalt, string b", &LuaNative<&SrpServerBeginDebugBody>,
     true},
    {kSrpServerClassName, "Finish", "boolean", "string M", &LuaNative<&SrpServerFinishBody>, true},
    {kSrpServerClassName, "GetSessionKey", "string", "", &LuaNative<&SrpServerGetSessionKeyBody>, true},
    {kSrpServerClassName, "Create", "SRPServer", "", &LuaNative<&SrpServerCreateBody>, false},
};

}  // namespace

void RegisterSRPServerLuaFunctions() {
    // Does nothing when no Lua manager exists, so the manager has to be there before this is
    // called.
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunctions(kServerFunctions);
    }
}
