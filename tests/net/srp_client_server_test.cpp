// The SRP-6a login in hex text: golden exchanges (printed by tests/servers/srp_reference.py,
// an independent reading of the formulas), the message texts of every failure, the salts
// the server draws, and the Lua classes SRPClient and SRPServer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "lua/c_luamanager.h"
#include "net/c_srpclient.h"
#include "net/c_srpserver.h"
#include "support/stand_in_server.h"

namespace {

using http_test::LogCapture;

// Builds the 512-digit salt of the first golden case: the bytes 00 to ff in rising order, so each
// byte value occurs once and the text opens with "00". That leading zero byte belongs to the salt
// and would change the hashes if it were dropped.
std::string AllBytesSalt() {
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        // High nibble first, then low: byte 0x1f gives "1f".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xF]);
    }
    return hex;
}

// One exchange with fixed secrets and what the reference computed for it.
struct Golden {
    const char* name;
    // Given to the client as it stands, but lowered before it goes to the server.
    std::string user;
    std::string password;
    // Hex text, sent by the server together with B. The two cases use 256 bytes and 3 bytes, so
    // both a full-length and a short salt are covered.
    std::string salt;
    // A second salt of 32 hex digits, which Middle needs besides the first one.
    std::string databaseSalt;
    // The private exponents in hex. Fixing them is what makes A, B, M, HAMK and K repeatable, and
    // only the BeginDebug calls accept them.
    std::string secretA;
    std::string secretB;
    // Public values, written with 512 digits whatever their size. In the second case secretA is
    // hex 10, so A is 2^16 = 0x10000, shown as 506 zeros and "010000".
    std::string A;
    std::string B;
    // The client's proof, 64 digits. HAMK is the server's answer to it, and K is the session key
    // both sides must reach.
    std::string M;
    std::string HAMK;
    std::string K;
};

// Tests pick cases by position: [0] has the mixed-case user name and [1] has a lower-case name,
// tiny secrets and proofs that begin with zeros. Inserting a case in front of these would break
// the tests that index the list.
std::vector<Golden> GoldenCases() {
    return {
        {"upper-case user, salt with a leading zero byte", "Alice@Example.com", "correct horse", AllBytesSalt(),
         "0123456789abcdef0123456789abcdef",
         "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393",
         "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20",
         "4b700f8d48e69c9aae40c684ac7c7c03121e2b7602eb4c3514804ccada0ed401"
         "9193a351ecc65a6f854ede91eb096e721b22d701c7adc64e9cedacd75f2e26bb"
         "2f5e45dd53dc8dbeafffe82aa49fca0573444691212537a73cf80e2503925820"
         "5a7edf4749b30adaf25877c62fcd09d6613598bcd4baf2a9727a53706a278148"
         "992b2abb23ad5d512d269e16ca11bc0895b5a3b5ec4721cde40a8c39c796e94f"
         "0be86dbbeb33da7037018983921aba3f5053195d5ac1da4e567e3c0e75d9e060"
         "9f92e850657b2be4771f415b9cacc5c1ecedc30133bf6474f5022c6519d78076"
         "0ca4d8d3b966b034bd73877c1b3b33f474b9c3c5299a1968f3e6cd3bfe84445a",
         "373709c7d84d42e041f58cf009da219f270b518c57acce8c90debdd9e173c9cc"
         "751ba6648962927705eaa521ab10dd74d4473d093012f2a6ae95f06a0cc77cb7"
         "5ae76eb4573967159c2990f82a3c036267461c67f3e5ae06ec30087049f15ad6"
         "fe10863aa84dccd286c21da69f80a96df68b098a533a26cc7e7ab1a7fc2f21d8"
         "e0da9934b9e0d731f7b9ce8164051c7f0c8a23e5db00fd4e907969b30a060dcd"
         "f43712fd3ca9bb658c6d91a398eb0cf720040be9850734efd8cf6279460a212a"
         "f371f0ff985da79d63eb0227cdedd71fcf7c657b0947194f576d79112001a131"
         "d4dc91b3e6492a975ecab2592056951ad9bca9bb1748740671e9add540c26451",
         "8a50de191f8a6c9fab38b3bfee676ddac979a9204c22c9ac66554bd7e523719c",
         "bf42bc465f8d572851e2c19d3de00be3ea8f494cd3e4a6c4aa44cfbe0df9496f",
         "8400072d411ab834c6c32f5178b0779000f970f0a67112069db4189a78b2fa84"},
        {"tiny A (mostly zero bytes), proofs with leading zeros", "server42", "pa ss/word", "c0ffee",
         "ffffffff00000000ffffffff00000000", "10", "f8", std::string(506, '0') + "010000",
         "89048024d708991a7b46695bc5351b366b2cc69e91dbf06c416676128d65bd8b"
         "3fa6576e07c8fe9032cf0f0f0b90d91ff18e82f015e381ad098b65ea7c72e595"
         "b1e7c6aa4a7d8e55381c34079d641d37d0c839911392f2aac81fcae024cc14bf"
         "03de6d4e0add37137eb3832fb0f6af73e4eca9f181784090151d461653243ffb"
         "a4aca2a61cf6ebefd17ac301a4474877432b4b19afef25742b38426e1f11ab6c"
         "6d9386f2eedbb4dd507a888fee8fa04a514285bde5a2cd3141295189938ca05d"
         "5b7f5c237381234f6d80463e9bfda549d72ac4b256003eb4c426f0056b19deff"
         "ee39b550f176c8706bcb8edeff2b3c67c33000adedef6ac3b9d787600719bac8",
         "06a280c9d1948f35685d6ff2aae4111c189b1e4d394c4a872c26f1f827b8a07c",
         "00b803032a7c3274a2adddd3c0649ad12fb5a8a6cf5e9bb90d4e781d1320adda",
         "3d01a5e827340edd17ba8b0313160d45633b70d919707b03ea6acd083732b920"},
    };
}

