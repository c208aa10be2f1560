/*
 * Computes both halves of an SRP login with OpenSSL big numbers and digests. A client state goes
 * through create, password, start, challenge and server proof in that order; each step needs what
 * the earlier ones stored. The server does all its arithmetic in StartServer, keeping the expected
 * M and its answer HAMK, so that checking a client later is one comparison. Both sides use the
 * same formula functions, and numbers enter the hashes at the fixed width padLength, without which
 * the two sides' digests would differ. hasProof says that K, M and HAMK belong together;
 * authenticated says that the peer's proof matched.
 */
#include "net/srp_routines.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <utility>

#include "system/c_system.h"

// These 512 hex digits make a number of 256 bytes, which is the pad of SRPDefaultParameters: a
// residue modulo N then always fits the padded form.
const char kSRPGroup2048Hex[] =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// 256 hex digits, so 128 bytes: a pad used with this group must be at least 128, or N itself
// cannot be hashed.
const char kSRPGroup1024Hex[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576"
    "D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD1"
    "5DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

namespace {

struct BignumContextDeleter {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using CBignumContext = std::unique_ptr<BN_CTX, BignumContextDeleter>;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Accepts the same selectors as SRPDigestLength. A digest added to one switch must be added to the
// other, since callers size their views by that length and SRPHash compares the two.
const EVP_MD* DigestOf(int32_t selector) {
    switch (selector) {
        case SRP_SHA1:
            return EVP_sha1();
        case SRP_SHA224:
            return EVP_sha224();
        case SRP_SHA256:
            return EVP_sha256();
        case SRP_SHA384:
            return EVP_sha384();
        case SRP_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

CBignum NewBignum() {
    return CBignum(BN_new());
}

// A fresh number that the exponentiations treat as secret (constant-time paths).
CBignum NewSecretBignum() {
    CBignum number(BN_secure_new());
    // The secure allocation can fail, for example when OpenSSL's secure heap is full; an ordinary
    // number then takes its place and still gets the flag below.
    if (!number) {
        number.reset(BN_new());
    }
    if (number) {
        BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    }
    return number;
}

// A secret exponent of bits random bits (the top bit may be 0, the number even); null
// when the generator fails.
CBignum RandomSecret(uint32_t bits) {
    CBignum number = NewSecretBignum();
    // The default pad of 256 asks for 2048 bits. On failure the number is dropped, so that callers
    // see null and not a secret of 0.
    if (number && BN_priv_rand(number.get(), static_cast<int>(bits), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        number.reset();
    }
    return number;
}

CBignum SecretFromBytes(std::span<const uint8_t> bytes) {
    CBignum number = NewSecretBignum();
    // Reads the bytes as big-endian into the number already flagged, so the value never sits in an
    // unflagged one. Leading zero bytes do not count: 00 05 gives 5.
    if (!number || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number.get()) == nullptr) {
        return nullptr;
    }
    return number;
}

// The digest of a number's padded form into out; false when it does not fit the pad.
bool HashPadded(const SRPArithmetic& arithmetic, const BIGNUM* number, uint8_t* out) {
    std::vector<uint8_t> padded;
    // The && stops before hashing when the number does not fit, and out is then left unwritten.
    return BignumToPadded(number, arithmetic.padLength, padded) && SRPHash(arithmetic.digest, {padded}, out);
}

// The digest of the padded forms of two numbers, as a number.
CBignum HashPaddedPair(const SRPArithmetic& arithmetic, const BIGNUM* m, const BIGNUM* n) {
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    uint8_t digest[kSRPMaxDigestLength];
    // Both numbers take padLength bytes, so the border between them is fixed: the pairs 1, 23 and
    // 12, 3 cannot run together into the same input.
    if (!BignumToPadded(m, arithmetic.padLength, first) || !BignumToPadded(n, arithmetic.padLength, second) ||
        !SRPHash(arithmetic.digest, {first, second}, digest)) {
        return nullptr;
    }
    // A successful SRPHash proves the selector known, so the length is not the -1 that the cast
    // would turn into a huge size.
    return BignumFromBytes({digest, static_cast<size_t>(SRPDigestLength(arithmetic.digest))});
}

// Tests for any multiple of the modulus, not just 0: with modulus 23, the values 0, 23 and 46 all
// set zero. The result false means that the calculation failed and zero was not written, so
// callers start it at true and a failure never reads as "not zero".
bool IsZeroModulo(const BIGNUM* value, const BIGNUM* modulus, BN_CTX* context, bool& zero) {
    CBignum remainder = NewBignum();
    if (!remainder || BN_nnmod(remainder.get(), value, modulus, context) != 1) {
        return false;
    }
    zero = BN_is_zero(remainder.get());
    return true;
}

// ---- Debug dumps -------------------------------------------------------------------------

SRPDebugSink& DebugSink() {
    // Built on first use and empty until SetSRPDebugSink fills it; an empty sink makes the dump
    // functions return without output.
    static SRPDebugSink sink;
    return sink;
}

#ifdef VM_SRP_DEBUG_DUMPS

void DumpText(const char* label, const std::string& value) {
    if (const SRPDebugSink& sink = DebugSink()) {
        sink(std::string(label) + value + "\n");
    }
}

void DumpNumber(const char* label, const BIGNUM* number) {
    if (!DebugSink() || number == nullptr) {
        return;
    }
    // OpenSSL allocates this text, so it must go back through OPENSSL_free and not free or delete.
    char* hex = BN_bn2hex(number);
    if (hex != nullptr) {
        DumpText(label, hex);
        OPENSSL_free(hex);
    }
}

void DumpBytes(const char* label, std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!DebugSink()) {
        return;
    }
    std::string hex;
    // Writes two digits for each byte, so leading zeros of a digest stay visible: 0x0A becomes
    // "0A".
    for (const uint8_t byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xF]);
    }
    DumpText(label, hex);
}

#else

// The steps that may dump call these in every build; only the dumps' own block names the
// login's text fields, and it is compiled out here.
void DumpNumber(const char*, const BIGNUM*) {}
void DumpBytes(const char*, std::span<const uint8_t>) {}

#endif

}  // namespace

// ---- Digests and big numbers -----------------------------------------------------------

int32_t SRPDigestLength(int32_t selector) {
    // These lengths are in bytes and are the size of every K, M and HAMK made with the selector.
    // Callers test for a negative result before they cast it to size_t.
    switch (selector) {
        case SRP_SHA1:
            return 20;
        case SRP_SHA224:
            return 28;
        case SRP_SHA256:
            return 32;
        case SRP_SHA384:
            return 48;
        case SRP_SHA512:
            return 64;
        default:
            return -1;
    }
}

// Feeds the pieces to the digest one after another, with no separator or length between them, so
// callers fix the borders by padding or add a separator themselves. The buffer out must hold
// SRPDigestLength(selector) bytes; its size is not known here.
bool SRPHash(int32_t selector, std::initializer_list<std::span<const uint8_t>> pieces, uint8_t* out) {
    const EVP_MD* digest = DigestOf(selector);
    if (digest == nullptr || out == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        return false;
    }
    for (const std::span<const uint8_t>& piece : pieces) {
        // An empty piece, such as an empty password, adds nothing to the digest and may carry a
        // null pointer, so it is skipped.
        if (!piece.empty() && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) {
            return false;
        }
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), out, &length) == 1 &&
           static_cast<int32_t>(length) == SRPDigestLength(selector);
}

