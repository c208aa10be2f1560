/*
 * Runs the client's side of an SRP-6a login over hex text and offers it to Lua as a userdata
 * class. Begin creates the exchange state and yields A, Middle turns the server's answer into the
 * proof M, and Finish checks the server's proof and extracts the session key; the calls must come
 * in that order. The state and the password live from Begin until EndExchange, which a failure and
 * a successful Finish both reach. MakeSRPPassword and PadHexLeft also serve CSRPServer, so both
 * sides derive the same password and write values at the same width.
 */
#include "net/c_srpclient.h"

#include <vector>

#include "foundation/hashes/c_hash256.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/srp_routines.h"

namespace {

// Mixed into every account's SRP password, on the client as on the account service.
constexpr const char kPepper[] = "Gk5%noVyBt_w3mZo-ixD=soLe41j*bYq-!t@DlijuF*eruw!heGObiN?8pupV!?z";

}  // namespace

CSecretBytes MakeSRPPassword(std::span<const uint8_t> password, const std::string& databaseSalt) {
    std::string joined;
    // Reserving the whole length first keeps the appends from reallocating, which would free a
    // buffer still holding the password where WipeText can't reach it. sizeof counts the pepper's
    // closing NUL, so one byte is spare.
    joined.reserve(sizeof(kPepper) + password.size() + databaseSalt.size());
    joined += kPepper;
    joined.append(reinterpret_cast<const char*>(password.data()), password.size());
    joined += databaseSalt;
    CHash256 digest;
    digest.ComputeSHA256(joined.data(), static_cast<uint32_t>(joined.size()));
    WipeText(joined);
    std::string hex = digest.ToHex();
    CSecretBytes result(hex);
    // The hex text is itself the SRP password, so this copy and the digest it was made from are
    // wiped as carefully as the joined text.
    WipeText(hex);
    WipeMemory(digest.GetWritableData(), CHash256::kSize);
    return result;
}

// For example, "abc" with 8 digits becomes "00000abc", while a text of 8 or more digits comes back
// unchanged and is never cut.
std::string PadHexLeft(const std::string& hex, size_t digits) {
    return hex.size() >= digits ? hex : std::string(digits - hex.size(), '0') + hex;
}

// Defined here rather than in the header, where SRPClientState is only declared and a unique_ptr
// to it could not be destroyed.
CSRPClient::CSRPClient() = default;

CSRPClient::~CSRPClient() {
    Clear();
}

bool CSRPClient::Begin(const std::string& user, const std::string& password, std::string& outA) {
    return Start(user, password, nullptr, outA);
}

bool CSRPClient::BeginDebug(const std::string& user, const std::string& password, const std::string& secretA,
                            std::string& outA) {
    return Start(user, password, &secretA, outA);
}

bool CSRPClient::Start(const std::string& user, const std::string& password, const std::string* secretA,
                       std::string& outA) {
    // The remains of an earlier login go first, so a start that fails can't leave the previous
    // session key readable.
    messages_.clear();
    WipeText(sessionKey_);
    state_.reset();
    // The exchange runs under the lower-cased name, not the one typed. CSRPServer passes its user
    // name on as given.
    userName_ = ToLowerCopy(user);
    state_ = SRPClientCreate(userName_);
    if (!state_) {
        return Fail("User SRP-6a start failed");
    }
    std::vector<uint8_t> aBytes;
    bool started = false;
    if (secretA != nullptr) {
        std::vector<uint8_t> secret;
        HexToBytes(secret, *secretA);
        started = SRPClientStartDebug(*state_, secret, aBytes);
        // The decoded secret is wiped before the result is looked at, so a failed start clears it
        // too.
        WipeMemory(secret.data(), secret.size());
    } else {
        started = SRPClientStart(*state_, aBytes);
    }
    if (!started) {
        return Fail("User SRP-6a start failed");
    }
    // Padding keeps the width fixed when A is short: 255 bytes give 510 digits, and two zeros are
    // put in front to make 512.
    outA = PadHexLeft(BytesToHex(aBytes.data(), static_cast<uint32_t>(aBytes.size())), kPublicValueDigits);
    // The password has to be kept until Middle, because the database salt that goes into the SRP
    // password arrives only with the server's answer.
    password_.Assign(password);
    return true;
}

