/*
 * Exercises CZipReader and the mapped-file classes beneath it with archives made by the zip tool,
 * by Python's zipfile module, and byte by byte with ZipImage::Build. A built image records where
 * its local headers, data, directory records and end record lie, so a test can patch one field,
 * write the bytes with Put and open a reader on the path. Results are read back through names,
 * entries, handed-out CCompressedFile objects, Verify and the captured log. Numbers added to those
 * positions are field offsets of the ZIP format, whose fixed parts take 30 bytes in a local
 * header, 46 in a directory record and 22 in the end record.
 */
#include "foundation/archives/c_zipreader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/archives/archive_test_support.h"
#include "foundation/archives/c_compressedfile.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_mappedbuffer.h"
#include "foundation/streams/c_mappedfile.h"
#include "foundation/streams/c_mappedregion.h"

namespace {

using namespace archive_test;

// A mapped buffer without a mapping has size 0 and a null data pointer, so the empty case is
// answered before GetData is read.
std::string ZipText(const IBuffer& buffer) {
    return buffer.GetSize() == 0 ? std::string()
                                 : std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Sorting frees the comparison from the reader's own order. Strings compare byte by byte, so
// expected lists must be in that order too, for example "dir/" before "dir/sub/".
std::vector<std::string> SortedNames(const CZipReader& reader) {
    std::vector<std::string> names;
    reader.GetFileNames(names);
    std::sort(names.begin(), names.end());
    return names;
}

// The entry's content through the reader, or "<failed>".
std::string EntryContent(const CZipReader& reader, const std::string& name) {
    CCompressedFile file;
    CBuffer out;
    // A refused entry and a failed decompression give the same marker. Verification is on, so
    // content that does not fit its CRC-32 also counts as failed.
    if (!reader.GetCompressedFile(name, file) || !file.Decompress(out, true)) {
        return "<failed>";
    }
    return ZipText(out);
}

// The order matters: index 0, 1 and 2 here are the indexes into localAt, dataAt and centralAt that
// the patches use. In each entry the flag chooses deflate (true) or stored (false), and the two
// last strings are the extra fields of the local header and of the directory record. The first and
// third entries are deflated, the second is stored.
const std::vector<RawEntry>& SmallEntries() {
    static const std::vector<RawEntry> entries = {
        {"first.txt", SampleBytes(3000, 1), true, "", ""},
        {"dir/second.bin", SampleBytes(700, 2), false, "", ""},
        {"third", SampleBytes(5000, 3), true, "", ""},
    };
    return entries;
}

class ZipReaderTest : public ArchiveTest {
protected:
    // Writes bytes to a file of the test folder and opens a reader on it.
    std::string Put(const std::string& name, const std::string& bytes) {
        // The path is returned so that the call can stand inside a reader's constructor arguments.
        const std::string path = File(name);
        WriteFile(path, bytes);
        return path;
    }
};

// ---- Archives made by other tools -------------------------------------------

// The files that the foreign archives are made of, relative to their folder.
const std::map<std::string, std::string>& TreeFiles() {
    // The set covers nested folders, an empty file, a name that needs quoting in the shell, and 1
    // MiB of zeros, which compresses to a tiny fraction.
    static const std::map<std::string, std::string> files = {
        {"a.txt", SampleBytes(50000, 11)},
        {"dir/b.bin", SampleBytes(120000, 12)},
        {"dir/sub/empty", ""},
        {"zeros", std::string(1 << 20, '\0')},
        {"name with space.txt", "short"},
    };
    return files;
}

struct ForeignCase {
    const char* name;
    // Builds the archive at argument 2 from the folder at argument 1; exit status.
    std::function<int(const std::string& folder, const std::string& tree, const std::string& archive)> make;
    std::vector<std::string> directories;  // directory entries the tool adds
};

// Printing the name keeps GoogleTest from dumping the raw bytes of the struct, which holds a
// function object.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

// Takes the tree, the archive path, the method word and the comment length as arguments. Only
// files are written, under names relative to the tree, so the archive gets no directory entries.
const char kPythonZip[] = R"(
import os, sys, zipfile
tree, archive, method, comment = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED if method == 'deflate' else zipfile.ZIP_STORED) as z:
    for folder, dirs, files in os.walk(tree):
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, tree))
    z.comment = b'c' * comment
)";

class ZipReaderForeign : public ZipReaderTest, public testing::WithParamInterface<ForeignCase> {};