CBignum BignumFromBytes(std::span<const uint8_t> bytes) {
    CBignum number = NewBignum();
    // The bytes are big-endian, and an empty span gives the number 0 rather than a failure.
    if (!number || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number.get()) == nullptr) {
        return nullptr;
    }
    return number;
}

std::vector<uint8_t> BignumToBytes(const BIGNUM* number) {
    // The shortest form: 256 gives the two bytes 01 00, and 0 gives an empty vector. Where a fixed
    // width matters, BignumToPadded is the one to use.
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(number)));
    if (!bytes.empty()) {
        BN_bn2bin(number, bytes.data());
    }
    return bytes;
}

bool BignumToPadded(const BIGNUM* number, uint32_t pad, std::vector<uint8_t>& out) {
    // Refuses what has no exact form of pad bytes instead of cutting it. With a pad of 256, the
    // number 2 becomes 255 zero bytes and then 02, while a number of 257 bytes fails. On failure
    // out keeps its old content.
    if (number == nullptr || BN_is_negative(number) || static_cast<uint32_t>(BN_num_bytes(number)) > pad) {
        return false;
    }
    std::vector<uint8_t> padded(pad);
    if (BN_bn2binpad(number, padded.data(), static_cast<int>(pad)) != static_cast<int>(pad)) {
        return false;
    }
    out = std::move(padded);
    return true;
}

// ---- Parameters --------------------------------------------------------------------------

const SRPParameters& SRPDefaultParameters() {
    // The pad of 256 belongs to the 2048-bit group: 2048 / 8 = 256. Client, server and stored
    // verifiers must share all four values, because each of them enters x, k or the proofs.
    static const SRPParameters parameters{kSRPGroup2048Hex, "2", SRP_SHA256, 256};
    return parameters;
}

