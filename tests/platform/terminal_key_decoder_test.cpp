// The bytes terminals send for keys, decoded to virtual keys and characters.

#include "platform/c_terminalkeydecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Found by the test framework next to the type it prints.
void PrintTo(const STerminalInput& input, std::ostream* os) {
    // Only the fields that belong to the kind are printed. The cast shows the UTF-16 unit as a
    // number, which also keeps control characters out of failure messages.
    if (input.kind == STerminalInput::kKindChar) {
        *os << "char " << static_cast<int>(input.unit);
    } else {
        *os << "key " << input.virtualKey << " modifiers " << input.modifiers;
    }
}

namespace {

// These are separate bits, so combinations are joined with |. They differ from the terminal's own
// numbering: the 5 in "\x1b[1;5D" is one plus the terminal's Ctrl bit 4, yet the expected modifier
// here is 1.
constexpr int32_t kCtrl = 1;
constexpr int32_t kAlt = 2;
constexpr int32_t kShift = 4;

STerminalInput Key(uint32_t virtualKey, int32_t modifiers = 0) {
    STerminalInput input;
    input.kind = STerminalInput::kKindKey;
    input.virtualKey = virtualKey;
    input.modifiers = modifiers;
    return input;
}

// Holds one UTF-16 unit, so a character above U+FFFF takes two of these in a row.
STerminalInput Char(char16_t unit) {
    STerminalInput input;
    input.kind = STerminalInput::kKindChar;
    input.unit = unit;
    return input;
}

// Feeds everything at time 0 and then flushes at 1000, late enough for a trailing lone Escape to
// come out as a key instead of staying pending.
std::vector<STerminalInput> Decode(const std::string& bytes) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    decoder.Feed(bytes.data(), bytes.size(), 0, out);
    decoder.Flush(1000, out);
    return out;
}

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::string bytes;
    std::vector<STerminalInput> inputs;
};

class KeySequences : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeySequences, DecodeToKeysAndCharacters) {
    EXPECT_EQ(Decode(GetParam().bytes), GetParam().inputs);
}

