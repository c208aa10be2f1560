#pragma once

// Hexadecimal and base64 texts of bytes, as the analytics service writes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datareport {

// Two lower-case hex digits per byte, high nibble first.
std::string HexText(std::string_view bytes);

// Reads pairs of hex digits (either case) into bytes. False for an odd length or a
// character that is not a hex digit.
bool DecodeHexText(std::string_view hex, std::string& bytes);

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string Base64Encode(std::string_view bytes);

// Decodes base64 leniently, as the service's replies need: characters outside the
// alphabet are skipped, decoding stops at the first '=', and a last group of two or
// three symbols gives one or two bytes.
std::string Base64Decode(std::string_view text);

}  // namespace datareport
