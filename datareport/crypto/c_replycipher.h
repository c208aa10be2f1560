#pragma once

#include <string>
#include <string_view>

namespace datareport {

// Deciphers the strategy reply of the analytics service: 8 decimal digits giving the
// plain length n, then the AES-128-CBC cipher text of ceil(n / 16) blocks in hex. The
// key is the MD5 digest of the strategy key text and serves as the IV too.
class CReplyCipher {
public:
    // keyText empty: the strategy key setting.
    explicit CReplyCipher(const std::string& keyText = std::string());

    // The plain text of reply. False, with plain empty, for a reply that is too short,
    // whose header is not exactly 8 digits, whose length does not match the header, whose
    // cipher text is not hex, or that carries nothing.
    bool Decipher(std::string_view reply, std::string& plain) const;

    const std::string& KeyText() const { return keyText_; }

private:
    std::string keyText_;
    std::string key_;  // the 16 key bytes
};

}  // namespace datareport