std::unique_ptr<SRPGroup> SRPGroupFromHex(const char* primeHex, const char* generatorHex) {
    if (primeHex == nullptr || generatorHex == nullptr) {
        return nullptr;
    }
    auto group = std::make_unique<SRPGroup>();
    // BN_hex2bn allocates a new number only when the pointer it is given holds null, so both must
    // start that way.
    BIGNUM* N = nullptr;
    BIGNUM* g = nullptr;
    const bool parsed = BN_hex2bn(&N, primeHex) > 0 && BN_hex2bn(&g, generatorHex) > 0;
    // The group takes the numbers over before the result is checked: when N parses and g does not,
    // N is still freed with the group.
    group->N.reset(N);
    group->g.reset(g);
    // N must be greater than g; an equal or smaller N yields no group.
    if (!parsed || BN_cmp(group->N.get(), group->g.get()) <= 0) {
        return nullptr;
    }
    return group;
}

// ---- Formulas ----------------------------------------------------------------------------

CBignum SRPComputeMultiplier(const SRPArithmetic& arithmetic) {
    // k = H(PAD(N) | PAD(g)). It depends on the group, the digest and the pad alone, so each side
    // computes it for itself and nothing is sent.
    return HashPaddedPair(arithmetic, arithmetic.group.N.get(), arithmetic.group.g.get());
}

// u = H(PAD(A) | PAD(B)), which ties the session to both public values. The order matters: A comes
// first on either side.
CBignum SRPComputeU(const SRPArithmetic& arithmetic, const BIGNUM* A, const BIGNUM* B) {
    return HashPaddedPair(arithmetic, A, B);
}

// x = H(salt | H(user ":" password)). The salt is hashed exactly as given, so callers must pass it
// already padded; a verifier made from an unpadded salt would not match the client's x. The user
// name is taken byte for byte, so a change of case gives another x. Null for an unknown digest or
// a failed step.
CBignum SRPComputeX(const SRPArithmetic& arithmetic, std::span<const uint8_t> saltField, const std::string& user,
                    std::span<const uint8_t> password, bool debug) {
    const int32_t length = SRPDigestLength(arithmetic.digest);
    if (length < 0) {
        return nullptr;
    }
    static const uint8_t kColon = ':';
    uint8_t ucp[kSRPMaxDigestLength];
    uint8_t digest[kSRPMaxDigestLength];
    const std::span<const uint8_t> userBytes(reinterpret_cast<const uint8_t*>(user.data()), user.size());
    const size_t size = static_cast<size_t>(length);
    const bool hashed = SRPHash(arithmetic.digest, {userBytes, {&kColon, 1}, password}, ucp) &&
                        SRPHash(arithmetic.digest, {saltField, {ucp, size}}, digest);
    CBignum x;
    if (hashed) {
        x = SecretFromBytes({digest, size});
    }
    // The extra digest of the salt is for the dump alone and does not enter x.
    if (debug && hashed) {
        uint8_t saltDigest[kSRPMaxDigestLength];
        DumpBytes("ucp = ", {ucp, size});
        if (SRPHash(arithmetic.digest, {saltField}, saltDigest)) {
            DumpBytes("H_s = ", {saltDigest, size});
        }
    }
    // Both buffers derive from the password and would otherwise stay on the stack. This must come
    // after x is built and the dumps have read them.
    WipeMemory(ucp, sizeof(ucp));
    WipeMemory(digest, sizeof(digest));
    return x;
}

CBignum SRPComputeVerifier(const SRPArithmetic& arithmetic, const BIGNUM* x) {
    // v = g^x mod N has the same form as A = g^a mod N, so one exponentiation serves both.
    return SRPComputeA(arithmetic, x);
}

CBignum SRPComputeA(const SRPArithmetic& arithmetic, const BIGNUM* a) {
    CBignumContext context(BN_CTX_new());
    CBignum result = NewBignum();
    // The null tests stand before BN_mod_exp in the || chain, so the call is reached only with
    // real numbers. The exponent's own flag selects the constant-time path.
    if (!context || !result || a == nullptr ||
        BN_mod_exp(result.get(), arithmetic.group.g.get(), a, arithmetic.group.N.get(), context.get()) != 1) {
        return nullptr;
    }
    return result;
}

