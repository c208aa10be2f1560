#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash32.h"

class CCompressedFile;

// One entry written to (or kept in) an archive.
struct ZipWriterRecord {
    uint32_t localHeaderOffset = 0;
    std::string name;
    CHash32 crc;
    uint32_t uncompressedSize = 0;
    uint32_t compressedSize = 0;
    uint16_t method = 0;  // 8 deflate, 0 stored
    // The local header's flags, repeated in the directory. Entries written here mark
    // their names as UTF-8; kept entries keep what their writer stated.
    uint16_t flags = 0x0800;
    // The extra field, written the same in the local header and the directory record:
    // the game finds an entry's data from the directory's lengths alone. Empty but for
    // an entry filled into its room, or one kept with the field it had.
    std::string extra;
};

// Writes zip archives: creates one, or reopens one to add entries after its last intact
// entry (rebuilding the entry list from the local headers when the directory is gone),
// writes each entry as it is added, and on finishing writes the central directory and
// the end record and cuts the file there. An archive left without entries is deleted.
class CZipWriter : public CBinaryFile {
public:
    // The end record counts entries in 16 bits and every offset is 32-bit: archives
    // stay within both instead of wrapping.
    static constexpr uint32_t kMaxEntries = 65535;
    static constexpr uint64_t kMaxArchiveSize = UINT32_MAX;

    static constexpr uint32_t kLocalHeaderSize = 30;
    static constexpr uint32_t kCentralHeaderSize = 46;
    static constexpr uint32_t kEndRecordSize = 22;

    CZipWriter() = default;
    // Opens at once; ask IsOpen.
    CZipWriter(const CPath& path, uint64_t size, bool append);
    // Finishes the archive.
    ~CZipWriter() override;
    CZipWriter(const CZipWriter&) = delete;
    CZipWriter& operator=(const CZipWriter&) = delete;

    // Finishes an archive that is still open, then opens path new or for appending.
    // A non-zero size pre-sizes the file to the length the archive is expected to reach.
    bool Open(const CPath& path, uint64_t size, bool append);
    // Starts an empty archive at path. A file that this process still maps is refused.
    bool OpenNew(const CPath& path, uint64_t size);
    // Reopens the archive at path to add entries after its last intact one; a missing
    // file is started new. Every entry it holds is read back: the archive is kept up to
    // its first entry whose data is not whole, whatever comes after. A file that this
    // process still maps is refused.
    bool OpenAppend(const CPath& path, uint64_t size);

    // Writes the entry now (local header, name, the compressed bytes unchanged). False,
    // without a record, when the archive is not open, the file holds no data, the entry
    // would take the archive past its limits, or a write came up short.
    bool AddFile(const std::string& name, const CCompressedFile& file);

    // An entry whose data comes in pieces, for files too large to hold: BeginEntry writes
    // its local header (method 8 deflate or 0 stored; the sizes and CRC-32 are known
    // beforehand), AppendEntryData its bytes, and EndEntry lists it once exactly
    // compressedSize bytes came. Each answers false when the archive is not open, the
    // entry would take the archive past its limits, a write came up short, or it is
    // called out of turn. AbortEntry drops a begun entry: the next entry, or the
    // directory, is written where it began. AddFile and Finish drop one too.
    bool BeginEntry(const std::string& name, uint16_t method, const CHash32& crc, uint32_t compressedSize,
                    uint32_t uncompressedSize);
    bool AppendEntryData(const void* data, uint32_t length);
    // The next length bytes of the begun entry's data reached the file at their place by
    // other means (another descriptor on the same file): the entry moves past them.
    bool SkipEntryData(uint32_t length);
    bool EndEntry();
    void AbortEntry();
    bool IsEntryBegun() const { return begun_; }
    // Hands what the stream holds to the file, before another path writes it or reads it
    // back; false when that failed (the stream is then out of use).
    bool FlushWrites();

