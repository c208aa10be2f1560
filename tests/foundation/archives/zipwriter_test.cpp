#include "foundation/archives/c_zipwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/archive_test_support.h"
#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "support/case_in_child.h"
#include "support/directory_zip_reader.h"

namespace {

using namespace archive_test;

using Contents = std::vector<std::pair<std::string, std::string>>;  // name, content; in directory order

std::unique_ptr<CBuffer> ZipBufferOf(const std::string& bytes) {
    auto buffer = std::make_unique<CBuffer>();
    buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

CCompressedFile Packed(const std::string& content, bool deflate = true) {
    return CCompressedFile(deflate ? CCompressedFile::kMethodDeflate : CCompressedFile::kMethodStored,
                           *ZipBufferOf(content), CCompressedFile::kLevelDefault, CCompressedFile::kModeBare);
}

uint64_t FileLength(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

const char kPythonList[] = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    if z.testzip() is not None:
        sys.exit(3)
    with open(sys.argv[2], 'w', encoding='utf-8') as out:
        for info in z.infolist():
            data = z.read(info)
            out.write('%s %d %08x\n' % (info.filename, len(data), zlib.crc32(data)))
)";

const char kWriterPythonZip[] = R"(
import sys, zipfile
archive = sys.argv[1]
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(2, len(sys.argv), 2):
        z.writestr(sys.argv[i], sys.argv[i + 1])
)";

std::string ListingLine(const std::string& name, const std::string& content) {
    char crc[16];
    std::snprintf(crc, sizeof(crc), "%08x", Crc32(content));
    return name + " " + std::to_string(content.size()) + " " + crc;
}

class ZipWriterTest : public ArchiveTest {
protected:
    // The lines Python's reader lists for the archive ("name size crc"), in directory
    // order; empty when it cannot read or test it.
    std::vector<std::string> PythonListing(const std::string& archive) {
        const std::string listing = File("listing.txt");
        std::remove(listing.c_str());
        if (RunPython(base_, kPythonList, {archive, listing}) != 0) {
            return {};
        }
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(listing));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The archive holds exactly these entries, for our reader, unzip and Python alike, and
    // for the game's reader, which finds each entry's data from the directory's lengths;
    // and every byte of it belongs to an entry, the directory or the end record.
    void ExpectArchiveHolds(const std::string& archive, const Contents& expected) {
        const directory_zip::SArchive read = directory_zip::ReadFile(archive);
        EXPECT_TRUE(read.IsSound()) << read.Problems();
        EXPECT_EQ(read.entries.size(), expected.size());
        for (const auto& [name, content] : expected) {
            EXPECT_TRUE(read.entries.count(name) != 0 && read.entries.at(name).content == content) << name;
        }
        const CZipReader reader(SystemPath(archive), true);
        ASSERT_TRUE(reader.IsOpen());
        std::vector<std::string> names;
        reader.GetFileNames(names);
        EXPECT_EQ(names.size(), expected.size());
        std::vector<std::string> lines;
        for (const auto& [name, content] : expected) {
            CCompressedFile file;
            CBuffer out;
            ASSERT_TRUE(reader.GetCompressedFile(name, file)) << name;
            ASSERT_TRUE(file.Decompress(out, true)) << name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize()), content) << name;
            lines.push_back(ListingLine(name, content));
        }
        EXPECT_TRUE(reader.Verify());
        EXPECT_EQ(RunShell("unzip -tq " + Quote(archive) + " > /dev/null"), 0);
        EXPECT_EQ(PythonListing(archive), lines);
    }

    static void AddAll(CZipWriter& writer, const Contents& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_TRUE(writer.AddFile(entries[i].first, Packed(entries[i].second, i % 2 == 0))) << entries[i].first;
        }
    }

    // The exact length an archive of these entries takes, as the updater computes it.
    static uint64_t ExpectedLength(const Contents& entries) {
        uint64_t length = CZipWriter::GetEndRecordSize();
        for (size_t i = 0; i < entries.size(); ++i) {
            length += CZipWriter::GetEntryOverhead(entries[i].first) +
                      Packed(entries[i].second, i % 2 == 0).GetCompressedSize();
        }
        return length;
    }
};

const Contents& SampleContents() {
    static const Contents contents = {
        {"data/first.bin", SampleBytes(40000, 1)},
        {"second.txt", SampleBytes(3000, 2)},
        {"empty", ""},
        {"d\xc3\xa9j\xc3\xa0/\xe6\x96\x87\xe4\xbb\xb6.txt", "utf-8 name"},
        {"deleted/old.dat", std::string(100000, 'q')},
    };
    return contents;
}

// ---- Writing new archives ------------------------------------------------------

struct NewCase {
    const char* name;
    int64_t extra;  // pre-size relative to the exact length; -1: not pre-sized
};

void PrintTo(const NewCase& c, std::ostream* os) { *os << c.name; }

class ZipWriterNew : public ZipWriterTest, public testing::WithParamInterface<NewCase> {};

