#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datareport/crypto/openssl_handles.h"

namespace datareport {

// An MD5 digest in progress (RFC 1321). The digest can be read at any point and more
// data added afterwards, as if the inputs had been joined.
class CMD5 {
public:
    explicit CMD5(std::string_view text = std::string_view());
    CMD5(const CMD5&) = delete;
    CMD5& operator=(const CMD5&) = delete;

    void Update(const void* data, size_t length);
    void Update(std::string_view text) { Update(text.data(), text.size()); }

    // The 16 digest bytes of everything added so far; the running state is kept.
    std::string Final();
    // The digest as 32 lower-case hex digits; reused until the next Update.
    std::string HexDigest();

private:
    EvpMdContextPtr context_;
    std::string digest_;
    bool digestValid_ = false;
};

// The MD5 digest of text as 32 lower-case hex digits.
std::string Md5Hex(std::string_view text);

}  // namespace datareport
