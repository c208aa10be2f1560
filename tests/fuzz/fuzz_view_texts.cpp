// The console views' text readers. The first byte picks one:
//   0 colour codes: a text whose carets are escaped shows as itself without a colour; any
//     text shows no longer than it is, with its marks in order and inside the shown text;
//   1 the two word wraps, on a width and advances from the input: the spans follow one
//     another over the whole text (a line feed between two is skipped), none holds a line
//     feed, with equal advances each fits the line unless it holds one character, and the
//     monospace wrap and the proportional one with equal advances (and no tab stops) cut
//     alike;
//   2 a dropped "text/uri-list": every path taken is absolute and free of control
//     characters, and a list written from paths (each escaped, for this host, localhost or
//     no host, with comments and CR LF) gives exactly the paths back.

#include <cstdio>
#include <string>
#include <vector>

#include "console/console_text.h"
#include "foundation/text/string_utils.h"
#include "fuzz_target.h"
#include "ui/console_text_layout.h"
#include "ui/dropped_uri_list.h"

namespace {

void CheckColours(const std::string& bytes) {
    const std::u16string text = UTF8ToWide(bytes);
    std::u16string visible;
    std::vector<ConsoleColourMark> marks;
    ParseConsoleColourCodes(EscapeCaretsWide(text), visible, marks);
    FUZZ_CHECK(visible == text && marks.empty(), "an escaped text does not show as itself");
    ParseConsoleColourCodes(text, visible, marks);
    FUZZ_CHECK(visible.size() <= text.size(), "shown longer than written");
    int32_t last = 0;
    for (const ConsoleColourMark& mark : marks) {
        FUZZ_CHECK(mark.position >= last && mark.position <= static_cast<int32_t>(visible.size()),
                   "a mark out of order or outside the text");
        FUZZ_CHECK(ConsoleColourKind(mark.colour) == kConsoleColourSet || ConsoleColourKind(mark.colour) == kConsoleColourDefault,
                   "a mark of no colour");
        last = mark.position;
    }
}

// boundWidth: whether each span must fit the line (unless it holds one character).
void CheckSpans(const std::vector<ConsoleLineSpan>& spans, const std::u16string& text, float maxWidth,
                const char* which, bool boundWidth = true) {
    FUZZ_CHECK(!spans.empty(), std::string(which) + ": no span");
    int32_t previousEnd = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const ConsoleLineSpan& span = spans[i];
        // A span begins where the one before ended, or just after the line feed there. (A
        // line that wrapped at its last blank, right before a line feed, is followed by the
        // empty line that the line feed ends.)
        const bool afterLineFeed = i > 0 && previousEnd < static_cast<int32_t>(text.size()) &&
                                   text[static_cast<size_t>(previousEnd)] == u'\n' && span.start == previousEnd + 1;
        FUZZ_CHECK((span.start == previousEnd || afterLineFeed) && span.start <= span.end &&
                       span.end <= static_cast<int32_t>(text.size()),
                   std::string(which) + ": span " + std::to_string(i) + " [" + std::to_string(span.start) + ", " +
                       std::to_string(span.end) + ") does not follow the one before, which ends at " +
                       std::to_string(previousEnd));
        for (int32_t c = span.start; c < span.end; ++c) {
            FUZZ_CHECK(text[static_cast<size_t>(c)] != u'\n', std::string(which) + ": a line feed inside a span");
        }
        // A span wider than the line holds one character (and the blanks it broke at), or a
        // character with the punctuation that may not begin a line after it.
        int32_t last = span.end;
        while (last > span.start && (text[static_cast<size_t>(last) - 1] == u' ' ||
                                     text[static_cast<size_t>(last) - 1] == u'\t' ||
                                     text[static_cast<size_t>(last) - 1] == 0x3000)) {
            --last;
        }
        bool unbreakable = true;
        for (int32_t c = span.start + 1; c < last; ++c) {
            unbreakable = unbreakable && IsLineStartForbidden(text[static_cast<size_t>(c)]);
        }
        FUZZ_CHECK(!boundWidth || span.width <= maxWidth || unbreakable,
                   std::string(which) + ": span " + std::to_string(i) + " of width " + std::to_string(span.width) +
                       " on a line of " + std::to_string(maxWidth));
        previousEnd = span.end;
    }
    FUZZ_CHECK(spans.back().end == static_cast<int32_t>(text.size()), std::string(which) + ": the text is not covered");
}

