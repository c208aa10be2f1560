#pragma once

// The text model that the graphical console views share: colour codes, the two word
// wraps and the line-start rule of the wraps.

#include <cstdint>
#include <string>
#include <vector>

// A colour of the console text: bits 0-23 blue, green and red bytes as 0x00BBGGRR, bits
// 24-31 the kind.
using ConsoleColour = uint32_t;

constexpr uint32_t kConsoleColourNone = 0;
constexpr uint32_t kConsoleColourSet = 1;
constexpr uint32_t kConsoleColourDefault = 2;

constexpr ConsoleColour MakeConsoleColour(uint32_t red, uint32_t green, uint32_t blue) {
    return (kConsoleColourSet << 24) | (blue << 16) | (green << 8) | red;
}
constexpr uint32_t ConsoleColourKind(ConsoleColour colour) {
    return colour >> 24;
}
// The colour as 0x00RRGGBB.
constexpr uint32_t ConsoleColourToRGB(ConsoleColour colour) {
    return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

// Where a colour starts in a line's visible text.
struct ConsoleColourMark {
    int32_t position = 0;
    ConsoleColour colour = 0;
    bool operator==(const ConsoleColourMark&) const = default;
};

// One display line of a wrapped text: [start, end) and its width as the wrap counted it.
struct ConsoleLineSpan {
    int32_t start = 0;
    int32_t end = 0;
    float width = 0.0f;
    bool operator==(const ConsoleLineSpan&) const = default;
};

// Splits the colour codes off text: "^" and a colour letter, "^*" (back to the default),
// "^" and three digits (ninths of full intensity) each set a colour from the position
// they stand at; "^^" is one caret; any other caret stays in the text.
void ParseConsoleColourCodes(const std::u16string& text, std::u16string& visible,
                             std::vector<ConsoleColourMark>& marks);

// The byte of one colour digit: (int)(digit × 0.11111111 × 255) in single precision.
uint8_t ConsoleDigitIntensity(int32_t digit);

// Characters that may not begin a display line: closing punctuation, Latin and CJK.
bool IsLineStartForbidden(char16_t c);

// Cuts text into spans no wider than maxWidth, every character (tab included) advancing
// by advance. Breaks go after blanks and between CJK ideographs; a word longer than the
// line is cut at the last character that fits; a line feed ends a span.
void WordWrapMonospace(std::vector<ConsoleLineSpan>& spans, int32_t advance, const std::u16string& text,
                       float maxWidth);

// The same with a width per character (widths[i] for text[i]; characters without an
// entry take defaultAdvance) and tabs that advance to the next multiple of tabStop.
void WordWrapProportional(std::vector<ConsoleLineSpan>& spans, int32_t defaultAdvance,
                          const std::vector<int32_t>& widths, const std::u16string& text, int32_t maxWidth,
                          int32_t tabStop);
