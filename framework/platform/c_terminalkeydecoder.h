#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One key or character that a terminal reported.
struct STerminalInput {
    static constexpr int32_t kKindKey = 0;
    static constexpr int32_t kKindChar = 1;

    int32_t kind = kKindKey;
    uint32_t virtualKey = 0;  // keys: the Windows virtual-key number
    int32_t modifiers = 0;  // keys: 1 ctrl, 2 alt, 4 shift
    char16_t unit = 0;  // characters: one UTF-16 unit
    bool operator==(const STerminalInput&) const = default;
};

// Turns the bytes a terminal sends for typed keys into keys and characters: UTF-8 text,
// control characters (ctrl+letter, tab, enter, backspace), escape sequences of the
// cursor, editing and function keys with their modifiers (xterm, VT220 and the Linux
// console), alt+key as escape and key, and text between the bracketed-paste marks as
// characters only. Sequences it does not know are dropped whole, never typed.
class CTerminalKeyDecoder {
public:
    // How long a lone escape byte waits for the rest of a sequence before it counts as
    // the escape key.
    static constexpr uint64_t kEscapeWaitMs = 50;
    // An unfinished sequence longer than this is garbage: its bytes are not kept, and the
    // rest of it, up to and with its final byte, is dropped as it arrives.
    static constexpr size_t kMaxSequenceLength = 64;

    // Decodes bytes that arrived at nowMs; an unfinished sequence at the end waits for
    // the next bytes.
    void Feed(const char* bytes, size_t count, uint64_t nowMs, std::vector<STerminalInput>& out);
    // Takes a waiting escape byte as the escape key once it waited kEscapeWaitMs.
    void Flush(uint64_t nowMs, std::vector<STerminalInput>& out);
    bool HasPending() const { return !pending_.empty() || skipping_ != Skip::kNone; }

private:
    // Decodes from buffer; returns where an unfinished sequence starts (size when none).
    size_t Decode(const std::string& buffer, bool final, std::vector<STerminalInput>& out);
    size_t DecodeEscape(const std::string& buffer, size_t at, bool final, std::vector<STerminalInput>& out);
    size_t DecodeText(const std::string& buffer, size_t at, bool final, int32_t altModifier,
                      std::vector<STerminalInput>& out);

    // Where a dropped over-long control sequence stands: among its parameter bytes, among
    // its intermediate bytes, or none is being dropped.
    enum class Skip { kNone, kParameters, kIntermediates };
    // Drops the rest of an over-long sequence from bytes; returns how many bytes it took.
    size_t SkipRest(const char* bytes, size_t count);

    std::string pending_;
    Skip skipping_ = Skip::kNone;
    uint64_t pendingSince_ = 0;
    bool inPaste_ = false;
};
