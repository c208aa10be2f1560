#pragma once

// The arithmetic of the SRP-6a login for both sides, over byte strings and big numbers:
// the client state (secret a, public A, proof M, expected server proof HAMK, session key K),
// the password verifier, and the server state (secret b, public B, expected client proof,
// HAMK, K). Every number that enters a hash is written left-padded to the pad length, so
// a value with leading zero bytes hashes like any other.
//
// The login uses one parameter set (the 2048-bit group with generator 2, SHA-256, a pad of
// 256 bytes); the routines take the set as an argument, so other groups, digests and pads
// can be checked against published vectors. Every routine reports a failed big-number call
// or a refused peer value through its result; secrets are wiped when their holder goes.

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/c_secretbytes.h"

// ---- Digests ---------------------------------------------------------------------------

enum ESRPDigest : int32_t {
    SRP_SHA1 = 0,
    SRP_SHA224 = 1,
    SRP_SHA256 = 2,
    SRP_SHA384 = 3,
    SRP_SHA512 = 4,
};

// Room for the longest digest (SHA-512).
inline constexpr uint32_t kSRPMaxDigestLength = 64;

// The digest length of a selector: 20, 28, 32, 48 or 64; -1 for any other selector.
int32_t SRPDigestLength(int32_t selector);
// The digest of the pieces, one after the other, into out (room for the digest length).
// False for an unknown selector or a failure of the crypto library.
bool SRPHash(int32_t selector, std::initializer_list<std::span<const uint8_t>> pieces, uint8_t* out);

// ---- Big numbers -----------------------------------------------------------------------

// Frees a big number after wiping it: big numbers here are often secrets.
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using CBignum = std::unique_ptr<BIGNUM, BignumDeleter>;

// The number that bytes spell, unsigned big-endian; null when the library fails.
CBignum BignumFromBytes(std::span<const uint8_t> bytes);
// The number's bytes, unsigned big-endian, of minimal length (no leading zero byte; zero
// gives no bytes).
std::vector<uint8_t> BignumToBytes(const BIGNUM* number);
// The padded form: the number's bytes right-aligned in a zero-filled field of pad bytes.
// False (and out untouched) when the number needs more than pad bytes.
bool BignumToPadded(const BIGNUM* number, uint32_t pad, std::vector<uint8_t>& out);

// ---- Parameters --------------------------------------------------------------------------

// The 2048-bit prime of the login's group (512 upper-case hex digits), generator 2.
extern const char kSRPGroup2048Hex[];
// The 1024-bit group of the published test vectors (256 hex digits), generator 2.
extern const char kSRPGroup1024Hex[];

// A group, a digest and a pad length: everything the arithmetic depends on.
struct SRPParameters {
    const char* primeHex;
    const char* generatorHex;
    int32_t digest;
    uint32_t padLength;
};

// The login's set: the 2048-bit group, g = 2, SHA-256, padded to 256 bytes.
const SRPParameters& SRPDefaultParameters();

// N and g, built from their hex texts for one state (or one call) and freed with it.
struct SRPGroup {
    CBignum N;
    CBignum g;
};
// Null when a text is no hex number, or N is not larger than g.
std::unique_ptr<SRPGroup> SRPGroupFromHex(const char* primeHex, const char* generatorHex);

// One group with its digest and pad, for the formulas below.
struct SRPArithmetic {
    const SRPGroup& group;
    int32_t digest;
    uint32_t padLength;
};

// ---- Formulas ----------------------------------------------------------------------------
// Each gives null (or false) when a big-number call fails or a value does not fit the pad.

// The multiplier k = H(P(N) || P(g)).
CBignum SRPComputeMultiplier(const SRPArithmetic& arithmetic);
// u = H(P(A) || P(B)).
CBignum SRPComputeU(const SRPArithmetic& arithmetic, const BIGNUM* A, const BIGNUM* B);
// x = H(saltField || H(I || ":" || p)). The login puts P(s) in front; the published test
// vectors put the bare salt bytes there. debug dumps H(I || ":" || p) and H(saltField).
CBignum SRPComputeX(const SRPArithmetic& arithmetic, std::span<const uint8_t> saltField, const std::string& user,
                    std::span<const uint8_t> password, bool debug = false);