    // Room for an entry whose data arrives later, written by other means, while further
    // entries are added after it. ReserveEntry sets aside, at the write position, room for
    // the local header, the name and at most dataCapacity bytes of data, and answers where
    // the room begins; false (nothing set aside) when the archive is not open, an entry
    // is begun, the entry would take the archive past its limits, or a write failed. What
    // it writes of the room has reached the file when it answers, so other descriptors
    // may write the data at once. The data of a
    // reserved entry ends where its room ends, so its place is known from its length
    // alone (GetReservedDataOffset); what the data leaves over goes to a padding field,
    // which the local header and the directory record both carry. Data shorter than a
    // padding field can make up for starts right after the name instead. FillEntry
    // writes the header once the data is in place and lists the entry. A room never
    // filled, and the end of a room that its data did not reach, belong to no entry:
    // finishing gives those bytes back, moving what was written after them down, so
    // that a finished archive holds no byte that no entry or directory covers.
    // Reopening an archive that was not finished keeps only the entries before a room.
    static constexpr uint32_t kMaxReservedSlack = UINT16_MAX - 4;
    bool ReserveEntry(const std::string& name, uint32_t dataCapacity, uint32_t& slot);
    // Where dataLength bytes of data go in the room at slot reserved for a name of
    // nameLength bytes and dataCapacity bytes of data; 0 when they cannot fill it (more
    // than dataCapacity).
    static uint64_t GetReservedDataOffset(uint32_t slot, size_t nameLength, uint32_t dataCapacity,
                                          uint32_t dataLength);
    bool FillEntry(uint32_t slot, uint16_t method, const CHash32& crc, uint32_t compressedSize,
                   uint32_t uncompressedSize);
    bool IsReserved(uint32_t slot) const { return reservations_.count(slot) != 0; }

    // Writes the directory and the end record, closes the file and cuts it at the end
    // record; an archive without entries is deleted instead. False when not open or
    // when a write, the cut or the deletion failed.
    bool Finish();

    // The bytes an entry adds besides its data: both headers, the name in each.
    static uint32_t GetEntryOverhead(const std::string& name);
    static uint32_t GetEndRecordSize() { return kEndRecordSize; }

    // Appends the names of all records in record order (the kept ones first).
    void GetFileNames(std::vector<std::string>& names) const;
    const std::vector<ZipWriterRecord>& GetRecords() const { return records_; }

private:
    // Starts a fresh entry list.
    void ClearRecords();
    // Refuses to touch a file that this process maps: cutting it would fault the mapping.
    static bool IsInUse(const std::string& systemPath);
    // Keeps the entries of an archive whose directory reads. Answers whether the
    // directory read; refused is set when it lists more entries than an archive may hold.
    bool KeepDirectoryEntries(const CPath& path, uint64_t& resumeOffset, bool& refused);
    // Rebuilds the entry list from the local headers of an archive without directory.
    void KeepScannedEntries(const CPath& path, uint64_t& resumeOffset);
    // Reads back the data of every kept entry, in archive order, and keeps the entries up
    // to the first one whose data does not give its size and CRC-32; writing resumes
    // where that one began.
    void KeepIntactEntries(const std::string& systemPath, uint64_t& resumeOffset);

    // Whether one more entry, whose data ends at entryEnd and whose directory record takes
    // recordBytes, keeps the archive within its limits (logged when it does not).
    bool Fits(const std::string& name, uint64_t entryEnd, uint64_t recordBytes) const;
    // Checks an entry against the archive's limits and writes its local header; false
    // (nothing listed) when it does not fit or the write came up short.
    bool WriteEntryHeader(const ZipWriterRecord& record);
    // Lists a written entry, in archive order.
    void AddRecord(ZipWriterRecord record);
    // Moves what lies after the holes down over them, in the file and in the records,
    // and leaves the write position at the new end; false when a read or write failed.
    bool CloseHoles();

    std::vector<ZipWriterRecord> records_;
    // The entry between BeginEntry and EndEntry, and its data bytes written so far.
    bool begun_ = false;
    ZipWriterRecord begunRecord_;
    uint32_t begunWritten_ = 0;
    // What the directory will take for the records so far.
    uint64_t directorySize_ = 0;
    // Rooms set aside and not filled yet, by where they begin; what their entries will
    // add to the directory.
    struct SReservation {
        std::string name;
        uint32_t dataCapacity = 0;
        uint64_t end = 0;
        // The most the entry's directory record can take.
        uint64_t recordBytes = 0;
    };
    std::map<uint32_t, SReservation> reservations_;
    uint64_t reservedDirectory_ = 0;
    // Bytes before the write position that belong to no entry (by where they begin, to
    // where they end): the end of a room that its data did not reach.
    std::map<uint64_t, uint64_t> holes_;
};