std::string Lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

class SRPClientServer : public ::testing::Test {
protected:
    // Lives as long as one test, so what the static LogCapture queries see is tied to that test.
    LogCapture log_;
};

// Runs each exchange in its required order: A from the client, B from the server, M from the
// client, HAMK from the server, then the client's own check. Each value is compared with the
// reference as soon as it appears, so the first mismatch names the step that went wrong.
TEST_F(SRPClientServer, GoldenExchangesAgreeWithTheReference) {
    for (const Golden& g : GoldenCases()) {
        SCOPED_TRACE(g.name);
        CSRPClient client;
        CSRPServer server;
        std::string A;
        // Fatal on failure, because the server's step takes the A produced here.
        ASSERT_TRUE(client.BeginDebug(g.user, g.password, g.secretA, A));
        EXPECT_EQ(A, g.A);
        // The client lowers the name itself, although it was handed the mixed-case form.
        EXPECT_EQ(client.GetUserName(), Lowered(g.user));

        std::string B;
        // Both salts are inputs here, whereas the plain Begin draws them and hands them back.
        ASSERT_TRUE(server.BeginDebug(Lowered(g.user), g.password, A, g.salt, g.databaseSalt, g.secretB, B));
        EXPECT_EQ(B, g.B);

        std::string M;
        // Uses the B just computed instead of g.B, so the two objects really talk to each other.
        ASSERT_TRUE(client.Middle(g.salt, B, g.databaseSalt, M)) << client.GetMessages();
        EXPECT_EQ(M, g.M);
        std::string hamk;
        ASSERT_TRUE(server.Finish(M, hamk)) << server.GetMessages();
        EXPECT_EQ(hamk, g.HAMK);
        // The server has its key once M is accepted, before the client has seen HAMK.
        EXPECT_EQ(server.GetSessionKey(), g.K);
        ASSERT_TRUE(client.Finish(hamk)) << client.GetMessages();
        EXPECT_EQ(client.GetSessionKey(), g.K);
        // GetMessages joins the messages, each closed by a newline. The exact comparison also
        // shows that the earlier steps added no text of their own.
        EXPECT_EQ(client.GetMessages(), "Server authentication successful!\nSession key: " + g.K + "\n");
        // Success ends the exchange just as a failure does; the key stays readable afterwards.
        EXPECT_FALSE(client.HasExchange());
    }
}