// Builds a folder from TreeFiles, lets the foreign tool pack it, and compares each entry's name,
// content, size and CRC-32 with what was put in. Verify then goes over the whole archive once
// more.
TEST_P(ZipReaderForeign, ReadsAndVerifiesEveryEntry) {
    const ForeignCase& c = GetParam();
    const std::string tree = File("tree");
    for (const auto& [name, content] : TreeFiles()) {
        // The substring keeps the folder part with its slash. For a name without a slash rfind
        // returns npos, npos + 1 wraps to 0, and just the tree folder itself is created.
        ASSERT_EQ(RunShell("mkdir -p " + Quote(tree + "/" + name.substr(0, name.rfind('/') + 1))), 0);
        WriteFile(tree + "/" + name, content);
    }
    const std::string archive = File("foreign.zip");
    // The first argument is the test folder, which the Python rows pass on to RunPython and the
    // zip rows ignore.
    ASSERT_EQ(c.make(base_, tree, archive), 0);

    const CZipReader reader(SystemPath(archive), true);
    ASSERT_TRUE(reader.IsOpen());
    // zip adds an entry for each folder and Python does not, so the row's directories are merged
    // with the file names before sorting.
    std::vector<std::string> expected = c.directories;
    for (const auto& [name, content] : TreeFiles()) {
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedNames(reader), expected);

    for (const auto& [name, content] : TreeFiles()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(EntryContent(reader, name), content);
        uint32_t size = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        ASSERT_TRUE(reader.GetFileInfo(name, size, gzipSize, crc));
        EXPECT_EQ(size, content.size());
        EXPECT_EQ(crc.GetValue(), Crc32(content));
        // The reported gzip size is what the entry would take as a gzip file: its compressed data
        // plus 10 header and 8 trailer bytes.
        EXPECT_EQ(gzipSize, reader.GetEntries().at(name).compressedSize + 18);
    }
    EXPECT_TRUE(reader.Verify());
    // GoogleTest evaluates the streamed part only when the expectation fails, so front() is not
    // called on an empty log.
    EXPECT_TRUE(Logged().empty()) << Logged().front();
}

// The zip rows change into the tree first, which makes the stored names relative. -X leaves out
// the extra fields that would make local headers and directory records differ, and -0 stores
// without compressing. The last Python row carries a comment of 65535 bytes, the most that the
// 16-bit length field can state, which puts the end record as far from the end of the file as the
// format allows.
INSTANTIATE_TEST_SUITE_P(
    Tools, ZipReaderForeign,
    testing::Values(
        ForeignCase{"ZipDeflate",
                    [](const std::string&, const std::string& tree, const std::string& archive) {
                        return RunShell("cd " + Quote(tree) + " && zip -q -X -r " + Quote(archive) + " .");
                    },
                    {"dir/", "dir/sub/"}},
        ForeignCase{"ZipStored",
                    [](const std::string&, const std::string& tree, const std::string& archive) {
                        return RunShell("cd " + Quote(tree) + " && zip -q -X -0 -r " + Quote(archive) + " .");
                    },
                    {"dir/", "dir/sub/"}},
        ForeignCase{"PythonDeflate",
                    [](const std::string& folder, const std::string& tree, const std::string& archive) {
                        return RunPython(folder, kPythonZip, {tree, archive, "deflate", "0"});
                    },
                    {}},
        ForeignCase{"PythonStoredLongestComment",
                    [](const std::string& folder, const std::string& tree, const std::string& archive) {
                        return RunPython(folder, kPythonZip, {tree, archive, "stored", "65535"});
                    },
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipReaderTest, EntriesWhoseHeadersCarryDifferentExtraFieldsAreListedButNotRead) {
    // zip's own extra fields (times, owner) are longer in the local header than in the
    // directory: the game would read those entries' data at the wrong place.
    const std::string tree = File("tree");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tree)), 0);
    WriteFile(tree + "/a.txt", SampleBytes(5000, 21));
    for (const bool extraFields : {true, false}) {
        SCOPED_TRACE(extraFields ? "with extra fields" : "without");
        // Each pass needs its own archive name, because zip updates an existing archive instead of
        // starting a new one.
        const std::string archive = File(extraFields ? "fields.zip" : "plain.zip");
        ASSERT_EQ(RunShell("cd " + Quote(tree) + " && zip -q " + (extraFields ? "" : "-X ") + Quote(archive) + " a.txt"),
                  0);
        const CZipReader reader(SystemPath(archive), true);
        ASSERT_TRUE(reader.IsOpen());
        EXPECT_EQ(SortedNames(reader), std::vector<std::string>{"a.txt"});
        // The same file and content fail or succeed by the -X switch alone, which pins the failure
        // on the extra fields.
        EXPECT_EQ(EntryContent(reader, "a.txt"), extraFields ? "<failed>" : SampleBytes(5000, 21));
        EXPECT_EQ(reader.Verify(), !extraFields);
    }
}

// ---- Opening ----------------------------------------------------------------

std::string EmptyEndRecord() {
    // With all counts, sizes and the comment length at zero, the signature alone makes this
    // 22-byte block a valid empty archive.
    std::string end(22, '\0');
    PutLE32(end, 0, 0x06054b50);
    return end;
}

struct OpenCase {
    const char* name;
    std::function<std::string()> bytes;  // the file's content
    // The rows with 100 extra bytes in front show the difference: strict refuses them, lenient
    // opens the archive.
    bool strict;
    bool open;
    // Must be listed in sorted order, and stays empty for an archive that does not open.
    std::vector<std::string> names;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class ZipReaderOpen : public ZipReaderTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(ZipReaderOpen, FindsTheEndRecordOrStaysClosed) {
    const OpenCase& c = GetParam();
    // The content is produced here, when the case runs, rather than while the rows are being set
    // up.
    const CZipReader reader(SystemPath(Put("case.zip", c.bytes())), c.strict);
    EXPECT_EQ(reader.IsOpen(), c.open);
    EXPECT_EQ(SortedNames(reader), c.names);
    for (const std::string& name : c.names) {
        const auto& entries = SmallEntries();
        // Expected names are sorted while SmallEntries is in archive order, so the content is
        // looked up by name and not by position.
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const RawEntry& e) { return e.name == name; });
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(EntryContent(reader, name), it->content) << name;
    }
    EXPECT_TRUE(Logged().empty()) << "opening logs nothing";
}

