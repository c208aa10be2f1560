/*
 * Splits colour codes off console text and cuts text into display lines. ParseConsoleColourCodes
 * records mark positions as indexes into the visible string, so spans line up with marks only when
 * that string is the one wrapped. Both public wraps run the WordWrap template and differ in how
 * they measure a character and in number type: float for monospace, int32_t for proportional.
 * Output containers are cleared first, and no state survives a call.
 */
#include "ui/console_text_layout.h"

#include <cmath>

namespace {

struct SLetterColour {
    char16_t letter;
    ConsoleColour colour;
};

constexpr SLetterColour kLetterColours[] = {
    {u'c', MakeConsoleColour(0, 255, 255)},   {u'm', MakeConsoleColour(255, 0, 255)},
    {u'y', MakeConsoleColour(255, 255, 0)},   {u'k', MakeConsoleColour(0, 0, 0)},
    {u'r', MakeConsoleColour(255, 0, 0)},     {u'g', MakeConsoleColour(0, 255, 0)},
    {u'b', MakeConsoleColour(0, 0, 255)},     {u'v', MakeConsoleColour(127, 127, 127)},
    {u'p', MakeConsoleColour(127, 0, 127)},   {u'o', MakeConsoleColour(255, 165, 0)},
    {u'n', MakeConsoleColour(76, 40, 2)},     {u't', MakeConsoleColour(0, 127, 127)},
    {u'w', MakeConsoleColour(255, 255, 255)}, {u'*', kConsoleColourDefault << 24},
};

// Folds only A to Z, so ^R and ^r match the same entry. On false, colour keeps the caller's value.
bool FindLetterColour(char16_t c, ConsoleColour& colour) {
    const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    for (const SLetterColour& entry : kLetterColours) {
        if (entry.letter == lower) {
            colour = entry.colour;
            return true;
        }
    }
    return false;
}

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Codes with no visible text between them share a position and the last one wins: "^r^gX" leaves
// one green mark at 0. Positions in marks therefore strictly ascend.
void AddMark(std::vector<ConsoleColourMark>& marks, int32_t position, ConsoleColour colour) {
    if (!marks.empty() && marks.back().position == position) {
        marks.back().colour = colour;
    } else {
        marks.push_back(ConsoleColourMark{position, colour});
    }
}

bool IsBreakBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == 0x3000;
}

// Kana and Hangul lie outside this range, so WordWrap treats them like letters of a word.
bool IsIdeograph(char16_t c) {
    return c >= 0x4E00 && c <= 0x9FFF;
}

// The wrap that both views share; Advance gives a character's width at the line's
// current x, and Alone tells whether the character that overflowed stands alone.
template <typename Width, typename Advance, typename Alone>
void WordWrap(std::vector<ConsoleLineSpan>& spans, const std::u16string& text, Width maxWidth, Advance advance,
              Alone alone) {
    spans.clear();
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t lineStart = 0;
    Width x = 0;
    bool pending = false;
    // Valid only while pending is true: breakPos is the last character kept on the line,
    // widthBefore the width reported for it, widthThrough the width the next line must subtract.
    int32_t breakPos = 0;
    Width widthBefore = 0;
    Width widthThrough = 0;
    const auto emit = [&spans](int32_t start, int32_t end, Width width) {
        spans.push_back(ConsoleLineSpan{start, end, static_cast<float>(width)});
    };
    for (int32_t i = 0; i < length; ++i) {
        const char16_t c = text[static_cast<size_t>(i)];
        const Width w = advance(i, c, x);
        x += w;
        if (IsBreakBlank(c)) {
            pending = true;
            breakPos = i;
            // The blank belongs to the span but not to its reported width.
            widthBefore = x - w;
            widthThrough = x;
        } else if (pending && IsIdeograph(c)) {
            // Moves an earlier break up to just before the ideograph, so in "ab cd" plus an
            // ideograph the "cd" can stay on the line.
            breakPos = i - 1;
            widthBefore = widthThrough = x - w;
        }
        if (c == u'\n') {
            // The span and its width both leave out the line feed.
            emit(lineStart, i, x - w);
            lineStart = i + 1;
            x = 0;
            pending = false;
        }
        if (x > maxWidth) {
            if (pending) {
                // With advance 10 and maxWidth 35, "ab cd" overflows at c with x = 40: this emits
                // [0, 3) with width 20, and c starts the next line at x = 40 - 30 = 10.
                emit(lineStart, breakPos + 1, widthBefore);
                lineStart = breakPos + 1;
                x = x - widthThrough;
                pending = false;
            } else if (!alone(i, x, w)) {
                // Cuts inside the word, before character i. A character too wide for a whole line
                // is exempt, as cutting there would emit an empty span.
                emit(lineStart, i, x - w);
                lineStart = i;
                x = w;
            }
        }
        // Runs after the overflow test, or an ideograph that does not fit would become its own
        // break and stay on the line. When closing punctuation follows, the earlier break is kept
        // and the pair moves down together.
        if (IsIdeograph(c) && (i + 1 == length || !IsLineStartForbidden(text[static_cast<size_t>(i) + 1]))) {
            pending = true;
            breakPos = i;
            widthBefore = widthThrough = x;
        }
    }
    // Runs unconditionally, so empty text or a trailing line feed yields an empty last span.
    emit(lineStart, length, x);
}

}  // namespace