// B = (k*v + g^b) mod N. With N = 23, g = 5, k = 3, v = 4 and b = 6: k*v is 12, g^b is 8, so B is
// 20.
CBignum SRPComputeB(const SRPArithmetic& arithmetic, const BIGNUM* k, const BIGNUM* v, const BIGNUM* b) {
    CBignumContext context(BN_CTX_new());
    CBignum kv = NewBignum();
    CBignum gb = NewBignum();
    CBignum result = NewBignum();
    const BIGNUM* N = arithmetic.group.N.get();
    if (!context || !kv || !gb || !result || k == nullptr || v == nullptr || b == nullptr ||
        BN_mod_mul(kv.get(), k, v, N, context.get()) != 1 ||
        BN_mod_exp(gb.get(), arithmetic.group.g.get(), b, N, context.get()) != 1 ||
        BN_mod_add(result.get(), kv.get(), gb.get(), N, context.get()) != 1) {
        return nullptr;
    }
    return result;
}

// S = (B - k*g^x)^(a + u*x) mod N. Continuing the example of SRPComputeB with x = 4, a = 3 and u =
// 3: g^x is 4, the base is 20 - 12 = 8, the exponent is 3 + 12 = 15, and 8^15 mod 23 is 2.
// SRPComputeServerS gets the same 2 from its own values.
CBignum SRPComputeClientS(const SRPArithmetic& arithmetic, const BIGNUM* B, const BIGNUM* k, const BIGNUM* x,
                          const BIGNUM* a, const BIGNUM* u) {
    CBignumContext context(BN_CTX_new());
    CBignum v = NewSecretBignum();
    CBignum kv = NewSecretBignum();
    CBignum base = NewSecretBignum();
    // This product and the exponent stay plain integers. Reducing them modulo N would change the
    // result, because powers modulo a prime N repeat with a period that divides N - 1, not N.
    CBignum ux = NewSecretBignum();
    CBignum exponent = NewSecretBignum();
    CBignum result = NewSecretBignum();
    const BIGNUM* N = arithmetic.group.N.get();
    if (!context || !v || !kv || !base || !ux || !exponent || !result || B == nullptr || k == nullptr ||
        x == nullptr || a == nullptr || u == nullptr) {
        return nullptr;
    }
    // B - k * g^x may be negative: its residue modulo N is the base.
    if (BN_mod_exp(v.get(), arithmetic.group.g.get(), x, N, context.get()) != 1 ||
        BN_mod_mul(kv.get(), k, v.get(), N, context.get()) != 1 ||
        BN_mod_sub(base.get(), B, kv.get(), N, context.get()) != 1 || BN_mul(ux.get(), u, x, context.get()) != 1 ||
        BN_add(exponent.get(), a, ux.get()) != 1 ||
        BN_mod_exp(result.get(), base.get(), exponent.get(), N, context.get()) != 1) {
        return nullptr;
    }
    return result;
}

// S = (A * v^u)^b mod N, the server's way to the client's S without knowing x. In the same example
// A = 5^3 mod 23 = 10 and v^u = 4^3 mod 23 = 18, the base is 180 mod 23 = 19, and 19^6 mod 23 is
// 2.
CBignum SRPComputeServerS(const SRPArithmetic& arithmetic, const BIGNUM* A, const BIGNUM* v, const BIGNUM* u,
                          const BIGNUM* b) {
    CBignumContext context(BN_CTX_new());
    CBignum vu = NewSecretBignum();
    CBignum base = NewSecretBignum();
    CBignum result = NewSecretBignum();
    const BIGNUM* N = arithmetic.group.N.get();
    if (!context || !vu || !base || !result || A == nullptr || v == nullptr || u == nullptr || b == nullptr ||
        BN_mod_exp(vu.get(), v, u, N, context.get()) != 1 ||
        BN_mod_mul(base.get(), A, vu.get(), N, context.get()) != 1 ||
        BN_mod_exp(result.get(), base.get(), b, N, context.get()) != 1) {
        return nullptr;
    }
    return result;
}

// K = H(PAD(S)). Padding matters here: an S that happens to start with zero bytes must hash the
// same on both sides.
bool SRPComputeSessionKey(const SRPArithmetic& arithmetic, const BIGNUM* S, uint8_t* out) {
    return HashPadded(arithmetic, S, out);
}

