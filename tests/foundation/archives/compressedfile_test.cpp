/*
 * Exercises CCompressedFile through its public calls: compressing from memory, parsing a gzip
 * image, wrapping raw entry data with a stated method, CRC-32 and size, and decompressing or
 * writing the result. Parameterized suites hold one row per input shape, and the fixture inherited
 * from ArchiveTest supplies paths and the captured log. Expected values come from outside the
 * class, from Crc32, RawDeflate and the gzip tool, so an error made alike in compressing and
 * decompressing still shows. Several tests put a few bytes into the output buffer first, because
 * decompression appends and a failure must leave those bytes as they were.
 */
#include "foundation/archives/c_compressedfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/archives/archive_test_support.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"

namespace {

using namespace archive_test;

// The caller owns the returned buffer. Moved into a constructor it becomes the file's source;
// written as *SourceOf(...) it is a temporary that dies at the end of that statement, so a
// compressing constructor must be done with it by then.
std::unique_ptr<CBuffer> SourceOf(const std::string& bytes) {
    auto buffer = std::make_unique<CBuffer>();
    buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// An empty buffer may have a null data pointer, so size zero is answered without reading GetData.
std::string Text(const IBuffer& buffer) {
    return buffer.GetSize() == 0 ? std::string()
                                 : std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// A gzip image as this system frames one: 10-byte header, data, CRC-32 and size.
std::string GzipImage(uint8_t methodByte, const std::string& data, uint32_t crc, uint32_t size) {
    // The zero flag byte at offset 3 says that no optional fields follow, so the data starts right
    // at offset 10. Method byte 8 means deflate in gzip.
    std::string image = {'\x1f', '\x8b', static_cast<char>(methodByte), 0, 0, 0, 0, 0, 0, '\xff'};
    image += data;
    std::string trailer(8, '\0');
    // Both trailer values are written as the caller gives them, low byte first, so a case can
    // state a checksum or size that does not belong to the data.
    PutLE32(trailer, 0, crc);
    PutLE32(trailer, 4, size);
    return image + trailer;
}

class CompressedFileTest : public ArchiveTest {};

// ---- Round trips ------------------------------------------------------------

struct RoundTripCase {
    // Also becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    // 0 stores and 1 deflates; these are the class's own codes, not gzip's method byte.
    int32_t method;
    // 1 keeps the gzip header and trailer in the buffer, 0 keeps the bare data.
    int32_t mode;
    // A level code that ZlibLevel translates, so 3 asks for zlib level 9.
    int32_t level;
    std::string input;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name rather than the
// struct's contents.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class CompressedFileRoundTrip : public CompressedFileTest, public testing::WithParamInterface<RoundTripCase> {};

// Takes one input through three returns: straight decompression, the written gzip file compared
// byte for byte, and a second object parsed from that file.
TEST_P(CompressedFileRoundTrip, CompressesAndComesBackUnchanged) {
    const RoundTripCase& c = GetParam();
    const CCompressedFile file(c.method, *SourceOf(c.input), c.level, c.mode);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetUncompressedSize(), c.input.size());
    EXPECT_EQ(file.GetCRC().GetValue(), Crc32(c.input));
    // The 18 bytes are the 10-byte header and 8-byte trailer. They count in bare mode too, because
    // the file size is that of the gzip form.
    EXPECT_EQ(file.GetFileSize(), file.GetCompressedSize() + 18);
    if (c.method == CCompressedFile::kMethodStored) {
        EXPECT_EQ(file.GetCompressedSize(), c.input.size());
    }
    // A gzip buffer carries its header in front of the data, while a bare buffer starts with the
    // data itself.
    if (c.mode == CCompressedFile::kModeGzip) {
        EXPECT_EQ(file.GetDataOffset(), 10u);
    } else {
        EXPECT_EQ(file.GetDataOffset(), 0u);
    }

    CBuffer out;
    // Bytes already in the buffer must survive in front of the output, which shows that Decompress
    // appends.
    out.Write("pre", 3);
    ASSERT_TRUE(file.Decompress(out, true));
    EXPECT_EQ(Text(out), "pre" + c.input);
    CBuffer scratch;
    EXPECT_TRUE(file.Check(scratch));

    // The gzip form as written: its CRC-32 and size are answered without building it.
    const std::string path = File("out.gz");
    ASSERT_TRUE(file.WriteToFile(SystemPath(path)));
    const std::string written = ReadFile(path);
    EXPECT_EQ(written.size(), file.GetFileSize());
    EXPECT_EQ(file.GetFileCRC32().GetValue(), Crc32(written));
    // The method byte is added as a char, so a stored file's zero byte counts as the third
    // character instead of ending the string.
    EXPECT_EQ(written.substr(0, 3), std::string("\x1f\x8b") + (c.method == CCompressedFile::kMethodDeflate ? '\x08' : '\x00'));
    // Skipping 10 header bytes and dropping 18 in all leaves exactly the data between header and
    // trailer.
    EXPECT_EQ(Text(file.GetCompressedData()), written.substr(10, written.size() - 18));

    // Read back as a gzip image, it decompresses to the input again.
    const CCompressedFile again(SourceOf(written));
    // Parsing has to turn gzip's method byte 8 back into the class's code 1.
    EXPECT_EQ(again.GetMethod(), c.method);
    CBuffer back;
    ASSERT_TRUE(again.Decompress(back, true));
    EXPECT_EQ(Text(back), c.input);
}

// The rows combine both methods and both modes with awkward sizes: no input, a single byte, and 1
// MiB of one letter, which deflate shrinks to very little.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CompressedFileRoundTrip,
    testing::Values(RoundTripCase{"DeflateGzipDefault", 1, 1, 1, SampleBytes(300000, 1)},
                    RoundTripCase{"DeflateBareBest", 1, 0, 3, SampleBytes(70000, 2)},
                    RoundTripCase{"DeflateBareFastest", 1, 0, 2, std::string(1 << 20, 'z')},
                    RoundTripCase{"DeflateGzipLevelNone", 1, 1, 0, SampleBytes(5000, 3)},
                    RoundTripCase{"DeflateEmpty", 1, 0, 1, ""},
                    RoundTripCase{"StoredGzip", 0, 1, 1, SampleBytes(4000, 4)},
                    RoundTripCase{"StoredBare", 0, 0, 1, SampleBytes(1, 5)},
                    RoundTripCase{"StoredEmptyGzip", 0, 1, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer is bare, so WriteToFile has to supply the header and trailer. gzip -dc exits with an
// error when the trailer's CRC-32 or size is wrong.
TEST_F(CompressedFileTest, GzipWeWriteIsReadByTheGzipTool) {
    const std::string input = SampleBytes(200000, 9);
    const CCompressedFile file(CCompressedFile::kMethodDeflate, *SourceOf(input), 1, CCompressedFile::kModeBare);
    const std::string path = File("tool.gz");
    ASSERT_TRUE(file.WriteToFile(SystemPath(path)));
    ASSERT_EQ(RunShell("gzip -dc " + Quote(path) + " > " + Quote(File("tool.out"))), 0);
    EXPECT_EQ(ReadFile(File("tool.out")), input);
}

// With -n gzip stores neither name nor time, so the flag byte stays zero and the data begins at
// offset 10, where the parser expects it.
TEST_F(CompressedFileTest, GzipToolOutputWithoutHeaderFieldsDecompresses) {
    const std::string input = SampleBytes(100000, 10);
    WriteFile(File("plain"), input);
    ASSERT_EQ(RunShell("gzip -n -c " + Quote(File("plain")) + " > " + Quote(File("plain.gz"))), 0);
    const CCompressedFile file(SourceOf(ReadFile(File("plain.gz"))));
    CBuffer out;
    ASSERT_TRUE(file.Decompress(out, true));
    EXPECT_EQ(Text(out), input);
}

TEST_F(CompressedFileTest, HeaderFieldsAreTakenAsDataAndFailToDecompress) {
    // With the file-name flag set the name lies where the data is expected.
    WriteFile(File("named"), SampleBytes(1000, 11));
    ASSERT_EQ(RunShell("gzip -c " + Quote(File("named")) + " > " + Quote(File("named.gz"))), 0);
    const std::string image = ReadFile(File("named.gz"));
    // Bit 3 of the flag byte announces a stored name. Without it the rest of the test would prove
    // nothing, hence the assertion.
    ASSERT_NE(image[3] & 0x08, 0) << "gzip stores the name";
    const CCompressedFile file(SourceOf(image));
    // Everything between byte 10 and the last 8 bytes counts as data, the stored name included.
    EXPECT_EQ(file.GetCompressedSize(), image.size() - 18);
    CBuffer out;
    out.Write("keep", 4);
    // This fails even without verification: the name's first letter 'n' is 0x6e, whose bits 1 and
    // 2 are both set, so inflate sees the reserved block type 3.
    EXPECT_FALSE(file.Decompress(out, false));
    EXPECT_EQ(Text(out), "keep");
}

// ---- Reading gzip images ----------------------------------------------------

struct ParseCase {
    const char* name;
    std::string image;
    const char* message;  // null when the image parses
    // Compared only when the image parses; failing rows put 0 here and the test returns before
    // reaching it.
    int32_t method;
    uint32_t compressedSize;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CompressedFileParse : public CompressedFileTest, public testing::WithParamInterface<ParseCase> {};

TEST_P(CompressedFileParse, ReadsHeaderAndTrailerOrSaysWhy) {
    const ParseCase& c = GetParam();
    const CCompressedFile file(SourceOf(c.image));
    if (c.message != nullptr) {
        // Comparing the whole log also proves that a bad image is reported exactly once.
        EXPECT_EQ(Logged(), std::vector<std::string>{c.message});
        EXPECT_FALSE(file.IsValid());
        EXPECT_EQ(file.GetCompressedSize(), 0u);
        EXPECT_EQ(file.GetUncompressedSize(), 0u);
        // A refused image has no data, so its file size is 0 + 18.
        EXPECT_EQ(file.GetFileSize(), 18u);
        // A damaged download must not pass for an empty file.
        CBuffer out;
        out.Write("old", 3);
        EXPECT_FALSE(file.Decompress(out, false));
        EXPECT_FALSE(file.Decompress(out, true));
        EXPECT_EQ(Text(out), "old");
        CBuffer scratch;
        EXPECT_FALSE(file.Check(scratch));
        uint8_t byte = 0;
        EXPECT_FALSE(file.DecompressTo(&byte, 1, false));
        return;
    }
    EXPECT_TRUE(Logged().empty());
    EXPECT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetMethod(), c.method);
    EXPECT_EQ(file.GetCompressedSize(), c.compressedSize);
}

// Eighteen bytes is the smallest image that parses, as header and trailer leave 0 bytes of data;
// seventeen is already truncated. WrongMagic replaces just the two leading ID bytes.
INSTANTIATE_TEST_SUITE_P(
    Images, CompressedFileParse,
    testing::Values(
        ParseCase{"Empty", "", "Truncated gzip file", 0, 0},
        ParseCase{"SeventeenBytes", GzipImage(8, "", 0, 0).substr(0, 17), "Truncated gzip file", 0, 0},
        ParseCase{"EighteenBytesIsEmptyData", GzipImage(8, "", 0, 0), nullptr, 1, 0},
        ParseCase{"WrongMagic", "\x1f\x8c" + GzipImage(8, "abc", 0, 3).substr(2), "gzip header missing", 0, 0},
        ParseCase{"UnknownMethod", GzipImage(7, "abc", 0, 3), "Unknown compression method", 0, 0},
        ParseCase{"StoredMethodByte", GzipImage(0, "abc", 0x352441c2, 3), nullptr, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Method byte 0 means the data is the content itself; verification still compares it with the
// trailer's CRC-32.
TEST_F(CompressedFileTest, StoredGzipImageDecompressesByCopying) {
    const CCompressedFile file(SourceOf(GzipImage(0, "stored bytes", Crc32("stored bytes"), 12)));
    CBuffer out;
    ASSERT_TRUE(file.Decompress(out, true));
    EXPECT_EQ(Text(out), "stored bytes");
}

// ---- Decompression limits and failures --------------------------------------

struct DecompressCase {
    const char* name;
    int32_t method;
    std::string data;
    // This value and the size are handed to the constructor as stated, whether or not they fit the
    // data.
    uint32_t crc;
    uint32_t uncompressedSize;
    bool plain;     // Decompress without verify
    bool verified;  // Decompress with verify, and Check
};

void PrintTo(const DecompressCase& c, std::ostream* os) { *os << c.name; }

// Its 20000 bytes are the reference for the rows below that state 19999 or 20001.
const std::string kSample = SampleBytes(20000, 21);

// The first block announces the reserved block type 3, which no inflater accepts.
std::string WithReservedBlockType(std::string bytes) {
    // Deflate keeps the block type in bits 1 and 2 of the first byte. Setting both gives type 3,
    // and the final-block flag in bit 0 stays as it was.
    bytes[0] = static_cast<char>(bytes[0] | 0x06);
    return bytes;
}

class CompressedFileDecompress : public CompressedFileTest, public testing::WithParamInterface<DecompressCase> {};

// Each row wraps raw data the way an archive entry does, then decompresses it without and with
// verification and finally runs Check.
TEST_P(CompressedFileDecompress, SucceedsOnlyWhenDataAndSizesAgree) {
    const DecompressCase& c = GetParam();
    const CCompressedFile file(SourceOf(c.data), c.method, CHash32(c.crc), c.uncompressedSize);
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "with verify" : "without verify");
        const bool expected = verify ? c.verified : c.plain;
        // A known starting capacity of 64 makes any growth visible after a failure.
        CBuffer out(64);
        out.Write("keep", 4);
        EXPECT_EQ(file.Decompress(out, verify), expected);
        if (expected) {
            EXPECT_EQ(out.GetSize(), 4 + c.uncompressedSize);
        } else {
            EXPECT_EQ(Text(out), "keep");
            // Nothing was allocated for a size the data cannot hold.
            if (c.uncompressedSize > (1u << 28)) {
                // Only the rows stating 0xFFFFFFF0 and 4000000000 bytes exceed 2^28 and get here;
                // their few data bytes must be recognized as too little before memory is reserved.
                EXPECT_EQ(out.GetCapacity(), 64u);
            }
        }
    }
    CBuffer scratch;
    // Check compares the CRC-32, so it follows the verified column: a wrong checksum fails here
    // although plain decompression succeeds.
    EXPECT_EQ(file.Check(scratch), c.verified);
    EXPECT_LE(scratch.GetCapacity(), 256u * 1024 + 1) << "the check works through a small window";
}

// Sizes must match exactly, so 19999 and 20001 both fail for a 20000-byte stream.
// StoredLongerThanSize fails although its CRC-32 fits the first 5 bytes. A stated size of 0
// succeeds whatever the data and checksum are.
INSTANTIATE_TEST_SUITE_P(
    Entries, CompressedFileDecompress,
    testing::Values(
        DecompressCase{"Intact", 1, RawDeflate(kSample), Crc32(kSample), 20000, true, true},
        DecompressCase{"WrongCrcFailsOnlyWithVerify", 1, RawDeflate(kSample), Crc32(kSample) ^ 1, 20000, true, false},
        DecompressCase{"StreamNeedsMoreRoom", 1, RawDeflate(kSample), Crc32(kSample), 19999, false, false},
        DecompressCase{"StreamEndsShortOfSize", 1, RawDeflate(kSample), Crc32(kSample), 20001, false, false},
        DecompressCase{"CorruptStream", 1, WithReservedBlockType(RawDeflate(kSample)), Crc32(kSample), 20000, false, false},
        DecompressCase{"TruncatedStream", 1, RawDeflate(kSample).substr(0, 100), Crc32(kSample), 20000, false, false},
        DecompressCase{"HugeSizeFromFewBytes", 1, RawDeflate("tiny"), Crc32("tiny"), 0xFFFFFFF0u, false, false},
        DecompressCase{"StoredIntact", 0, "plain text", Crc32("plain text"), 10, true, true},
        DecompressCase{"StoredLongerThanSize", 0, "plain text", Crc32("plain"), 5, false, false},
        DecompressCase{"StoredShorterThanSize", 0, "plain", Crc32("plain"), 4000000000u, false, false},
        DecompressCase{"StoredWrongCrc", 0, "plain text", 7, 10, true, false},
        DecompressCase{"ZeroSizeIsNothingToDo", 1, "junk", 1234, 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompressedFileTest, ZeroSizeLeavesOutUntouched) {
    const CCompressedFile file(SourceOf("junk"), CCompressedFile::kMethodDeflate, CHash32(99), 0);
    CBuffer out;
    out.Write("abc", 3);
    const uint32_t capacity = out.GetCapacity();
    EXPECT_TRUE(file.Decompress(out, true));
    EXPECT_EQ(Text(out), "abc");
    EXPECT_EQ(out.GetCapacity(), capacity);
}

// The limit is inclusive: 20000 bytes are refused at 19999 and accepted at 20000.
TEST_F(CompressedFileTest, SizeLimitRefusesBeforeAllocating) {
    const CCompressedFile file(CCompressedFile::kMethodDeflate, *SourceOf(kSample), 1, CCompressedFile::kModeBare);
    CBuffer out;
    EXPECT_FALSE(file.Decompress(out, true, 19999));
    // A fresh buffer that still has capacity 0 shows that the refusal came before any allocation.
    EXPECT_EQ(out.GetCapacity(), 0u);
    EXPECT_TRUE(file.Decompress(out, true, 20000));
    EXPECT_EQ(Text(out), kSample);
}

// DecompressTo writes into memory of fixed size, so one byte too few is refused outright instead
// of giving a shortened result.
TEST_F(CompressedFileTest, DecompressToNeedsRoomForTheWholeFile) {
    const CCompressedFile file(CCompressedFile::kMethodDeflate, *SourceOf(kSample), 1, CCompressedFile::kModeBare);
    std::vector<uint8_t> room(kSample.size());
    EXPECT_FALSE(file.DecompressTo(room.data(), static_cast<uint32_t>(room.size() - 1), true));
    ASSERT_TRUE(file.DecompressTo(room.data(), static_cast<uint32_t>(room.size()), true));
    EXPECT_EQ(std::string(room.begin(), room.end()), kSample);
}

// A default-constructed file has no source: reading and writing fail, and WriteToFile must not
// leave a target file behind.
TEST_F(CompressedFileTest, NoBufferFailsEverything) {
    const CCompressedFile file;
    CBuffer out;
    EXPECT_FALSE(file.Decompress(out, false));
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.GetFileSize(), 18u);
    EXPECT_EQ(file.GetCompressedData().GetSize(), 0u);
    CBinaryFile target(SystemPath(File("none.gz")), IFile::WRITE);
    EXPECT_FALSE(file.WriteTo(target));
    EXPECT_FALSE(file.WriteToFile(SystemPath(File("never.gz"))));
    EXPECT_FALSE(Exists(File("never.gz")));
}

// ---- Compression ------------------------------------------------------------

TEST_F(CompressedFileTest, LevelCodesMapToZlibLevels) {
    // Pairs of level code and zlib level. zlib's -1 selects its default, which the unknown codes 7
    // and -4 fall back to.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 0}, {1, -1}, {2, 1}, {3, 9}, {7, -1}, {-4, -1}};
    for (const auto& [code, level] : cases) {
        EXPECT_EQ(CCompressedFile::ZlibLevel(code), level) << "code " << code;
    }
    // The codes reach zlib: level 0 only stores blocks, level 9 packs tightest.
    const std::string input = SampleBytes(100000, 31);
    const CCompressedFile none(CCompressedFile::kMethodDeflate, *SourceOf(input), 0, CCompressedFile::kModeBare);
    const CCompressedFile best(CCompressedFile::kMethodDeflate, *SourceOf(input), 3, CCompressedFile::kModeBare);
    // Level 0 wraps the input in stored blocks whose headers add bytes, so the result is larger
    // than the input.
    EXPECT_GT(none.GetCompressedSize(), input.size());
    // Equal bytes, not just equal sizes, tie the class to the same zlib settings that RawDeflate
    // uses.
    EXPECT_EQ(Text(none.GetCompressedData()), RawDeflate(input, 0));
    EXPECT_EQ(Text(best.GetCompressedData()), RawDeflate(input, 9));
}

// Unlike a default-constructed file, this one has a buffer, but an empty one with both sizes 0.
TEST_F(CompressedFileTest, UnknownMethodFailsAndLeavesAnEmptyBuffer) {
    CCompressedFile file(5, *SourceOf("data"), 1, CCompressedFile::kModeGzip);
    EXPECT_TRUE(file.HasBuffer());
    EXPECT_EQ(file.GetCompressedSize(), 0u);
    EXPECT_EQ(file.GetUncompressedSize(), 0u);
    EXPECT_EQ(file.GetCompressedData().GetSize(), 0u);
    EXPECT_FALSE(file.Compress(reinterpret_cast<const uint8_t*>("x"), 1, 1));
}

TEST_F(CompressedFileTest, MoveTakesEverythingAndEmptiesTheSource) {
    CCompressedFile source(CCompressedFile::kMethodDeflate, *SourceOf(kSample), 1, CCompressedFile::kModeGzip);
    const uint32_t compressed = source.GetCompressedSize();
    CCompressedFile target;
    target = std::move(source);
    EXPECT_FALSE(source.HasBuffer());  // NOLINT(bugprone-use-after-move): a moved-from file is empty by design
    EXPECT_EQ(source.GetCompressedSize(), 0u);
    EXPECT_EQ(source.GetUncompressedSize(), 0u);
    EXPECT_EQ(target.GetCompressedSize(), compressed);
    EXPECT_EQ(target.GetMode(), CCompressedFile::kModeGzip);

    // Moving an object onto itself through a second reference must not release its own buffer.
    CCompressedFile& alias = target;
    target = std::move(alias);
    CBuffer out;
    ASSERT_TRUE(target.Decompress(out, true));
    EXPECT_EQ(Text(out), kSample);
}

TEST_F(CompressedFileTest, BareFileCrcComposesHeaderDataAndTrailer) {
    // An entry handed out by an archive: its gzip checksum without re-framing it.
    const std::string data = RawDeflate(kSample);
    const CCompressedFile entry(SourceOf(data), CCompressedFile::kMethodDeflate, CHash32(Crc32(kSample)),
                                static_cast<uint32_t>(kSample.size()));
    // The class has to write the same header bytes as GzipImage, the closing 0xff included, or the
    // checksums differ.
    const std::string framed = GzipImage(8, data, Crc32(kSample), static_cast<uint32_t>(kSample.size()));
    EXPECT_EQ(entry.GetFileCRC32().GetValue(), Crc32(framed));
    EXPECT_EQ(entry.GetFileSize(), framed.size());
    CBinaryFile out(SystemPath(File("entry.gz")), IFile::WRITE);
    ASSERT_TRUE(entry.WriteTo(out));
    // Closing first makes sure the writer holds nothing back when the file is read.
    out.Close();
    EXPECT_EQ(ReadFile(File("entry.gz")), framed);
}

}  // namespace
