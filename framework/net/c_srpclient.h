#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/c_secretbytes.h"

struct SRPClientState;

// The client half of one SRP-6a login, in hex text: Begin gives A, Middle answers the
// server's salt, B and database salt with the proof M, Finish checks the server's proof
// and keeps the session key. Failures are false results plus a line in the messages.
class CSRPClient {
public:
    // Hex digits of a public value (A, B, s) and of a proof (M, HAMK) as handed out.
    static constexpr size_t kPublicValueDigits = 512;
    static constexpr size_t kProofDigits = 64;

    CSRPClient();
    ~CSRPClient();
    CSRPClient(const CSRPClient&) = delete;
    CSRPClient& operator=(const CSRPClient&) = delete;

    // Starts over for the user (lower-cased) with a fresh random secret; out A as 512 hex
    // digits. False only when the random generator or a big-number call fails.
    bool Begin(const std::string& user, const std::string& password, std::string& outA);
    // As Begin with the secret a given as hex text (the debug dumps of test builds follow).
    bool BeginDebug(const std::string& user, const std::string& password, const std::string& secretA,
                    std::string& outA);
    // The proof M (64 hex digits) for the server's salt s, B and database salt.
    bool Middle(const std::string& salt, const std::string& B, const std::string& databaseSalt, std::string& outM);
    // Checks the server's proof; on success keeps the session key and ends the exchange.
    bool Finish(const std::string& hamk);
    // Back to idle: exchange, password, user name, session key and messages are gone.
    void Clear();

    const std::string& GetUserName() const { return userName_; }
    const std::string& GetSessionKey() const { return sessionKey_; }
    // Every message since the last Begin, each followed by "\n".
    const std::string& GetMessages() const { return messages_; }
    // The most recent message alone (without its "\n"); empty when there is none.
    std::string GetLastMessage() const;
    // True while an exchange is under way (between Begin and its end).
    bool HasExchange() const { return state_ != nullptr; }

private:
    bool Start(const std::string& user, const std::string& password, const std::string* secretA,
               std::string& outA);
    bool Fail(const std::string& message);
    void AddMessage(const std::string& message);
    void EndExchange();

    std::unique_ptr<SRPClientState> state_;
    std::string sessionKey_;
    std::string userName_;
    CSecretBytes password_;
    std::string messages_;
};

// The password an account's SRP exchange uses: the SHA-256 hex digits (64 lower-case ASCII
// characters) of the pepper, the user's password and the database salt, one after the other.
CSecretBytes MakeSRPPassword(std::span<const uint8_t> password, const std::string& databaseSalt);
// A hex text left-padded with "0" to digits characters (longer texts stay as they are).
std::string PadHexLeft(const std::string& hex, size_t digits);

// Installs SRPClient.Create and the methods of the class SRPClient with the current Lua manager.
void RegisterSRPClientLuaClass();
