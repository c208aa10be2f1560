#pragma once

// Turning any text into one piece of an event path and back. "." is the escape
// character: a "." becomes "..", and every byte outside the letters, digits and
// "-" "." "(" ")" (and "/" when slashes may stay) becomes "." and two lower-case hex
// digits.

#include <string>

namespace datareport {

// The escaped form of text. A NUL byte is escaped like any other byte (".00").
std::string EscapeEventPiece(const std::string& text, bool escapeSlash);

// Reverses EscapeEventPiece into out. False, with out unchanged, when a "." ends the text
// or is followed by neither "." nor two bytes that read as a hexadecimal number (as
// strtoul reads them, taking both).
bool UnescapeEventPiece(const std::string& text, std::string& out);

}  // namespace datareport
