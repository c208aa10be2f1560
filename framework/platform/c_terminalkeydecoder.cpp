/*
 * Turns the raw bytes of a terminal into key and character events, wherever the reads cut them.
 * Feed joins new bytes to the tail held in pending_ and runs Decode, which passes escapes to
 * DecodeEscape and text to DecodeText; both return the next offset, or kIncomplete to have the
 * rest held again. Flush decodes a tail that has waited long enough as final, which is how a lone
 * escape becomes a key. Paste mode and the skipping of an overlong sequence last from one call to
 * the next.
 */
#include "platform/c_terminalkeydecoder.h"

#include <algorithm>

namespace {

constexpr uint32_t kVkBack = 0x08;
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkPrior = 0x21;
constexpr uint32_t kVkNext = 0x22;
constexpr uint32_t kVkEnd = 0x23;
constexpr uint32_t kVkHome = 0x24;
constexpr uint32_t kVkLeft = 0x25;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkRight = 0x27;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkInsert = 0x2D;
constexpr uint32_t kVkDelete = 0x2E;
constexpr uint32_t kVkF1 = 0x70;

// These bits are ordered differently from xterm's, so ModifiersOfParameter has to translate them
// one by one.
constexpr int32_t kCtrl = 1;
constexpr int32_t kAlt = 2;
constexpr int32_t kShift = 4;

// Stands in for an offset when the bytes end inside a sequence; no real offset equals npos.
constexpr size_t kIncomplete = std::string::npos;
constexpr char kPasteEnd[] = "\x1b[201~";
constexpr size_t kPasteEndLength = sizeof(kPasteEnd) - 1;

void AddKey(std::vector<STerminalInput>& out, uint32_t virtualKey, int32_t modifiers) {
    STerminalInput input;
    input.kind = STerminalInput::kKindKey;
    input.virtualKey = virtualKey;
    input.modifiers = modifiers;
    out.push_back(input);
}

void AddChar(std::vector<STerminalInput>& out, char16_t unit) {
    STerminalInput input;
    input.kind = STerminalInput::kKindChar;
    input.unit = unit;
    out.push_back(input);
}

// xterm's modifier parameter: 1 plus shift 1, alt 2, ctrl 4.
int32_t ModifiersOfParameter(int32_t value) {
    // Example: 6 gives bits 5, which is shift and ctrl. The range lets a fourth bit through, but
    // it maps to nothing, so 9 gives no modifiers.
    if (value < 2 || value > 16) {
        return 0;
    }
    const int32_t bits = value - 1;
    int32_t modifiers = 0;
    if ((bits & 1) != 0) {
        modifiers |= kShift;
    }
    if ((bits & 2) != 0) {
        modifiers |= kAlt;
    }
    if ((bits & 4) != 0) {
        modifiers |= kCtrl;
    }
    return modifiers;
}

// The key of a sequence's final letter (CSI or SS3).
uint32_t KeyOfFinalLetter(char final) {
    switch (final) {
        case 'A': return kVkUp;
        case 'B': return kVkDown;
        case 'C': return kVkRight;
        case 'D': return kVkLeft;
        case 'H': return kVkHome;
        case 'F': return kVkEnd;
        case 'P': return kVkF1;
        case 'Q': return kVkF1 + 1;
        case 'R': return kVkF1 + 2;
        case 'S': return kVkF1 + 3;
        default: return 0;
    }
}

// The key of a VT220 sequence "ESC [ n ~".
uint32_t KeyOfNumber(int32_t number) {
    switch (number) {
        case 1:
        case 7: return kVkHome;
        case 2: return kVkInsert;
        case 3: return kVkDelete;
        case 4:
        case 8: return kVkEnd;
        case 5: return kVkPrior;
        case 6: return kVkNext;
        default: break;
    }
    // The numbering has gaps at 16 and 22, so each run needs its own base: 15 is F5, 17 is F6 and
    // 23 is F11.
    if (number >= 11 && number <= 15) {
        return kVkF1 + static_cast<uint32_t>(number - 11);
    }
    if (number >= 17 && number <= 21) {
        return kVkF1 + 5 + static_cast<uint32_t>(number - 17);
    }
    if (number >= 23 && number <= 26) {
        return kVkF1 + 10 + static_cast<uint32_t>(number - 23);
    }
    return 0;
}

// The key of a control byte with its modifiers; false for bytes that stand for no key.
bool KeyOfControl(unsigned char byte, uint32_t& key, int32_t& modifiers) {
    modifiers = 0;
    switch (byte) {
        case 0x08:
        case 0x7F: key = kVkBack; return true;
        case 0x09: key = kVkTab; return true;
        case 0x0A:
        case 0x0D: key = kVkReturn; return true;
        default: break;
    }
    // Byte 0x03 becomes 'C' with ctrl. The switch above comes first, so ctrl+H, I, J and M arrive
    // as backspace, tab and return.
    if (byte >= 0x01 && byte <= 0x1A) {
        key = 'A' + static_cast<uint32_t>(byte - 1);
        modifiers = kCtrl;
        return true;
    }
    return false;
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2 and
    // DecodeText needs no overlong check for that length.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

void CTerminalKeyDecoder::Feed(const char* bytes, size_t count, uint64_t nowMs, std::vector<STerminalInput>& out) {
    // The rest of a dropped sequence must be used up before anything is decoded, or it would be
    // typed as text. If skipping goes on afterwards, this read held nothing else.
    if (skipping_ != Skip::kNone) {
        const size_t skipped = SkipRest(bytes, count);
        bytes += skipped;
        count -= skipped;
        if (skipping_ != Skip::kNone) {
            return;
        }
    }
    const bool hadPending = !pending_.empty();
    std::string buffer = std::move(pending_);
    buffer.append(bytes, count);
    pending_.clear();
    const size_t stop = Decode(buffer, false, out);
    if (stop < buffer.size()) {
        pending_ = buffer.substr(stop);
        // The time is set only when no tail was held before this read, so bytes that trickle in do
        // not push the deadline back.
        if (!hadPending) {
            pendingSince_ = nowMs;
        }
        if (pending_.size() > kMaxSequenceLength) {
            // Only a control sequence still reading its parameter and intermediate bytes
            // grows this long (every other unfinished piece is a few bytes). Its bytes are
            // let go, but its end is still awaited, so that none of it is ever typed, however
            // the reads cut it.
            const bool intermediates = std::any_of(pending_.begin() + 2, pending_.end(),
                                                   [](char c) { return c >= 0x20 && c <= 0x2F; });
            // The search starts after "ESC [". Once an intermediate byte was seen, parameter bytes
            // can no longer follow, so SkipRest must resume in the later stage.
            skipping_ = intermediates ? Skip::kIntermediates : Skip::kParameters;
            pending_.clear();
        }
    }
}

// Returns how many bytes still belong to the dropped sequence. With parameters being skipped,
// "11;5mab" returns 5 and leaves "ab" to be decoded.
size_t CTerminalKeyDecoder::SkipRest(const char* bytes, size_t count) {
    size_t at = 0;
    if (skipping_ == Skip::kParameters) {
        while (at < count && bytes[at] >= 0x30 && bytes[at] <= 0x3F) {
            ++at;
        }
        // When the bytes run out here the stage stays as it is, since the next read may bring more
        // parameters.
        if (at < count) {
            skipping_ = Skip::kIntermediates;
        }
    }
    while (at < count && bytes[at] >= 0x20 && bytes[at] <= 0x2F) {
        ++at;
    }
    if (at < count) {
        skipping_ = Skip::kNone;
        // The final byte ends the sequence; any other byte is read on its own.
        if (bytes[at] >= 0x40 && bytes[at] <= 0x7E) {
            ++at;
        }
    }
    return at;
}

void CTerminalKeyDecoder::Flush(uint64_t nowMs, std::vector<STerminalInput>& out) {
    // nowMs must come from the clock that Feed is given: the subtraction is unsigned, so an
    // earlier time would wrap to a huge age.
    if (!HasPending() || nowMs - pendingSince_ < kEscapeWaitMs) {
        return;
    }
    // A sequence whose end did not come within the wait is over: what follows is read anew.
    skipping_ = Skip::kNone;
    const std::string buffer = std::move(pending_);
    pending_.clear();
    // With final set, no branch reports an unfinished piece, so the whole tail is used up and the
    // returned offset can be ignored.
    Decode(buffer, true, out);
}

// Returns the offset of the first byte not yet decoded. It is below the buffer's size only when
// final is false and the last piece is cut short.
size_t CTerminalKeyDecoder::Decode(const std::string& buffer, bool final, std::vector<STerminalInput>& out) {
    const size_t size = buffer.size();
    size_t at = 0;
    while (at < size) {
        const auto byte = static_cast<unsigned char>(buffer[at]);
        size_t next = 0;
        if (inPaste_) {
            if (byte == 0x1B) {
                // The read may end inside the end marker, so only the bytes at hand are compared:
                // "ESC [ 2 0" matches four of six and is held for the next read.
                const size_t available = std::min(size - at, kPasteEndLength);
                if (buffer.compare(at, available, kPasteEnd, available) == 0) {
                    if (available == kPasteEndLength) {
                        inPaste_ = false;
                        at += kPasteEndLength;
                        continue;
                    }
                    if (!final) {
                        return at;
                    }
                }
                ++at;  // an escape inside pasted text is never a key
                continue;
            }
            if (byte < 0x20 || byte == 0x7F) {
                // A pasted line break thus reaches the caller as a character, not as a Return key.
                AddChar(out, static_cast<char16_t>(byte));
                ++at;
                continue;
            }
            next = DecodeText(buffer, at, final, 0, out);
        } else if (byte == 0x1B) {
            next = DecodeEscape(buffer, at, final, out);
        } else if (byte < 0x20 || byte == 0x7F) {
            uint32_t key = 0;
            int32_t modifiers = 0;
            if (KeyOfControl(byte, key, modifiers)) {
                AddKey(out, key, modifiers);
            }
            next = at + 1;
        } else {
            next = DecodeText(buffer, at, final, 0, out);
        }
        if (next == kIncomplete) {
            return at;
        }
        at = next;
    }
    return size;
}

size_t CTerminalKeyDecoder::DecodeText(const std::string& buffer, size_t at, bool final, int32_t altModifier,
                                       std::vector<STerminalInput>& out) {
    const auto lead = static_cast<unsigned char>(buffer[at]);
    const size_t length = SequenceLength(lead);
    if (length == 0) {
        return at + 1;  // not UTF-8: dropped
    }
    if (at + length > buffer.size()) {
        return final ? buffer.size() : kIncomplete;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. Example:
    // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t code = length == 1 ? lead : (lead & (0xFFu >> (length + 1)));
    for (size_t i = 1; i < length; ++i) {
        const auto continuation = static_cast<unsigned char>(buffer[at + i]);
        if ((continuation & 0xC0) != 0x80) {
            // The byte that broke the sequence is not consumed, so an escape or letter there is
            // still decoded.
            return at + i;  // a broken sequence: its bytes so far are dropped
        }
        code = (code << 6) | (continuation & 0x3F);
    }
    // Refuses overlong forms, encoded surrogates and values past the end of Unicode; the whole
    // sequence is dropped.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && code < 0x10000) ||
        code > 0x10FFFF) {
        return at + length;
    }
    if (altModifier != 0 && code < 0x80) {
        // Alt with a letter or digit is a key of its own (alt+c copies the line).
        if (code >= 'a' && code <= 'z') {
            AddKey(out, 'A' + (code - 'a'), altModifier);
            return at + length;
        }
        if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) {
            // An upper-case letter implies shift: alt+c and alt+C share the key 'C' and differ in
            // kShift. Other characters fall through and are typed without the alt.
            AddKey(out, code, altModifier | ((code >= 'A' && code <= 'Z') ? kShift : 0));
            return at + length;
        }
    }
    // Characters outside the basic plane go out as two units, high surrogate first: U+1F600 leaves
    // 0xF600, which gives D83D and DE00.
    if (code >= 0x10000) {
        code -= 0x10000;
        AddChar(out, static_cast<char16_t>(0xD800 + (code >> 10)));
        AddChar(out, static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
        AddChar(out, static_cast<char16_t>(code));
    }
    return at + length;
}

size_t CTerminalKeyDecoder::DecodeEscape(const std::string& buffer, size_t at, bool final,
                                         std::vector<STerminalInput>& out) {
    const size_t size = buffer.size();
    // A lone escape may be the key or the start of a sequence still on its way; only a final pass
    // settles it as the key.
    if (at + 1 >= size) {
        if (!final) {
            return kIncomplete;
        }
        AddKey(out, kVkEscape, 0);
        return size;
    }
    const char kind = buffer[at + 1];
    if (kind == '[') {
        if (at + 2 >= size) {
            return final ? size : kIncomplete;
        }
        // Has to come before the general parse, which would take the second '[' as the final byte
        // and leave the letter to be typed.
        if (buffer[at + 2] == '[') {
            // The Linux console's F1 to F5: ESC [ [ A to E.
            if (at + 3 >= size) {
                return final ? size : kIncomplete;
            }
            const char letter = buffer[at + 3];
            if (letter >= 'A' && letter <= 'E') {
                AddKey(out, kVkF1 + static_cast<uint32_t>(letter - 'A'), 0);
            }
            return at + 4;
        }
        size_t end = at + 2;
        while (end < size && buffer[end] >= 0x30 && buffer[end] <= 0x3F) {
            ++end;
        }
        while (end < size && buffer[end] >= 0x20 && buffer[end] <= 0x2F) {
            ++end;
        }
        if (end >= size) {
            return final ? size : kIncomplete;
        }
        const char finalByte = buffer[end];
        if (finalByte < 0x40 || finalByte > 0x7E) {
            return end;  // not a sequence: what follows is read on its own
        }
        // The final byte is not counted, just as pending_ in Feed outgrows the limit before that
        // byte arrives.
        if (end - at > kMaxSequenceLength) {
            // Dropped as it would be had the reads cut it (see Feed), whatever it says.
            return end + 1;
        }
        // An empty parameter reads as 0. Example: "ESC [ 1 ; 5 C" gives 1 and 5, and the 5 means
        // ctrl, so the result is ctrl+right.
        std::vector<int32_t> parameters(1, 0);
        for (size_t i = at + 2; i < end; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                // The cap keeps a long run of digits from overflowing the integer.
                parameters.back() = std::min(parameters.back() * 10 + (c - '0'), 100000);
            } else if (c == ';') {
                parameters.push_back(0);
            }
        }
        const int32_t modifiers = parameters.size() > 1 ? ModifiersOfParameter(parameters[1]) : 0;
        if (finalByte == '~') {
            if (parameters[0] == 200) {
                // From here Decode treats everything as text until kPasteEnd arrives. An end
                // marker outside a paste matches no key and is dropped.
                inPaste_ = true;
            } else if (const uint32_t key = KeyOfNumber(parameters[0])) {
                AddKey(out, key, modifiers);
            }
        } else if (finalByte == 'Z') {
            AddKey(out, kVkTab, kShift);
        } else if (const uint32_t key = KeyOfFinalLetter(finalByte)) {
            AddKey(out, key, modifiers);
        }
        // A sequence that names no known key is still consumed whole, so none of it shows up as
        // text.
        return end + 1;
    }
    if (kind == 'O') {
        if (at + 2 >= size) {
            return final ? size : kIncomplete;
        }
        const char finalByte = buffer[at + 2];
        // The keypad's Enter in application mode.
        if (finalByte == 'M') {
            AddKey(out, kVkReturn, 0);
        } else if (const uint32_t key = KeyOfFinalLetter(finalByte)) {
            AddKey(out, key, 0);
        }
        return at + 3;
    }
    if (kind == 0x1B) {
        AddKey(out, kVkEscape, 0);
        // Only the first escape is used up, as the second may start a sequence: "ESC ESC [ A"
        // gives escape, then up.
        return at + 1;
    }
    const auto byte = static_cast<unsigned char>(kind);
    if (byte < 0x20 || byte == 0x7F) {
        uint32_t key = 0;
        int32_t modifiers = 0;
        if (KeyOfControl(byte, key, modifiers)) {
            // The escape prefix adds alt to what the byte already means: ESC 0x03 is ctrl+alt+C.
            AddKey(out, key, modifiers | kAlt);
        }
        return at + 2;
    }
    // If the character is cut short, kIncomplete makes Decode stop at the escape, so both are held
    // and the alt is not lost.
    const size_t next = DecodeText(buffer, at + 1, final, kAlt, out);
    return next;
}