TEST_P(ZipWriterNew, ArchiveIsReadByEveryReaderAndCutToItsLength) {
    const NewCase& c = GetParam();
    const std::string path = File("new.zip");
    const uint64_t exact = ExpectedLength(SampleContents());
    {
        CZipWriter writer(SystemPath(path), c.extra < 0 ? 0 : exact + c.extra, false);
        ASSERT_TRUE(writer.IsOpen());
        if (c.extra >= 0) {
            EXPECT_EQ(FileLength(path), exact + c.extra) << "pre-sized while entries are added";
        }
        AddAll(writer, SampleContents());
        EXPECT_TRUE(writer.Finish());
        EXPECT_FALSE(writer.Finish()) << "a finished archive is closed";
        std::vector<std::string> names;
        writer.GetFileNames(names);
        EXPECT_EQ(names.size(), SampleContents().size());
    }
    EXPECT_EQ(FileLength(path), exact);
    ExpectArchiveHolds(path, SampleContents());
    EXPECT_TRUE(Logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZipWriterNew,
                         testing::Values(NewCase{"NotPreSized", -1}, NewCase{"PreSizedExactly", 0},
                                         NewCase{"PreSizedLonger", 12345}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Entries written into room set aside -------------------------------------------

// Writes bytes at offset of the file at path through a descriptor of its own, as a copy
// in the kernel does.
bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                   static_cast<ssize_t>(bytes.size());
    return fd >= 0 && ::close(fd) == 0 && ok;
}

std::string DataOf(const CCompressedFile& file) {
    const CBufferView data = file.GetCompressedData();
    return std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize());
}

// An entry whose room is set aside first, with entries added after it while its data is
// written by other means, reads as one written in its turn, whatever the room leaves
// over (none, one byte, the most a padding field takes, more than that), for every kind
// of content. What a padding field cannot take is given back when the archive is finished.
TEST_F(ZipWriterTest, EntryFilledIntoItsRoomEqualsOneWrittenInTurn) {
    struct Room {
        const char* name;
        std::string content;
        bool deflate;
        uint32_t slack;
    };
    const std::vector<Room> rooms = {
        {"zeros.bin", std::string(300000, '\0'), true, 0},
        {"random-stored.bin", SampleBytes(70000, 11), false, 1},
        {"text.txt", std::string(5000, 'a') + "the rest of the text", true, CZipWriter::kMaxReservedSlack},
        {"repetitive.bin", std::string(65536, 'x') + std::string(65536, 'y'), false, 17},
        {"empty-stored", "", false, 0},
        {"one-byte-over.bin", SampleBytes(40000, 12), true, CZipWriter::kMaxReservedSlack + 1},
        {"far-over.bin", std::string(1000, 'z'), true, 200000},
    };
    const std::string path = File("rooms.zip");
    Contents expected;
    {
        CZipWriter writer(SystemPath(path), 4096, false);
        ASSERT_TRUE(writer.AddFile("first.txt", Packed("first")));
        // No room while an entry is begun: its data goes where the room would.
        ASSERT_TRUE(writer.BeginEntry("begun", 0, CHash32(Crc32("b")), 1, 1));
        uint32_t refused = 0;
        EXPECT_FALSE(writer.ReserveEntry("refused", 10, refused));
        ASSERT_TRUE(writer.AppendEntryData("b", 1));
        ASSERT_TRUE(writer.EndEntry());
        struct Placed {
            uint32_t slot;
            CCompressedFile file;
        };
        std::vector<Placed> placed;
        for (size_t i = 0; i < rooms.size(); ++i) {
            const Room& room = rooms[i];
            CCompressedFile file = Packed(room.content, room.deflate);
            uint32_t slot = 0;
            ASSERT_TRUE(writer.ReserveEntry(room.name, file.GetCompressedSize() + room.slack, slot)) << room.name;
            EXPECT_TRUE(writer.IsReserved(slot));
            const std::string after = "after " + std::to_string(i);
            ASSERT_TRUE(writer.AddFile(after + ".txt", Packed(after, i % 2 == 0)));
            placed.push_back({slot, std::move(file)});
        }
        // Filled in another order than reserved; the directory lists them as they lie.
        for (size_t i = rooms.size(); i-- > 0;) {
            const Room& room = rooms[i];
            const CCompressedFile& file = placed[i].file;
            const uint32_t capacity = file.GetCompressedSize() + room.slack;
            const uint64_t at = CZipWriter::GetReservedDataOffset(placed[i].slot, std::string(room.name).size(),
                                                                  capacity, file.GetCompressedSize());
            ASSERT_NE(at, 0u) << room.name;
            EXPECT_EQ(CZipWriter::GetReservedDataOffset(placed[i].slot, std::string(room.name).size(), capacity,
                                                        capacity + 1),
                      0u)
                << "more data than the room takes";
            if (room.slack > CZipWriter::kMaxReservedSlack) {
                EXPECT_EQ(at, placed[i].slot + CZipWriter::kLocalHeaderSize + std::string(room.name).size())
                    << "more left over than a padding field takes: the data follows the name";
            }
            writer.Flush();
            ASSERT_TRUE(WriteAt(path, at, DataOf(file))) << room.name;
            EXPECT_FALSE(writer.FillEntry(placed[i].slot, 8, file.GetCRC(), capacity + 1, file.GetUncompressedSize()))
                << "more data than the room takes";
            EXPECT_FALSE(writer.FillEntry(placed[i].slot + 1, 8, file.GetCRC(), file.GetCompressedSize(),
                                          file.GetUncompressedSize()))
                << "no room there";
            ASSERT_TRUE(writer.FillEntry(placed[i].slot, room.deflate ? 8 : 0, file.GetCRC(), file.GetCompressedSize(),
                                         file.GetUncompressedSize()))
                << room.name;
            EXPECT_FALSE(writer.IsReserved(placed[i].slot));
            EXPECT_FALSE(writer.FillEntry(placed[i].slot, 8, file.GetCRC(), file.GetCompressedSize(),
                                          file.GetUncompressedSize()))
                << "filled once";
        }
        EXPECT_TRUE(writer.Finish());
    }
    expected.emplace_back("first.txt", "first");
    expected.emplace_back("begun", "b");
    for (size_t i = 0; i < rooms.size(); ++i) {
        expected.emplace_back(rooms[i].name, rooms[i].content);
        expected.emplace_back("after " + std::to_string(i) + ".txt", "after " + std::to_string(i));
    }
    ExpectArchiveHolds(path, expected);
    // Reopened, it keeps every entry: they follow one another.
    CZipWriter again;
    ASSERT_TRUE(again.OpenAppend(SystemPath(path), 0));
    EXPECT_EQ(again.GetRecords().size(), expected.size());
}

// The data of a room is written through another descriptor as soon as the room is set
// aside, with nothing flushed by the caller: what the writer wrote of the room must have
// reached the file by then, so that nothing it still buffers lands over the data later.
// Every road a room has (a padding field of four bytes, of the most it takes, and data
// that follows the name as the field cannot make up for the rest), with the entry alone
// in its archive and with an entry written behind its room before it is filled.
TEST_F(ZipWriterTest, DataWrittenIntoARoomByOtherMeansIsNeverOverwritten) {
    const uint32_t slacks[] = {0, 1, CZipWriter::kMaxReservedSlack, CZipWriter::kMaxReservedSlack + 1, 200000};
    for (const uint32_t slack : slacks) {
        for (const bool behind : {false, true}) {
            SCOPED_TRACE("slack " + std::to_string(slack) + (behind ? ", an entry behind the room" : ", alone"));
            // Random bytes stored as they are: any byte overwritten shows in the CRC-32.
            const std::string content = SampleBytes(100000 + slack % 7, slack + 41);
            const CCompressedFile file = Packed(content, false);
            const std::string path = File("room-" + std::to_string(slack) + (behind ? "-behind" : "") + ".zip");
            {
                CZipWriter writer(SystemPath(path), 0, false);
                uint32_t slot = 0;
                const uint32_t capacity = file.GetCompressedSize() + slack;
                ASSERT_TRUE(writer.ReserveEntry("room.bin", capacity, slot));
                const uint64_t at = CZipWriter::GetReservedDataOffset(slot, 8, capacity, file.GetCompressedSize());
                ASSERT_TRUE(WriteAt(path, at, DataOf(file)));
                if (behind) {
                    ASSERT_TRUE(writer.AddFile("behind.txt", Packed("behind the room")));
                }
                ASSERT_TRUE(writer.FillEntry(slot, 0, file.GetCRC(), file.GetCompressedSize(),
                                             file.GetUncompressedSize()));
                ASSERT_TRUE(writer.Finish());
            }
            Contents expected = {{"room.bin", content}};
            if (behind) {
                expected.emplace_back("behind.txt", "behind the room");
            }
            ExpectArchiveHolds(path, expected);
        }
    }
}

// A room never filled (its download stopped, or failed its check) is not listed, and
// finishing gives its bytes back: what was written after it moves down into its place,
// so the finished archive is as long as one written without the room. An archive left
// without its directory (the process killed) is kept up to the room on reopening, so
// that the room is never carried on, empty, into the archive installed in the end.
TEST_F(ZipWriterTest, RoomNeverFilledLeavesNoTrace) {
    const Contents before = {{"a.bin", SampleBytes(20000, 21)}, {"b.txt", "bee"}};
    const Contents after = {{"c.bin", SampleBytes(9000, 22)}, {"d.txt", std::string(4000, 'd')}};
    for (const bool anythingAfter : {false, true}) {
        for (const bool finished : {true, false}) {
            SCOPED_TRACE(std::string(anythingAfter ? "entries after it" : "nothing after it") +
                         (finished ? ", finished" : ", killed"));
            const std::string path = File("unfilled.zip");
            const std::string killed = File("killed.zip");
            std::remove(killed.c_str());
            {
                CZipWriter writer(SystemPath(path), 100000, false);
                AddAll(writer, before);
                uint32_t slot = 0;
                ASSERT_TRUE(writer.ReserveEntry("never.bin", 50000, slot));
                // Half its data came.
                writer.Flush();
                ASSERT_TRUE(WriteAt(path, CZipWriter::GetReservedDataOffset(slot, 9, 50000, 50000),
                                    SampleBytes(25000, 23)));
                if (anythingAfter) {
                    AddAll(writer, after);
                }
                writer.Flush();
                if (!finished) {
                    ASSERT_EQ(RunShell("cp " + Quote(path) + " " + Quote(killed)), 0);
                }
                EXPECT_TRUE(writer.Finish());
            }
            Contents listed = before;
            if (anythingAfter) {
                listed.insert(listed.end(), after.begin(), after.end());
            }
            ExpectArchiveHolds(path, listed);
            EXPECT_EQ(FileLength(path), ExpectedLength(listed));
            const std::string reopened = finished ? path : killed;
            Contents kept = finished ? listed : before;
            {
                CZipWriter writer;
                ASSERT_TRUE(writer.OpenAppend(SystemPath(reopened), 0));
                std::vector<std::string> names;
                writer.GetFileNames(names);
                std::vector<std::string> keptNames;
                for (const auto& [name, content] : kept) {
                    keptNames.push_back(name);
                }
                EXPECT_EQ(names, keptNames);
                AddAll(writer, {{"e.bin", SampleBytes(3000, 24)}});
                EXPECT_TRUE(writer.Finish());
            }
            kept.emplace_back("e.bin", SampleBytes(3000, 24));
            ExpectArchiveHolds(reopened, kept);
            EXPECT_EQ(FileLength(reopened), ExpectedLength(kept));
        }
    }
}

// The archive a run builds with a room that no entry fills and large entries behind it,
// which finishing moves down into the room's place; RoomGivenBackAfterAKill runs this in
// a process of its own, killed at a crash point while the entries move.
const Contents& BeforeTheRoom() {
    static const Contents contents = {{"a.bin", SampleBytes(20000, 31)}, {"b.txt", "bee"}};
    return contents;
}

const Contents& BehindTheRoom() {
    static const Contents contents = {{"c.bin", SampleBytes(1500000, 32)},
                                      {"zeros", std::string(1200000, '\0')},
                                      {"d.bin", SampleBytes(1700000, 33)},
                                      {"e.txt", "last"}};
    return contents;
}

TEST_F(ZipWriterTest, DISABLED_GivesARoomBackInAProcessOfItsOwn) {
    const char* path = std::getenv("VM_TEST_ARCHIVE");
    ASSERT_NE(path, nullptr);
    CZipWriter writer(SystemPath(path), 0, false);
    AddAll(writer, BeforeTheRoom());
    uint32_t slot = 0;
    ASSERT_TRUE(writer.ReserveEntry("never.bin", 300000, slot));
    // Stored, so that every entry's bytes are the content: the moved copy of a piece that
    // was not moved yet differs from what its header says.
    for (const auto& [name, content] : BehindTheRoom()) {
        ASSERT_TRUE(writer.AddFile(name, Packed(content, false)));
    }
    // A write made to fail while the entries move fails the finish.
    EXPECT_EQ(writer.Finish(), std::getenv("UPDATER_FAILPOINT_ERROR") == nullptr);
}

// A kill, or a failed write, at any point while the entries behind an unfilled room move
// down into its place loses nothing that reopening keeps: the entries read back whole up
// to the one being moved, and that one and all after it are written again.
TEST_F(ZipWriterTest, RoomGivenBackAfterAKill) {
    Contents all = BeforeTheRoom();
    for (const auto& [name, content] : BehindTheRoom()) {
        all.emplace_back(name, content);
    }
    // The entries behind the room move a mebibyte at a time: 5 pieces. The last kill's
    // pass number is never reached, and the archive is finished. A failed write at the
    // start of pieces 1, 3 and 5 leaves the archive as a kill there does.
    const struct {
        const char* point;
        int pass;
    } stops[] = {{"UPDATER_FAILPOINT=zip.finish.close_hole", 1},
                 {"UPDATER_FAILPOINT=zip.finish.close_hole", 2},
                 {"UPDATER_FAILPOINT=zip.finish.close_hole", 3},
                 {"UPDATER_FAILPOINT=zip.finish.close_hole", 4},
                 {"UPDATER_FAILPOINT=zip.finish.close_hole", 5},
                 {"UPDATER_FAILPOINT=zip.finish.close_hole", 6},
                 {"UPDATER_FAILPOINT_ERROR=zip.finish.close_hole_write", 1},
                 {"UPDATER_FAILPOINT_ERROR=zip.finish.close_hole_write", 3},
                 {"UPDATER_FAILPOINT_ERROR=zip.finish.close_hole_write", 5}};
    for (size_t i = 0; i < std::size(stops); ++i) {
        const int pass = stops[i].pass;
        const bool failedWrite = std::string(stops[i].point).find("ERROR") != std::string::npos;
        SCOPED_TRACE(std::string(stops[i].point) + " at piece " + std::to_string(pass));
        const std::string path = File("stopped" + std::to_string(i) + ".zip");
        const std::string point = std::string(stops[i].point) + ":" + std::to_string(pass);
        const int status = test_support::RunCaseInChild("ZipWriterTest.DISABLED_GivesARoomBackInAProcessOfItsOwn",
                                                        {point, "VM_TEST_ARCHIVE=" + path});
        ASSERT_NE(status, -1);
        const bool finished = !failedWrite && pass == 6;
        if (finished || failedWrite) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        if (finished) {
            ExpectArchiveHolds(path, all);
        }
        Contents kept;
        {
            CZipWriter writer;
            ASSERT_TRUE(writer.OpenAppend(SystemPath(path), 0));
            std::vector<std::string> names;
            writer.GetFileNames(names);
            ASSERT_GE(names.size(), BeforeTheRoom().size());
            ASSERT_LE(names.size(), all.size());
            for (size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(names[i], all[i].first);
                kept.push_back(all[i]);
            }
            if (finished) {
                EXPECT_EQ(kept.size(), all.size());
            }
            ASSERT_TRUE(writer.AddFile("added.bin", Packed(SampleBytes(3000, 34), false)));
            EXPECT_TRUE(writer.Finish());
        }
        kept.emplace_back("added.bin", SampleBytes(3000, 34));
        ExpectArchiveHolds(path, kept);
    }
}

// An archive whose local headers carry other extra fields than its directory (written by
// an earlier version with a padding field in the local header only, or by a tool with
// fields of its own) is misread by the game. Reopened, its entries are kept with the
// field of their local header, which the new directory repeats.
TEST_F(ZipWriterTest, ReopeningMendsADirectoryWhoseExtraFieldsDisagree) {
    std::string padding(4 + 300, '\0');
    PutLE16(padding, 0, 0x564D);
    PutLE16(padding, 2, 300);
    const struct {
        const char* name;
        std::string local;
        std::string central;
    } cases[] = {
        {"PaddingInTheLocalHeaderOnly", padding, ""},
        {"LongerLocalField", std::string("UT\x09\0\x03", 5) + "ghijklmn", std::string("UT\x05\0\x03", 5) + "ghij"},
        {"LongerCentralField", "", std::string(20, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry whose data the directory's lengths put into the directory is not listed
        // at all: a plain entry comes last.
        const std::vector<RawEntry> entries = {{"big.bin", SampleBytes(90000, 42), true, c.local, c.central},
                                               {"stored.bin", SampleBytes(2000, 43), false, c.local, c.central},
                                               {"last.txt", SampleBytes(3000, 41), true, "", ""}};
        const std::string path = File(std::string(c.name) + ".zip");
        WriteFile(path, ZipImage::Build(entries).bytes);
        EXPECT_FALSE(directory_zip::ReadFile(path).IsSound()) << "the game misreads it";
        {
            CZipWriter writer;
            ASSERT_TRUE(writer.OpenAppend(SystemPath(path), 0));
            EXPECT_EQ(writer.GetRecords().size(), entries.size());
            ASSERT_TRUE(writer.AddFile("added.txt", Packed("added")));
            EXPECT_TRUE(writer.Finish());
        }
        Contents expected;
        for (const RawEntry& entry : entries) {
            expected.emplace_back(entry.name, entry.content);
        }
        expected.emplace_back("added.txt", "added");
        ExpectArchiveHolds(path, expected);
    }
}

// ---- Entries written in pieces ----------------------------------------------------

// An entry whose data comes in pieces of any size is the entry AddFile writes; one that
// is abandoned half-way (dropped, replaced by the next entry, or cut off by Finish)
// leaves no trace, and a piece too many or too few is refused.
TEST_F(ZipWriterTest, EntryWrittenInPiecesEqualsOneWrittenWhole) {
    struct Piecewise {
        const char* name;
        std::string content;
        bool deflate;
        uint32_t piece;
    };
    const std::vector<Piecewise> pieces = {
        {"stored/one-piece.bin", SampleBytes(70000, 3), false, 70000},
        {"deflated/odd-pieces.bin", SampleBytes(300000, 4), true, 4099},
        {"stored/byte-by-byte.txt", "abc", false, 1},
        {"empty-stored", "", false, 16},
        {"zeros/deflated.bin", std::string(1 << 20, '\0'), true, 65536},
    };
    for (const char* ending : {"end", "abort", "next-entry", "finish"}) {
        SCOPED_TRACE(ending);
        const std::string path = File(std::string("pieces-") + ending + ".zip");
        Contents expected;
        {
            CZipWriter writer(SystemPath(path), 0, false);
            ASSERT_TRUE(writer.IsOpen());
            ASSERT_TRUE(writer.AddFile("before.txt", Packed("before")));
            expected.emplace_back("before.txt", "before");
            for (const Piecewise& p : pieces) {
                const CCompressedFile packed = Packed(p.content, p.deflate);
                const CBufferView data = packed.GetCompressedData();
                const uint32_t size = packed.GetCompressedSize();
                ASSERT_TRUE(writer.BeginEntry(p.name, p.deflate ? 8 : 0, packed.GetCRC(), size,
                                              packed.GetUncompressedSize()));
                EXPECT_TRUE(writer.IsEntryBegun());
                for (uint32_t at = 0; at < size; at += p.piece) {
                    ASSERT_TRUE(writer.AppendEntryData(data.GetData() + at, std::min(p.piece, size - at)));
                }
                EXPECT_FALSE(writer.AppendEntryData("x", 1)) << "more than the stated size";
                ASSERT_TRUE(writer.EndEntry());
                expected.emplace_back(p.name, p.content);
            }
            // The last entry is begun and half written, then dropped in one of three ways.
            const CCompressedFile last = Packed(SampleBytes(50000, 5));
            ASSERT_TRUE(writer.BeginEntry("half.bin", 8, last.GetCRC(), last.GetCompressedSize(),
                                          last.GetUncompressedSize()));
            ASSERT_TRUE(writer.AppendEntryData(last.GetCompressedData().GetData(), last.GetCompressedSize() / 2));
            const std::string ending_name = ending;
            if (ending_name == "end") {
                EXPECT_FALSE(writer.EndEntry()) << "fewer bytes than stated";
                writer.AbortEntry();
            } else if (ending_name == "abort") {
                writer.AbortEntry();
                EXPECT_FALSE(writer.IsEntryBegun());
                EXPECT_FALSE(writer.EndEntry()) << "nothing begun";
            } else if (ending_name == "next-entry") {
                ASSERT_TRUE(writer.AddFile("after.txt", Packed("after", false)));
                expected.emplace_back("after.txt", "after");
            }
            EXPECT_FALSE(writer.BeginEntry("bad-method", 12, CHash32(), 1, 1));
            EXPECT_FALSE(writer.BeginEntry("stored-sizes-differ", 0, CHash32(), 1, 2));
            EXPECT_TRUE(writer.Finish());
        }
        ExpectArchiveHolds(path, expected);
    }
}

TEST_F(ZipWriterTest, HeadersCarryNoTimeAndTheUtf8Flag) {
    const std::string path = File("headers.zip");
    {
        CZipWriter writer(SystemPath(path), 0, false);
        AddAll(writer, SampleContents());
    }
    const std::string bytes = ReadFile(path);
    const size_t end = bytes.size() - 22;
    ASSERT_EQ(GetLE32(bytes, end), 0x06054b50u);
    EXPECT_EQ(GetLE16(bytes, end + 8), SampleContents().size());
    EXPECT_EQ(GetLE16(bytes, end + 10), SampleContents().size());
    EXPECT_EQ(GetLE16(bytes, end + 20), 0u);
    size_t central = GetLE32(bytes, end + 16);
    EXPECT_EQ(central + GetLE32(bytes, end + 12), end);
    for (const auto& [name, content] : SampleContents()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(GetLE32(bytes, central), 0x02014b50u);
        const size_t local = GetLE32(bytes, central + 42);
        ASSERT_EQ(GetLE32(bytes, local), 0x04034b50u);
        EXPECT_EQ(GetLE16(bytes, local + 4), 20u);
        EXPECT_EQ(GetLE16(bytes, local + 6), 0x0800u);
        EXPECT_EQ(GetLE32(bytes, local + 10), 0u) << "time and date";
        EXPECT_EQ(GetLE16(bytes, local + 28), 0u);
        EXPECT_EQ(bytes.substr(local + 30, name.size()), name);
        EXPECT_EQ(GetLE16(bytes, central + 4), 20u);
        EXPECT_EQ(GetLE16(bytes, central + 6), 20u);
        EXPECT_EQ(GetLE16(bytes, central + 8), 0x0800u);
        EXPECT_EQ(GetLE32(bytes, central + 12), 0u) << "time and date";
        EXPECT_EQ(GetLE16(bytes, central + 10), GetLE16(bytes, local + 8));
        EXPECT_EQ(GetLE32(bytes, central + 16), Crc32(content));
        EXPECT_EQ(GetLE32(bytes, central + 24), content.size());
        EXPECT_EQ(bytes.substr(central + 46, name.size()), name);
        central += 46 + name.size();
    }
}

TEST_F(ZipWriterTest, EntryOverheadCountsBothHeadersAndNames) {
    EXPECT_EQ(CZipWriter::GetEntryOverhead("0123456789"), 96u);
    EXPECT_EQ(CZipWriter::GetEntryOverhead(""), 76u);
    EXPECT_EQ(CZipWriter::GetEndRecordSize(), 22u);
}

TEST_F(ZipWriterTest, FinishingAnArchiveWithoutEntriesDeletesIt) {
    for (const uint64_t size : {uint64_t{0}, uint64_t{5000}}) {
        const std::string path = File("empty.zip");
        CZipWriter writer(SystemPath(path), size, false);
        ASSERT_TRUE(writer.IsOpen());
        EXPECT_TRUE(Exists(path));
        EXPECT_TRUE(writer.Finish());
        EXPECT_FALSE(Exists(path)) << size;
        EXPECT_FALSE(writer.Finish());
    }
    // Nothing intact to keep, nothing added: the junk goes.
    const std::string junk = File("junk.zip");
    WriteFile(junk, std::string(5000, 'j'));
    CZipWriter writer(SystemPath(junk), 0, true);
    ASSERT_TRUE(writer.IsOpen());
    EXPECT_TRUE(writer.Finish());
    EXPECT_FALSE(Exists(junk));
}

TEST_F(ZipWriterTest, NewArchiveStartsFromAnEmptyFile) {
    const std::string path = File("reused.zip");
    {
        CZipWriter old(SystemPath(path), 0, false);
        AddAll(old, SampleContents());
    }
    const uint64_t oldLength = FileLength(path);
    CZipWriter writer(SystemPath(path), oldLength + 1000, false);
    ASSERT_TRUE(writer.IsOpen());
    // Until it is finished, no trace of the old archive may pass for a valid one.
    EXPECT_EQ(ReadFile(path), std::string(oldLength + 1000, '\0'));
    {
        const CZipReader midway(SystemPath(path), true);
        EXPECT_FALSE(midway.IsOpen());
    }
    ASSERT_TRUE(writer.AddFile("only", Packed("the only entry")));
    ASSERT_TRUE(writer.Finish());
    ExpectArchiveHolds(path, {{"only", "the only entry"}});
}

TEST_F(ZipWriterTest, ReopeningStartsAFreshEntryList) {
    const std::string first = File("first.zip");
    const std::string second = File("second.zip");
    CZipWriter writer(SystemPath(first), 0, false);
    ASSERT_TRUE(writer.AddFile("x", Packed("in the first")));
    ASSERT_TRUE(writer.Open(SystemPath(second), 0, false));
    ASSERT_TRUE(writer.AddFile("y", Packed("in the second")));
    ASSERT_TRUE(writer.Finish());
    ExpectArchiveHolds(first, {{"x", "in the first"}});
    ExpectArchiveHolds(second, {{"y", "in the second"}});
}

TEST_F(ZipWriterTest, DamagedOrMissingDataIsNotAdded) {
    const std::string path = File("refuse.zip");
    CZipWriter writer(SystemPath(path), 0, false);
    const CCompressedFile damaged(ZipBufferOf("not a gzip image at all"));
    EXPECT_FALSE(writer.AddFile("damaged", damaged));
    EXPECT_FALSE(writer.AddFile("none", CCompressedFile()));
    EXPECT_FALSE(writer.AddFile(std::string(65536, 'n'), Packed("long name")));
    ASSERT_TRUE(writer.AddFile("good", Packed("good")));
    ASSERT_TRUE(writer.Finish());
    ExpectArchiveHolds(path, {{"good", "good"}});
    CZipWriter closed;
    EXPECT_FALSE(closed.AddFile("x", Packed("x")));
    EXPECT_FALSE(closed.Finish());
}

// ---- Appending ------------------------------------------------------------------

struct AppendCase {
    const char* name;
    // Makes the archive at the path; its entries in directory order.
    std::function<Contents(ZipWriterTest&, const std::string& folder, const std::string& archive)> make;
    bool preSize;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class ZipWriterAppend : public ZipWriterTest, public testing::WithParamInterface<AppendCase> {};

TEST_P(ZipWriterAppend, KeepsEveryEntryAndAddsTheNewOnes) {
    const AppendCase& c = GetParam();
    const std::string path = File("append.zip");
    Contents expected = c.make(*this, base_, path);
    ASSERT_FALSE(expected.empty());
    const Contents added = {{"new/one.txt", SampleBytes(9000, 50)}, {"new/two.bin", SampleBytes(333, 51)}};
    {
        uint64_t size = 0;
        if (c.preSize) {
            size = ExpectedLength(expected);
            for (const auto& [name, content] : added) {
                size += CZipWriter::GetEntryOverhead(name) + Packed(content).GetCompressedSize();
            }
        }
        CZipWriter writer(SystemPath(path), size, true);
        ASSERT_TRUE(writer.IsOpen());
        std::vector<std::string> kept;
        writer.GetFileNames(kept);
        ASSERT_EQ(kept.size(), expected.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i], expected[i].first);
        }
        for (const auto& [name, content] : added) {
            ASSERT_TRUE(writer.AddFile(name, Packed(content)));
        }
        ASSERT_TRUE(writer.Finish());
        if (c.preSize) {
            EXPECT_EQ(FileLength(path), size) << "the computed length is what the archive takes";
        }
    }
    expected.insert(expected.end(), added.begin(), added.end());
    ExpectArchiveHolds(path, expected);
}

Contents MadeByOurWriter(ZipWriterTest&, const std::string&, const std::string& archive) {
    const Contents contents = {{"a", SampleBytes(5000, 60)}, {"b/c", "stored"}, {"d", SampleBytes(70000, 61)}};
    CZipWriter writer(CPath(archive, CPath::kSystem), 0, false);
    for (size_t i = 0; i < contents.size(); ++i) {
        writer.AddFile(contents[i].first, Packed(contents[i].second, i % 2 == 0));
    }
    return contents;
}

Contents MadeByZip(ZipWriterTest&, const std::string& folder, const std::string& archive) {
    const std::string tree = folder + "/tree";
    const Contents contents = {{"dir/", ""}, {"dir/inner.txt", SampleBytes(20000, 62)}, {"top.bin", SampleBytes(900, 63)}};
    RunShell("mkdir -p " + Quote(tree + "/dir"));
    WriteFile(tree + "/dir/inner.txt", contents[1].second);
    WriteFile(tree + "/top.bin", contents[2].second);
    if (RunShell("cd " + Quote(tree) + " && zip -q -r " + Quote(archive) + " dir top.bin") != 0) {
        return {};
    }
    return contents;
}

Contents MadeByPython(ZipWriterTest&, const std::string& folder, const std::string& archive) {
    // Passed as arguments, so plain text.
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "line " + std::to_string(i) + " of the python entry\n";
    }
    const Contents contents = {{"p1", text}, {"p2/q", "python"}};
    if (RunPython(folder, kWriterPythonZip, {archive, contents[0].first, contents[0].second, contents[1].first,
                                        contents[1].second}) != 0) {
        return {};
    }
    return contents;
}

INSTANTIATE_TEST_SUITE_P(Sources, ZipWriterAppend,
                         testing::Values(AppendCase{"OurArchive", MadeByOurWriter, false},
                                         AppendCase{"OurArchivePreSized", MadeByOurWriter, true},
                                         AppendCase{"ZipCommandArchive", MadeByZip, false},
                                         AppendCase{"PythonArchive", MadeByPython, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipWriterTest, AppendingToAMissingFileStartsANewArchive) {
    const std::string path = File("fresh.zip");
    CZipWriter writer(SystemPath(path), 0, true);
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.AddFile("first", Packed("first")));
    ASSERT_TRUE(writer.Finish());
    ExpectArchiveHolds(path, {{"first", "first"}});
}

// ---- Recovery of archives without a directory -----------------------------------

// An archive of our writer with its structure's positions.
struct Layout {
    std::string bytes;
    std::vector<size_t> localAt;
    std::vector<size_t> dataAt;
    std::vector<size_t> dataEnd;
    size_t directoryAt = 0;
    size_t endAt = 0;
};

const Contents& RecoveryContents() {
    static const Contents contents = {
        {"one.bin", SampleBytes(6000, 70)}, {"two.txt", SampleBytes(2500, 71)}, {"three", SampleBytes(8000, 72)}};
    return contents;
}

struct RecoveryCase {
    const char* name;
    // The bytes the damaged archive keeps, made from the intact one.
    std::function<std::string(const Layout&)> damage;
    size_t kept;  // how many entries, from the first, survive
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class ZipWriterRecovery : public ZipWriterTest, public testing::WithParamInterface<RecoveryCase> {
protected:
    Layout WriteIntact(const std::string& path) {
        Layout layout;
        {
            CZipWriter writer(SystemPath(path), 0, false);
            for (size_t i = 0; i < RecoveryContents().size(); ++i) {
                const auto& [name, content] = RecoveryContents()[i];
                const CCompressedFile file = Packed(content, i != 1);
                layout.localAt.push_back(static_cast<size_t>(writer.TellWrite()));
                layout.dataAt.push_back(layout.localAt.back() + 30 + name.size());
                layout.dataEnd.push_back(layout.dataAt.back() + file.GetCompressedSize());
                writer.AddFile(name, file);
            }
        }
        layout.bytes = ReadFile(path);
        layout.directoryAt = layout.dataEnd.back();
        layout.endAt = layout.bytes.size() - 22;
        return layout;
    }
};

TEST_P(ZipWriterRecovery, KeepsExactlyTheIntactEntries) {
    const RecoveryCase& c = GetParam();
    const std::string path = File("recover.zip");
    const Layout layout = WriteIntact(path);
    WriteFile(path, c.damage(layout));

    Contents expected(RecoveryContents().begin(), RecoveryContents().begin() + c.kept);
    {
        CZipWriter writer(SystemPath(path), 0, true);
        ASSERT_TRUE(writer.IsOpen());
        std::vector<std::string> kept;
        writer.GetFileNames(kept);
        std::vector<std::string> expectedNames;
        for (const auto& entry : expected) {
            expectedNames.push_back(entry.first);
        }
        EXPECT_EQ(kept, expectedNames);
        const size_t resume = c.kept == RecoveryContents().size() ? layout.directoryAt : layout.localAt[c.kept];
        EXPECT_EQ(writer.TellWrite(), static_cast<int64_t>(resume)) << "writing resumes after the last kept entry";
        ASSERT_TRUE(writer.AddFile("added", Packed("added after recovery")));
        ASSERT_TRUE(writer.Finish());
    }
    expected.emplace_back("added", "added after recovery");
    ExpectArchiveHolds(path, expected);
}

std::string Cut(const Layout& l, size_t length) { return l.bytes.substr(0, length); }

std::string WithoutDirectory(const Layout& l) { return Cut(l, l.directoryAt); }

INSTANTIATE_TEST_SUITE_P(
    Cuts, ZipWriterRecovery,
    testing::Values(
        RecoveryCase{"Intact", [](const Layout& l) { return l.bytes; }, 3},
        RecoveryCase{"CutBeforeEndRecord", [](const Layout& l) { return Cut(l, l.endAt); }, 3},
        RecoveryCase{"CutInsideEndRecord", [](const Layout& l) { return Cut(l, l.endAt + 10); }, 3},
        RecoveryCase{"CutInsideDirectory", [](const Layout& l) { return Cut(l, l.directoryAt + 50); }, 3},
        RecoveryCase{"CutAtDirectory", WithoutDirectory, 3},
        RecoveryCase{"CutInsideLastData", [](const Layout& l) { return Cut(l, l.dataEnd[2] - 1); }, 2},
        RecoveryCase{"CutAtLastData", [](const Layout& l) { return Cut(l, l.dataAt[2]); }, 2},
        RecoveryCase{"CutInsideLastName", [](const Layout& l) { return Cut(l, l.dataAt[2] - 2); }, 2},
        RecoveryCase{"CutInsideLastHeader", [](const Layout& l) { return Cut(l, l.localAt[2] + 29); }, 2},
        RecoveryCase{"CutAtLastHeader", [](const Layout& l) { return Cut(l, l.localAt[2]); }, 2},
        RecoveryCase{"CutInsideSecondData", [](const Layout& l) { return Cut(l, l.dataAt[1] + 100); }, 1},
        RecoveryCase{"CutInsideFirstHeader", [](const Layout& l) { return Cut(l, 12); }, 0},
        RecoveryCase{"NothingLeft", [](const Layout&) { return std::string(); }, 0},
        RecoveryCase{"LastEntryCrcCorrupted",
                     [](const Layout& l) {
                         std::string bytes = WithoutDirectory(l);
                         PutLE32(bytes, l.localAt[2] + 14, GetLE32(bytes, l.localAt[2] + 14) ^ 0x10);
                         return bytes;
                     },
                     2},
        // The directory still reads: the entry whose local header disagrees with it (its
        // CRC-32, or its name) is written again, as a reader of the archive would refuse it.
        RecoveryCase{"SecondLocalHeaderCrcDisagreesWithTheDirectory",
                     [](const Layout& l) {
                         std::string bytes = l.bytes;
                         PutLE32(bytes, l.localAt[1] + 14, GetLE32(bytes, l.localAt[1] + 14) ^ 0x10);
                         return bytes;
                     },
                     1},
        RecoveryCase{"SecondLocalNameDisagreesWithTheDirectory",
                     [](const Layout& l) {
                         std::string bytes = l.bytes;
                         bytes[l.localAt[1] + 30] = 'T';
                         return bytes;
                     },
                     1},
        RecoveryCase{"LastEntryDataCorrupted",
                     [](const Layout& l) {
                         std::string bytes = WithoutDirectory(l);
                         bytes[l.dataAt[2] + 5] = static_cast<char>(bytes[l.dataAt[2] + 5] ^ 0x20);
                         return bytes;
                     },
                     2},
        RecoveryCase{"StoredLastEntryCorrupted",
                     [](const Layout& l) {
                         std::string bytes = Cut(l, l.dataEnd[1]);
                         bytes[l.dataAt[1]] = static_cast<char>(bytes[l.dataAt[1]] ^ 0x01);
                         return bytes;
                     },
                     1},
        RecoveryCase{"ForeignMethodEndsTheScan",
                     [](const Layout& l) {
                         std::string bytes = WithoutDirectory(l);
                         PutLE16(bytes, l.localAt[1] + 8, 12);
                         return bytes;
                     },
                     1},
        RecoveryCase{"SizesAfterTheDataEndTheScan",
                     [](const Layout& l) {
                         std::string bytes = WithoutDirectory(l);
                         PutLE16(bytes, l.localAt[2] + 6, 0x0808);
                         return bytes;
                     },
                     2},
        RecoveryCase{"ZerosAfterTheEntries",
                     [](const Layout& l) { return WithoutDirectory(l) + std::string(4096, '\0'); }, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Torn pages ---------------------------------------------------------------------

// A power cut before an archive reached the disk can leave any 4 KiB page of it as zeros,
// also one in the middle while later pages survived, and also under a directory that did
// reach the disk. Reopened, the archive keeps exactly the entries before the first damaged
// one; an entry whose content the zeros do not change is not damaged.
struct TornPageCase {
    const char* name;
    size_t torn;  // the entry whose data holds the zeroed page
    bool directory;
    size_t kept;
};

void PrintTo(const TornPageCase& c, std::ostream* os) { *os << c.name; }

class ZipWriterTornPage : public ZipWriterTest, public testing::WithParamInterface<TornPageCase> {
protected:
    // name, content, deflated; each entry's data spans at least one whole page.
    struct TornEntry {
        std::string name;
        std::string content;
        bool deflate;
    };
    static const std::vector<TornEntry>& Entries() {
        static const std::vector<TornEntry> entries = {
            {"textures/stone.raw", SampleBytes(20000, 90), false},
            {"scripts/main.lua", SampleBytes(90000, 91), true},
            {"sounds/silence.raw", std::string(30000, '\0'), false},
            {"maps/level1.bin", RawDeflate(SampleBytes(60000, 92)), true},
            {"readme.txt", SampleBytes(40000, 93), true},
        };
        return entries;
    }
};

TEST_P(ZipWriterTornPage, KeepsTheEntriesBeforeTheFirstDamagedOne) {
    const TornPageCase& c = GetParam();
    const std::string path = File("torn.zip");
    std::vector<size_t> localAt;
    std::vector<size_t> dataAt;
    std::vector<size_t> dataEnd;
    uint64_t estimate = CZipWriter::GetEndRecordSize();
    for (const TornEntry& entry : Entries()) {
        estimate += CZipWriter::GetEntryOverhead(entry.name) + Packed(entry.content, entry.deflate).GetCompressedSize();
    }
    {
        // Pre-sized as the updater does: the zeros a power cut leaves are the zeros the
        // reservation holds.
        CZipWriter writer(SystemPath(path), estimate, false);
        ASSERT_TRUE(writer.IsOpen());
        for (const TornEntry& entry : Entries()) {
            const CCompressedFile file = Packed(entry.content, entry.deflate);
            localAt.push_back(static_cast<size_t>(writer.TellWrite()));
            dataAt.push_back(localAt.back() + 30 + entry.name.size());
            dataEnd.push_back(dataAt.back() + file.GetCompressedSize());
            ASSERT_TRUE(writer.AddFile(entry.name, file));
        }
        ASSERT_TRUE(writer.Finish());
    }
    std::string bytes = ReadFile(path);
    if (!c.directory) {
        // Stopped before the directory was written: the pre-sized file is zeros after the entries.
        bytes = bytes.substr(0, dataEnd.back()) + std::string(estimate - dataEnd.back(), '\0');
    }
    const size_t page = (dataAt[c.torn] + 4095) / 4096 * 4096;
    ASSERT_LE(page + 4096, dataEnd[c.torn]) << "a whole page lies inside the entry's data";
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page), bytes.begin() + static_cast<std::ptrdiff_t>(page + 4096),
              '\0');
    WriteFile(path, bytes);

    Contents expected;
    std::vector<std::string> expectedNames;
    for (size_t i = 0; i < c.kept; ++i) {
        const TornEntry& entry = Entries()[i];
        expected.emplace_back(entry.name, entry.content);
        expectedNames.push_back(entry.name);
    }
    {
        CZipWriter writer(SystemPath(path), estimate, true);
        ASSERT_TRUE(writer.IsOpen());
        std::vector<std::string> kept;
        writer.GetFileNames(kept);
        EXPECT_EQ(kept, expectedNames);
        const size_t resume = c.kept < Entries().size() ? localAt[c.kept] : dataEnd.back();
        EXPECT_EQ(writer.TellWrite(), static_cast<int64_t>(resume)) << "writing resumes where the damage begins";
        ASSERT_TRUE(writer.AddFile("added", Packed("added after the power cut")));
        ASSERT_TRUE(writer.Finish());
    }
    expected.emplace_back("added", "added after the power cut");
    ExpectArchiveHolds(path, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ZipWriterTornPage,
    testing::Values(TornPageCase{"FirstStoredEntry", 0, false, 0},
                    TornPageCase{"MiddleEntry", 1, false, 1},
                    TornPageCase{"MiddleEntryUnderTheDirectory", 1, true, 1},
                    TornPageCase{"MiddleIncompressibleEntry", 3, false, 3},
                    TornPageCase{"LastEntry", 4, false, 4},
                    TornPageCase{"LastEntryUnderTheDirectory", 4, true, 4},
                    TornPageCase{"ZerosInAnEntryOfZeros", 2, false, 5},
                    TornPageCase{"ZerosInAnEntryOfZerosUnderTheDirectory", 2, true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Limits -------------------------------------------------------------------------

TEST_F(ZipWriterTest, EntryCountStopsAt65535) {
    const std::string path = File("many.zip");
    const CCompressedFile empty = Packed("", false);
    {
        CZipWriter writer(SystemPath(path), 0, false);
        char name[16];
        for (uint32_t i = 0; i < CZipWriter::kMaxEntries; ++i) {
            std::snprintf(name, sizeof(name), "e%05u", i);
            ASSERT_TRUE(writer.AddFile(name, empty)) << i;
        }
        EXPECT_FALSE(writer.AddFile("one-too-many", empty));
        EXPECT_EQ(Logged(), std::vector<std::string>{"one-too-many: the archive already holds 65535 entries"});
        ASSERT_TRUE(writer.Finish());
    }
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(GetLE16(bytes, bytes.size() - 22 + 10), 65535u);
    const CZipReader reader(SystemPath(path), true);
    EXPECT_EQ(reader.GetEntries().size(), 65535u);
    EXPECT_EQ(PythonListing(path).size(), 65535u);
}

struct OffsetCase {
    const char* name;
    uint64_t room;  // bytes from the write position to the 4 GiB limit
    bool added;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class ZipWriterOffsets : public ZipWriterTest, public testing::WithParamInterface<OffsetCase> {};

TEST_P(ZipWriterOffsets, ArchiveNeverReachesPast32BitOffsets) {
    const OffsetCase& c = GetParam();
    const std::string path = File("edge.zip");
    CZipWriter writer(SystemPath(path), 0, false);
    ASSERT_TRUE(writer.IsOpen());
    // The entry takes 30 + 1 + 1 bytes, its central header 46 + 1, the end record 22.
    ASSERT_TRUE(writer.SeekWrite(static_cast<int64_t>(CZipWriter::kMaxArchiveSize - c.room), IByteStream::kSeekStart));
    EXPECT_EQ(writer.AddFile("n", Packed("x", false)), c.added);
    if (!c.added) {
        EXPECT_EQ(Logged(), std::vector<std::string>{"n: the archive would grow past 4294967295 bytes"});
        return;
    }
    // A sparse file whose last byte is the end record's last: still a readable archive.
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(FileLength(path), CZipWriter::kMaxArchiveSize);
    const CZipReader reader(SystemPath(path), true);
    ASSERT_TRUE(reader.IsOpen());
    CCompressedFile file;
    CBuffer out;
    ASSERT_TRUE(reader.GetCompressedFile("n", file));
    ASSERT_TRUE(file.Decompress(out, true));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize()), "x");
}

INSTANTIATE_TEST_SUITE_P(Room, ZipWriterOffsets,
                         testing::Values(OffsetCase{"JustFits", 101, true}, OffsetCase{"OneByteShort", 100, false},
                                         OffsetCase{"PositionAtTheLimit", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipWriterTest, PreSizeOf4GiBIsRefused) {
    const std::string path = File("huge.zip");
    CZipWriter writer(SystemPath(path), CZipWriter::kMaxArchiveSize + 1, false);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(Exists(path));
}

// ---- Files in use, failed writes ----------------------------------------------------

TEST_F(ZipWriterTest, FileMappedByThisProcessIsNotTouched) {
    const std::string path = File("busy.zip");
    {
        CZipWriter writer(SystemPath(path), 0, false);
        AddAll(writer, SampleContents());
    }
    const std::string before = ReadFile(path);
    CCompressedFile entry;
    {
        const CZipReader reader(SystemPath(path), true);
        ASSERT_TRUE(reader.GetCompressedFile("second.txt", entry));
        CZipWriter blocked(SystemPath(path), 100, false);
        EXPECT_FALSE(blocked.IsOpen());
        EXPECT_FALSE(blocked.OpenAppend(SystemPath(path), 100));
    }
    // The entry's window still maps the file: cutting it now would fault that window.
    CZipWriter stillBlocked(SystemPath(path), 0, false);
    EXPECT_FALSE(stillBlocked.IsOpen());
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(Logged().size(), 3u);
    EXPECT_EQ(Logged().front(), path + ": archive is in use");
    CBuffer out;
    ASSERT_TRUE(entry.Decompress(out, true));

    entry = CCompressedFile();
    CZipWriter writer(SystemPath(path), 0, true);
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Finish());
}

TEST_F(ZipWriterTest, FinishReportsAWriteThatDoesNotReachTheDisk) {
    const std::string path = File("limited.zip");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may not grow past 32 KiB: the buffered entry fails when it is flushed.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{32 * 1024, 32 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        const bool added = writer.AddFile("big", Packed(SampleBytes(40 * 1024, 80), false));
        const bool finished = writer.Finish();
        const bool said = std::find(Logged().begin(), Logged().end(),
                                    path + ": unable to write the archive's directory") != Logged().end();
        ::_exit(added && !finished && said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "Finish must not report success";
}

}  // namespace