// v = g^x mod N.
CBignum SRPComputeVerifier(const SRPArithmetic& arithmetic, const BIGNUM* x);
// A = g^a mod N.
CBignum SRPComputeA(const SRPArithmetic& arithmetic, const BIGNUM* a);
// B = (k * v + g^b) mod N.
CBignum SRPComputeB(const SRPArithmetic& arithmetic, const BIGNUM* k, const BIGNUM* v, const BIGNUM* b);
// The client's premaster value S = (B - k * g^x)^(a + u * x) mod N.
CBignum SRPComputeClientS(const SRPArithmetic& arithmetic, const BIGNUM* B, const BIGNUM* k, const BIGNUM* x,
                          const BIGNUM* a, const BIGNUM* u);
// The server's premaster value S = (A * v^u)^b mod N.
CBignum SRPComputeServerS(const SRPArithmetic& arithmetic, const BIGNUM* A, const BIGNUM* v, const BIGNUM* u,
                          const BIGNUM* b);
// The session key K = H(P(S)) into out (digest length bytes).
bool SRPComputeSessionKey(const SRPArithmetic& arithmetic, const BIGNUM* S, uint8_t* out);
// M = H((H(P(N)) xor H(P(g))) || H(I) || P(s) || P(A) || P(B) || K) into out.
bool SRPComputeM(const SRPArithmetic& arithmetic, const std::string& user, const BIGNUM* s, const BIGNUM* A,
                 const BIGNUM* B, const uint8_t* K, uint8_t* out, bool debug = false);
// HAMK = H(P(A) || M || K) into out.
bool SRPComputeHAMK(const SRPArithmetic& arithmetic, const BIGNUM* A, const uint8_t* M, const uint8_t* K,
                    uint8_t* out);

// ---- Client ------------------------------------------------------------------------------

// One client exchange. Made by SRPClientCreate; its secrets are wiped when it is freed.
struct SRPClientState {
    SRPClientState() = default;
    ~SRPClientState();
    SRPClientState(const SRPClientState&) = delete;
    SRPClientState& operator=(const SRPClientState&) = delete;

    int32_t digest = SRP_SHA256;
    std::unique_ptr<SRPGroup> group;
    uint32_t padLength = 256;
    CBignum a;
    CBignum A;
    CBignum S;
    std::vector<uint8_t> aBytes;  // the bytes of A as last handed out
    bool authenticated = false;
    bool hasProof = false;  // M, HAMK and K were computed by a challenge that passed
    std::string user;
    CSecretBytes password;
    uint8_t M[kSRPMaxDigestLength] = {};
    uint8_t HAMK[kSRPMaxDigestLength] = {};
    uint8_t K[kSRPMaxDigestLength] = {};
    bool debug = false;

    SRPArithmetic Arithmetic() const { return {*group, digest, padLength}; }
    uint32_t DigestLength() const { return static_cast<uint32_t>(SRPDigestLength(digest)); }
};

// A new client state for the user, seeding the random generator first (once per process).
// Null when the parameters do not make a group.
std::unique_ptr<SRPClientState> SRPClientCreate(const std::string& user,
                                                const SRPParameters& parameters = SRPDefaultParameters());