// M = H((H(N) xor H(g)) | H(user) | s | A | B | K), with s, A, B, N and g in padded form. Either
// side can compute it only with the right K, and a change in any public value changes it. K must
// hold a full digest, and out must have room for one.
bool SRPComputeM(const SRPArithmetic& arithmetic, const std::string& user, const BIGNUM* s, const BIGNUM* A,
                 const BIGNUM* B, const uint8_t* K, uint8_t* out, bool debug) {
    const int32_t length = SRPDigestLength(arithmetic.digest);
    if (length < 0 || K == nullptr || out == nullptr) {
        return false;
    }
    const size_t size = static_cast<size_t>(length);
    uint8_t hashN[kSRPMaxDigestLength];
    uint8_t hashG[kSRPMaxDigestLength];
    uint8_t hashI[kSRPMaxDigestLength];
    uint8_t hashXor[kSRPMaxDigestLength];
    std::vector<uint8_t> paddedS;
    std::vector<uint8_t> paddedA;
    std::vector<uint8_t> paddedB;
    const std::span<const uint8_t> userBytes(reinterpret_cast<const uint8_t*>(user.data()), user.size());
    if (!HashPadded(arithmetic, arithmetic.group.N.get(), hashN) ||
        !HashPadded(arithmetic, arithmetic.group.g.get(), hashG) ||
        !SRPHash(arithmetic.digest, {userBytes}, hashI) || !BignumToPadded(s, arithmetic.padLength, paddedS) ||
        !BignumToPadded(A, arithmetic.padLength, paddedA) || !BignumToPadded(B, arithmetic.padLength, paddedB)) {
        return false;
    }
    // Folds the two digests into one of the same length, byte by byte: 5A and 0F give 55.
    for (size_t i = 0; i < size; ++i) {
        hashXor[i] = hashN[i] ^ hashG[i];
    }
    if (debug) {
        DumpBytes("H_N = ", {hashN, size});
        DumpBytes("H_g = ", {hashG, size});
        DumpBytes("H_I = ", {hashI, size});
        DumpBytes("H_xor = ", {hashXor, size});
    }
    return SRPHash(arithmetic.digest, {{hashXor, size}, {hashI, size}, paddedS, paddedA, paddedB, {K, size}}, out);
}

// HAMK = H(PAD(A) | M | K), the server's answer to M. Since M is part of it, it must be computed
// after M, and it fits this one login only.
bool SRPComputeHAMK(const SRPArithmetic& arithmetic, const BIGNUM* A, const uint8_t* M, const uint8_t* K,
                    uint8_t* out) {
    const int32_t length = SRPDigestLength(arithmetic.digest);
    std::vector<uint8_t> paddedA;
    if (length < 0 || M == nullptr || K == nullptr || !BignumToPadded(A, arithmetic.padLength, paddedA)) {
        return false;
    }
    const size_t size = static_cast<size_t>(length);
    return SRPHash(arithmetic.digest, {paddedA, {M, size}, {K, size}}, out);
}

// ---- Client ------------------------------------------------------------------------------

SRPClientState::~SRPClientState() {
    // These are plain arrays that nothing else clears before their memory is reused.
    WipeMemory(M, sizeof(M));
    WipeMemory(HAMK, sizeof(HAMK));
    WipeMemory(K, sizeof(K));
}

namespace {

// A new client or server state for the user with its own group, digest and pad; null when
// the parameters make none. Seeds the random generator first (once per process).
template <class State>
std::unique_ptr<State> NewState(const std::string& user, const SRPParameters& parameters) {
    SRPSeedRandom();
    // With a pad of 0 no number but 0 would fit, so every later hash would fail; such parameters
    // are refused here.
    if (SRPDigestLength(parameters.digest) < 0 || parameters.padLength == 0) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->group = SRPGroupFromHex(parameters.primeHex, parameters.generatorHex);
    if (!state->group) {
        return nullptr;
    }
    state->digest = parameters.digest;
    state->padLength = parameters.padLength;
    state->user = user;
    return state;
}

}  // namespace

std::unique_ptr<SRPClientState> SRPClientCreate(const std::string& user, const SRPParameters& parameters) {
    return NewState<SRPClientState>(user, parameters);
}

void SRPClientSetPassword(SRPClientState& state, std::span<const uint8_t> password) {
    // The password is first read in SRPClientProcessChallenge, so it may be set before or after
    // the start, but must be there before the challenge.
    state.password.Assign(password.data(), password.size());
}

namespace {

// Takes a as the client's secret and computes A from it.
bool StartWithSecret(SRPClientState& state, CBignum a, std::vector<uint8_t>& outA) {
    // The old results go first. If a new start then fails, A stays null and
    // SRPClientProcessChallenge refuses to work with the previous login's values.
    state.A.reset();
    state.aBytes.clear();
    state.hasProof = false;
    state.authenticated = false;
    if (!a) {
        return false;
    }
    CBignum A = SRPComputeA(state.Arithmetic(), a.get());
    if (!A) {
        return false;
    }
    // The secret is stored only once its A exists, so the two always belong together.
    state.a = std::move(a);
    state.A = std::move(A);
    state.aBytes = BignumToBytes(state.A.get());
    outA = state.aBytes;
    return true;
}

}  // namespace

