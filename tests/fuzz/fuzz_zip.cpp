// Zip archives as the update reads them: the central directory in strict and in lenient
// mode, every entry's information and bytes (inflated with their CRC-32 checked), and
// the verifier that checks the whole archive. The input is also taken up as a temporary
// archive that an interrupted run left: whatever it holds, what the writer keeps of it,
// with one entry added, must finish as an archive whose every entry is whole, also to a
// reader that finds each entry's data from the directory's lengths alone (as the game
// does), and whose every byte belongs to an entry, the directory or the end record.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/files/c_path.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "fuzz_target.h"
#include "support/directory_zip_reader.h"

namespace {

// Inflated entries larger than this are left to the verifier's fixed-size window:
// stated sizes are checked against the compressed bytes before any allocation anyway.
constexpr uint32_t kEntryLimit = 16u << 20;

void ReadArchive(const CPath& path, bool strict) {
    CZipReader reader(path, strict);
    if (!reader.IsOpen()) return;
    std::vector<std::string> names;
    reader.GetFileNames(names);
    FUZZ_CHECK(names.size() == reader.GetEntries().size(), "GetFileNames lists another count");
    CBuffer scratch;
    for (const std::string& name : names) {
        uint32_t uncompressedSize = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        (void)reader.GetFileInfo(name, uncompressedSize, gzipSize, crc);
        CCompressedFile entry;
        if (!reader.GetCompressedFile(name, entry)) continue;
        (void)entry.GetFileCRC32();
        (void)entry.Check(scratch);
        CBuffer inflated;
        if (entry.Decompress(inflated, true, kEntryLimit)) {
            FUZZ_CHECK(inflated.GetSize() == entry.GetUncompressedSize(), "inflated size differs from the stated one");
        }
    }
    (void)reader.Verify();
}

// Writes the bytes into the file at path at offset, as a download is copied into its room.
bool WriteAt(const std::string& path, uint64_t offset, const void* data, uint32_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    return fd >= 0 && ::close(fd) == 0 && written;
}

// What the writer finished reads whole when each entry's data is taken where the
// directory's lengths put it, and leaves no byte that nothing covers.
void ExpectReadByTheDirectory(const std::string& path) {
    const directory_zip::SArchive archive = directory_zip::ReadFile(path);
    FUZZ_CHECK(archive.IsSound(), "a finished archive misreads by its directory: " + archive.Problems());
}

void ResumeArchive(const uint8_t* data, size_t size) {
    const CPath path(FuzzWriteScratchFile("resume.zip", data, size), CPath::kSystem);
    CZipWriter writer;
    if (!writer.OpenAppend(path, 0)) return;
    std::vector<std::string> kept;
    writer.GetFileNames(kept);
    static const char kAdded[] = "added after the resume";
    const CBufferView added(kAdded, sizeof(kAdded) - 1);
    const bool appended =
        writer.AddFile("fuzz/added.txt", CCompressedFile(CCompressedFile::kMethodDeflate, added,
                                                        CCompressedFile::kLevelDefault, CCompressedFile::kModeBare));
    if (!writer.Finish() || !appended) return;
    ExpectReadByTheDirectory(path.GetSystemPathString());
    const CZipReader reader(path, true);
    FUZZ_CHECK(reader.IsOpen(), "a resumed archive does not read");
    FUZZ_CHECK(reader.Verify(), "a resumed archive holds an entry that is not whole");
    bool addedKept = false;
    for (const std::string& name : kept) {
        FUZZ_CHECK(reader.GetEntries().count(name) != 0, "a kept entry is not listed");
        addedKept = addedKept || name == "fuzz/added.txt";
    }
    if (addedKept) return;
    CCompressedFile entry;
    CBuffer inflated;
    FUZZ_CHECK(reader.GetCompressedFile("fuzz/added.txt", entry) && entry.Decompress(inflated, true) &&
                   inflated.GetSize() == added.GetSize(),
               "the entry added after the resume does not read back");
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const CPath path(FuzzWriteScratchFile("input.zip", data, size), CPath::kSystem);
    ReadArchive(path, true);
    ReadArchive(path, false);
    ResumeArchive(data, size);
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const std::string path = FuzzScratchFolder() + "/writer.zip";
    const std::string text = "Vellmark resources, stored and deflated.\n";
    std::string repeated;
    for (int i = 0; i < 200; ++i) repeated += text;
    const CBufferView plain(text.data(), static_cast<uint32_t>(text.size()));
    const CBufferView large(repeated.data(), static_cast<uint32_t>(repeated.size()));
    {
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        writer.AddFile("readme.txt", CCompressedFile(CCompressedFile::kMethodStored, plain,
                                                     CCompressedFile::kLevelNone, CCompressedFile::kModeBare));
        writer.AddFile("data/repeated.txt", CCompressedFile(CCompressedFile::kMethodDeflate, large,
                                                            CCompressedFile::kLevelBest, CCompressedFile::kModeBare));
        FUZZ_CHECK(writer.Finish(), "the archive writer failed");
    }
    seeds.Add("writer.zip", FuzzReadFile(path));
    // Left by a run that stopped with room set aside for an entry and one written after it.
    {
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        writer.AddFile("before.txt", CCompressedFile(CCompressedFile::kMethodStored, plain,
                                                     CCompressedFile::kLevelNone, CCompressedFile::kModeBare));
        uint32_t room = 0;
        FUZZ_CHECK(writer.ReserveEntry("big/room.bin", 300, room), "the archive writer set no room aside");
        writer.AddFile("after.txt", CCompressedFile(CCompressedFile::kMethodDeflate, large,
                                                    CCompressedFile::kLevelBest, CCompressedFile::kModeBare));
        FUZZ_CHECK(writer.Finish(), "the archive writer failed");
    }
    seeds.Add("room.zip", FuzzReadFile(path));
    // Rooms filled: one whose data leaves a padding field over, and one whose data is
    // shorter than a padding field can make up for, with an entry behind each.
    {
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        const CCompressedFile stored(CCompressedFile::kMethodStored, large, CCompressedFile::kLevelNone,
                                     CCompressedFile::kModeBare);
        for (const uint32_t slack : {40u, CZipWriter::kMaxReservedSlack + 1}) {
            const std::string name = "room/" + std::to_string(slack);
            uint32_t room = 0;
            const uint32_t capacity = stored.GetCompressedSize() + slack;
            FUZZ_CHECK(writer.ReserveEntry(name, capacity, room), "the archive writer set no room aside");
            writer.AddFile(name + ".after", CCompressedFile(CCompressedFile::kMethodStored, plain,
                                                            CCompressedFile::kLevelNone, CCompressedFile::kModeBare));
            writer.Flush();
            const uint64_t at =
                CZipWriter::GetReservedDataOffset(room, name.size(), capacity, stored.GetCompressedSize());
            const CBufferView bytes = stored.GetCompressedData();
            FUZZ_CHECK(at != 0 && WriteAt(path, at, bytes.GetData(), bytes.GetSize()), "the room took no data");
            FUZZ_CHECK(writer.FillEntry(room, 0, stored.GetCRC(), stored.GetCompressedSize(),
                                        stored.GetUncompressedSize()),
                       "the room was not filled");
        }
        FUZZ_CHECK(writer.Finish(), "the archive writer failed");
    }
    ExpectReadByTheDirectory(path);
    seeds.Add("rooms-filled.zip", FuzzReadFile(path));
}
