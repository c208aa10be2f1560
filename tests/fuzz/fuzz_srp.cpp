// The SRP-6a login with outside values. The first byte picks the road:
//   0 the account service's reply: the input is the JSON body whose "srp" member gives the
//     salt, B and second salt to the client's middle step and "serverProof" to its last;
//     a B that is 0 modulo N is refused, a proof is 64 hex digits, and a finished exchange
//     leaves a 64-digit session key;
//   1 what a client sends the server: A, a line feed, then M; an A that is 0 modulo N gets
//     a B of zeros, and the server accepts only the proof of the client that knows the
//     password (the honest client's M for the honest A, whose digits zeros may lead);
//   2 an honest exchange for the user name and password of the input (a NUL between them):
//     both sides agree on the session key, and a proof with one digit changed is refused.

#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/documents/c_jsonvalue.h"
#include "fuzz_target.h"
#include "net/c_srpclient.h"
#include "net/c_srpserver.h"
#include "net/srp_routines.h"

namespace {

const std::string kSecretA = "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393";
const std::string kSecretB = "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20";
const std::string kSalt = std::string(500, '0') + "00c0ffee0123";
const std::string kDatabaseSalt = "0123456789abcdef0123456789abcdef";

BIGNUM* g_prime = nullptr;

// Whether text is a hex number that is 0 modulo N.
bool IsZeroModuloN(const std::string& text) {
    if (text.empty() || text.size() > 4096 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    BIGNUM* value = nullptr;
    if (BN_hex2bn(&value, text.c_str()) == 0) {
        return false;
    }
    BN_CTX* context = BN_CTX_new();
    BIGNUM* remainder = BN_new();
    const bool zero = BN_mod(remainder, value, g_prime, context) == 1 && BN_is_zero(remainder);
    BN_free(remainder);
    BN_CTX_free(context);
    BN_free(value);
    return zero;
}

bool IsHex(const std::string& text, size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string Lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The digits a hex text stands for as the server reads it: a character that is no hex
// digit counts as 0.
std::string AsRead(const std::string& text) {
    std::string digits = Lowered(text);
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            c = '0';
        }
    }
    return digits;
}

// A public value as the server takes it: a number, so zeros may lead its digits.
std::string AsNumber(const std::string& text, size_t digits) {
    std::string read = AsRead(text);
    read.erase(0, std::min(read.find_first_not_of('0'), read.size()));
    return PadHexLeft(read, digits);
}

// The honest client's A and, for the honest server's B, its M.
void HonestClient(std::string& A, std::string& M) {
    CSRPClient client;
    CSRPServer server;
    std::string B;
    FUZZ_CHECK(client.BeginDebug("ann", "pw", kSecretA, A) &&
                   server.BeginDebug("ann", "pw", A, kSalt, kDatabaseSalt, kSecretB, B) &&
                   client.Middle(kSalt, B, kDatabaseSalt, M),
               "the honest exchange failed");
}

void CheckReply(const std::string& text) {
    CJSONValue body;
    if (!body.Parse(text)) {
        return;
    }
    const CJSONValue* srp = body.FindMember("srp");
    if (srp == nullptr) {
        return;
    }
    CSRPClient client;
    std::string A;
    FUZZ_CHECK(client.BeginDebug("ann", "pw", kSecretA, A), "Begin failed");
    const std::string B = srp->GetMemberString("B", std::string());
    std::string M;
    const bool middle = client.Middle(srp->GetMemberString("salt", std::string()), B,
                                      srp->GetMemberString("salt2", std::string()), M);
    if (!middle) {
        FUZZ_CHECK(!client.GetLastMessage().empty(), "a refusal without a message");
        return;
    }
    FUZZ_CHECK(!IsZeroModuloN(B), "a B that is 0 modulo N was taken");
    FUZZ_CHECK(IsHex(M, CSRPClient::kProofDigits), "a proof that is not 64 hex digits: " + M);
    if (client.Finish(srp->GetMemberString("serverProof", std::string()))) {
        FUZZ_CHECK(IsHex(client.GetSessionKey(), 64), "a session key that is not 64 hex digits");
    } else {
        FUZZ_CHECK(client.GetSessionKey().empty(), "a session key kept after a refused proof");
    }
}

void CheckServer(const std::string& text) {
    const size_t newline = text.find('\n');
    const std::string A = text.substr(0, newline);
    const std::string M = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    CSRPServer server;
    std::string B;
    FUZZ_CHECK(server.BeginDebug("ann", "pw", A, kSalt, kDatabaseSalt, kSecretB, B), "Begin failed");
    if (IsZeroModuloN(A) || A.empty()) {
        FUZZ_CHECK(B == std::string(B.size(), '0'), "a B for an A that is 0 modulo N");
    }
    std::string honestA;
    std::string honestM;
    HonestClient(honestA, honestM);
    std::string hamk;
    const bool accepted = server.Finish(M, hamk);
    const bool honest = AsNumber(A, 512) == Lowered(honestA) &&
                        PadHexLeft(AsRead(M), 64) == Lowered(honestM);
    FUZZ_CHECK(accepted == honest, std::string("the server ") + (accepted ? "accepted" : "refused") +
                                       " a proof " + (honest ? "of" : "not of") + " the honest client");
    if (accepted) {
        FUZZ_CHECK(IsHex(hamk, 64), "a server proof that is not 64 hex digits");
    }
}

void CheckExchange(const std::string& text) {
    const size_t nul = text.find('\0');
    const std::string user = text.substr(0, nul);
    const std::string password = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    CSRPClient client;
    CSRPServer server;
    std::string A;
    std::string salt;
    std::string B;
    std::string databaseSalt;
    std::string M;
    std::string hamk;
    FUZZ_CHECK(client.Begin(user, password, A), "Begin failed: " + client.GetMessages());
    FUZZ_CHECK(server.Begin(client.GetUserName(), password, A, salt, B, databaseSalt),
               "the server's Begin failed");
    FUZZ_CHECK(client.Middle(salt, B, databaseSalt, M), "Middle failed: " + client.GetMessages());
    std::string changed = M;
    changed[text.size() % changed.size()] = changed[text.size() % changed.size()] == '0' ? '1' : '0';
    CSRPServer copy;
    std::string copyB;
    std::string copySalt;
    std::string copyDatabaseSalt;
    std::string refusedHamk;
    FUZZ_CHECK(server.Finish(M, hamk), "the server refused the honest proof: " + server.GetMessages());
    FUZZ_CHECK(client.Finish(hamk), "the client refused the honest server: " + client.GetMessages());
    FUZZ_CHECK(client.GetSessionKey() == server.GetSessionKey() && !client.GetSessionKey().empty(),
               "the two sides hold different session keys");
    // A second server for the same A: a proof with one digit changed is refused.
    FUZZ_CHECK(copy.Begin(client.GetUserName(), password, A, copySalt, copyB, copyDatabaseSalt), "Begin failed");
    FUZZ_CHECK(!copy.Finish(changed, refusedHamk), "a changed proof was accepted");
}

}  // namespace

