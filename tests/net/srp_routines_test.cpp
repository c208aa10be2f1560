// The SRP-6a arithmetic: the published test vectors of the 1024-bit group (which fix the
// group arithmetic shared by every parameter set), the padded forms, the refusal of peer
// values that would fix the premaster value, constant results for fixed secrets, proof
// checks and the debug dumps.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/text/number_format.h"
#include "net/srp_routines.h"

namespace {

// Keeps leading zero bytes, so "00c0ffee" gives four bytes, and an empty text gives an empty
// vector. The tests use both to send values of an exact length.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    HexToBytes(bytes, hex);
    return bytes;
}

// Reads the bytes most significant first: "0102" is 258. Leading zeros have no effect on the
// number, and an empty text is zero.
CBignum Number(const std::string& hex) {
    return BignumFromBytes(Bytes(hex));
}

// Writes the shortest form: leading zero bytes are gone and zero becomes an empty text. Expected
// values compared with it must be in that form too.
std::string Hex(const BIGNUM* number) {
    const std::vector<uint8_t> bytes = BignumToBytes(number);
    return BytesToHex(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Writes the bytes as they are, leading zeros included, unlike the overload for numbers.
std::string Hex(std::span<const uint8_t> bytes) {
    return BytesToHex(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A view, not a copy. With a literal argument the temporary string lives only to the end of the
// full expression, so the result may be passed straight to a call but not stored.
std::span<const uint8_t> TextBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---- The published vectors: 1024-bit group, SHA-1, numbers padded to 128 bytes ----------

constexpr const char* kSalt = "beb25379d1a8581eb5a727673a2441ee";
// Private exponents of the two sides, 32 bytes each.
constexpr const char* kSecretA = "60964da01dcab02578936bb0b2ce97657dd79d700082c327e434a61de1d3ad4f";
constexpr const char* kSecretB = "e48b07a35aed8f3f198b97f205a097eda398ddea2cbc95212717dfd0cb68b0b7";
// The multiplier k, not the session key. Like x and u it is a SHA-1 result of 20 bytes.
constexpr const char* kK = "7556aa045aef2cdd07abaf0f665c3e818913186f";
constexpr const char* kX = "94b7555aabe9127cc58ccf4993db6cf84d16c124";
constexpr const char* kU = "ce38b9593487da98554ed47d70a7ae5f462ef019";
// The verifier g^x mod N, which the server keeps in place of the password.
constexpr const char* kV =
    "7e273de8696ffc4f4e337d05b4b375beb0dde1569e8fa00a9886d8129bada1f1822223ca1a605b530e379ba4729fdc59f105b4787e518"
    "6f5c671085a1447b52a48cf1970b4fb6f8400bbf4cebfbb168152e08ab5ea53d15c1aff87b2b9da6e04e058ad51cc72bfc9033b564e264"
    "80d78e955a5e29e7ab245db2be315e2099afb";
constexpr const char* kA =
    "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e8903211c04692272d8b2d1a5358a2cf1b6e0bfcf99f92153"
    "0ec8e39356179eae45e42ba92aeaced825171e1e8b9af6d9c03e1327f44be087ef06530e69f66615261eef54073ca11cf5858f0edfdfe1"
    "5efeab349ef5d76988a3672fac47b0769447b";
constexpr const char* kB =
    "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b95a981652236f99d9b681cbf87837e"
    "c996c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa37089e6f9c6059f388838e7a00030b331eb76840910440b1b2"
    "7aaeaeeb4012b7d7665238a8e3fb004b117b58";
// The premaster value S, which client and server must reach by different formulas.
constexpr const char* kPremaster =
    "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e359b48220f7c4693c9ae12b0a6f67809f0876e2d013800"
    "d6c41bb59b6d5979b5c00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499b200210dcc1f10eb33943cd67fc88a2f39a4be5bec4ec0a"
    "3212dc346d7e474b29ede8a469ffeca686e5a";

class PublishedVectors : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body.
    void SetUp() override { ASSERT_TRUE(group_); }

    // Must stay above arithmetic_, whose initializer dereferences it; members are built in the
    // order of their declaration.
    std::unique_ptr<SRPGroup> group_ = SRPGroupFromHex(kSRPGroup1024Hex, "2");
    // 128 bytes is the width of the 1024-bit modulus, to which numbers are padded before hashing.
    SRPArithmetic arithmetic_{*group_, SRP_SHA1, 128};
};

// Follows the dependencies of the protocol: x gives v, v and k enter B, A and B give u, and only
// then can either side compute S. Each intermediate value is checked, so a failure points at one
// formula.
TEST_F(PublishedVectors, GroupArithmeticMatches) {
    CBignum k = SRPComputeMultiplier(arithmetic_);
    ASSERT_TRUE(k);
    EXPECT_EQ(Hex(k.get()), kK);

    // These vectors hash the bare salt in front of H(I ":" p); the login hashes P(s).
    CBignum x = SRPComputeX(arithmetic_, Bytes(kSalt), "alice", TextBytes("password123"));
    ASSERT_TRUE(x);
    EXPECT_EQ(Hex(x.get()), kX);

    // v = g^x mod N.
    CBignum v = SRPComputeVerifier(arithmetic_, x.get());
    ASSERT_TRUE(v);
    EXPECT_EQ(Hex(v.get()), kV);

    CBignum a = Number(kSecretA);
    CBignum b = Number(kSecretB);
    // A = g^a mod N. B on the next line is (k*v + g^b) mod N, which is why it needs the verifier
    // and the multiplier.
    CBignum A = SRPComputeA(arithmetic_, a.get());
    CBignum B = SRPComputeB(arithmetic_, k.get(), v.get(), b.get());
    ASSERT_TRUE(A && B);
    EXPECT_EQ(Hex(A.get()), kA);
    EXPECT_EQ(Hex(B.get()), kB);

    // u hashes A and B together, each padded to 128 bytes, so it needs both public values.
    CBignum u = SRPComputeU(arithmetic_, A.get(), B.get());
    ASSERT_TRUE(u);
    EXPECT_EQ(Hex(u.get()), kU);

    // The client computes (B - k*g^x)^(a + u*x) and the server (A*v^u)^b, both mod N. They meet
    // because B - k*g^x is g^b, and A*v^u is g^(a + u*x).
    CBignum clientS = SRPComputeClientS(arithmetic_, B.get(), k.get(), x.get(), a.get(), u.get());
    CBignum serverS = SRPComputeServerS(arithmetic_, A.get(), v.get(), u.get(), b.get());
    ASSERT_TRUE(clientS && serverS);
    EXPECT_EQ(Hex(clientS.get()), kPremaster);
    EXPECT_EQ(Hex(serverS.get()), kPremaster);
}

// Feeds the same vectors through the state objects, to show that custom parameters reach the
// group, the hash and the padding there as well.
TEST_F(PublishedVectors, ServerStateOverTheSameParametersGivesB) {
    const SRPParameters parameters{kSRPGroup1024Hex, "2", SRP_SHA1, 128};
    std::unique_ptr<SRPServerState> server =
        SRPServerStartDebug("alice", Bytes(kSalt), Bytes(kV), Bytes(kA), Bytes(kSecretB), parameters);
    ASSERT_TRUE(server);
    EXPECT_EQ(Hex(server->bBytes), kB);
    // The length follows the chosen hash, SHA-1 here, and not the 32 bytes of the login's set.
    EXPECT_EQ(server->DigestLength(), 20u);

    std::unique_ptr<SRPClientState> client = SRPClientCreate("alice", parameters);
    ASSERT_TRUE(client);
    std::vector<uint8_t> A;
    // No password has been set: A depends on the secret and the group alone.
    ASSERT_TRUE(SRPClientStartDebug(*client, Bytes(kSecretA), A));
    EXPECT_EQ(Hex(A), kA);
}

// ---- The login's parameter set ------------------------------------------------------------

TEST(SRPRoutines, MultiplierHashesThePaddedGenerator) {
    // k = H(N followed by 255 zero bytes and the byte 2).
    std::unique_ptr<SRPGroup> group = SRPGroupFromHex(kSRPGroup2048Hex, "2");
    ASSERT_TRUE(group);
    const SRPArithmetic arithmetic{*group, SRP_SHA256, 256};
    CBignum k = SRPComputeMultiplier(arithmetic);
    ASSERT_TRUE(k);
    // Builds the hash input by hand: 256 bytes of N, then the generator 2 widened to 256 bytes,
    // 512 bytes together. Hashing the single byte 2 after N would give another k.
    std::vector<uint8_t> input = Bytes(kSRPGroup2048Hex);
    ASSERT_EQ(input.size(), 256u);
    input.insert(input.end(), 255, 0);
    input.push_back(2);
    uint8_t digest[32];
    ASSERT_TRUE(SRPHash(SRP_SHA256, {input}, digest));
    // The digest takes a detour through a number because Hex of k drops leading zero bytes, and
    // both sides have to be in the same form.
    EXPECT_EQ(Hex(k.get()), Hex(BignumToBytes(BignumFromBytes({digest, 32}).get())));
    // The literal also catches a change that would alter SRPHash and the multiplier in the same
    // way.
    EXPECT_EQ(Hex(k.get()), "05b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300");
}

TEST(SRPRoutines, DigestSelectors) {
    // Selectors 0 to 4 stand for SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512; the values just
    // outside that range give -1.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 20}, {1, 28}, {2, 32}, {3, 48}, {4, 64}, {5, -1},
                                                            {-1, -1}};
    for (const auto& [selector, length] : cases) {
        EXPECT_EQ(SRPDigestLength(selector), length) << selector;
        uint8_t out[kSRPMaxDigestLength];
        // Hashing succeeds exactly for the selectors that have a length. The buffer has the
        // maximum size because the loop goes up to 64 bytes.
        EXPECT_EQ(SRPHash(selector, {TextBytes("abc")}, out), length > 0) << selector;
    }
    uint8_t out[kSRPMaxDigestLength];
    // The parts are hashed as one stream with nothing between them, so "ab" and "c" give the
    // well-known digest of "abc".
    ASSERT_TRUE(SRPHash(SRP_SHA256, {TextBytes("ab"), TextBytes("c")}, out));
    EXPECT_EQ(Hex({out, 32}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SRPRoutines, PaddedFormRightAlignsAndRefusesWhatDoesNotFit) {
    CBignum small = Number("0102");
    std::vector<uint8_t> padded;
    // Two value bytes in a field of 256 leave 254 zeros in front, so 01 and 02 land at indexes 254
    // and 255.
    ASSERT_TRUE(BignumToPadded(small.get(), 256, padded));
    ASSERT_EQ(padded.size(), 256u);
    EXPECT_TRUE(std::all_of(padded.begin(), padded.end() - 2, [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(padded[254], 1);
    EXPECT_EQ(padded[255], 2);

    // Zero has no bytes in the shortest form, yet the padded form must still fill the requested
    // width.
    CBignum zero = Number("");
    ASSERT_TRUE(BignumToPadded(zero.get(), 4, padded));
    EXPECT_EQ(padded, std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(BignumToBytes(zero.get()).empty());

    CBignum large = Number("01" + std::string(512, '0'));  // 2^2048: 257 bytes
    // The 9 is a marker: a refused call must leave the caller's vector as it was.
    padded = {9};
    EXPECT_FALSE(BignumToPadded(large.get(), 256, padded));
    EXPECT_EQ(padded, std::vector<uint8_t>{9});
}

// A client that has started with a fixed secret.
std::unique_ptr<SRPClientState> StartedClient(const std::string& user = "ann") {
    // Uses the login's default parameters, since none are passed.
    std::unique_ptr<SRPClientState> client = SRPClientCreate(user);
    std::vector<uint8_t> A;
    if (client) {
        const std::string password = "pw";
        SRPClientSetPassword(*client, TextBytes(password));
        // With the secret fixed, A is the same in each test that uses this helper. It can be read
        // later from aBytes, as the local vector is discarded.
        EXPECT_TRUE(SRPClientStartDebug(*client, Bytes("1234567890abcdef"), A));
    }
    return client;
}

// A B that is a multiple of N counts as zero in the group and must be refused, and so must
// anything wider than the 256-byte pad. A refusal shows in an empty proof.
TEST(SRPRoutines, ClientRefusesServerValuesThatFixTheKey) {
    const std::string N = kSRPGroup2048Hex;
    struct Case {
        const char* name;
        std::string salt;
        std::string B;
        bool accepted;
    };
    // Replacing the last byte of N by 74 makes N + 1, which is 1 modulo N and is accepted. The
    // same number behind a "00" byte is 257 bytes long and is refused, so the length of the text
    // sent counts, not only its value. The 514 digits of the long salt are 257 bytes as well.
    const std::vector<Case> cases = {
        {"B = 0", "01", "00", false},
        {"B empty", "01", "", false},
        {"B = N", "01", N, false},
        {"B = N + 1", "01", N.substr(0, 510) + "74", true},
        {"B longer than the pad", "01", "01" + N, false},
        {"B with a leading zero byte past the pad", "01", "00" + N.substr(0, 510) + "74", false},
        {"salt longer than the pad", std::string(514, 'a'), "05", false},
        {"small B", "01", "05", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SRPClientState> client = StartedClient();
        ASSERT_TRUE(client);
        const std::span<const uint8_t> proof = SRPClientProcessChallenge(*client, Bytes(c.salt), Bytes(c.B));
        EXPECT_EQ(!proof.empty(), c.accepted) << c.name;
        // The flag and the returned proof must agree, since callers may look at either.
        EXPECT_EQ(client->hasProof, c.accepted) << c.name;
        if (!c.accepted) {
            // A refused challenge leaves nothing that a later check could match.
            SRPClientVerifyServerProof(*client, std::vector<uint8_t>(32, 0));
            EXPECT_FALSE(client->authenticated) << c.name;
        }
    }
}

// If A is a multiple of N, then (A*v^u)^b is zero whatever the password was, so a client could
// know S without it. Such values must not lead to a proof.
TEST(SRPRoutines, ServerRefusesClientValuesThatFixTheKey) {
    const std::string N = kSRPGroup2048Hex;
    std::vector<uint8_t> v;
    ASSERT_TRUE(SRPCreateVerifier("ann", TextBytes("pw"), Bytes("01"), v));
    // Doubled in place to get 2N, which is refused although it differs from N and from zero. At
    // 257 bytes it is also wider than the pad.
    CBignum twice = Number(N);
    ASSERT_EQ(BN_lshift1(twice.get(), twice.get()), 1);
    struct Case {
        const char* name;
        std::string A;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"A = 0", "00", false},
        {"A empty", "", false},
        {"A = N", N, false},
        {"A = 2N", Hex(twice.get()), false},
        {"A longer than the pad", "01" + std::string(512, '0'), false},
        {"A = 5", "05", true},
    };
    for (const Case& c : cases) {
        // A refused A still yields a state object. The refusal is carried by an empty bBytes and a
        // false hasProof, so a null test alone is not enough.
        std::unique_ptr<SRPServerState> server = SRPServerStart("ann", Bytes("01"), v, Bytes(c.A));
        ASSERT_TRUE(server) << c.name;
        EXPECT_EQ(!server->bBytes.empty(), c.accepted) << c.name;
        EXPECT_EQ(server->hasProof, c.accepted) << c.name;
        if (!c.accepted) {
            // The proof has the right length and is all zeros, so it would match a proof buffer
            // that was merely cleared.
            EXPECT_EQ(SRPServerVerifyClientProof(*server, std::vector<uint8_t>(32, 0)), nullptr) << c.name;
            EXPECT_FALSE(server->authenticated) << c.name;
        }
    }
}

TEST(SRPRoutines, RandomExchangeAgreesAndFixedSecretsRepeat) {
    // The leading zero byte must survive on both sides for the proofs to agree.
    const std::vector<uint8_t> salt = Bytes("00c0ffee");
    const std::string password = "secret";
    std::vector<uint8_t> v;
    ASSERT_TRUE(SRPCreateVerifier("bob", TextBytes(password), salt, v));

    // The secrets are random in this loop, so the two sides are compared with each other and not
    // with fixed values.
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<SRPClientState> client = SRPClientCreate("bob");
        ASSERT_TRUE(client);
        SRPClientSetPassword(*client, TextBytes(password));
        std::vector<uint8_t> A;
        ASSERT_TRUE(SRPClientStart(*client, A));
        std::unique_ptr<SRPServerState> server = SRPServerStart("bob", salt, v, A);
        ASSERT_TRUE(server);
        ASSERT_FALSE(server->bBytes.empty());
        const std::span<const uint8_t> M = SRPClientProcessChallenge(*client, salt, server->bBytes);
        ASSERT_EQ(M.size(), 32u);
        // Returns a pointer to the server's 32-byte answer, or null when the proof is refused. The
        // length is not returned, so the caller supplies it.
        const uint8_t* hamk = SRPServerVerifyClientProof(*server, M);
        ASSERT_NE(hamk, nullptr);
        SRPClientVerifyServerProof(*client, {hamk, 32});
        // Each side sets its own flag: the server on seeing M, the client on seeing the answer.
        EXPECT_TRUE(client->authenticated);
        EXPECT_TRUE(server->authenticated);
        EXPECT_EQ(Hex(SRPClientGetSessionKey(*client)), Hex(SRPServerGetSessionKey(*server)));
    }

    // Fixed secrets on both sides: every value is the same in every run.
    std::vector<std::string> seen;
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<SRPClientState> client = SRPClientCreate("bob");
        SRPClientSetPassword(*client, TextBytes(password));
        std::vector<uint8_t> A;
        ASSERT_TRUE(SRPClientStartDebug(*client, Bytes("0a0b0c"), A));
        std::unique_ptr<SRPServerState> server = SRPServerStartDebug("bob", salt, v, A, Bytes("0d0e0f"));
        ASSERT_TRUE(server);
        const std::span<const uint8_t> M = SRPClientProcessChallenge(*client, salt, server->bBytes);
        // No proof is verified in this loop; HAMK is read straight from the server state. Joining
        // the five values lets one comparison cover them.
        seen.push_back(Hex(A) + Hex(server->bBytes) + Hex(M) + Hex({server->HAMK, 32}) +
                       Hex(SRPClientGetSessionKey(*client)));
    }
    EXPECT_EQ(seen[0], seen[1]);
}

// Tries near misses around a right proof on both sides: one changed bit, a right beginning that is
// too short, and a right beginning with a byte too many.
TEST(SRPRoutines, ProofsAreComparedWhole) {
    const std::vector<uint8_t> salt = Bytes("01");
    std::vector<uint8_t> v;
    ASSERT_TRUE(SRPCreateVerifier("ann", TextBytes("pw"), salt, v));
    std::unique_ptr<SRPClientState> client = StartedClient();
    ASSERT_TRUE(client);
    std::unique_ptr<SRPServerState> server = SRPServerStartDebug("ann", salt, v, client->aBytes, Bytes("77"));
    ASSERT_TRUE(server);
    const std::span<const uint8_t> proof = SRPClientProcessChallenge(*client, salt, server->bBytes);
    ASSERT_EQ(proof.size(), 32u);
    // A copy of its own, from which the altered proofs are made.
    const std::vector<uint8_t> M(proof.begin(), proof.end());

    std::vector<uint8_t> changed = M;
    // The change sits in the last byte, so a comparison that ends early would accept it.
    changed[31] ^= 1;
    EXPECT_EQ(SRPServerVerifyClientProof(*server, changed), nullptr);
    // The first 31 bytes are right, so only the length check can refuse them.
    EXPECT_EQ(SRPServerVerifyClientProof(*server, {M.data(), 31}), nullptr);
    std::vector<uint8_t> longer = M;
    longer.push_back(0);
    EXPECT_EQ(SRPServerVerifyClientProof(*server, longer), nullptr);
    EXPECT_FALSE(server->authenticated);

    // The right proof is still accepted after three refusals: a failed check does not spend the
    // server's state.
    const uint8_t* hamk = SRPServerVerifyClientProof(*server, M);
    ASSERT_NE(hamk, nullptr);
    std::vector<uint8_t> wrongHamk(hamk, hamk + 32);
    // This time the change is in the first byte, the other end of the comparison.
    wrongHamk[0] ^= 0x80;
    SRPClientVerifyServerProof(*client, wrongHamk);
    EXPECT_FALSE(client->authenticated);
    // Half of the right answer is not enough, and the failed attempts do not stop the full one
    // below from being accepted.
    SRPClientVerifyServerProof(*client, {hamk, 16});
    EXPECT_FALSE(client->authenticated);
    SRPClientVerifyServerProof(*client, {hamk, 32});
    EXPECT_TRUE(client->authenticated);
}

// Verifier and server use "Ann" and the client "ann", with the same password and salt. These
// routines do not fold case, so the proofs differ; lowering the name is left to the layer above.
TEST(SRPRoutines, UserNameEntersBothXAndTheProof) {
    const std::vector<uint8_t> salt = Bytes("01");
    std::vector<uint8_t> v;
    ASSERT_TRUE(SRPCreateVerifier("Ann", TextBytes("pw"), salt, v));
    std::unique_ptr<SRPClientState> client = StartedClient("ann");
    std::unique_ptr<SRPServerState> server = SRPServerStartDebug("Ann", salt, v, client->aBytes, Bytes("77"));
    ASSERT_TRUE(server);
    const std::span<const uint8_t> proof = SRPClientProcessChallenge(*client, salt, server->bBytes);
    ASSERT_EQ(proof.size(), 32u);
    EXPECT_EQ(SRPServerVerifyClientProof(*server, proof), nullptr);
}

// ---- Debug dumps ----------------------------------------------------------------------------

class DebugDumps : public ::testing::Test {
protected:
    // The sink captures this, so it may stay installed only while the fixture exists.
    void SetUp() override {
        SetSRPDebugSink([this](const std::string& text) { dumps_.push_back(text); });
    }
    // Without this reset a later dump would call into a destroyed fixture.
    void TearDown() override { SetSRPDebugSink(nullptr); }

    // The labels of the dumps in order ("ucp = ", "H_s = ", ...).
    std::vector<std::string> Labels() const {
        std::vector<std::string> labels;
        for (const std::string& dump : dumps_) {
            // Keeps the text up to and including " = ", so "a = 12" gives "a = ". The values are
            // left out because some of them are random.
            labels.push_back(dump.substr(0, dump.find(" = ") + 3));
        }
        return labels;
    }

    std::vector<std::string> dumps_;
};

// First runs a plain exchange that must stay silent, then a debug client, a debug server and a
// debug verifier. Clearing the dumps between these parts keeps each label list to one of them.
TEST_F(DebugDumps, OnlyTheDebugStartsDumpAndOnlyInTestBuilds) {
    const std::vector<uint8_t> salt = Bytes("01");
    std::vector<uint8_t> v;
    ASSERT_TRUE(SRPCreateVerifier("ann", TextBytes("pw"), salt, v));
    std::unique_ptr<SRPClientState> plain = SRPClientCreate("ann");
    SRPClientSetPassword(*plain, TextBytes("pw"));
    std::vector<uint8_t> A;
    ASSERT_TRUE(SRPClientStart(*plain, A));
    std::unique_ptr<SRPServerState> server = SRPServerStart("ann", salt, v, A);
    ASSERT_FALSE(SRPClientProcessChallenge(*plain, salt, server->bBytes).empty());
    // Covers the verifier, both starts and the challenge at once: none of them may write secrets
    // to the sink unless debugging was asked for.
    EXPECT_TRUE(dumps_.empty());

    std::unique_ptr<SRPClientState> client = StartedClient();
    // The server's B answered another client's A. That does not matter here, as the client only
    // needs an acceptable B to work through its steps.
    ASSERT_FALSE(SRPClientProcessChallenge(*client, salt, server->bBytes).empty());
    // Builds without dumps must stay silent even for a debug start, and nothing further can be
    // tested in them.
    if (!SRPDebugDumpsCompiled()) {
        EXPECT_TRUE(dumps_.empty());
        return;
    }
    const std::vector<std::string> expected = {"ucp = ", "H_s = ", "H_N = ", "H_g = ", "H_I = ", "H_xor = ",
                                               "N = ", "g = ", "s = ", "I = ", "p = ", "a = ", "A = ", "B = ",
                                               "u = ", "x = ", "k = ", "v = ", "tmp1 = ", "tmp2 = ", "S = ",
                                               "M = ", "K = ", "HAMK = "};
    EXPECT_EQ(Labels(), expected);
    EXPECT_EQ(dumps_[9], "I = ann\n");
    EXPECT_EQ(dumps_[11], "a = 1234567890ABCDEF\n");
    for (const std::string& dump : dumps_) {
        EXPECT_EQ(dump.back(), '\n');
    }

    dumps_.clear();
    std::unique_ptr<SRPServerState> debugServer = SRPServerStartDebug("ann", salt, v, A, Bytes("77"));
    ASSERT_TRUE(debugServer);
    // There is no "ucp = ", "H_s = " or "x = " on this side: the server works from the verifier
    // and has no password to hash.
    const std::vector<std::string> serverLabels = {"H_N = ", "H_g = ", "H_I = ", "H_xor = ", "S_s = ", "S_b = ",
                                                   "S_v = ", "S_A = ", "S_B = ", "S_u = ", "S_S = "};
    EXPECT_EQ(Labels(), serverLabels);
    EXPECT_EQ(dumps_[5], "S_b = 77\n");

    dumps_.clear();
    // The last argument switches the dumps on. The default parameters are spelled out only because
    // they come before it.
    ASSERT_TRUE(SRPCreateVerifier("ann", TextBytes("pw"), salt, v, SRPDefaultParameters(), true));
    EXPECT_EQ(Labels(), (std::vector<std::string>{"ucp = ", "H_s = ", "S_x = "}));
}

}  // namespace
