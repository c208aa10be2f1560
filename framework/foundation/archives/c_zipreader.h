#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_mappedfile.h"

class CBuffer;
class CCompressedFile;

// What the central directory says of one archive entry.
struct ZipEntry {
    uint32_t localHeaderOffset = 0;  // as the directory states it
    // Where the compressed bytes start: after the local header, the name and an extra
    // field of the lengths the directory gives. The game finds them there too, without
    // reading the local header, so an entry whose local header says otherwise is damaged.
    uint64_t dataOffset = 0;
    CHash32 crc;
    uint32_t uncompressedSize = 0;
    uint32_t compressedSize = 0;
    uint16_t method = 0;  // 0 stored, 8 deflate, anything else is foreign
    // The directory record's extra field: where its bytes lie in the file, and its length.
    uint64_t extraAt = 0;
    uint16_t extraLength = 0;
};

// Reads a zip archive through one read-only mapping: loads its central directory into
// a map from entry name to entry, hands out entries as bare compressed files over
// windows of that mapping (never copied out of the archive), and verifies the whole
// archive entry by entry against its local headers.
class CZipReader : public CMappedFile {
public:
    static constexpr uint16_t kMethodStored = 0;
    static constexpr uint16_t kMethodDeflate = 8;

    static constexpr uint32_t kEndRecordSignature = 0x06054b50;
    static constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
    static constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
    static constexpr uint32_t kEndRecordSize = 22;
    static constexpr uint32_t kCentralHeaderSize = 46;
    static constexpr uint32_t kLocalHeaderSize = 30;
    // The end record and the longest comment it can carry.
    static constexpr uint32_t kMaxEndRecordSearch = kEndRecordSize + 65535;

    using EntryMap = std::unordered_map<std::string, ZipEntry>;

    // Opens and maps the archive and reads its directory. In strict mode the directory
    // must end exactly where the end record starts; otherwise bytes put in front of the
    // archive are allowed for. Ask IsOpen.
    CZipReader(const CPath& path, bool strict);
    ~CZipReader() = default;

    // Appends every entry name, in the map's order.
    void GetFileNames(std::vector<std::string>& names) const;

    // The entry as a bare compressed file over a window of the mapping, which the
    // window keeps alive. False when closed, unknown, of a method other than stored or
    // deflate, or when its local header does not agree with its directory record.
    bool GetCompressedFile(const std::string& name, CCompressedFile& out) const;

    // The entry's uncompressed size, its size as a gzip file and its CRC-32.
    bool GetFileInfo(const std::string& name, uint32_t& uncompressedSize, uint32_t& gzipSize, CHash32& crc) const;

    // Whether a local header's fixed fields state this method, CRC-32, sizes and name and
    // extra lengths. Its signature is not among them: the game never reads it.
    static bool LocalHeaderStates(const uint8_t* header, uint16_t method, uint32_t crc, uint32_t compressedSize,
                                  uint32_t uncompressedSize, size_t nameLength, size_t extraLength);

    // Whether the entry's local header states what its directory record states: the
    // method, sizes and CRC-32, and the same name and extra field, length and bytes. Only
    // then does a reader that takes the data's place from the directory (as the game's
    // does) find the entry's data. localFlags, when given, receives the local header's
    // flags.
    bool LocalHeaderAgrees(const std::string& name, const ZipEntry& entry, uint16_t* localFlags = nullptr) const;

    // Checks every entry's local header against the directory and decompresses it with
    // its CRC-32 checked; every problem is logged with the entry's name. A directory
    // that could not be read to its end, or that names data outside the archive, is a
    // problem too. True only when nothing was found (and the archive is open).
    bool Verify() const;

    // Opens the archive at path in strict mode and verifies it; an archive that does
    // not open is logged and fails.
    static bool VerifyArchive(const CPath& path);

    const EntryMap& GetEntries() const { return entries_; }
    bool IsDirectoryIntact() const { return directoryIntact_; }

private:
    void ReadCentralDirectory(bool strict);
    bool MakeCompressedFile(const std::string& name, const ZipEntry& entry, CCompressedFile& out) const;
    bool VerifyEntry(const std::string& name, const ZipEntry& entry, CBuffer& scratch) const;

    // The archive's system path, for the verifier's messages.
    std::string pathText_;
    EntryMap entries_;
    // Added to every offset the archive states: the bytes found in front of it.
    uint64_t shift_ = 0;
    // Entry data ends at or before this offset (where the directory starts).
    uint64_t dataLimit_ = 0;
    // False when the directory walk stopped at a damaged header or left entries out.
    bool directoryIntact_ = true;
};