void FuzzSetUp() {
    FUZZ_CHECK(BN_hex2bn(&g_prime, kSRPGroup2048Hex) != 0, "no prime");
}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: CheckReply(text); break;
        case 1: CheckServer(text); break;
        default: CheckExchange(text); break;
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    std::string A;
    std::string M;
    HonestClient(A, M);
    CSRPServer server;
    std::string B;
    FUZZ_CHECK(server.BeginDebug("ann", "pw", A, kSalt, kDatabaseSalt, kSecretB, B), "Begin failed");
    std::string hamk;
    FUZZ_CHECK(server.Finish(M, hamk), "Finish failed");
    seeds.Add("reply_honest", std::string("\x00", 1) + "{\"srp\": {\"salt\": \"" + kSalt + "\", \"B\": \"" + B + "\", \"salt2\": \"" +
                                  kDatabaseSalt + "\", \"serverProof\": \"" + hamk + "\"}, \"account_id\": \"7\"}");
    seeds.Add("reply_zero_b", std::string("\x00", 1) + "{\"srp\": {\"salt\": \"01\", \"B\": \"" + kSRPGroup2048Hex +
                                  "\", \"salt2\": \"aa\"}}");
    seeds.Add("reply_short", std::string("\x00", 1) + R"({"srp": {"salt": "", "B": "5", "salt2": "x", "serverProof": 7}})");
    seeds.Add("server_honest", "\x01" + A + "\n" + M);
    // The honest A behind a leading digit that reads as 0: the same number.
    seeds.Add("server_leading_zero_a", "\x01\x01" + A + "\n" + M);
    seeds.Add("server_zero_a", "\x01" + std::string(kSRPGroup2048Hex) + "\n" + M);
    seeds.Add("server_short", "\x01" "02\n00ff");
    seeds.Add("exchange", std::string("\x02") + "Alice@Example.com" + std::string(1, '\0') + "correct horse");
    seeds.Add("exchange_empty", "\x02");
}