// U+1F600 shows the surrogate arithmetic: less 0x10000 it is 0xF600, whose upper ten bits 0x3D
// give 0xD83D and lower ten bits 0x200 give 0xDE00. Control bytes map to letters by adding 0x40,
// so 0x11 is Ctrl+Q, but Enter, Tab and Backspace keep their own keys. Within a paste the Escape
// byte is dropped and the rest of "\x1b[A" arrives as text. The literals "\x1b" "c" are split
// because c is a hex digit and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeySequences,
    ::testing::Values(
        DecodeCase{"PlainText", "ab", {Char(u'a'), Char(u'b')}},
        DecodeCase{"Utf8ToUtf16", "\xC3\xA9\xE6\x9B\xB4", {Char(u'\u00E9'), Char(u'\u66F4')}},
        DecodeCase{"BeyondTheFirstPlaneIsASurrogatePair", "\xF0\x9F\x98\x80", {Char(0xD83D), Char(0xDE00)}},
        DecodeCase{"BrokenUtf8IsDropped", "\xC3x\xFFy", {Char(u'x'), Char(u'y')}},
        DecodeCase{"EnterTabBackspace", "\r\n\t\x7F\x08", {Key(0x0D), Key(0x0D), Key(0x09), Key(0x08), Key(0x08)}},
        DecodeCase{"CtrlLetters", "\x01\x11\x16\x18", {Key('A', kCtrl), Key('Q', kCtrl), Key('V', kCtrl), Key('X', kCtrl)}},
        DecodeCase{"Arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {Key(0x26), Key(0x28), Key(0x27), Key(0x25)}},
        DecodeCase{"ApplicationModeArrowsAndHome", "\x1bOA\x1bOH\x1bOF", {Key(0x26), Key(0x24), Key(0x23)}},
        DecodeCase{"ModifiedArrows", "\x1b[1;5D\x1b[1;2C\x1b[1;3A",
                   {Key(0x25, kCtrl), Key(0x27, kShift), Key(0x26, kAlt)}},
        DecodeCase{"EditingKeys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
                   {Key(0x2D), Key(0x2E), Key(0x21), Key(0x22), Key(0x24), Key(0x23), Key(0x24), Key(0x23)}},
        DecodeCase{"ShiftEndAndCtrlDelete", "\x1b[F\x1b[1;2F\x1b[3;5~", {Key(0x23), Key(0x23, kShift), Key(0x2E, kCtrl)}},
        DecodeCase{"FunctionKeys", "\x1bOP\x1bOQ\x1b[15~\x1b[23~\x1b[24~\x1b[[B",
                   {Key(0x70), Key(0x71), Key(0x74), Key(0x7A), Key(0x7B), Key(0x71)}},
        DecodeCase{"ShiftTab", "\x1b[Z", {Key(0x09, kShift)}},
        DecodeCase{"AltLetterIsAKey", "\x1b" "c\x1b" "C", {Key('C', kAlt), Key('C', kAlt | kShift)}},
        DecodeCase{"AltOtherCharacterIsTheCharacter", "\x1b.", {Char(u'.')}},
        DecodeCase{"DoubleEscapeIsTheEscapeKey", "\x1b\x1b[A", {Key(0x1B), Key(0x26)}},
        DecodeCase{"UnknownSequencesAreDroppedWhole", "\x1b[?1;2cX\x1b[99~Y", {Char(u'X'), Char(u'Y')}},
        DecodeCase{"PastedTextIsOnlyCharacters", "\x1b[200~a\x1b[Ab\r\x1b[201~c",
                   {Char(u'a'), Char(u'['), Char(u'A'), Char(u'b'), Char(u'\r'), Char(u'c')}},
        DecodeCase{"LoneEscapeAfterItsWaitIsTheEscapeKey", "x\x1b", {Char(u'x'), Key(0x1B)}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(TerminalKeyDecoder, SequencesSplitAcrossReadsArriveWhole) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    const std::string bytes = "\x1b[1;5D\xE6\x9B\xB4";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // One byte per call cuts both the escape sequence and the three-byte UTF-8 character at
        // every position. Nothing is flushed, so the results must come from Feed alone.
        decoder.Feed(bytes.data() + i, 1, 0, out);
    }
    EXPECT_EQ(out, (std::vector<STerminalInput>{Key(0x25, kCtrl), Char(u'\u66F4')}));
    EXPECT_FALSE(decoder.HasPending());
}

TEST(TerminalKeyDecoder, ALoneEscapeWaitsForTheRestOfItsSequence) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    decoder.Feed("\x1b", 1, 100, out);
    // One millisecond short of the wait the Escape must still be held back, because the "[B" fed
    // next turns it into the Down arrow.
    decoder.Flush(100 + CTerminalKeyDecoder::kEscapeWaitMs - 1, out);
    EXPECT_TRUE(out.empty());
    decoder.Feed("[B", 2, 120, out);
    EXPECT_EQ(out, (std::vector<STerminalInput>{Key(0x28)}));
    // The decoder appends to the vector, so the earlier key is cleared before the second half.
    out.clear();
    decoder.Feed("\x1b", 1, 200, out);
    // The boundary counts as elapsed: at exactly kEscapeWaitMs after the byte arrived, the Escape
    // is released as a key.
    decoder.Flush(200 + CTerminalKeyDecoder::kEscapeWaitMs, out);
    EXPECT_EQ(out, (std::vector<STerminalInput>{Key(0x1B)}));
}

TEST(TerminalKeyDecoder, TheEndOfAPasteSplitAcrossReadsEndsIt) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    // The cut falls inside the end marker "\x1b[201~". Its first part must be held back and not
    // typed as pasted text, and the arrow after it decodes as a key only if the paste has really
    // ended.
    const std::string first = "\x1b[200~ab\x1b[20";
    const std::string second = "1~\x1b[A";
    decoder.Feed(first.data(), first.size(), 0, out);
    decoder.Feed(second.data(), second.size(), 1, out);
    EXPECT_EQ(out, (std::vector<STerminalInput>{Char(u'a'), Char(u'b'), Key(0x26)}));
}