// The names of SmallEntries in sorted order, as SortedNames returns them.
std::vector<std::string> SmallNames() { return {"dir/second.bin", "first.txt", "third"}; }

// The smallest archive is the 22-byte end record alone; one byte less cannot hold it. The strict
// rows need the directory to end exactly where the end record starts. In the lenient row each
// stated offset is 100 too small, and since the contents are compared as well, the reader has to
// make up for that shift and not merely open.
INSTANTIATE_TEST_SUITE_P(
    Files, ZipReaderOpen,
    testing::Values(
        OpenCase{"Empty", [] { return std::string(); }, true, false, {}},
        OpenCase{"TwentyOneBytes", [] { return EmptyEndRecord().substr(1); }, true, false, {}},
        OpenCase{"EndRecordAlone", [] { return EmptyEndRecord(); }, true, true, {}},
        OpenCase{"WrongSignature", [] { return std::string(22, 'P'); }, true, false, {}},
        OpenCase{"Intact", [] { return ZipImage::Build(SmallEntries()).bytes; }, true, true, SmallNames()},
        OpenCase{"LongestComment", [] { return ZipImage::Build(SmallEntries(), std::string(65535, '#')).bytes; }, true,
                 true, SmallNames()},
        OpenCase{"FakeEndRecordInComment",
                 [] {
                     // This second signature lies nearer to the end of the file than the real
                     // record. With offset 0 and size 5 its directory would end at byte 5, so a
                     // search from the end must reject it and go on.
                     std::string fake = EmptyEndRecord();
                     PutLE32(fake, 12, 5);  // a directory that would not end at this record
                     return ZipImage::Build(SmallEntries(), "note" + fake + "tail").bytes;
                 },
                 true, true, SmallNames()},
        OpenCase{"EndRecordBeyondLongestComment",
                 [] {
                     ZipImage image = ZipImage::Build(SmallEntries());
                     // A comment can be at most 65535 bytes long, so the record starts no further
                     // than 22 + 65535 = 65557 bytes from the end. One more byte puts it out of
                     // reach.
                     return image.bytes + std::string(65536, '#');
                 },
                 true, false, {}},
        OpenCase{"BytesBetweenDirectoryAndEndRecordStrict",
                 [] {
                     ZipImage image = ZipImage::Build(SmallEntries());
                     // The stated directory still ends at endAt, but the record now starts 4 bytes
                     // later, so the two no longer meet.
                     return image.bytes.substr(0, image.endAt) + "JUNK" + image.bytes.substr(image.endAt);
                 },
                 true, false, {}},
        OpenCase{"BytesInFrontStrict", [] { return std::string(100, 'x') + ZipImage::Build(SmallEntries()).bytes; },
                 true, false, {}},
        OpenCase{"BytesInFrontLenient",
                 [] { return std::string(100, 'x') + ZipImage::Build(SmallEntries()).bytes; }, false, true,
                 SmallNames()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipReaderTest, MissingFileOrFolderStaysClosed) {
    const CZipReader missing(SystemPath(File("missing.zip")), true);
    EXPECT_FALSE(missing.IsOpen());
    // A folder can be named like a file but has no content to map, so the reader must stay closed.
    const CZipReader folder(SystemPath(base_), true);
    EXPECT_FALSE(folder.IsOpen());
    uint32_t size = 0;
    uint32_t gzipSize = 0;
    CHash32 crc;
    CCompressedFile file;
    EXPECT_FALSE(missing.GetFileInfo("a", size, gzipSize, crc));
    EXPECT_FALSE(missing.GetCompressedFile("a", file));
    EXPECT_FALSE(missing.Verify());
    // One line in all: the folder's reader and the remaining calls on the missing archive add
    // nothing to the log.
    EXPECT_EQ(Logged(), std::vector<std::string>{File("missing.zip") + ": unable to open archive"});
}

TEST_F(ZipReaderTest, LaterHeaderOfOneNameWins) {
    const ZipImage image = ZipImage::Build({{"same", "first content", true, "", ""},
                                            {"other", "x", false, "", ""},
                                            {"same", "second content", false, "", ""}});
    const CZipReader reader(SystemPath(Put("dup.zip", image.bytes)), true);
    EXPECT_EQ(SortedNames(reader), (std::vector<std::string>{"other", "same"}));
    EXPECT_EQ(EntryContent(reader, "same"), "second content");
    // The offset of the third local header proves that the entry was replaced as a whole, and that
    // three records with two names give two entries.
    EXPECT_EQ(reader.GetEntries().at("same").localHeaderOffset, image.localAt[2]);
}

TEST_F(ZipReaderTest, NamesAreCaseSensitive) {
    const ZipImage image = ZipImage::Build({{"Data.TXT", "upper", false, "", ""}, {"data.txt", "lower", false, "", ""}});
    const CZipReader reader(SystemPath(Put("case.zip", image.bytes)), true);
    EXPECT_EQ(EntryContent(reader, "Data.TXT"), "upper");
    EXPECT_EQ(EntryContent(reader, "data.txt"), "lower");
    CCompressedFile file;
    // "DATA.TXT" differs from both stored names in case alone, so it must match neither.
    EXPECT_FALSE(reader.GetCompressedFile("DATA.TXT", file));
}

TEST_F(ZipReaderTest, DataIsWhereTheDirectorysLengthsPutItAndADisagreeingLocalHeaderIsDamage) {
    // The game finds an entry's data from its directory record alone: local header offset
    // + 30 + the name's and the extra field's lengths as the record states them. An entry
    // whose local header has another name or extra field is read there wrong, so it is
    // not handed out at all.
    const ZipImage image = ZipImage::Build({{"same-extra", SampleBytes(700, 4), true, "pad:", "pad:"},
                                            {"longer-central", SampleBytes(900, 5), true, "", std::string(20, 'c')},
                                            {"longer-local", SampleBytes(800, 6), true, std::string(36, 'l'), "x"},
                                            {"other-extra-bytes", "stored bytes", false, "abcd", "abce"},
                                            {"plain", "plain", false, "", ""}});
    const CZipReader reader(SystemPath(Put("extra.zip", image.bytes)), true);
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(SortedNames(reader), (std::vector<std::string>{"longer-central", "longer-local", "other-extra-bytes",
                                                             "plain", "same-extra"}));
    EXPECT_EQ(EntryContent(reader, "same-extra"), SampleBytes(700, 4));
    // Both extra fields are 4 bytes long, so the place computed from the directory is the true
    // start of the data.
    EXPECT_EQ(reader.GetEntries().at("same-extra").dataOffset, image.dataAt[0]);
    EXPECT_EQ(EntryContent(reader, "plain"), "plain");
    EXPECT_EQ(reader.GetEntries().at("plain").dataOffset, image.dataAt[4]);
    for (const std::string name : {"longer-central", "longer-local", "other-extra-bytes"}) {
        SCOPED_TRACE(name);
        // For "other-extra-bytes" the lengths agree and the data would even be found at the right
        // place; one differing byte in the extra field is enough for a refusal.
        EXPECT_FALSE(reader.LocalHeaderAgrees(name, reader.GetEntries().at(name)));
        EXPECT_EQ(EntryContent(reader, name), "<failed>");
        // Its directory record still answers.
        uint32_t size = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        EXPECT_TRUE(reader.GetFileInfo(name, size, gzipSize, crc));
    }
    // Where the directory's lengths put the data.
    EXPECT_EQ(reader.GetEntries().at("longer-central").dataOffset, image.dataAt[1] + 20);
    // The names are equally long in both headers, so the extra fields make the whole difference.
    // Here the local one has 36 bytes and the directory's has 1, which puts the computed place 35
    // bytes too early. For "longer-central" it is 0 against 20, so 20 bytes too late.
    EXPECT_EQ(reader.GetEntries().at("longer-local").dataOffset, image.dataAt[2] - 35);
    EXPECT_FALSE(reader.Verify());
    std::vector<std::string> problems;
    for (const std::string& line : Logged()) {
        // Separates the problem lines from the header dump, whose lines are indented. Finding ": "
        // first also means the line is not empty when its first character is read.
        if (line.find(": ") != std::string::npos && line[0] != ' ') {
            problems.push_back(line);
        }
    }
    // Verify may visit the entries in any order, so the lines are compared sorted.
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "longer-central: local header does not match central directory entry",
                            "longer-local: local header does not match central directory entry",
                            "other-extra-bytes: local header does not match central directory entry"}));
}

