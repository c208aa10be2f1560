#pragma once

// Small text services that several parts of the library share: key/value lines, debug
// lines, splitting and reversing dotted names.

#include <map>
#include <string>
#include <vector>

namespace datareport {

// One event or parameter set: narrow UTF-8 keys and values, ordered by byte comparison.
using KeyValueMap = std::map<std::string, std::string>;

// Appends the pairs of values as "key: value" separated by ", ": first those whose keys
// the null-ended list names, in list order, then the others in key order.
void FormatKeyValues(const KeyValueMap& values, const char* const* firstKeys, std::string& out);

// Where debug lines go: the sink set, else the one the environment asks for
// (QXDATA_REPORT_DEBUG_OUTPUT: "stderr", or the path of a file that lines are appended
// to, made 0600), else nowhere.
using DebugLineSink = void (*)(const std::string& line);
void SetDebugLineSink(DebugLineSink sink);

// Writes name + "[" + text + "]\n" to the debug sink, when there is one.
void WriteDebugLine(const std::string& text, const std::string& name);

// Writes "qxdata_report_telvo: " + text + "\n" where the host learns why a call it made
// was refused: to the debug sink when there is one, else to stderr. A path or value
// that the host gave goes in through EscapedForLine.
void WriteWarningLine(const std::string& text);

// A text as it can stand in one line between double quotes: a backslash, a double quote
// and each control byte (below 0x20, and 0x7f) as an escape ("\\", "\"", "\n", "\r",
// "\t", else "\x" and two hex digits); every other byte as it is.
std::string EscapedForLine(const std::string& text);

// Appends the pieces of text between delimiters to out: every delimiter ends a piece (so
// two in a row give an empty piece), a non-empty rest after the last one is a piece, and
// an empty text gives none. False only for a null out.
bool SplitText(const std::string& text, char delimiter, std::vector<std::string>* out);

// Appends the dot-separated pieces of text in reverse order, joined by dots
// ("x.y.z" gives "z.y.x"). False only for a null out.
bool ReverseDottedName(const std::string& text, std::string* out);

// The first maxBytes bytes of a UTF-8 text, or fewer: a cut never splits a multi-byte
// sequence (it ends before the sequence's lead byte instead).
std::string CutUtf8(const std::string& text, size_t maxBytes);

}  // namespace datareport