bool SRPClientStart(SRPClientState& state, std::vector<uint8_t>& outA) {
    state.debug = false;
    // The secret is as long as the pad: 256 * 8 = 2048 bits. A failed draw arrives as null and
    // makes the start return false.
    return StartWithSecret(state, RandomSecret(state.padLength * 8), outA);
}

bool SRPClientStartDebug(SRPClientState& state, std::span<const uint8_t> secretA, std::vector<uint8_t>& outA) {
    // The given secret makes A repeatable, and the flag stays set for the dumps of the challenge
    // step until the next plain start.
    state.debug = true;
    return StartWithSecret(state, SecretFromBytes(secretA), outA);
}

// Turns the server's salt and B into the proof M. Needs a successful start before it. An empty
// span means that the challenge was refused; otherwise the result is a view of state.M, which
// lasts as long as the state and is overwritten by the next challenge.
std::span<const uint8_t> SRPClientProcessChallenge(SRPClientState& state, std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> B) {
    // Cleared before any check, so that each early return leaves no proof of an earlier challenge
    // usable.
    state.hasProof = false;
    state.authenticated = false;
    const SRPArithmetic arithmetic = state.Arithmetic();
    // Values from the peer that do not fit the pad cannot be hashed as the formulas ask.
    if (!state.A || !state.a || salt.size() > state.padLength || B.size() > state.padLength) {
        return {};
    }
    CBignumContext context(BN_CTX_new());
    CBignum s = BignumFromBytes(salt);
    CBignum b = BignumFromBytes(B);
    if (!context || !s || !b || static_cast<uint32_t>(BN_num_bytes(b.get())) > state.padLength) {
        return {};
    }
    // B = 0 mod N would make the premaster value one that an attacker can predict.
    bool zero = true;
    if (!IsZeroModulo(b.get(), arithmetic.group.N.get(), context.get(), zero) || zero) {
        return {};
    }
    std::vector<uint8_t> paddedSalt;
    // Brings the salt to the width that SRPCreateVerifier uses: with a pad of 256, a salt of 4
    // bytes gets 252 zero bytes in front. Otherwise x would not match the stored verifier.
    if (!BignumToPadded(s.get(), state.padLength, paddedSalt)) {
        return {};
    }
    CBignum u = SRPComputeU(arithmetic, state.A.get(), b.get());
    CBignum x = SRPComputeX(arithmetic, paddedSalt, state.user, {state.password.Data(), state.password.Size()},
                            state.debug);
    CBignum k = SRPComputeMultiplier(arithmetic);
    // With u = 0 the exponent a + u*x would shrink to a, and the password would drop out of it.
    if (!u || !x || !k || BN_is_zero(u.get())) {
        return {};
    }
    CBignum S = SRPComputeClientS(arithmetic, b.get(), k.get(), x.get(), state.a.get(), u.get());
    // Each step feeds the next: S gives K, K goes into M, and both go into HAMK. A failure part
    // way may leave K or M written, but hasProof is still false.
    if (!S || !SRPComputeSessionKey(arithmetic, S.get(), state.K) ||
        !SRPComputeM(arithmetic, state.user, s.get(), state.A.get(), b.get(), state.K, state.M, state.debug) ||
        !SRPComputeHAMK(arithmetic, state.A.get(), state.M, state.K, state.HAMK)) {
        return {};
    }
    state.S = std::move(S);
    state.hasProof = true;
    const size_t length = state.DigestLength();

#ifdef VM_SRP_DEBUG_DUMPS
    if (state.debug) {
        CBignum v = SRPComputeVerifier(arithmetic, x.get());
        CBignum kv = NewBignum();
        CBignum difference = NewBignum();
        CBignum exponent = NewBignum();
        // These repeat the two inner terms without the modulus, for the dump only: tmp1 is B - k*v
        // and can be negative, tmp2 is a + u*x.
        if (v && kv && difference && exponent && BN_mul(kv.get(), k.get(), v.get(), context.get()) == 1 &&
            BN_sub(difference.get(), b.get(), kv.get()) == 1 &&
            BN_mul(exponent.get(), u.get(), x.get(), context.get()) == 1 &&
            BN_add(exponent.get(), exponent.get(), state.a.get()) == 1) {
            DumpNumber("N = ", arithmetic.group.N.get());
            DumpNumber("g = ", arithmetic.group.g.get());
            DumpNumber("s = ", s.get());
            DumpText("I = ", state.user);
            DumpText("p = ", std::string(reinterpret_cast<const char*>(state.password.Data()), state.password.Size()));
            DumpNumber("a = ", state.a.get());
            DumpNumber("A = ", state.A.get());
            DumpNumber("B = ", b.get());
            DumpNumber("u = ", u.get());
            DumpNumber("x = ", x.get());
            DumpNumber("k = ", k.get());
            DumpNumber("v = ", v.get());
            DumpNumber("tmp1 = ", difference.get());
            DumpNumber("tmp2 = ", exponent.get());
            DumpNumber("S = ", state.S.get());
            DumpBytes("M = ", {state.M, length});
            DumpBytes("K = ", {state.K, length});
            DumpBytes("HAMK = ", {state.HAMK, length});
        }
    }
#endif
    return {state.M, length};
}