// Replaces the stored password (the old one is wiped).
void SRPClientSetPassword(SRPClientState& state, std::span<const uint8_t> password);
// Draws the secret a (pad length * 8 random bits) and gives the bytes of A. False when the
// random generator or a big-number call fails.
bool SRPClientStart(SRPClientState& state, std::vector<uint8_t>& outA);
// As SRPClientStart with the secret a taken from its bytes; turns the debug dumps on.
bool SRPClientStartDebug(SRPClientState& state, std::span<const uint8_t> secretA, std::vector<uint8_t>& outA);
// Answers the server's salt and B with the client proof M (digest length bytes, inside the
// state). Empty when the exchange is refused: no A yet, s or B longer than the pad,
// B = 0 mod N, u = 0, or a failed big-number call.
std::span<const uint8_t> SRPClientProcessChallenge(SRPClientState& state, std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> B);
// Sets authenticated when the bytes equal the expected server proof (compared in constant
// time; a proof of another length never matches).
void SRPClientVerifyServerProof(SRPClientState& state, std::span<const uint8_t> hamk);
// K, digest length bytes inside the state.
std::span<const uint8_t> SRPClientGetSessionKey(const SRPClientState& state);

// ---- Verifier ----------------------------------------------------------------------------

// v = g^x mod N for the user, password and salt; the bytes of v. False when a big-number
// call fails or the salt is longer than the pad. debug dumps x (test builds only).
bool SRPCreateVerifier(const std::string& user, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       std::vector<uint8_t>& outV, const SRPParameters& parameters = SRPDefaultParameters(),
                       bool debug = false);

// ---- Server ------------------------------------------------------------------------------

// One server exchange; its secrets are wiped when it is freed.
struct SRPServerState {
    SRPServerState() = default;
    ~SRPServerState();
    SRPServerState(const SRPServerState&) = delete;
    SRPServerState& operator=(const SRPServerState&) = delete;

    int32_t digest = SRP_SHA256;
    std::unique_ptr<SRPGroup> group;
    uint32_t padLength = 256;
    std::string user;
    std::vector<uint8_t> bBytes;  // the bytes of B handed out; empty when A was refused
    bool authenticated = false;
    bool hasProof = false;  // A was accepted and the proofs were computed
    uint8_t M[kSRPMaxDigestLength] = {};
    uint8_t HAMK[kSRPMaxDigestLength] = {};
    uint8_t K[kSRPMaxDigestLength] = {};
    bool debug = false;

    uint32_t DigestLength() const { return static_cast<uint32_t>(SRPDigestLength(digest)); }
};

// Answers the client's A for the user with salt s and verifier v: a new state whose bBytes
// are the bytes of B. B stays empty (and the state holds no proofs) when A is refused: A
// longer than the pad or A = 0 mod N. Null when the parameters do not make a group or a
// big-number call fails.
std::unique_ptr<SRPServerState> SRPServerStart(const std::string& user, std::span<const uint8_t> salt,
                                               std::span<const uint8_t> v, std::span<const uint8_t> A,
                                               const SRPParameters& parameters = SRPDefaultParameters());
// As SRPServerStart with the secret b taken from its bytes; turns the debug dumps on.
std::unique_ptr<SRPServerState> SRPServerStartDebug(const std::string& user, std::span<const uint8_t> salt,
                                                    std::span<const uint8_t> v, std::span<const uint8_t> A,
                                                    std::span<const uint8_t> secretB,
                                                    const SRPParameters& parameters = SRPDefaultParameters());
// HAMK (inside the state) and authenticated set when M equals the expected client proof
// (constant-time compare); null otherwise, and always for a state whose A was refused.
const uint8_t* SRPServerVerifyClientProof(SRPServerState& state, std::span<const uint8_t> M);
std::span<const uint8_t> SRPServerGetSessionKey(const SRPServerState& state);

// ---- Random and debug output -------------------------------------------------------------

// Mixes 32 bytes of the system's secure random source into the big-number generator, once
// per process. The generator seeds itself from the system too; this only adds to it.
void SRPSeedRandom();

// Where the debug dumps of the *Debug variants go (label, value, "\n" per call). Test
// builds only: elsewhere the dumps are not compiled in, since they spell out secrets.
using SRPDebugSink = std::function<void(const std::string& text)>;
void SetSRPDebugSink(SRPDebugSink sink);
// True when this build carries the debug dumps.
bool SRPDebugDumpsCompiled();
