/*
 * Checks files opened from disk through two implementations of the same interface: a stream that
 * works on the file itself, and a memory file that loads it and is chosen with the BUFFER flag. A
 * test puts raw bytes under a temporary root, opens them through a framework path, and compares
 * what the stream delivers and what the disk holds afterwards. A table covers the open modes for
 * both implementations. Later tests take single rules: line-end translation, the position shared
 * by reading and writing, buffered writes, failure states, logging and the text and binary
 * handles. Streams must be flushed, closed or destroyed before the disk is compared, because
 * written bytes may still wait in memory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_filestream.h"
#include "foundation/files/c_textfile.h"
#include "foundation/files/file_test_support.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_memoryfile.h"
#include "foundation/text/c_logline.h"

namespace {

constexpr uint32_t R = IFile::READ;
constexpr uint32_t W = IFile::WRITE;
constexpr uint32_t A = IFile::APPEND;
constexpr uint32_t T = IFile::TRUNCATE;
constexpr uint32_t B = IFile::BINARY;

// Byte by byte, since reads from memory are all or nothing.
std::string ReadEverything(IByteStream& stream) {
    // Starts at the current read position, not at the start of the file. A read that fails ends
    // the loop just as the end of the data does, so a caller that cares must check the state
    // itself.
    std::string text;
    for (char c; stream.Read(&c, 1) == 1;) {
        text += c;
    }
    return text;
}

// One open mode on a file that holds "old" or is missing. The file is read
// to its end (with READ), then "new" is written (with WRITE).
struct ModeCase {
    const char* name;
    uint32_t flags;
    bool fileExists;
    bool opens;
    // Compared only if the open succeeds and READ is set; rows that fail leave it empty.
    const char* readText;      // what READ delivers first
    // Holds for the stream run only. A memory run leaves the disk as it was before the open.
    std::optional<std::string> diskAfter;  // nullopt: the file does not exist
    // Can differ from the disk: in WriteAppendExisting the stream leaves "oldnew", but the memory
    // file holds just "new", since without READ it does not carry the old content.
    const char* memoryAfter;   // a memory file's content at the end
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// BINARY and BUFFER are left out of the rows because the test adds them. ReadWriteExisting shows
// the shared position: reading "old" moves it to 3, so "new" lands behind it and gives "oldnew",
// although nothing asked for APPEND.
const ModeCase kModeCases[] = {
    {"ReadExisting", R, true, true, "old", "old", "old"},
    {"ReadMissing", R, false, false, "", std::nullopt, ""},
    {"WriteExisting", W, true, true, "", "new", "new"},
    {"WriteMissing", W, false, true, "", "new", "new"},
    {"WriteTruncateExisting", W | T, true, true, "", "new", "new"},
    {"WriteAppendExisting", W | A, true, true, "", "oldnew", "new"},
    {"WriteAppendMissing", W | A, false, true, "", "new", "new"},
    {"ReadWriteExisting", R | W, true, true, "old", "oldnew", "oldnew"},
    {"ReadWriteMissing", R | W, false, false, "", std::nullopt, ""},
    {"ReadWriteTruncateExisting", R | W | T, true, true, "", "new", "new"},
    {"ReadWriteTruncateMissing", R | W | T, false, true, "", "new", "new"},
    {"ReadWriteAppendExisting", R | W | A, true, true, "old", "oldnew", "oldnew"},
    {"ReadWriteAppendMissing", R | W | A, false, true, "", "new", "new"},
    {"AppendWithTruncateFails", W | A | T, true, false, "", "old", ""},
    {"AppendWithTruncateMissingFails", R | W | A | T, false, false, "", std::nullopt, ""},
    {"NoFlags", 0, true, false, "", "old", ""},
    {"BinaryOnly", B, true, false, "", "old", ""},
    {"AppendAndTruncateIgnoredWithoutWrite", R | A | T, true, true, "old", "old", "old"},
};

// The bool of the parameter picks the implementation: true for the memory file, false for the
// stream.
class OpenModeTest : public TempRootsTest, public ::testing::WithParamInterface<std::tuple<ModeCase, bool>> {};

TEST_P(OpenModeTest, ModeDecidesOpenContentAndDisk) {
    const auto& [c, buffered] = GetParam();
    const std::string diskPath = RootFile("f.txt");
    if (c.fileExists) {
        WriteRaw(diskPath, "old");
    }
    // A row without flags gets no BINARY either, so that NoFlags really opens with 0, or with
    // BUFFER alone in the memory run.
    const uint32_t flags = c.flags | (buffered ? IFile::BUFFER : 0) | (c.flags != 0 ? B : 0);
    std::unique_ptr<IFile> file = CFileManager::Get().Open(Framework("/f.txt"), flags);
    // The manager returns an object even when the open fails, so failure shows in IsOpen and not
    // as a null pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->IsOpen(), c.opens);
    EXPECT_FALSE(file->HasError());
    // Without READ and WRITE the open does nothing at all.
    const bool tried = (c.flags & (R | W)) != 0;
    if (tried) {
        EXPECT_EQ(file->GetPath().GetText(), "/f.txt");
        EXPECT_EQ(file->GetSystemPath().GetText(), diskPath);
    }
    // A stream records the flags of any open it tried; a memory file only those of a success.
    EXPECT_EQ(file->GetOpenFlags(), c.opens || (tried && !buffered) ? flags : 0u);
    if (c.opens) {
        // Reading must come before writing. It leaves the position at the end of the old content;
        // the other way round, ReadWriteExisting would overwrite "old".
        if (c.flags & R) {
            EXPECT_EQ(ReadEverything(*file), c.readText);
        }
        if (c.flags & W) {
            EXPECT_EQ(file->Write("new", 3), 3u);
        } else {
            EXPECT_EQ(file->Write("new", 3), 0u) << "writing needs WRITE";
        }
        // The content is a reference into the memory file, so it has to be checked before the
        // reset below destroys its owner.
        if (buffered) {
            auto* memory = dynamic_cast<CMemoryFile*>(file.get());
            ASSERT_NE(memory, nullptr);
            const CBuffer& content = memory->GetContent();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.GetData()), content.GetSize()),
                      c.memoryAfter);
        }
    }
    // Closes the file, so bytes a stream still holds back reach the disk before the comparison.
    file.reset();
    // Writes to a memory file stay in memory: an existing file still reads "old" and a missing one
    // is still missing, even after a successful write.
    const std::optional<std::string> expectedDisk =
        buffered ? (c.fileExists ? std::optional<std::string>("old") : std::nullopt) : c.diskAfter;
    if (expectedDisk) {
        EXPECT_EQ(ReadRaw(diskPath), *expectedDisk);
    } else {
        EXPECT_FALSE(Exists(diskPath)) << "nothing may be created";
    }
}

// Pairs each of the 18 rows with both values of the bool, which makes 36 tests.
INSTANTIATE_TEST_SUITE_P(Table, OpenModeTest, ::testing::Combine(::testing::ValuesIn(kModeCases), ::testing::Bool()),
                         [](const auto& info) {
                             // The suffix keeps the two runs of a row apart, as test names must be
                             // unique within a suite: ReadExisting_Stream and ReadExisting_Memory.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Memory" : "_Stream");
                         });

// HasError and HasFailed are separate states: a failed open sets only the second. From then on
// reads deliver 0 bytes and the position is -1.
TEST_F(TempRootsTest, FailedStreamOpenKeepsItsFlagsAndClearsTheErrorBit) {
    CFileStream stream;
    EXPECT_FALSE(stream.Open(Framework("/missing"), R | B));
    EXPECT_EQ(stream.GetOpenFlags(), R | B);
    EXPECT_FALSE(stream.HasError());
    EXPECT_TRUE(stream.HasFailed());
    char c;
    EXPECT_EQ(stream.Read(&c, 1), 0u);
    EXPECT_EQ(stream.TellRead(), -1);
}

class FileStreamTest : public TempRootsTest {
protected:
    // Drops the result of Open, so a test that depends on success must ask IsOpen. The caller owns
    // the stream; a result that is not kept is destroyed, and so closed, at the end of the
    // statement.
    std::unique_ptr<CFileStream> OpenStream(const std::string& name, uint32_t flags) {
        auto stream = std::make_unique<CFileStream>();
        stream->Open(Framework("/" + name), flags);
        return stream;
    }
};

// Text-mode reading drops the CR of each CR LF pair and keeps lone CRs, in
// whatever pieces the caller reads.
std::string TranslateLineEnds(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a CR directly before an LF goes: "\r\r\n" keeps its first CR and becomes "\r\n".
        // The bounds check keeps a CR that is the last byte.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        out += raw[i];
    }
    return out;
}

TEST_F(FileStreamTest, TextModeDropsCarriageReturnBeforeLineFeedAtAnyChunkBoundary) {
    // Long enough to cross any read-ahead buffer several times, with line ends
    // of every kind at every offset.
    std::string raw;
    // A fixed seed makes the same bytes in each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition.
    uint32_t seed = 12345;
    while (raw.size() < 300000) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits, as the low bits of such a generator repeat after few steps. A lone
        // CR can also be followed by a lone LF or a pair, which yields more CR LF pairs and runs
        // such as "\r\r\n".
        switch ((seed >> 16) % 6) {
            case 0: raw += "\r\n"; break;
            case 1: raw += '\r'; break;
            case 2: raw += '\n'; break;
            default: raw += static_cast<char>('a' + (seed >> 8) % 26); break;
        }
    }
    raw += '\r';  // a lone CR as the very last byte stays
    WriteRaw(RootFile("lines.txt"), raw);
    const std::string expected = TranslateLineEnds(raw);

    // The sizes run from single bytes, which split each pair between calls, over both sides of
    // 65536, to 400000, which asks for more than the whole file at once.
    for (uint32_t chunk : {1u, 2u, 7u, 4096u, 65535u, 65536u, 200000u, 400000u}) {
        auto stream = OpenStream("lines.txt", R);
        ASSERT_TRUE(stream->IsOpen());
        std::string text;
        std::vector<char> piece(chunk);
        // Only 0 counts as the end; a read shorter than the chunk just goes on.
        for (uint32_t n; (n = stream->Read(piece.data(), chunk)) > 0;) {
            text.append(piece.data(), n);
        }
        EXPECT_EQ(text.size(), expected.size()) << "chunk " << chunk;
        // A mismatch reports the chunk size this way, where EXPECT_EQ would print two texts of
        // some 300000 bytes.
        EXPECT_TRUE(text == expected) << "chunk " << chunk;
        // The position counts raw bytes in the file, including the dropped CRs, so it ends beyond
        // the number of bytes delivered.
        EXPECT_EQ(stream->TellRead(), static_cast<int64_t>(raw.size()));
    }
    auto binary = OpenStream("lines.txt", R | B);
    EXPECT_EQ(ReadEverything(*binary), raw);
}

TEST_F(FileStreamTest, TextModeWritesLineFeedsAsTheyAre) {
    {
        // The block ends the handle's life, so the text is on disk before ReadRaw looks at it.
        CTextFile file(Framework("/out.txt"), W);
        ASSERT_TRUE(file.IsOpen());
        file << "a" << kEndLine << "b\r\n";
    }
    EXPECT_EQ(ReadRaw(RootFile("out.txt")), "a\nb\r\n");
}

TEST_F(FileStreamTest, TextFileReadsLinesWithoutCarriageReturns) {
    WriteRaw(RootFile("in.txt"), "one\r\ntwo\rthree\n\r\nlast");
    CTextFile file(Framework("/in.txt"), R);
    ASSERT_TRUE(file.IsOpen());
    // A lone CR ends a line as well, hence "two\r". A blank line comes back as "\n" and the end as
    // "", so the two can be told apart. The last line needs no line end.
    const std::vector<std::string> expected = {"one\n", "two\r", "three\n", "\n", "last", ""};
    for (const std::string& line : expected) {
        EXPECT_EQ(file.ReadLine(), line);
    }
    EXPECT_FALSE(file.HasError()) << "reading at the end sets no error bit";
}

TEST_F(FileStreamTest, PeekLooksWithoutConsuming) {
    WriteRaw(RootFile("p.bin"), "abcdef");
    auto stream = OpenStream("p.bin", R | B);
    char buf[4] = {};
    EXPECT_EQ(stream->Peek(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(stream->TellRead(), 0);
    EXPECT_EQ(stream->Read(buf, 2), 2u);
    EXPECT_EQ(stream->Peek(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(stream->Peek(buf, 10), 4u) << "a peek past the end gives what there is";
    EXPECT_EQ(stream->TellRead(), 2);
    ASSERT_TRUE(stream->SeekRead(0, IByteStream::kSeekEnd));
    // A marker that differs from 0xFF, so the check below proves that Peek wrote to the buffer
    // although it returned 0.
    buf[0] = 'x';
    EXPECT_EQ(stream->Peek(buf, 1), 0u);
    EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0xFF) << "no next byte reads as 0xFF";
    EXPECT_EQ(stream->Read(buf, 1), 0u);
    EXPECT_FALSE(stream->HasError());
    EXPECT_FALSE(stream->HasFailed()) << "the end of the file is no failure";
    EXPECT_TRUE(stream->SeekRead(1, IByteStream::kSeekStart)) << "the stream stays usable after the end";
    EXPECT_EQ(stream->Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'b');
}

TEST_F(FileStreamTest, PeekOfOneByteSeesTranslatedLineFeed) {
    WriteRaw(RootFile("crlf.txt"), "\r\nx");
    auto stream = OpenStream("crlf.txt", R);
    char c = 0;
    EXPECT_EQ(stream->Peek(&c, 1), 1u);
    EXPECT_EQ(c, '\n');
    // The position stays before the CR, even though the byte shown is the LF behind it.
    EXPECT_EQ(stream->TellRead(), 0);
}

TEST_F(FileStreamTest, SeekOriginsAndFailures) {
    WriteRaw(RootFile("s.bin"), "0123456789");
    auto stream = OpenStream("s.bin", R | B);
    struct Step {
        int64_t offset;
        int32_t origin;
        bool ok;
        int64_t position;
    };
    // The steps build on each other and must keep their order: 10 - 3 = 7 from the end, 7 - 2 = 5
    // from there, and at last 15 - 100 = -85, which lies before the start and fails. That step
    // comes last because no later seek would succeed.
    const Step steps[] = {
        {0, IByteStream::kSeekEnd, true, 10},    {-3, IByteStream::kSeekEnd, true, 7},
        {-2, IByteStream::kSeekCurrent, true, 5}, {4, 0, true, 4},
        {2, 99, true, 2},  // any other origin counts from the start
        {5, IByteStream::kSeekEnd, true, 15},    // past the end is allowed
        {-100, IByteStream::kSeekCurrent, false, -1},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(stream->SeekRead(s.offset, s.origin), s.ok) << s.offset << "/" << s.origin;
        EXPECT_EQ(stream->TellRead(), s.position) << s.offset << "/" << s.origin;
    }
    // A seek before the start puts the stream out of use, as a failed stream stays.
    EXPECT_FALSE(stream->SeekRead(0, IByteStream::kSeekStart));
    char c;
    EXPECT_EQ(stream->Read(&c, 1), 0u);
    EXPECT_FALSE(stream->HasError());
    EXPECT_TRUE(stream->HasFailed());
}

TEST_F(FileStreamTest, SeekOverflowFailsInsteadOfWrapping) {
    WriteRaw(RootFile("s.bin"), "0123456789");
    auto stream = OpenStream("s.bin", R | B);
    // The length 10 plus INT64_MAX does not fit into 64 signed bits. The seek must fail like one
    // before the start, with position -1, and not land on a wrapped value.
    EXPECT_FALSE(stream->SeekRead(INT64_MAX, IByteStream::kSeekEnd));
    EXPECT_EQ(stream->TellRead(), -1);
}

TEST_F(FileStreamTest, ReadAndWriteShareOnePositionThroughBufferedWrites) {
    auto stream = OpenStream("rw.bin", R | W | T | B);
    ASSERT_TRUE(stream->IsOpen());
    EXPECT_EQ(stream->Write("hello world", 11), 11u);
    EXPECT_EQ(stream->TellWrite(), 11);
    EXPECT_EQ(stream->GetLength(), 11u) << "buffered bytes count towards the length";
    ASSERT_TRUE(stream->SeekWrite(6, IByteStream::kSeekStart));
    EXPECT_EQ(stream->Write("WORLD", 5), 5u);
    // One position serves both directions, so a seek on either side moves both. Reading here must
    // also see "WORLD", which may not have reached the disk yet.
    ASSERT_TRUE(stream->SeekRead(0, IByteStream::kSeekStart));
    EXPECT_EQ(ReadEverything(*stream), "hello WORLD");
    ASSERT_TRUE(stream->SeekWrite(0, IByteStream::kSeekStart));
    // Overwrites the "h" and leaves the position at 1, which is why the read below starts with
    // "e".
    EXPECT_EQ(stream->Write("J", 1), 1u);
    char c[5];
    EXPECT_EQ(stream->Read(c, 4), 4u) << "a read after a write continues after it";
    EXPECT_EQ(std::string(c, 4), "ello");
    // The stream is still open, so without this the "J" might not be in the file when ReadRaw
    // opens it.
    stream->Flush();
    EXPECT_EQ(ReadRaw(RootFile("rw.bin")), "Jello WORLD");
}

TEST_F(FileStreamTest, LargeWritesAndReadsRoundTrip) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The product alone repeats every 256 bytes. The shifted term changes the pattern every
        // 512 bytes, so a block written to or read from the wrong place shows up.
        data[i] = static_cast<char>(i * 131 + (i >> 9));
    }
    {
        auto out = OpenStream("big.bin", W | B);
        // Small and large writes mixed.
        size_t done = 0;
        // These steps add up to 270004 bytes; the write after the loop brings the remaining
        // 778572. Small writes before large ones check that order survives when the two take
        // different ways out.
        for (size_t step : {size_t{3}, size_t{70000}, size_t{1}, size_t{200000}}) {
            ASSERT_EQ(out->Write(data.data() + done, static_cast<uint32_t>(step)), step);
            done += step;
        }
        ASSERT_EQ(out->Write(data.data() + done, static_cast<uint32_t>(data.size() - done)), data.size() - done);
    }
    EXPECT_TRUE(ReadRaw(RootFile("big.bin")) == data);
    auto in = OpenStream("big.bin", R | B);
    EXPECT_EQ(in->GetLength(), data.size());
    std::string back(data.size(), '\0');
    EXPECT_EQ(in->Read(back.data(), 10), 10u);
    // Asks for 1048576 bytes with 1048566 left and gets the shorter count, not a failure.
    EXPECT_EQ(in->Read(back.data() + 10, static_cast<uint32_t>(data.size())), data.size() - 10);
    EXPECT_TRUE(back == data);
}

// A large write goes out at once, after whatever small writes wait before it, also when it
// overwrites some of them.
TEST_F(FileStreamTest, LargeWriteLandsAfterBufferedBytesItOverlaps) {
    const std::string large(100000, 'x');
    {
        auto out = OpenStream("overlap.bin", R | W | T | B);
        ASSERT_EQ(out->Write("0123456789", 10), 10u);
        // Puts the large write over the second half of the ten waiting bytes. If those went out
        // after it, "56789" would reappear at offset 5.
        ASSERT_TRUE(out->SeekWrite(5, IByteStream::kSeekStart));
        ASSERT_EQ(out->Write(large.data(), static_cast<uint32_t>(large.size())), large.size());
        EXPECT_EQ(out->TellWrite(), static_cast<int64_t>(5 + large.size()));
        // Goes to offset 100005, right behind the large write, and so shows that the position is
        // still correct after it.
        ASSERT_EQ(out->Write("!", 1), 1u);
        ASSERT_TRUE(out->SeekRead(0, IByteStream::kSeekStart));
        EXPECT_EQ(ReadEverything(*out), "01234" + large + "!");
    }
    EXPECT_EQ(ReadRaw(RootFile("overlap.bin")), "01234" + large + "!");
}

TEST_F(FileStreamTest, AppendWritesLandAtTheEndWherePositionWas) {
    WriteRaw(RootFile("log.txt"), "abc");
    auto stream = OpenStream("log.txt", R | W | A | B);
    // Has no effect on where the write goes: APPEND puts "XY" at offset 3, and the position
    // follows to 3 + 2 = 5.
    ASSERT_TRUE(stream->SeekWrite(0, IByteStream::kSeekStart));
    EXPECT_EQ(stream->Write("XY", 2), 2u);
    EXPECT_EQ(stream->TellWrite(), 5);
    ASSERT_TRUE(stream->SeekRead(0, IByteStream::kSeekStart));
    EXPECT_EQ(ReadEverything(*stream), "abcXY");
}

TEST_F(FileStreamTest, ReadAndWriteNeedTheirFlags) {
    WriteRaw(RootFile("f.bin"), "abc");
    char c;
    // APPEND keeps "abc" in place for the second stream; WRITE alone would empty the file.
    auto writeOnly = OpenStream("f.bin", W | A | B);
    EXPECT_EQ(writeOnly->Read(&c, 1), 0u);
    EXPECT_EQ(writeOnly->Peek(&c, 1), 0u);
    auto readOnly = OpenStream("f.bin", R | B);
    EXPECT_EQ(readOnly->Write("x", 1), 0u);
    EXPECT_EQ(readOnly->Read(&c, 0), 0u);
    // Neither the refused write nor the read of zero bytes moved the position.
    EXPECT_EQ(readOnly->TellRead(), 0);
}

TEST_F(FileStreamTest, DirectoriesAndPipesAreNoFiles) {
    ASSERT_EQ(::mkdir(RootFile("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(RootFile("pipe").c_str(), 0644), 0);
    // Linux lets a pipe be opened for reading and writing without any partner, so refusing R | W
    // takes more than a failing open call.
    for (uint32_t flags : {R, R | W, W}) {
        EXPECT_FALSE(OpenStream("dir", flags)->IsOpen()) << flags;
        // Neither open may wait for a writer or reader on the other end.
        EXPECT_FALSE(OpenStream("pipe", flags)->IsOpen()) << flags;
    }
    // The memory file refuses a directory as well, although it takes another way to the data.
    EXPECT_FALSE(CFileManager::Get().Open(Framework("/dir"), R | IFile::BUFFER)->IsOpen());
}

TEST_F(FileStreamTest, DescriptorIsClosedOnExec) {
    WriteRaw(RootFile("fd.bin"), "x");
    auto stream = OpenStream("fd.bin", R | B);
    ASSERT_TRUE(stream->IsOpen());
    // Keeps the test from passing without having checked a single descriptor.
    bool found = false;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[PATH_MAX] = {};
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminating zero, so the text is built from the returned length. It
        // returns -1 for numbers that are not open, and the loop passes over them.
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == RootFile("fd.bin")) {
            found = true;
            // Without this flag a program started through exec would inherit the open file.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE(found);
}

class WriteLogTest : public FileStreamTest {
protected:
    // The log output takes plain functions, which have no fixture object to write to, so the lines
    // live in a static. It outlives each test, which is why SetUp clears it.
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Capture(const std::string& text) { Lines().push_back(text); }
    static bool NoHeader() { return false; }

    void SetUp() override {
        FileStreamTest::SetUp();
        Lines().clear();
        SetLogOutput(&output_);
    }
    void TearDown() override {
        // The log output and the logging switch are global. Both are reset so that later tests
        // neither log through a member of a destroyed fixture nor report their closes.
        SetLogOutput(nullptr);
        CFileStream::SetWriteLogging(false);
        FileStreamTest::TearDown();
    }

    LogOutput output_{&Capture, &NoHeader};
};

TEST_F(WriteLogTest, ClosingAWrittenFileLogsOnlyWhenAsked) {
    WriteRaw(RootFile("r.txt"), "x");
    CFileStream::SetWriteLogging(false);
    // The returned stream is not kept, so it closes within this statement and a log line would
    // already be there for the next check.
    OpenStream("quiet.txt", W);
    EXPECT_TRUE(Lines().empty());

    CFileStream::SetWriteLogging(true);
    OpenStream("r.txt", R);  // opened for reading only: nothing to report
    EXPECT_TRUE(Lines().empty());
    OpenStream("w.txt", W);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_NE(Lines()[0].find("Wrote '" + RootFile("w.txt") + "'"), std::string::npos) << Lines()[0];
}

TEST_F(FileStreamTest, MemoryFileKeepsErrorsInItsContent) {
    WriteRaw(RootFile("m.txt"), "a\r\nb");
    auto file = CFileManager::Get().Open(Framework("/m.txt"), R | IFile::BUFFER);
    ASSERT_TRUE(file->IsOpen());
    EXPECT_EQ(file->GetLength(), 3u) << "text mode drops the CR";
    char buf[8];
    // Only 3 bytes are left, so asking for 8 delivers nothing and consumes nothing; the next read
    // still gets all 3.
    EXPECT_EQ(file->Read(buf, 8), 0u) << "memory reads are all or nothing";
    EXPECT_EQ(file->Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "a\nb");
    EXPECT_FALSE(file->HasError());
    auto* memory = dynamic_cast<CMemoryFile*>(file.get());
    ASSERT_NE(memory, nullptr);
    // The read that was too long left its mark here, in the buffer, while the file's own HasError
    // stays false. Code that looks only at the file misses it.
    EXPECT_TRUE(memory->GetContent().HasError());
    // The error does not block seeking: from 3 one step back gives 2. Seeking the write side
    // fails, as the file was opened without WRITE.
    EXPECT_TRUE(file->SeekRead(-1, IByteStream::kSeekCurrent));
    EXPECT_EQ(file->TellRead(), 2);
    EXPECT_FALSE(file->SeekWrite(0, IByteStream::kSeekStart));
}

// The handles force their own mode and keep the error bit of the open.
TEST_F(FileStreamTest, HandlesForceTheirModeAndReadWholeFiles) {
    WriteRaw(RootFile("h.txt"), "x\r\ny\r\n");
    CTextFile text;
    ASSERT_TRUE(text.Open(Framework("/h.txt"), R | B));
    EXPECT_EQ(text.GetFile()->GetOpenFlags(), R | IFile::TEXT);
    // Counts raw bytes, though ReadAll delivers only 4 after translation. A memory file in text
    // mode reports the translated length instead.
    EXPECT_EQ(text.GetLength(), 6u);
    CBuffer all;
    text.ReadAll(all);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.GetData()), all.GetSize()), "x\ny\n");

    CBinaryFile binary;
    ASSERT_TRUE(binary.Open(Framework("/h.txt"), R | IFile::TEXT));
    EXPECT_EQ(binary.GetFile()->GetOpenFlags(), R | B);
    // Reuses the buffer that still holds the text result; ReadAll replaces the content and does
    // not append to it.
    binary.ReadAll(all);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.GetData()), all.GetSize()), "x\r\ny\r\n");
    EXPECT_FALSE(binary.HasError());

    WriteRaw(RootFile("empty.bin"), "");
    // Opens over a handle that is still in use. The buffer holds 6 bytes from before, so the size
    // 0 below shows that an empty file clears it too.
    ASSERT_TRUE(binary.Open(Framework("/empty.bin"), R));
    binary.ReadAll(all);
    EXPECT_EQ(all.GetSize(), 0u);

    EXPECT_FALSE(binary.Open(Framework("/missing.bin"), R));
    EXPECT_FALSE(binary.IsOpen());
    EXPECT_NE(binary.GetFile(), nullptr) << "a failed open still holds the closed file";
}

TEST_F(FileStreamTest, HandlesWithoutAFileAnswerNothing) {
    CBinaryFile binary;
    CTextFile text;
    char c = 'q';
    EXPECT_FALSE(binary.IsOpen());
    EXPECT_EQ(binary.Read(&c, 1), 0u);
    EXPECT_EQ(binary.Write(&c, 1), 0u);
    EXPECT_FALSE(binary.SeekRead(0, 0));
    EXPECT_EQ(binary.GetLength(), 0u);
    CBuffer out;
    // Gives ReadAll something to remove: the buffer must come back empty even without a file, so
    // that old content is not taken for the file's.
    out.Write("junk", 4);
    binary.ReadAll(out);
    EXPECT_EQ(out.GetSize(), 0u);
    EXPECT_FALSE(text.IsOpen());
    EXPECT_EQ(text.ReadLine(), "");
    EXPECT_EQ(text.Write(&c, 1), 0u);
    // Has no result to compare; it must simply return without a file behind the handle.
    text.Flush();
}

TEST_F(FileStreamTest, TextHandleAppendsLikeTheUpdateLog) {
    const CPath log = Framework("/update.log");
    for (const char* line : {"first", "second"}) {
        // Each pass opens and closes the log anew. The first creates it, the second adds to it;
        // with W alone only "second\n" would remain.
        CTextFile file(log, W | A | IFile::TEXT);
        ASSERT_TRUE(file.IsOpen());
        file << line << kEndLine;
    }
    EXPECT_EQ(ReadRaw(RootFile("update.log")), "first\nsecond\n");
}

TEST_F(FileStreamTest, ReopeningAHandleReleasesTheFirstFile) {
    CTextFile file(Framework("/a.txt"), W);
    file << "one";
    // The handle is not closed first: Open itself must let go of a.txt, so its text is on disk for
    // the next check while b.txt is already open.
    ASSERT_TRUE(file.Open(Framework("/b.txt"), W));
    EXPECT_EQ(ReadRaw(RootFile("a.txt")), "one") << "the first file was written out and closed";
    file << "two";
    file.Close();
    EXPECT_EQ(ReadRaw(RootFile("b.txt")), "two");
}

}  // namespace