TEST_F(ZipReaderTest, EntryRunningIntoTheDirectoryIsLeftOut) {
    ZipImage image = ZipImage::Build(SmallEntries());
    // The last entry claims more data than there is before the directory.
    const uint32_t tooLong = static_cast<uint32_t>(image.directoryAt - image.dataAt[2] + 1);
    // Offset 20 of a directory record is the compressed size. With this value the data would end
    // at directoryAt + 1, the smallest possible overlap.
    PutLE32(image.bytes, image.centralAt[2] + 20, tooLong);
    const CZipReader reader(SystemPath(Put("long.zip", image.bytes)), true);
    ASSERT_TRUE(reader.IsOpen());
    // Only the impossible entry is dropped. The archive stays open and its other entries remain
    // usable, while IsDirectoryIntact remembers the damage for Verify.
    EXPECT_EQ(SortedNames(reader), (std::vector<std::string>{"dir/second.bin", "first.txt"}));
    EXPECT_FALSE(reader.IsDirectoryIntact());
    EXPECT_FALSE(reader.Verify());
    EXPECT_EQ(Logged(), std::vector<std::string>{File("long.zip") + ": damaged central directory"});
}

TEST_F(ZipReaderTest, ForeignMethodIsListedButNotHandedOut) {
    ZipImage image = ZipImage::Build(SmallEntries());
    // Offset 10 of a directory record is the method; 12 stands for bzip2 in the ZIP format, which
    // gzip framing cannot carry.
    PutLE16(image.bytes, image.centralAt[0] + 10, 12);
    const CZipReader reader(SystemPath(Put("bzip.zip", image.bytes)), true);
    uint32_t size = 0;
    uint32_t gzipSize = 0;
    CHash32 crc;
    ASSERT_TRUE(reader.GetFileInfo("first.txt", size, gzipSize, crc));
    EXPECT_EQ(size, 3000u);
    // The size is worked out from the directory record alone, so it is answered even for a method
    // that cannot be handed out.
    EXPECT_EQ(gzipSize, image.dataEnd[0] - image.dataAt[0] + 18);
    EXPECT_EQ(crc.GetValue(), Crc32(SmallEntries()[0].content));
    CCompressedFile file;
    EXPECT_FALSE(reader.GetCompressedFile("first.txt", file));
    EXPECT_EQ(EntryContent(reader, "third"), SmallEntries()[2].content);
}

