/*
 * Checks what the text stream operators write and how lines are read back. One parameterised suite
 * sends each case's closure through ITextStream into a fresh CStringStream and compares the
 * collected bytes; another fills a CBuffer and calls ReadLine on a CTextStreamWrapper around it.
 * The remaining tests cover the limits of the string stream and how the wrapper relates to its
 * inner stream, above all that errors and lost writes below it don't show on the wrapper itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/c_textstreamwrapper.h"
#include "foundation/text/i_textstream.h"

namespace {

using namespace std::string_literals;

struct OperatorCase {
    const char* name;
    // Receives the interface rather than the concrete stream, so the operators under test are
    // those of ITextStream.
    std::function<void(ITextStream&)> write;
    // A std::string, so zero bytes can be part of the expected output.
    std::string expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const OperatorCase& c, std::ostream* os) {
    *os << c.name;
}

class TextOperatorTest : public testing::TestWithParam<OperatorCase> {};

TEST_P(TextOperatorTest, WritesExpectedBytes) {
    CStringStream stream;
    GetParam().write(stream);
    EXPECT_EQ(stream.GetText(), GetParam().expected);
    // Guards the size as well: it counts the written bytes, with no terminator added.
    EXPECT_EQ(stream.GetSize(), GetParam().expected.size());
}

// Four units that become seven UTF-8 bytes: one, two, three and one. Writing the first two units
// therefore gives three bytes.
const char16_t kWideText[] = u"h\u00e9\u4e2d!";
// The null constants carry a pointer type so that overload resolution picks the string operators;
// a bare nullptr wouldn't say which pointer is meant.
const char* const kNullText = nullptr;
const char16_t* const kNullWide = nullptr;

// Floats are rounded to six decimals and trailing zeros are cut, but one digit stays after the
// point: 2.0f gives "2.0" and 60.0f keeps its whole-number zero. Pointers print as 16 padded hex
// digits, and an int* must not slip into the bool operator. The names become part of the test
// names, so they have to be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Types, TextOperatorTest,
    testing::Values(
        OperatorCase{"StringWithEmbeddedZero", [](ITextStream& s) { s << "a\0b"s; }, "a\0b"s},
        OperatorCase{"CString", [](ITextStream& s) { s << "plain"; }, "plain"},
        OperatorCase{"NullCStringWritesNothing", [](ITextStream& s) { s << kNullText << "x"; }, "x"},
        OperatorCase{"SpanIsExact", [](ITextStream& s) { s << TextSpan("abc\0def", 5); }, "abc\0d"s},
        OperatorCase{"NullSpanWritesNothing", [](ITextStream& s) { s << TextSpan(static_cast<const char*>(nullptr), 4); }, ""},
        OperatorCase{"WideStringToUtf8", [](ITextStream& s) { s << std::u16string(kWideText); },
                     "h\xC3\xA9\xE4\xB8\xAD!"},
        OperatorCase{"WideCString", [](ITextStream& s) { s << kWideText; }, "h\xC3\xA9\xE4\xB8\xAD!"},
        OperatorCase{"NullWideCString", [](ITextStream& s) { s << kNullWide << "y"; }, "y"},
        OperatorCase{"WriteWideCountsUnits", [](ITextStream& s) { s.WriteWide(kWideText, 2); }, "h\xC3\xA9"},
        OperatorCase{"NegativeInt", [](ITextStream& s) { s << int32_t{-5}; }, "-5"},
        OperatorCase{"IntExtremes", [](ITextStream& s) { s << INT32_MIN << "," << INT32_MAX; },
                     "-2147483648,2147483647"},
        OperatorCase{"UnsignedMax", [](ITextStream& s) { s << std::numeric_limits<uint32_t>::max(); }, "4294967295"},
        OperatorCase{"UnsignedShort", [](ITextStream& s) { s << uint16_t{65535}; }, "65535"},
        OperatorCase{"Unsigned64", [](ITextStream& s) { s << std::numeric_limits<uint64_t>::max(); },
                     "18446744073709551615"},
        OperatorCase{"FloatWholeGetsOneDecimal", [](ITextStream& s) { s << 2.0f; }, "2.0"},
        OperatorCase{"FloatSixty", [](ITextStream& s) { s << 60.0f; }, "60.0"},
        OperatorCase{"FloatQuarter", [](ITextStream& s) { s << 0.25f; }, "0.25"},
        OperatorCase{"FloatRoundsToSixDecimals", [](ITextStream& s) { s << 1.23456789f; }, "1.234568"},
        OperatorCase{"FloatThird", [](ITextStream& s) { s << 1.0f / 3.0f; }, "0.333333"},
        OperatorCase{"FloatNegative", [](ITextStream& s) { s << -1.5f; }, "-1.5"},
        OperatorCase{"BoolTrue", [](ITextStream& s) { s << true; }, "true"},
        OperatorCase{"BoolFalse", [](ITextStream& s) { s << false; }, "false"},
        OperatorCase{"NullPointer", [](ITextStream& s) { s << static_cast<const void*>(nullptr); },
                     "0x0000000000000000"},
        OperatorCase{"PointerLowerHexPadded",
                     [](ITextStream& s) { s << reinterpret_cast<const void*>(uintptr_t{0x12AB}); },
                     "0x00000000000012ab"},
        OperatorCase{"TypedPointerPrintsAsAddress",
                     [](ITextStream& s) { s << reinterpret_cast<int*>(uintptr_t{0xBEEF0}); },
                     "0x00000000000beef0"},
        OperatorCase{"EndLineIsOneLineFeed", [](ITextStream& s) { s << kEndLine << EndLine{}; }, "\n\n"},
        OperatorCase{"Chained", [](ITextStream& s) { s << "n=" << int32_t{3} << ", ok=" << true << kEndLine; },
                     "n=3, ok=true\n"},
        OperatorCase{"WriteDataChains", [](ITextStream& s) { s.WriteData("ab", 2).WriteData("cd", 1) << "!"; },
                     "abc!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringStream, CollectsWritesAndRefusesReadsAndSeeks) {
    CStringStream stream;
    EXPECT_EQ(stream.Write("abc", 0), 0u);
    EXPECT_EQ(stream.GetText(), "");
    EXPECT_EQ(stream.Write("abc", 3), 3u);
    // A null source with a non-zero length is refused as a whole and leaves the earlier text
    // intact.
    EXPECT_EQ(stream.Write(nullptr, 3), 0u);
    EXPECT_EQ(stream.GetText(), "abc");

    char out[4] = {};
    EXPECT_EQ(stream.Read(out, 1), 0u);
    EXPECT_EQ(stream.Peek(out, 1), 0u);
    EXPECT_FALSE(stream.SeekRead(0, IByteStream::kSeekStart));
    EXPECT_FALSE(stream.SeekWrite(0, IByteStream::kSeekStart));
    EXPECT_EQ(stream.TellRead(), 0);
    // Stays 0 although three bytes were written; GetSize is what tells the amount.
    EXPECT_EQ(stream.TellWrite(), 0);
    // The refused read, peek and seeks above don't count as errors, so the return values are the
    // sole sign of refusal.
    EXPECT_FALSE(stream.HasError());

    EXPECT_TRUE(stream.IsBuffer());
    EXPECT_EQ(stream.GetSize(), 3u);
    EXPECT_EQ(stream.GetPos(), 0u);
    EXPECT_EQ(stream.GetDataAt(1), stream.GetData() + 1);
    EXPECT_EQ(*stream.GetDataAt(2), 'c');
    // Offset 4 lies beyond the three stored bytes and gives null instead of a pointer past the
    // data.
    EXPECT_EQ(stream.GetDataAt(4), nullptr);
}

TEST(TextStreamWrapper, ForwardsToInnerStreamButKeepsItsOwnErrorBit) {
    CBuffer inner;
    CTextStreamWrapper wrapper(inner);
    wrapper << "value " << int32_t{42} << kEndLine;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.GetData()), inner.GetSize()), "value 42\n");
    // "value 42" and the line feed make nine bytes, and the position comes from the inner buffer.
    EXPECT_EQ(wrapper.TellWrite(), 9);
    EXPECT_FALSE(wrapper.SeekWrite(0, IByteStream::kSeekStart));

    char out[5] = {};
    EXPECT_EQ(wrapper.Peek(out, 5), 5u);
    // Peek has handed out five bytes without moving the read position.
    EXPECT_EQ(wrapper.TellRead(), 0);
    // Offset 6 skips "value " and lands on the 4. The next line shows that the inner stream itself
    // has moved.
    EXPECT_TRUE(wrapper.SeekRead(6, IByteStream::kSeekStart));
    EXPECT_EQ(inner.TellRead(), 6);
    EXPECT_EQ(wrapper.Read(out, 2), 2u);
    EXPECT_EQ(std::string(out, 2), "42");

    // The position is now 8, so one byte is left. A request for five gives nothing rather than a
    // partial read, and it sets the inner error bit.
    EXPECT_EQ(wrapper.Read(out, 5), 0u);
    EXPECT_TRUE(inner.HasError());
    EXPECT_FALSE(wrapper.HasError()) << "a wrapper does not see the inner stream's bit";
    EXPECT_EQ(&wrapper.GetInner(), &inner);
}

TEST(TextStreamWrapper, LostWritesAreSilent) {
    const char bytes[] = "fixed";
    CBufferView readOnly(bytes, 5);
    CTextStreamWrapper wrapper(readOnly);
    // The view can't take writes, and neither error bit reports it. Code that must know whether
    // text arrived has to check the destination itself.
    wrapper << "dropped" << int32_t{1} << kEndLine;
    EXPECT_EQ(readOnly.GetSize(), 5u);
    EXPECT_EQ(std::string(bytes), "fixed");
    EXPECT_FALSE(wrapper.HasError());
    EXPECT_FALSE(readOnly.HasError());
}

// The number of expected lines also fixes how many times ReadLine is called, which affects
// errorAfter: one call more can run into the end and set the bit.
struct ReadLineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // every ReadLine result, the last one usually empty
    bool errorAfter;                 // on the buffer underneath
};

void PrintTo(const ReadLineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadLineTest : public testing::TestWithParam<ReadLineCase> {};

TEST_P(ReadLineTest, KeepsLineEndingsAsTheyAre) {
    const ReadLineCase& c = GetParam();
    CBuffer buffer;
    // Fills the buffer before the wrapper is created; writing doesn't move the read position, so
    // reading starts at the first byte.
    buffer.Write(c.input.data(), static_cast<uint32_t>(c.input.size()));
    CTextStreamWrapper stream(buffer);
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        // Past the end this gives an empty string. A blank line still carries its ending, as in
        // "\n", so an empty result can't be mistaken for one.
        lines.push_back(stream.ReadLine());
    }
    EXPECT_EQ(lines, c.lines);
    // Asks the buffer, because the wrapper has an error bit of its own that stays clear when an
    // inner read fails.
    EXPECT_EQ(buffer.HasError(), c.errorAfter);
}

// In "a\r\r\n" the first CR is followed by another CR, so the line ends there as "a\r"; the second
// CR sees an LF and takes it along. Both calls stop at an ending without looking past the last
// byte, so this is the one case that leaves the error bit clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    testing::Values(ReadLineCase{"MixedEndings", "a\r\nb\rc\n", {"a\r\n", "b\r", "c\n", ""}, true},
                    // The Peek after a final CR fails and sets the bit.
                    ReadLineCase{"LoneCrAtEnd", "\r", {"\r", ""}, true},
                    ReadLineCase{"NoLineEnding", "tail", {"tail", ""}, true},
                    ReadLineCase{"EmptyLines", "\n\n", {"\n", "\n", ""}, true},
                    ReadLineCase{"LfCrIsTwoLines", "\n\rx", {"\n", "\r", "x"}, true},
                    ReadLineCase{"CrCrLf", "a\r\r\n", {"a\r", "\r\n"}, false},
                    ReadLineCase{"ZeroBytesAreOrdinary", "a\0b\nc"s, {"a\0b\n"s, "c"}, true},
                    ReadLineCase{"EmptyStream", "", {"", ""}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
