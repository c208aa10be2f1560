// The terminal console's key decoder, fed the input whole and again in pieces cut at
// places the input itself chooses (as reads of a terminal cut what was typed), all at the
// same moment, then flushed once the escape wait is over. Checked: both give the same keys
// and characters; every character is a UTF-16 unit of well-formed text (no unpaired
// surrogate); nothing waits after the flush.

#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/c_terminalkeydecoder.h"

namespace {

std::vector<STerminalInput> Decode(const std::string& bytes, std::mt19937* random) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    if (random == nullptr) {
        decoder.Feed(bytes.data(), bytes.size(), 0, out);
    } else {
        std::uniform_int_distribution<size_t> piece(1, (*random)() % 2 == 0 ? 3 : 80);
        for (size_t at = 0; at < bytes.size();) {
            const size_t count = std::min(piece(*random), bytes.size() - at);
            decoder.Feed(bytes.data() + at, count, 0, out);
            at += count;
        }
    }
    decoder.Flush(CTerminalKeyDecoder::kEscapeWaitMs, out);
    FUZZ_CHECK(!decoder.HasPending(), "bytes still wait after the flush");
    return out;
}

std::string Describe(const std::vector<STerminalInput>& inputs) {
    std::string text;
    for (const STerminalInput& input : inputs) {
        text += input.kind == STerminalInput::kKindChar
                    ? "c" + std::to_string(input.unit)
                    : "k" + std::to_string(input.virtualKey) + "/" + std::to_string(input.modifiers);
        text += ' ';
    }
    return text;
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>()(bytes)));
    const std::vector<STerminalInput> whole = Decode(bytes, nullptr);
    const std::vector<STerminalInput> pieces = Decode(bytes, &random);
    FUZZ_CHECK(whole == pieces, "whole: " + Describe(whole) + "\nin pieces: " + Describe(pieces));
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].kind != STerminalInput::kKindChar) {
            continue;
        }
        const char16_t unit = whole[i].unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            FUZZ_CHECK(i + 1 < whole.size() && whole[i + 1].kind == STerminalInput::kKindChar &&
                           whole[i + 1].unit >= 0xDC00 && whole[i + 1].unit <= 0xDFFF,
                       "a high surrogate alone");
            ++i;
        } else {
            FUZZ_CHECK(unit < 0xDC00 || unit > 0xDFFF, "a low surrogate alone");
        }
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("keys", "ab\r\t\x7f\x01\x1b[A\x1b[1;5D\x1bOP\x1b[15~\x1b[[B\x1b[Z\x1b" "c\x1b\x1b[3~");
    seeds.Add("utf8", "\xc3\xa9\xe6\x9b\xb4\xf0\x9f\x98\x80\xc3x\xff");
    seeds.Add("paste", "\x1b[200~pasted \x1b[A text\r\n\x1b[201~after");
    seeds.Add("over_long", "\x1b[" + std::string(80, '1') + "~x\x1b[" + std::string(100, ';') + " Ay");
    seeds.Add("lone_escape", "x\x1b");
    seeds.Add("unknown", "\x1b[?1;2c\x1b[99~\x1b]0;title\x07");
}