TEST(TerminalKeyDecoder, AnEndlessSequenceIsDroppedAfterItsWait) {
    CTerminalKeyDecoder decoder;
    std::vector<STerminalInput> out;
    const std::string endless = "\x1b[" + std::string(200, '1');
    decoder.Feed(endless.data(), endless.size(), 0, out);
    // Skipping the first two bytes leaves 198 digits without a new introducer, so they continue
    // the sequence already open.
    decoder.Feed(endless.data() + 2, 198, 10, out);
    decoder.Flush(CTerminalKeyDecoder::kEscapeWaitMs - 1, out);
    EXPECT_TRUE(out.empty());
    // The wait runs from the sequence's start at time 0. Had the digits fed at 10 restarted it,
    // something would still be pending here.
    decoder.Flush(CTerminalKeyDecoder::kEscapeWaitMs, out);
    EXPECT_FALSE(decoder.HasPending());
    // With the old sequence gone, the same digit that was swallowed before is an ordinary
    // character again.
    decoder.Feed("1z", 2, 100, out);
    EXPECT_EQ(out, (std::vector<STerminalInput>{Char(u'1'), Char(u'z')}));
}

// Over-long sequences, and what comes after them, decode the same however the reads cut
// them: none of their bytes is ever typed.
TEST(TerminalKeyDecoder, OverLongSequencesGiveTheSameKeysWholeAndInPieces) {
    const std::string limit(CTerminalKeyDecoder::kMaxSequenceLength, '1');
    struct Case {
        std::string bytes;
        std::vector<STerminalInput> inputs;
    };
    // The two cases built from kMaxSequenceLength mark the edge. With kMaxSequenceLength - 5
    // zeros, "\x1b[" and "3;5~" bring the total to kMaxSequenceLength + 1 bytes, Escape included,
    // and Ctrl+Delete still comes out; one more zero and nothing does. In the " 4" case the space
    // is an intermediate byte, after which a digit is not allowed, so the sequence ends there and
    // the 4 is typed.
    const std::vector<Case> cases = {
        {"\x1b[" + std::string(80, '1') + "~", {}},
        {"\x1b[" + std::string(80, '1') + "~x", {Char(u'x')}},
        {"\x1b[" + limit + "~\x1b[A", {Key(0x26)}},
        {"\x1b[" + limit.substr(2) + "~\x1b[A", {Key(0x26)}},
        {"\x1b[" + std::string(70, ';') + "5~a", {Char(u'a')}},
        {"\x1b[1" + std::string(90, ' ') + "~b", {Char(u'b')}},
        {"\x1b[" + std::string(90, '2') + "  A", {}},
        // Even one that would name a key: a sequence is a key only within the limit.
        {"\x1b[" + std::string(80, '0') + "1~", {}},
        {"\x1b[" + std::string(70, '0') + "200~c", {Char(u'c')}},
        // At the limit, a sequence is still a key; one byte more and it is dropped.
        {"\x1b[" + std::string(CTerminalKeyDecoder::kMaxSequenceLength - 5, '0') + "3;5~", {Key(0x2E, kCtrl)}},
        {"\x1b[" + std::string(CTerminalKeyDecoder::kMaxSequenceLength - 4, '0') + "3;5~", {}},
        // A byte that cannot end a sequence ends it and is read on its own.
        {"\x1b[" + std::string(100, '3') + "\x01", {Key('A', kCtrl)}},
        {"\x1b[" + std::string(100, '3') + " 4", {Char(u'4')}},
        {"\x1b[" + std::string(100, '3') + "\x1b[B", {Key(0x28)}},
        {"\x1b[200~" + std::string(100, '1') + "\x1b[201~", std::vector<STerminalInput>(100, Char(u'1'))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.bytes), c.inputs) << c.bytes.size() << " bytes at once";
        // The sizes run from single bytes, which cut at every position, to reads that hold many of
        // the cases whole. Declaring piece as size_t gives std::min two arguments of the same
        // type.
        for (const size_t piece : {1, 2, 3, 7, 16, 63, 64, 65}) {
            // A new decoder for each size keeps pending bytes or paste mode from one run out of
            // the next.
            CTerminalKeyDecoder decoder;
            std::vector<STerminalInput> out;
            for (size_t at = 0; at < c.bytes.size(); at += piece) {
                // The last read is shortened to what is left: 85 bytes in reads of 16 end with one
                // of 5.
                const size_t count = std::min(piece, c.bytes.size() - at);
                decoder.Feed(c.bytes.data() + at, count, 0, out);
            }
            // Sequences still open at the end, if any, are settled as in Decode, so both ways of
            // reading compare on equal terms.
            decoder.Flush(1000, out);
            EXPECT_EQ(out, c.inputs) << c.bytes.size() << " bytes in reads of " << piece;
        }
    }
}

}  // namespace