void CheckWraps(const std::string& bytes) {
    if (bytes.size() < 3) {
        return;
    }
    const int32_t maxWidth = static_cast<uint8_t>(bytes[0]);
    const int32_t advance = 1 + static_cast<uint8_t>(bytes[1]) % 16;
    const std::u16string text = UTF8ToWide(bytes.substr(2));
    std::vector<ConsoleLineSpan> monospace;
    WordWrapMonospace(monospace, advance, text, static_cast<float>(maxWidth));
    CheckSpans(monospace, text, static_cast<float>(maxWidth), "monospace");
    std::vector<ConsoleLineSpan> proportional;
    WordWrapProportional(proportional, advance, {}, text, maxWidth, 0);
    CheckSpans(proportional, text, static_cast<float>(maxWidth), "proportional");
    FUZZ_CHECK(monospace == proportional, "the two wraps cut equal advances otherwise");
    // Advances of their own: the width of each character from the input's bytes.
    std::vector<int32_t> widths;
    for (const char16_t c : text) {
        widths.push_back(static_cast<int32_t>(c % 23));
    }
    WordWrapProportional(proportional, advance, widths, text, maxWidth, advance * 4);
    // Where characters differ in width (or have none), the tail of a word carried to the
    // next line may be wider than the line itself and stays whole: only the spans are checked.
    CheckSpans(proportional, text, static_cast<float>(maxWidth), "proportional with widths", false);
}

std::string Escaped(const std::string& path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", byte);
            out += hex;
        }
    }
    return out;
}

void CheckUriList(const std::string& bytes) {
    for (const std::string& path : LocalPathsFromUriList(bytes, "fuzzhost")) {
        FUZZ_CHECK(!path.empty() && path[0] == '/', "a path that is not absolute: " + path);
        for (const char c : path) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control character in a path");
        }
    }
    // The input as paths, one per NUL-separated piece, made absolute and free of controls.
    std::vector<std::string> paths;
    std::string list = "# dropped\r\n";
    size_t start = 0;
    for (int i = 0; start <= bytes.size() && i < 16; ++i) {
        const size_t end = std::min(bytes.find('\0', start), bytes.size());
        std::string path = "/";
        for (const char c : bytes.substr(start, end - start)) {
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
                path += c;
            }
        }
        paths.push_back(path);
        static const char* const hosts[] = {"", "localhost", "fuzzhost"};
        list += std::string("file://") + hosts[i % 3] + Escaped(path) + "\r\n";
        start = end + 1;
    }
    FUZZ_CHECK(LocalPathsFromUriList(list, "fuzzhost") == paths, "the paths of a written list do not come back");
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: CheckColours(bytes); break;
        case 1: CheckWraps(bytes); break;
        default: CheckUriList(bytes); break;
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("colours", std::string("\x00", 1) + "^1red^*plain^^caret^123digits^9^ end^");
    seeds.Add("colours_wide", std::string("\x00", 1) + "\xe6\x9b\xb4^2\xf0\x9f\x98\x80^");
    seeds.Add("wrap_words", std::string("\x01\x14\x01") + "the quick brown fox jumps over the lazy dog\nagain");
    seeds.Add("wrap_cjk", std::string("\x01\x08\x02") + "\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x82\xe4\xb8\xad\xef\xbc\x8c\xe6\x96\x87 x\ty");
    seeds.Add("wrap_narrow", std::string("\x01\x00\x05") + "averyveryverylongword a b");
    seeds.Add("uri_list", "\x02" "file:///home/user/a%20b.txt\r\n# comment\r\nfile://localhost/tmp/x\r\n"
                          "http://example.invalid/y\r\nfile://otherhost/z\r\nfile:relative\r\nfile:///bad%zz\r\n");
    seeds.Add("uri_paths", std::string("\x02") + "home/user/file one.txt" + std::string(1, '\0') + "tmp/%41\xc3\xa9");
}