// Each refusal goes through Fail, so even one empty argument ends the exchange, and the login must
// start again with Begin.
bool CSRPClient::Middle(const std::string& salt, const std::string& B, const std::string& databaseSalt,
                        std::string& outM) {
    if (salt.empty()) {
        return Fail("No salt");
    }
    if (B.empty()) {
        return Fail("No B");
    }
    if (databaseSalt.empty()) {
        return Fail("No db_salt");
    }
    if (!state_) {
        return Fail("No SRP-6a exchange in progress");
    }
    std::vector<uint8_t> saltBytes;
    std::vector<uint8_t> bBytes;
    HexToBytes(saltBytes, salt);
    HexToBytes(bBytes, B);

    const CSecretBytes srpPassword = MakeSRPPassword({password_.Data(), password_.Size()}, databaseSalt);
    // The state was created with the user name alone, so the password must be set before the
    // challenge is processed.
    SRPClientSetPassword(*state_, {srpPassword.Data(), srpPassword.Size()});

    const std::span<const uint8_t> proof = SRPClientProcessChallenge(*state_, saltBytes, bBytes);
    // An empty proof is how the routine reports that it rejected the server's values; no M may be
    // sent then.
    if (proof.empty()) {
        return Fail("User SRP-6a safety check violation!");
    }
    outM = PadHexLeft(BytesToHex(proof.data(), static_cast<uint32_t>(proof.size())), kProofDigits);
    return true;
}

bool CSRPClient::Finish(const std::string& hamk) {
    std::vector<uint8_t> bytes;
    // A proof that lost its leading zeros is brought back to full width: 62 digits get "00" in
    // front and decode to 32 bytes. An empty text would become 32 zero bytes here, so the check
    // below looks at hamk itself.
    HexToBytes(bytes, PadHexLeft(hamk, kProofDigits));
    if (hamk.empty()) {
        return Fail("No HAMK");
    }
    if (!state_) {
        return Fail("Invalid session key");
    }
    SRPClientVerifyServerProof(*state_, bytes);
    if (!state_->authenticated) {
        return Fail("Server authentication failed!");
    }
    AddMessage("Server authentication successful!");
    // The key must be copied out as text before EndExchange destroys the state it is read from.
    const std::span<const uint8_t> key = SRPClientGetSessionKey(*state_);
    sessionKey_ = BytesToHex(key.data(), static_cast<uint32_t>(key.size()));
    messages_ += "Session key: " + sessionKey_ + "\n";
    EndExchange();
    return true;
}

void CSRPClient::Clear() {
    EndExchange();
    WipeText(userName_);
    WipeText(sessionKey_);
    WipeText(messages_);
}

// Looks for the line break before the last message. With "a\nbc\n", end is 4, the search from 3
// finds the break at 1, and the two characters from 2 on are "bc". With a single message no
// earlier break is found and the text starts at 0.
std::string CSRPClient::GetLastMessage() const {
    if (messages_.empty()) {
        return std::string();
    }
    const size_t end = messages_.back() == '\n' ? messages_.size() - 1 : messages_.size();
    const size_t start = messages_.rfind('\n', end == 0 ? 0 : end - 1);
    const size_t from = start == std::string::npos || start >= end ? 0 : start + 1;
    return messages_.substr(from, end - from);
}

// Returns false so that callers can end with it directly. It also wipes the key of a finished
// login: calling Middle or Finish once more after success fails for lack of an exchange and loses
// that key.
bool CSRPClient::Fail(const std::string& message) {
    AddMessage(message);
    EndExchange();
    WipeText(sessionKey_);
    return false;
}

void CSRPClient::AddMessage(const std::string& message) {
    messages_ += message;
    messages_ += '\n';
}

// Leaves the user name, session key and messages alone; Finish relies on this to keep the key it
// has just stored.
void CSRPClient::EndExchange() {
    state_.reset();
    password_.Wipe();
}