void SRPClientVerifyServerProof(SRPClientState& state, std::span<const uint8_t> hamk) {
    const size_t length = state.DigestLength();
    // The size is compared first because CRYPTO_memcmp reads length bytes from both sides; its
    // running time does not depend on where they differ. A mismatch changes nothing in the state.
    if (state.hasProof && hamk.size() == length && CRYPTO_memcmp(hamk.data(), state.HAMK, length) == 0) {
        state.authenticated = true;
    }
}

std::span<const uint8_t> SRPClientGetSessionKey(const SRPClientState& state) {
    // A view into the state, not a copy. It does not look at authenticated, so the caller checks
    // that before using the key.
    return {state.K, state.DigestLength()};
}

// ---- Verifier ----------------------------------------------------------------------------

bool SRPCreateVerifier(const std::string& user, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       std::vector<uint8_t>& outV, const SRPParameters& parameters, bool debug) {
    std::unique_ptr<SRPGroup> group = SRPGroupFromHex(parameters.primeHex, parameters.generatorHex);
    if (!group || SRPDigestLength(parameters.digest) < 0) {
        return false;
    }
    const SRPArithmetic arithmetic{*group, parameters.digest, parameters.padLength};
    CBignum s = BignumFromBytes(salt);
    std::vector<uint8_t> paddedSalt;
    // Padded like the client's salt in SRPClientProcessChallenge; the two must change together, or
    // stored verifiers stop matching.
    if (!s || !BignumToPadded(s.get(), parameters.padLength, paddedSalt)) {
        return false;
    }
    CBignum x = SRPComputeX(arithmetic, paddedSalt, user, password, debug);
    if (!x) {
        return false;
    }
    if (debug) {
        DumpNumber("S_x = ", x.get());
    }
    CBignum v = SRPComputeVerifier(arithmetic, x.get());
    if (!v) {
        return false;
    }
    // Written only on success, in the shortest form without leading zero bytes.
    outV = BignumToBytes(v.get());
    return true;
}

// ---- Server ------------------------------------------------------------------------------

SRPServerState::~SRPServerState() {
    WipeMemory(M, sizeof(M));
    WipeMemory(HAMK, sizeof(HAMK));
    WipeMemory(K, sizeof(K));
}

