#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SRPServerState;

// The server half of one SRP-6a login, in hex text: Begin answers a client's A with a new
// salt s, B and database salt; Finish checks the client's proof M, answers HAMK and keeps
// the session key. Scripts use it to stand in for the account service.
class CSRPServer {
public:
    // Draws one 32-bit value from the secure random source; false when none could be drawn.
    using RandomSource = std::function<bool(uint32_t& value)>;

    CSRPServer();
    ~CSRPServer();
    CSRPServer(const CSRPServer&) = delete;
    CSRPServer& operator=(const CSRPServer&) = delete;

    // Starts over for the user (used as given) and the client's A: out s (512 hex digits),
    // B (512 digits, all "0" when A was refused) and the database salt (32 digits). False
    // only when the random source or a big-number call fails.
    bool Begin(const std::string& user, const std::string& password, const std::string& A, std::string& outSalt,
               std::string& outB, std::string& outDatabaseSalt);
    // As Begin with s, the database salt and the secret b given (the debug dumps of test
    // builds follow).
    bool BeginDebug(const std::string& user, const std::string& password, const std::string& A,
                    const std::string& salt, const std::string& databaseSalt, const std::string& secretB,
                    std::string& outB);
    // Checks the client's proof M; on success out HAMK (64 hex digits) and the session key.
    bool Finish(const std::string& M, std::string& outHAMK);

    const std::string& GetSessionKey() const { return sessionKey_; }
    const std::string& GetMessages() const { return messages_; }

    // Test seam: the random source of salts (the system's secure source by default).
    void SetRandomSource(RandomSource source) { randomSource_ = std::move(source); }

private:
    bool Start(const std::string& user, const std::string& password, const std::string& A,
               const std::vector<uint8_t>& salt, const std::string& databaseSalt, const std::string* secretB,
               std::string& outB);
    bool DrawRandom(uint32_t& value) const;
    bool Fail(const std::string& message);

    std::unique_ptr<SRPServerState> state_;
    std::string sessionKey_;
    std::string messages_;
    RandomSource randomSource_;
};

// Installs SRPServer.Create and the methods of the class SRPServer with the current Lua manager.
void RegisterSRPServerLuaFunctions();