TEST_F(ZipReaderTest, EveryCutOfAnArchiveIsClosed) {
    const ZipImage image = ZipImage::Build(SmallEntries());
    const std::string& bytes = image.bytes;
    // Every length from the directory on, where the records lie; a sample before it.
    std::vector<size_t> lengths;
    // The step depends on the current length: 61 while it lies before the directory, 1 from there
    // on. The full length is left out, since an uncut archive would open.
    for (size_t length = 0; length < bytes.size(); length += length < image.directoryAt ? 61 : 1) {
        lengths.push_back(length);
    }
    for (const size_t length : lengths) {
        // A fresh name each time: emptying a file that was just written waits for the disk.
        const std::string path = Put("cut" + std::to_string(length) + ".zip", bytes.substr(0, length));
        const CZipReader reader(SystemPath(path), true);
        // The image has no comment, so the end record is its last 22 bytes and any cut at all
        // damages or removes it.
        EXPECT_FALSE(reader.IsOpen()) << "cut at " << length;
    }
}

// ---- Verification -------------------------------------------------------------

TEST_F(ZipReaderTest, ChecksumMismatchLogsTheMessageAndTheHeaderDump) {
    ZipImage image = ZipImage::Build(SmallEntries());
    const size_t at = image.localAt[2];
    // The CRC-32 at offset 14 is the one field that contradicts the directory. The version at 4,
    // flags at 6, time at 10 and date at 12 get distinct values merely so that each can be
    // recognized in the dump. Time and date are printed in decimal: 0x6d3c is 27964 and 0x5a21 is
    // 23073.
    PutLE32(image.bytes, at + 14, 0xdeadbeef);
    PutLE16(image.bytes, at + 4, 0x14);
    PutLE16(image.bytes, at + 6, 0x0802);
    PutLE16(image.bytes, at + 10, 0x6d3c);
    PutLE16(image.bytes, at + 12, 0x5a21);
    const CZipReader reader(SystemPath(Put("crc.zip", image.bytes)), true);
    EXPECT_FALSE(reader.Verify());
    const uint32_t crc = Crc32(SmallEntries()[2].content);
    const std::string compressed = std::to_string(image.dataEnd[2] - image.dataAt[2]);
    char hexCrc[16];
    // "0x" and eight digits take 10 characters and the closing zero one more, so 16 bytes are
    // enough.
    std::snprintf(hexCrc, sizeof(hexCrc), "0x%08x", crc);
    char offset[16];
    std::snprintf(offset, sizeof(offset), "0x%08x", static_cast<unsigned>(at));
    // One problem line is followed by ten indented lines. Where a line has two values, the local
    // header's comes first and the directory's second, as the checksum line shows.
    const std::vector<std::string> expected = {
        "third: checksum does not match central directory entry",
        std::string("  offset: ") + offset,
        "  signature: 0x04034b50",
        "  minVersion: 0x0014",
        "  bitflags: 0x0802",
        "  compression: 0x0008 0x0008",
        "  lastmodTime: 27964",
        "  lastmodDate: 23073",
        std::string("  crc32: 0xdeadbeef ") + hexCrc,
        "  compressedSize: " + compressed + " " + compressed,
        "  uncompressedSize: 5000 5000",
    };
    EXPECT_EQ(Logged(), expected);
}

struct VerifyCase {
    const char* name;
    std::function<void(ZipImage&)> damage;  // applied to the image of SmallEntries
    std::string message;                    // the one problem line ("" for none)
    // 11 when the header comparison fails, which is the message and ten dump lines; 1 when only
    // decompression fails; 0 for an intact archive.
    size_t lines;                           // lines logged in all
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class ZipReaderVerify : public ZipReaderTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(ZipReaderVerify, ReportsTheProblemOfTheDamagedEntry) {
    const VerifyCase& c = GetParam();
    ZipImage image = ZipImage::Build(SmallEntries());
    c.damage(image);
    const CZipReader reader(SystemPath(Put("verify.zip", image.bytes)), true);
    // The damage sits in entries and not in the end record, so opening must still succeed and
    // leave the finding to Verify.
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.Verify(), c.message.empty());
    // An assertion rather than an expectation, because front() below needs a log that is not
    // empty.
    ASSERT_EQ(Logged().size(), c.lines);
    if (!c.message.empty()) {
        EXPECT_EQ(Logged().front(), c.message);
    }
}