namespace {

// Both server starts: b comes from the caller (debug) or is drawn here.
std::unique_ptr<SRPServerState> StartServer(const std::string& user, std::span<const uint8_t> salt,
                                            std::span<const uint8_t> verifier, std::span<const uint8_t> clientA,
                                            const std::span<const uint8_t>* secretB, const SRPParameters& parameters) {
    std::unique_ptr<SRPServerState> state = NewState<SRPServerState>(user, parameters);
    if (!state) {
        return nullptr;
    }
    // A given b is what marks a debug start; a drawn one is not dumped.
    state->debug = secretB != nullptr;
    const SRPArithmetic arithmetic{*state->group, state->digest, state->padLength};
    const BIGNUM* N = state->group->N.get();

    CBignumContext context(BN_CTX_new());
    CBignum A = BignumFromBytes(clientA);
    if (!context || !A) {
        return nullptr;
    }
    // An A that does not fit the pad, or A = 0 mod N (which would fix S = 0), gets no B.
    bool zero = true;
    // A refused A returns a state without proof and with no B bytes, while null means that a step
    // failed. The caller can so tell a bad client value from an internal error.
    if (static_cast<uint32_t>(BN_num_bytes(A.get())) > state->padLength ||
        !IsZeroModulo(A.get(), N, context.get(), zero)) {
        return state;
    }
    if (zero) {
        return state;
    }

    CBignum s = BignumFromBytes(salt);
    CBignum v = BignumFromBytes(verifier);
    // Drawn anew for each start, as long as the pad, unless the debug caller supplies it.
    CBignum b = secretB != nullptr ? SecretFromBytes(*secretB) : RandomSecret(state->padLength * 8);
    CBignum k = SRPComputeMultiplier(arithmetic);
    if (!s || !v || !b || !k) {
        return nullptr;
    }
    CBignum B = SRPComputeB(arithmetic, k.get(), v.get(), b.get());
    // A null from one step passes down the chain, so the single test of S below covers B, u and S.
    CBignum u = B ? SRPComputeU(arithmetic, A.get(), B.get()) : nullptr;
    CBignum S = u ? SRPComputeServerS(arithmetic, A.get(), v.get(), u.get(), b.get()) : nullptr;
    if (!S || !SRPComputeSessionKey(arithmetic, S.get(), state->K) ||
        !SRPComputeM(arithmetic, state->user, s.get(), A.get(), B.get(), state->K, state->M, state->debug) ||
        !SRPComputeHAMK(arithmetic, A.get(), state->M, state->K, state->HAMK)) {
        return nullptr;
    }
    // Set only after K, M and HAMK are all complete; without it SRPServerVerifyClientProof turns
    // down every proof.
    state->hasProof = true;
    // The shortest form, so a B with a zero top byte gives fewer bytes than the pad, and whoever
    // needs a fixed width must pad it.
    state->bBytes = BignumToBytes(B.get());
    if (state->debug) {
        DumpNumber("S_s = ", s.get());
        DumpNumber("S_b = ", b.get());
        DumpNumber("S_v = ", v.get());
        DumpNumber("S_A = ", A.get());
        DumpNumber("S_B = ", B.get());
        DumpNumber("S_u = ", u.get());
        DumpNumber("S_S = ", S.get());
    }
    return state;
}

}  // namespace

std::unique_ptr<SRPServerState> SRPServerStart(const std::string& user, std::span<const uint8_t> salt,
                                               std::span<const uint8_t> v, std::span<const uint8_t> A,
                                               const SRPParameters& parameters) {
    return StartServer(user, salt, v, A, nullptr, parameters);
}

std::unique_ptr<SRPServerState> SRPServerStartDebug(const std::string& user, std::span<const uint8_t> salt,
                                                    std::span<const uint8_t> v, std::span<const uint8_t> A,
                                                    std::span<const uint8_t> secretB,
                                                    const SRPParameters& parameters) {
    // The pointer refers to this call's own parameter, which lives until StartServer returns; it
    // must not be stored.
    return StartServer(user, salt, v, A, &secretB, parameters);
}

const uint8_t* SRPServerVerifyClientProof(SRPServerState& state, std::span<const uint8_t> M) {
    const size_t length = state.DigestLength();
    // A start that refused A has no proof, so it ends here before state.M is compared. The length
    // test comes before the constant-time comparison, which reads length bytes of M.
    if (!state.hasProof || M.size() != length || CRYPTO_memcmp(M.data(), state.M, length) != 0) {
        return nullptr;
    }
    state.authenticated = true;
    // HAMK leaves the state only after the client's proof matched. The pointer is valid as long as
    // the state.
    return state.HAMK;
}

std::span<const uint8_t> SRPServerGetSessionKey(const SRPServerState& state) {
    // As on the client's side, a view that does not depend on authenticated: it must be used only
    // after the proof was accepted.
    return {state.K, state.DigestLength()};
}

// ---- Random and debug output -------------------------------------------------------------

void SRPSeedRandom() {
    static std::once_flag seeded;
    // Runs once even when the source fails: the early return counts as done, so later states do
    // not try again.
    std::call_once(seeded, [] {
        uint8_t bytes[32];
        for (size_t i = 0; i < sizeof(bytes); i += 4) {
            uint32_t value = 0;
            if (!CSystem::GetRandom(value)) {
                // Never mix in zeros posing as randomness; the generator keeps its own seed.
                WipeMemory(bytes, sizeof(bytes));
                return;
            }
            for (size_t j = 0; j < 4; ++j) {
                // Takes the lowest byte first: 0x11223344 is stored as 44 33 22 11. Eight draws of
                // four bytes fill the 32.
                bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
            }
        }
        RAND_seed(bytes, sizeof(bytes));
        WipeMemory(bytes, sizeof(bytes));
    });
}

void SetSRPDebugSink(SRPDebugSink sink) {
    // Replaces the former sink; an empty one turns the output off.
    DebugSink() = std::move(sink);
}

bool SRPDebugDumpsCompiled() {
#ifdef VM_SRP_DEBUG_DUMPS
    return true;
#else
    // In such a build the dump functions have empty bodies, so a sink that was set is never
    // called.
    return false;
#endif
}