// The second golden case has M = 06a2... and HAMK = 00b8...: texts without their leading
// zeros still decode to the same 32 bytes.
TEST_F(SRPClientServer, ProofTextsWithoutLeadingZeros) {
    // This case is needed for its zeros: one digit can be cut from M and two from HAMK without
    // changing their values.
    const Golden g = GoldenCases()[1];
    struct Case {
        const char* name;
        std::string M;
        std::string HAMK;
        bool serverAccepts;
        std::string serverMessage;
    };
    // The server judges M by its decoded length. Cutting one digit leaves 63, which still make 32
    // bytes; cutting two leaves 62, which make 31 and are refused for size before any comparison.
    // The client does take a 62-digit HAMK, since only zeros were cut from it.
    const std::vector<Case> cases = {
        {"whole texts", g.M, g.HAMK, true, ""},
        {"63-digit M, 62-digit HAMK", g.M.substr(1), g.HAMK.substr(2), true, ""},
        {"62-digit M", g.M.substr(2), g.HAMK, false, "Incorrect M size\n"},
        {"66-digit M", g.M + "00", g.HAMK, false, "Incorrect M size\n"},
        {"empty M", "", g.HAMK, false, "Incorrect M size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSRPClient client;
        CSRPServer server;
        std::string A;
        std::string B;
        std::string M;
        ASSERT_TRUE(client.BeginDebug(g.user, g.password, g.secretA, A));
        // The name needs no lowering, as "server42" has no capitals.
        ASSERT_TRUE(server.BeginDebug(g.user, g.password, A, g.salt, g.databaseSalt, g.secretB, B));
        ASSERT_TRUE(client.Middle(g.salt, B, g.databaseSalt, M));
        std::string hamk;
        // The text from the table replaces the client's own M, which is computed only to bring the
        // client to the state where it can check HAMK.
        EXPECT_EQ(server.Finish(c.M, hamk), c.serverAccepts);
        EXPECT_EQ(server.GetMessages(), c.serverMessage);
        if (c.serverAccepts) {
            // The answer comes back at full length even when M arrived shortened.
            EXPECT_EQ(hamk, g.HAMK);
            // Again the table's text, not the server's, so the client's reading of a short HAMK is
            // tested.
            EXPECT_TRUE(client.Finish(c.HAMK)) << client.GetMessages();
            EXPECT_EQ(client.GetSessionKey(), g.K);
        } else {
            // A refused M must not leave a key that a caller could mistake for a completed login.
            EXPECT_TRUE(server.GetSessionKey().empty());
        }
    }
}

// Each row drives a fresh client into one failure and compares the whole message text, so an extra
// message would fail the row as surely as a wrong one.
TEST_F(SRPClientServer, ClientMessages) {
    const Golden g = GoldenCases()[1];
    struct Case {
        const char* name;
        // False leaves out BeginDebug, to reach Middle without an exchange.
        bool begin;
        std::string salt;
        std::string B;
        std::string databaseSalt;
        std::string hamk;  // used when Middle passes
        bool middleOk;
        bool finishOk;
        std::string messages;
    };
    // The first row leaves both the salt and B empty and expects only "No salt", which fixes the
    // order of those two checks. The last row appends "00" to the right HAMK: its first 32 bytes
    // match, yet 33 bytes must be refused.
    const std::vector<Case> cases = {
        {"empty s and B", true, "", "", "x", "", false, false, "No salt\n"},
        {"empty B", true, "01", "", "x", "", false, false, "No B\n"},
        {"empty database salt", true, "01", "05", "", "", false, false, "No db_salt\n"},
        {"B = 0", true, "01", std::string(512, '0'), "x", "", false, false, "User SRP-6a safety check violation!\n"},
        {"Middle before Begin", false, "01", "05", "x", "", false, false, "No SRP-6a exchange in progress\n"},
        {"empty HAMK", true, g.salt, g.B, g.databaseSalt, "", true, false, "No HAMK\n"},
        {"wrong HAMK", true, g.salt, g.B, g.databaseSalt, std::string(64, 'f'), true, false,
         "Server authentication failed!\n"},
        {"HAMK of 66 digits", true, g.salt, g.B, g.databaseSalt, g.HAMK + "00", true, false,
         "Server authentication failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSRPClient client;
        std::string A;
        if (c.begin) {
            ASSERT_TRUE(client.BeginDebug(g.user, g.password, g.secretA, A));
        }
        std::string M;
        EXPECT_EQ(client.Middle(c.salt, c.B, c.databaseSalt, M), c.middleOk);
        // Finish is called only after a good Middle. In the other rows it would run without an
        // exchange, and the messages compared below are meant to be those of Middle alone.
        if (c.middleOk) {
            EXPECT_EQ(M, g.M);
            EXPECT_EQ(client.Finish(c.hamk), c.finishOk);
        }
        EXPECT_EQ(client.GetMessages(), c.messages);
        EXPECT_TRUE(client.GetSessionKey().empty());
        // One failure ends the exchange, whether it came in Middle or in Finish, so a retry has to
        // start again from Begin.
        EXPECT_FALSE(client.HasExchange());
        // A failure keeps the user name; Clear forgets everything.
        EXPECT_EQ(client.GetUserName(), c.begin ? g.user : "");
        client.Clear();
        EXPECT_TRUE(client.GetUserName().empty());
        EXPECT_TRUE(client.GetMessages().empty());
    }

    // After a successful exchange the state is gone: a second Finish cannot touch it.
    CSRPClient client;
    std::string A;
    std::string M;
    ASSERT_TRUE(client.BeginDebug(g.user, g.password, g.secretA, A));
    // The golden B can stand in for a live server because the client's secret is the golden one
    // too.
    ASSERT_TRUE(client.Middle(g.salt, g.B, g.databaseSalt, M));
    ASSERT_TRUE(client.Finish(g.HAMK));
    // Even the right HAMK is refused the second time, and the refusal also empties the key that
    // the first Finish had set.
    EXPECT_FALSE(client.Finish(g.HAMK));
    EXPECT_EQ(client.GetLastMessage(), "Invalid session key");
    EXPECT_TRUE(client.GetSessionKey().empty());
    // Middle cannot revive the finished exchange either; it reports the absence of an exchange,
    // not a bad value.
    EXPECT_FALSE(client.Middle(g.salt, g.B, g.databaseSalt, M));
    EXPECT_EQ(client.GetLastMessage(), "No SRP-6a exchange in progress");
}

// Replaces the server's random source with known numbers to pin how they become text, then runs a
// normal exchange on those salts, and last covers a failing source and a refused A.
TEST_F(SRPClientServer, ServerDrawsItsSaltsAndRefusesBadClientValues) {
    std::vector<uint32_t> values;
    // 68 values are what the two salts use up: 512 salt digits at 8 per value take 64, and 32
    // database salt digits take the last 4. The largest product still fits in 32 bits.
    for (uint32_t i = 0; i < 68; ++i) {
        values.push_back(0x01020304u * (i + 1));
    }
    size_t next = 0;
    CSRPServer server;
    // The callback holds references to values and next, so both are declared before the server and
    // outlive it.
    server.SetRandomSource([&](uint32_t& value) {
        // The modulo restarts the list if more than 68 values are drawn, so the index stays in
        // range.
        value = values[next++ % values.size()];
        return true;
    });
    CSRPClient client;
    std::string A;
    ASSERT_TRUE(client.Begin("ann", "pw", A));
    // 256 bytes in hex: A is padded to the size of the group.
    EXPECT_EQ(A.size(), 512u);
    std::string salt;
    std::string B;
    std::string databaseSalt;
    ASSERT_TRUE(server.Begin("ann", "pw", A, salt, B, databaseSalt));
    ASSERT_EQ(salt.size(), 512u);
    ASSERT_EQ(databaseSalt.size(), 32u);
    // Each value gives its 4 bytes least significant first, and 8 digits lowest nibble first.
    EXPECT_EQ(salt.substr(0, 16), "0403020108060402");
    // Read from the lowest nibble up, 4182c404 becomes 404c2814. Starting at the 65th value also
    // shows that the salt is drawn first.
    EXPECT_EQ(databaseSalt.substr(0, 8), "404c2814");  // 0x4182c404, the 65th value
    std::string M;
    ASSERT_TRUE(client.Middle(salt, B, databaseSalt, M));
    std::string hamk;
    ASSERT_TRUE(server.Finish(M, hamk));
    ASSERT_TRUE(client.Finish(hamk));
    // The client's secret is random here, so there is no reference key; the two sides can only be
    // compared with each other.
    EXPECT_EQ(client.GetSessionKey(), server.GetSessionKey());
    EXPECT_EQ(client.GetSessionKey().size(), 64u);

    // Without random values there is no exchange, and no zeros posing as a salt.
    CSRPServer broken;
    // Reports failure and leaves the value unwritten. Begin has to notice the result and stop.
    broken.SetRandomSource([](uint32_t&) { return false; });
    EXPECT_FALSE(broken.Begin("ann", "pw", A, salt, B, databaseSalt));
    EXPECT_EQ(broken.GetMessages(), "Random generator failed\n");

    // An empty A is refused: B is all zeros, and no proof can match.
    CSRPServer refusing;
    // Begin still returns true. A caller learns of the refusal only when Finish fails, so the
    // return value of Begin does not show that A was acceptable.
    ASSERT_TRUE(refusing.Begin("ann", "pw", "", salt, B, databaseSalt));
    EXPECT_EQ(B, std::string(512, '0'));
    // 64 digits pass the size check, so the failure comes from the proof and not from its length.
    EXPECT_FALSE(refusing.Finish(std::string(64, '1'), hamk));
    EXPECT_EQ(refusing.GetMessages(), "User authentication failed\n");
    EXPECT_TRUE(LogCapture::Contains("User authentication failed"));
}

// The client turns "Ann" into "ann" while the server hashes "Ann", so the proofs differ although
// the password is right. Callers must lower the name before they hand it to the server.
TEST_F(SRPClientServer, UserNameCaseMattersOnTheServer) {
    CSRPClient client;
    CSRPServer server;
    std::string A;
    std::string salt;
    std::string B;
    std::string databaseSalt;
    std::string M;
    std::string hamk;
    ASSERT_TRUE(client.Begin("Ann", "pw", A));
    ASSERT_TRUE(server.Begin("Ann", "pw", A, salt, B, databaseSalt));
    ASSERT_TRUE(client.Middle(salt, B, databaseSalt, M));
    // The earlier steps all succeed; a name or password that differs shows up only here.
    EXPECT_FALSE(server.Finish(M, hamk));
    EXPECT_EQ(server.GetMessages(), "User authentication failed\n");

    // Wrong password on the client side: the proofs differ the same way.
    ASSERT_TRUE(client.Begin("ann", "wrong", A));
    ASSERT_TRUE(server.Begin("ann", "pw", A, salt, B, databaseSalt));
    ASSERT_TRUE(client.Middle(salt, B, databaseSalt, M));
    EXPECT_FALSE(server.Finish(M, hamk));
}

// Uses the case with the password "correct horse" and completes the whole exchange first, so the
// log is searched after the key exists on both sides.
TEST_F(SRPClientServer, SessionKeysAndPasswordsStayOutOfTheLog) {
    const Golden g = GoldenCases()[0];
    CSRPClient client;
    CSRPServer server;
    std::string A;
    std::string B;
    std::string M;
    std::string hamk;
    ASSERT_TRUE(client.BeginDebug(g.user, g.password, g.secretA, A));
    ASSERT_TRUE(server.BeginDebug(Lowered(g.user), g.password, A, g.salt, g.databaseSalt, g.secretB, B));
    ASSERT_TRUE(client.Middle(g.salt, B, g.databaseSalt, M));
    ASSERT_TRUE(server.Finish(M, hamk));
    ASSERT_TRUE(client.Finish(hamk));
    EXPECT_FALSE(LogCapture::Contains(g.K));
    EXPECT_FALSE(LogCapture::Contains(g.password));
    // The last message is what a caller logs on failure; after success it is the key line,
    // which the account login never logs.
    EXPECT_EQ(client.GetLastMessage(), "Session key: " + g.K);
}

// ---- Lua ---------------------------------------------------------------------------------

class SRPLua : public http_test::LuaTest {
protected:
    // The base class goes first, then the two registrations make SRPClient and SRPServer known to
    // the scripts.
    void SetUp() override {
        LuaTest::SetUp();
        RegisterSRPClientLuaClass();
        RegisterSRPServerLuaFunctions();
    }
};

TEST_F(SRPLua, ScriptsRunBothSides) {
    // The C++ output parameters become extra results behind the success flag, in the order in
    // which the next call takes them. The client is given 'Ann' and the server 'ann', which agree
    // because the client lowers its name.
    const std::vector<std::string> results = Run(R"(
        local c = SRPClient.Create()
        local s = SRPServer.Create()
        local ok1, A = c:Begin('Ann', 'pw')
        local ok2, salt, B, dbsalt = s:Begin('ann', 'pw', A)
        local ok3, M = c:Middle(salt, B, dbsalt)
        local ok4, hamk = s:Finish(M)
        local ok5 = c:Finish(hamk)
        return ok1, #A, ok2, #salt, #B, #dbsalt, ok3, #M, ok4, #hamk, ok5, c:GetUsername(),
               c:GetSessionKey() == s:GetSessionKey(), #c:GetSessionKey()
    )");
    // Run returns each Lua result as text, in the order of the return statement: booleans as
    // "true" and lengths as decimal digits.
    const std::vector<std::string> expected = {"true", "512", "true", "512", "512", "32", "true",
                                               "64",   "true", "64",  "true", "ann", "true", "64"};
    EXPECT_EQ(results, expected) << LogCapture::All();
}

// Each call is wrapped in a table that gathers its results. A length of 1 shows that no empty text
// or message follows the false, so scripts can rely on the first result alone.
TEST_F(SRPLua, FailuresReturnFalseAlone) {
    const std::vector<std::string> results = Run(R"(
        local c = SRPClient.Create()
        local s = SRPServer.Create()
        c:Begin('ann', 'pw')
        local middle = {c:Middle('', '', '')}
        local finish = {c:Finish('00')}
        local server = {s:Finish('abc')}
        return #middle, middle[1], #finish, finish[1], #server, server[1]
    )");
    const std::vector<std::string> expected = {"1", "false", "1", "false", "1", "false"};
    EXPECT_EQ(results, expected) << LogCapture::All();
}

TEST_F(SRPLua, DebugBeginsRepeatTheGoldenValues) {
    const Golden g = GoldenCases()[1];
    // The values are pasted into single-quoted Lua strings, which works as long as the golden case
    // has no quote or backslash in it. BeginDebug takes the salts before secretB but returns salt,
    // B, dbsalt, the order Middle expects.
    const std::vector<std::string> results = Run("local c = SRPClient.Create() local s = SRPServer.Create() "
                                                 "local _, A = c:BeginDebug('" + g.user + "', '" + g.password +
                                                 "', '" + g.secretA + "') "
                                                 "local ok, salt, B, dbsalt = s:BeginDebug('" + g.user + "', '" +
                                                 g.password + "', A, '" + g.salt + "', '" + g.databaseSalt + "', '" +
                                                 g.secretB + "') "
                                                 "local _, M = c:Middle(salt, B, dbsalt) "
                                                 "local _, hamk = s:Finish(M) "
                                                 "return ok, salt, dbsalt, B, M, hamk, s:GetSessionKey()");
    // The key is the server's, available after its own Finish; the client's Finish is not run
    // here.
    const std::vector<std::string> expected = {"true", g.salt, g.databaseSalt, g.B, g.M, g.HAMK, g.K};
    EXPECT_EQ(results, expected) << LogCapture::All();
}

// Methods are called with a dot and an explicit self, which lets a script pass anything. The
// binding must answer with a Lua error that pcall can catch.
TEST_F(SRPLua, WrongSelfAndCollectedObjects) {
    std::vector<std::string> results = Run(R"(
        local ok, message = pcall(SRPClient.GetUsername, {})
        local ok2, message2 = pcall(SRPServer.GetSessionKey, SRPClient.Create())
        return ok, message, ok2, message2
    )");
    // Fatal, because the lines below index the results.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "false");
    EXPECT_NE(results[1].find("SRPClient expected, got table"), std::string::npos) << results[1];
    EXPECT_EQ(results[2], "false");
    // A client object is userdata too, so checking the basic Lua type would not tell the two
    // classes apart.
    EXPECT_NE(results[3].find("SRPServer expected, got userdata"), std::string::npos) << results[3];

    // Objects that scripts drop are destroyed by the collector (the sanitizer build sees leaks).
    Run("for i = 1, 20 do local c = SRPClient.Create() c:Begin('u' .. i, 'p') end collectgarbage('collect')");
    // Running __gc by hand destroys the object while the script still holds its userdata. A later
    // method call must raise an error instead of using the destroyed object.
    results = Run("local c = SRPClient.Create() c:__gc() return pcall(c.GetUsername, c)");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "false");
    EXPECT_NE(results[1].find("invalid SRPClient"), std::string::npos) << results[1];
}

}  // namespace
