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
    CHash32 crc;
    uint32_t uncompressedSize = 0;
    uint32_t compressedSize = 0;
    uint16_t method = 0;  // 0 stored, 8 deflate, anything else is foreign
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
    // deflate, or when its local header or data lie outside the archive.
    bool GetCompressedFile(const std::string& name, CCompressedFile& out) const;

    // The entry's uncompressed size, its size as a gzip file and its CRC-32.
    bool GetFileInfo(const std::string& name, uint32_t& uncompressedSize, uint32_t& gzipSize, CHash32& crc) const;

    // Where the entry's compressed bytes start, read from its local header (whose name
    // and extra field may differ in length from the directory's), and that header's
    // flags when asked. False when the header or the data would lie outside the
    // archive's entry area.
    bool LocateData(const ZipEntry& entry, uint32_t& dataOffset, uint16_t* localFlags = nullptr) const;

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
    bool MakeCompressedFile(const ZipEntry& entry, CCompressedFile& out) const;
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