// The local header fields patched here are the method at 8, compressed size at 18, uncompressed
// size at 22, name length at 26, extra length at 28 and the first name byte at 30. DataCorrupted
// flips one bit in the stored entry: no stream breaks there, so the CRC-32 alone gives it away.
INSTANTIATE_TEST_SUITE_P(
    Damage, ZipReaderVerify,
    testing::Values(
        VerifyCase{"Intact", [](ZipImage&) {}, "", 0},
        VerifyCase{"LocalMethodUnknown", [](ZipImage& z) { PutLE16(z.bytes, z.localAt[0] + 8, 12); },
                   "first.txt: unknown/unsupported compression method", 11},
        VerifyCase{"LocalCompressedSizeDiffers",
                   [](ZipImage& z) { PutLE32(z.bytes, z.localAt[1] + 18, 1); },
                   "dir/second.bin: size does not match central directory entry", 11},
        VerifyCase{"LocalUncompressedSizeDiffers",
                   [](ZipImage& z) { PutLE32(z.bytes, z.localAt[0] + 22, 2999); },
                   "first.txt: size does not match central directory entry", 11},
        VerifyCase{"DataCorrupted",
                   [](ZipImage& z) { z.bytes[z.dataAt[1] + 10] = static_cast<char>(z.bytes[z.dataAt[1] + 10] ^ 1); },
                   "dir/second.bin: error decompressing file", 1},
        VerifyCase{"DirectoryCrcWrongInBothHeaders",
                   [](ZipImage& z) {
                       // Both headers carry the same wrong checksum, so comparing them finds
                       // nothing and the mismatch appears only once the data is decompressed.
                       PutLE32(z.bytes, z.localAt[2] + 14, 1);
                       PutLE32(z.bytes, z.centralAt[2] + 16, 1);
                   },
                   "third: error decompressing file", 1},
        // The game takes the data's place from the directory: a local header whose name or
        // extra field differs puts it elsewhere.
        VerifyCase{"LocalNameRunsIntoTheDirectory",
                   [](ZipImage& z) { PutLE16(z.bytes, z.localAt[2] + 26, 0xFFFF); },
                   "third: local header does not match central directory entry", 11},
        VerifyCase{"LocalExtraMovesTheData", [](ZipImage& z) { PutLE16(z.bytes, z.localAt[2] + 28, 100); },
                   "third: local header does not match central directory entry", 11},
        VerifyCase{"LocalNameOfOtherBytes", [](ZipImage& z) { z.bytes[z.localAt[0] + 30] = 'F'; },
                   "first.txt: local header does not match central directory entry", 11}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged and crafted archives -----------------------------------------------

struct PatchCase {
    const char* name;
    std::function<void(ZipImage&)> patch;
    // Decided by the end record and the place of the directory. Rows that damage a single
    // directory record still expect an open archive.
    bool open;
    bool verifies;
};

void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

class ZipReaderPatched : public ZipReaderTest, public testing::WithParamInterface<PatchCase> {};

// Takes each listed entry through hand-out, decompression and GetFileInfo, so damage that opening
// tolerates is also met by the calls that read the data.
TEST_P(ZipReaderPatched, IsHandledWithoutFaulting) {
    const PatchCase& c = GetParam();
    ZipImage image = ZipImage::Build(SmallEntries());
    c.patch(image);
    const CZipReader reader(SystemPath(Put("patched.zip", image.bytes)), true);
    EXPECT_EQ(reader.IsOpen(), c.open);
    std::vector<std::string> names;
    reader.GetFileNames(names);
    for (const std::string& name : names) {
        // Every entry handed out either decompresses to its stated size or fails.
        CCompressedFile file;
        CBuffer out;
        // Verification is off on purpose of the check below: what counts here is that a success
        // yields exactly the stated number of bytes, not that the content is right.
        if (reader.GetCompressedFile(name, file) && file.Decompress(out, false)) {
            EXPECT_EQ(out.GetSize(), reader.GetEntries().at(name).uncompressedSize) << name;
        }
        uint32_t size = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        // A listed name has a directory record, and that is enough for GetFileInfo even when its
        // data is refused.
        EXPECT_TRUE(reader.GetFileInfo(name, size, gzipSize, crc));
    }
    EXPECT_EQ(reader.Verify(), c.verifies);
}

// Offsets into the end record are 12 for the directory's size, 16 for its position and 20 for the
// comment length. In a directory record they are 20 and 24 for the sizes, 28, 30 and 32 for the
// lengths of name, extra field and comment, and 42 for the local header's position. Zeroing a
// local header's signature is expected to change nothing for Verify, and bytes after the end
// record do not keep even a strict reader from opening.
INSTANTIATE_TEST_SUITE_P(
    Patches, ZipReaderPatched,
    testing::Values(
        PatchCase{"DirectoryOffsetHuge", [](ZipImage& z) { PutLE32(z.bytes, z.endAt + 16, 0xFFFFFF00u); }, false,
                  false},
        PatchCase{"DirectorySizeHuge", [](ZipImage& z) { PutLE32(z.bytes, z.endAt + 12, 0xFFFFFF00u); }, false, false},
        PatchCase{"DirectoryEndWrapsToTheRecord",
                  [](ZipImage& z) {
                      // offset + size = 2^32 + endAt: equal to the record's position only in 32 bits.
                      PutLE32(z.bytes, z.endAt + 16, 0xFFFFFF00u);
                      PutLE32(z.bytes, z.endAt + 12, static_cast<uint32_t>(z.endAt + 0x100));
                  },
                  false, false},
        PatchCase{"NameRunsOffTheDirectory", [](ZipImage& z) { PutLE16(z.bytes, z.centralAt[2] + 28, 0xFFFF); },
                  true, false},
        PatchCase{"ExtraAndCommentRunOffTheDirectory",
                  [](ZipImage& z) {
                      PutLE16(z.bytes, z.centralAt[0] + 30, 0xFFFF);
                      PutLE16(z.bytes, z.centralAt[0] + 32, 0xFFFF);
                  },
                  true, false},
        PatchCase{"CentralSignatureBroken", [](ZipImage& z) { z.bytes[z.centralAt[1]] = 'Q'; }, true, false},
        PatchCase{"CompressedSizeHuge", [](ZipImage& z) { PutLE32(z.bytes, z.centralAt[1] + 20, 0xFFFFFFFFu); }, true,
                  false},
        PatchCase{"UncompressedSizeHuge",
                  [](ZipImage& z) {
                      // Both headers get the same value, so the header comparison cannot object
                      // and the impossible size itself has to be caught.
                      PutLE32(z.bytes, z.centralAt[0] + 24, 0xFFFFFFFFu);
                      PutLE32(z.bytes, z.localAt[0] + 22, 0xFFFFFFFFu);
                  },
                  true, false},
        PatchCase{"StoredSizesDisagree",
                  [](ZipImage& z) {
                      // The entry is stored with 700 bytes, so a claim of 100000 contradicts its
                      // compressed size. Both headers are changed to keep them in agreement.
                      PutLE32(z.bytes, z.centralAt[1] + 24, 100000);
                      PutLE32(z.bytes, z.localAt[1] + 22, 100000);
                  },
                  true, false},
        PatchCase{"LocalHeaderOffsetWraps",
                  [](ZipImage& z) { PutLE32(z.bytes, z.centralAt[2] + 42, 0xFFFFFFFFu); }, true, false},
        PatchCase{"UnknownMethodEverywhere",
                  [](ZipImage& z) {
                      // With the method changed in both places the headers agree, and the failure
                      // must come from the method being unsupported.
                      PutLE16(z.bytes, z.centralAt[0] + 10, 99);
                      PutLE16(z.bytes, z.localAt[0] + 8, 99);
                  },
                  true, false},
        PatchCase{"DuplicateNames",
                  [](ZipImage& z) {
                      // The second header is renamed "third"; the rest of its old name becomes its extra field.
                      PutLE16(z.bytes, z.centralAt[1] + 28, 5);
                      // "dir/second.bin" has 14 bytes and 5 + 9 is still 14, so the next record
                      // begins where it did before. The archive verifies because the later "third"
                      // replaces this renamed one.
                      PutLE16(z.bytes, z.centralAt[1] + 30, 9);
                      z.bytes.replace(z.centralAt[1] + 46, 5, "third");
                  },
                  true, true},
        PatchCase{"LocalHeaderIsNotOne", [](ZipImage& z) { PutLE32(z.bytes, z.localAt[0], 0); }, true, true},
        PatchCase{"TrailingJunk", [](ZipImage& z) { z.bytes += std::string(300, '\xff'); }, true, true},
        PatchCase{"TrailingJunkInsideTheComment",
                  [](ZipImage& z) {
                      // The comment length now covers the added bytes. 0x50 is 'P', the first byte
                      // of the record's signature, so each of them looks like the start of another
                      // record.
                      PutLE16(z.bytes, z.endAt + 20, 300);
                      z.bytes += std::string(300, '\x50');
                  },
                  true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Mapping --------------------------------------------------------------------

TEST_F(ZipReaderTest, EntriesOutliveTheReaderAndKeepTheFileMapped) {
    const std::string path = Put("views.zip", ZipImage::Build(SmallEntries()).bytes);
    CCompressedFile kept;
    {
        // The inner scope destroys the reader while the entry taken from it lives on. The entry
        // must hold its share of the mapping itself.
        const CZipReader reader(SystemPath(path), true);
        EXPECT_TRUE(CMappedRegion::IsFileMapped(path));
        ASSERT_TRUE(reader.GetCompressedFile("third", kept));
    }
    EXPECT_TRUE(CMappedRegion::IsFileMapped(path)) << "the entry still looks at the mapping";
    CBuffer out;
    ASSERT_TRUE(kept.Decompress(out, true));
    EXPECT_EQ(ZipText(out), SmallEntries()[2].content);
    // Assigning an empty object drops the last view of the file, and with it the mapping must go.
    // A mapping still present here would mean a leaked reference.
    kept = CCompressedFile();
    EXPECT_FALSE(CMappedRegion::IsFileMapped(path));
}

struct ViewCase {
    const char* name;
    // Offset and length are 32-bit values, so their sum can pass 2^32 and has to be checked
    // without wrapping.
    uint32_t offset;
    uint32_t length;
    bool ok;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class MappedFileView : public ZipReaderTest, public testing::WithParamInterface<ViewCase> {};

// Each range is requested in two ways that must agree: MapView fills a buffer of the caller and
// reports success, GetView returns a new buffer or null.
TEST_P(MappedFileView, MapsOnlyRangesInsideTheFile) {
    const ViewCase& c = GetParam();
    const std::string content = SampleBytes(10000, 40);
    CMappedFile file;
    ASSERT_TRUE(file.Open(SystemPath(Put("view.bin", content))));
    EXPECT_EQ(file.GetFileSize(), content.size());
    EXPECT_EQ(file.GetOpenFlags(), 1u);

    CMappedBuffer own;
    EXPECT_EQ(file.MapView(c.offset, c.length, own), c.ok);
    const std::unique_ptr<IBuffer> shared = file.GetView(c.offset, c.length);
    EXPECT_EQ(shared != nullptr, c.ok);
    if (c.ok) {
        file.Close();  // views stay valid without the file
        EXPECT_EQ(ZipText(own), content.substr(c.offset, c.length));
        EXPECT_EQ(ZipText(*shared), content.substr(c.offset, c.length));
        EXPECT_EQ(own.GetPos(), 0u);
    }
}

// A range may touch the end but not pass it: 10000 + 0 is accepted, 9000 + 1001 and 10001 + 0 are
// refused. 4097 is no multiple of the usual 4096-byte page, so the view has to start inside a
// page. 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, which would wrongly look like a place inside the
// file.
INSTANTIATE_TEST_SUITE_P(Ranges, MappedFileView,
                         testing::Values(ViewCase{"Whole", 0, 10000, true},
                                         ViewCase{"UnalignedInside", 4097, 3000, true},
                                         ViewCase{"EndsAtTheEnd", 9000, 1000, true},
                                         ViewCase{"EmptyAtTheEnd", 10000, 0, true},
                                         ViewCase{"OneBytePastTheEnd", 9000, 1001, false},
                                         ViewCase{"StartsPastTheEnd", 10001, 0, false},
                                         ViewCase{"WrapsIn32Bits", 0xFFFFFF00u, 0x200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipReaderTest, MappedFileRefusesWhatItCannotMapWhole) {
    CMappedFile file;
    EXPECT_FALSE(file.Open(SystemPath(Put("empty", ""))));
    EXPECT_FALSE(file.Open(SystemPath(File("missing"))));
    EXPECT_FALSE(file.Open(SystemPath(base_)));
    CMappedBuffer view;
    // After the failed attempts no file is open, so even an empty range at offset 0 is refused,
    // although it is valid in an open file.
    EXPECT_FALSE(file.MapView(0, 0, view));
    EXPECT_EQ(file.GetView(0, 0), nullptr);
}

TEST_F(ZipReaderTest, FilesOf4GiBAndMoreAreRefused) {
    // Sparse files: the size is what counts, no disk space is used.
    for (const auto& [size, opens] : std::vector<std::pair<uint64_t, bool>>{{0xFFFFFFFFull, true},
                                                                          {0x100000000ull, false},
                                                                          {0x100000016ull, false}}) {
        const std::string path = File("sparse");
        // Put creates the file empty and truncate extends it to the wanted size. 0xFFFFFFFF is the
        // largest size that fits in 32 bits and opens; 0x100000016 would be 22 modulo 2^32, just
        // the size of an end record.
        ASSERT_EQ(::truncate(Put("sparse", "").c_str(), static_cast<off_t>(size)), 0);
        CMappedFile file;
        EXPECT_EQ(file.Open(SystemPath(path)), opens) << size;
        CMappedBuffer whole;
        EXPECT_EQ(CMappedFile::MapWholeFile(SystemPath(path), whole), opens) << size;
        // No end record lies at the end, whatever the size: the reader stays closed,
        // and the 4 GiB ones are not read modulo 2^32.
        const CZipReader reader(SystemPath(path), true);
        EXPECT_FALSE(reader.IsOpen());
    }
}

TEST_F(ZipReaderTest, ArchiveOf4GiBWhoseLow32BitsLookValidIsRefused) {
    // 4 GiB of zeros followed by a whole small archive: read modulo 2^32 the end
    // record's offsets would fit; the file is refused instead.
    const std::string archive = ZipImage::Build(SmallEntries()).bytes;
    const std::string path = Put("big.zip", "");
    {
        // The braces close the stream, and so write out its data, before the reader opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        // Seeking past the end before writing leaves a gap that reads as zeros, so the archive
        // itself starts at exactly 4 GiB.
        out.seekp(static_cast<std::streamoff>(0x100000000ll));
        out << archive;
    }
    // Lenient mode accepts bytes in front of an archive, so the refusal here cannot be blamed on
    // the zeros and has to come from the size.
    const CZipReader reader(SystemPath(path), false);
    EXPECT_FALSE(reader.IsOpen());
}

TEST_F(ZipReaderTest, WholeFileMapHoldsTheContent) {
    const std::string content = SampleBytes(70000, 41);
    CMappedBuffer whole;
    // 70000 bytes do not fill a whole number of 4096-byte pages, so the buffer's size must be the
    // file's and not the rounded size of the mapping.
    ASSERT_TRUE(CMappedFile::MapWholeFile(SystemPath(Put("whole.bin", content)), whole));
    EXPECT_EQ(ZipText(whole), content);
    // The buffer still holds the earlier mapping at this point. A failed call must leave it empty,
    // with size 0 and a null pointer, and not showing the old content.
    EXPECT_FALSE(CMappedFile::MapWholeFile(SystemPath(File("missing")), whole));
    EXPECT_EQ(whole.GetSize(), 0u);
    EXPECT_EQ(whole.GetData(), nullptr);
}

}  // namespace