uint8_t ConsoleDigitIntensity(int32_t digit) {
    // Single precision on purpose: it gives the colours the console has always shown
    // (3 -> 85, 6 -> 170, 9 -> 255).
    const float value = static_cast<float>(digit) * 0.11111111f * 255.0f;
    // The cast drops the fraction: digit 1 gives 28.33, stored as 28.
    return static_cast<uint8_t>(static_cast<int32_t>(value));
}

void ParseConsoleColourCodes(const std::u16string& text, std::u16string& visible,
                             std::vector<ConsoleColourMark>& marks) {
    visible.clear();
    marks.clear();
    visible.reserve(text.size());
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c != u'^' || i + 1 >= length) {
            visible.push_back(c);
            continue;
        }
        const char16_t next = text[i + 1];
        const auto position = static_cast<int32_t>(visible.size());
        ConsoleColour colour = 0;
        if (FindLetterColour(next, colour)) {
            AddMark(marks, position, colour);
            ++i;
        } else if (next == u'^') {
            visible.push_back(u'^');
            ++i;
        } else if (i + 3 < length && IsDigit(next) && IsDigit(text[i + 2]) && IsDigit(text[i + 3])) {
            // "^369x" gives red 85, green 170, blue 255 and the visible text "x".
            AddMark(marks, position,
                    MakeConsoleColour(ConsoleDigitIntensity(next - u'0'), ConsoleDigitIntensity(text[i + 2] - u'0'),
                                      ConsoleDigitIntensity(text[i + 3] - u'0')));
            i += 3;
        } else {
            // Only the caret is consumed; the next pass handles the following character, so "^12"
            // stays whole.
            visible.push_back(c);
        }
    }
}

// WordWrap asks this only of the character after an ideograph.
bool IsLineStartForbidden(char16_t c) {
    switch (c) {
        case u'!':
        case u',':
        case u'.':
        case u'?':
        case 0x3001:
        case 0x3002:
        case 0xFF01:
        case 0xFF0C:
        case 0xFF1F:
            return true;
        default:
            return false;
    }
}

void WordWrapMonospace(std::vector<ConsoleLineSpan>& spans, int32_t advance, const std::u16string& text,
                       float maxWidth) {
    const auto width = static_cast<float>(advance);
    WordWrap(
        spans, text, maxWidth, [width](int32_t, char16_t, float) { return width; },
        [](int32_t, float x, float w) { return std::fabs(x - w) <= 0.001f; });
}

void WordWrapProportional(std::vector<ConsoleLineSpan>& spans, int32_t defaultAdvance,
                          const std::vector<int32_t>& widths, const std::u16string& text, int32_t maxWidth,
                          int32_t tabStop) {
    WordWrap(
        spans, text, maxWidth,
        [&](int32_t i, char16_t c, int32_t x) -> int32_t {
            if (c == u'\t') {
                // Guards the division below against zero.
                if (tabStop == 0) {
                    return defaultAdvance;
                }
                // Unsigned, as the window system computes tab stops.
                const auto stop = static_cast<uint32_t>(tabStop);
                const auto at = static_cast<uint32_t>(x);
                // With stops every 8, x = 10 gives 18 / 8 * 8 - 10 = 6; at x = 16, already on a
                // stop, the tab takes a full 8.
                return static_cast<int32_t>((at + stop) / stop * stop - at);
            }
            return static_cast<size_t>(i) < widths.size() ? widths[static_cast<size_t>(i)] : defaultAdvance;
        },
        [](int32_t i, int32_t x, int32_t w) { return i == 0 || x == w; });
}