// ---- Lua class SRPClient --------------------------------------------------------------

namespace {

constexpr const char* kSrpClientClassName = "SRPClient";

CSRPClient* CheckClient(lua_State* L) {
    return LuaCheckUserdata<CSRPClient>(L, kSrpClientClassName);
}

int32_t CreateBody(lua_State* L) {
    LuaNewObject<CSRPClient>(L, kSrpClientClassName);
    return 1;
}

int32_t SrpClientCollectBody(lua_State* L) {
    return LuaDestroyObjectBody<CSRPClient>(L, kSrpClientClassName);
}

// true and the text, or false alone.
int32_t PushOutcome(lua_State* L, bool ok, const std::string& text) {
    lua_pushboolean(L, ok ? 1 : 0);
    if (!ok) {
        return 1;
    }
    LuaPushString(L, text);
    return 2;
}

// Argument 1 is the client itself, so the script's arguments start at 2. The password is not const
// because the local copy is wiped after the call.
int32_t BeginBody(lua_State* L) {
    CSRPClient* client = CheckClient(L);
    const std::string user = LuaCheckString(L, 2);
    std::string password = LuaCheckString(L, 3);
    std::string A;
    const bool ok = client->Begin(user, password, A);
    WipeText(password);
    return PushOutcome(L, ok, A);
}

int32_t BeginDebugBody(lua_State* L) {
    CSRPClient* client = CheckClient(L);
    const std::string user = LuaCheckString(L, 2);
    std::string password = LuaCheckString(L, 3);
    std::string secret = LuaCheckString(L, 4);
    std::string A;
    const bool ok = client->BeginDebug(user, password, secret, A);
    WipeText(password);
    WipeText(secret);
    return PushOutcome(L, ok, A);
}

int32_t MiddleBody(lua_State* L) {
    CSRPClient* client = CheckClient(L);
    const std::string salt = LuaCheckString(L, 2);
    const std::string B = LuaCheckString(L, 3);
    const std::string databaseSalt = LuaCheckString(L, 4);
    std::string M;
    const bool ok = client->Middle(salt, B, databaseSalt, M);
    return PushOutcome(L, ok, M);
}

int32_t FinishBody(lua_State* L) {
    CSRPClient* client = CheckClient(L);
    const bool ok = client->Finish(LuaCheckString(L, 2));
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

int32_t GetUsernameBody(lua_State* L) {
    LuaPushString(L, CheckClient(L)->GetUserName());
    return 1;
}

int32_t GetSessionKeyBody(lua_State* L) {
    LuaPushString(L, CheckClient(L)->GetSessionKey());
    return 1;
}

// The last field is true for the entries that work on a client given as argument 1, and false for
// Create, which takes none.
const CLuaFunctionDescriptor kClientFunctions[] = {
    {kSrpClientClassName, "__gc", "void", "", &LuaNative<&SrpClientCollectBody>, true},
    {kSrpClientClassName, "Begin", "boolean, string", "string username, string password", &LuaNative<&BeginBody>, true},
    {kSrpClientClassName, "BeginDebug", "boolean, string", "string username, string password, string a",
     &LuaNative<&BeginDebugBody>, true},
    {kSrpClientClassName, "Middle", "boolean,string", "string s, string B, string S", &LuaNative<&MiddleBody>, true},
    {kSrpClientClassName, "Finish", "boolean", "string HAMK", &LuaNative<&FinishBody>, true},
    {kSrpClientClassName, "GetUsername", "string", "", &LuaNative<&GetUsernameBody>, true},
    {kSrpClientClassName, "GetSessionKey", "string", "", &LuaNative<&GetSessionKeyBody>, true},
    {kSrpClientClassName, "Create", "SRPClient", "", &LuaNative<&CreateBody>, false},
};

}  // namespace

void RegisterSRPClientLuaClass() {
    // Without a Lua manager nothing is registered, and the caller is not told.
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->RegisterFunctions(kClientFunctions);
    }
}
