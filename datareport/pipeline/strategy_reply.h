#pragma once

// Reading the analytics service's strategy reply: the deciphered text is a run of
// fixed-width fields (counts, lengths, texts and numbers). Both readers take outside
// bytes as they come and never read past them; they are the entry points of the parser's
// fuzz target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace datareport {

// What the library takes from a strategy reply.
struct SStrategyReply {
    std::vector<std::string> getFallback;   // the report host's GET fallback addresses
    std::vector<std::string> postFallback;  // its POST fallback addresses
    uint32_t keepAliveSeconds = 0;
    bool hasSwitch = false;  // whether the optional stop-old-SDK digit was there
    uint32_t switchDigit = 0;
};

// Reads a deciphered strategy text. False, with out unchanged, when any field is missing
// or malformed; the stop-old-SDK digit at the end is optional.
bool ReadStrategyText(std::string_view plain, SStrategyReply& out);

// Deciphers an enciphered strategy reply (CReplyCipher, with the strategy key setting)
// and reads it. False when it does not decipher, deciphers to nothing or does not read.
bool ReadStrategyReply(std::string_view enciphered, SStrategyReply& out);

// The keep-alive limit in milliseconds for a number of seconds: s × 1000, saturating at
// the largest 32-bit value.
uint32_t KeepAliveMilliseconds(uint32_t seconds);

}  // namespace datareport
