#pragma once

#include <cstdint>
#include <string>

// Small text functions of the console and its views: caret escaping for echoed text,
// the escaping that makes a history entry safe inside a quoted console argument, and
// the word selection of a double click.

// A copy in which every '^' is written twice, so that the views draw it as one caret
// rather than the start of a colour code.
std::string EscapeCarets(const std::string& text);
std::u16string EscapeCaretsWide(const std::u16string& text);

// Escapes text so that, between double quotes, the console parser gives back exactly
// these bytes: a line feed as \n, control bytes, DEL and bytes from 0x80 up as \xhh,
// and '"', '$', '[', '\' and ']' behind a backslash.
std::string EscapeConsoleText(const std::string& text);

// Character classes of the word selection: 3 line breaks, 2 other blanks and control
// characters, 0 letters, digits, '_' and everything from 0x80 up, 1 other ASCII.
int32_t GetWordClass(char16_t c);

// Widens the selection [start, end) to whole runs of one character class; start -1
// means no selection and leaves both alone.
void FindWordBounds(const std::u16string& text, int32_t& start, int32_t& end);
