/*
 * Reads a ZIP archive's central directory into a map from name to entry and hands out single
 * entries as CCompressedFile objects. Opening finds the end record, works out where the directory
 * starts and walks its headers; later lookups rely on the offsets computed there. An entry's local
 * header is compared with its directory record before its bytes are handed out. Verification goes
 * further and also decompresses the entries to check size and CRC-32. A missing end record closes
 * the reader, while a damaged directory leaves it open with the entries read so far and a flag
 * that makes verification fail.
 */
#include "foundation/archives/c_zipreader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/little_endian.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/i_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"

namespace {

std::string Hex32(uint32_t value) { return UIntToStringFmt(value, FMT_ZERO_PAD, 10, 16); }

std::string Hex16(uint16_t value) { return UShortToStringFmt(value, FMT_ZERO_PAD, 6, 16); }

// Field offsets of the three header kinds.
namespace end_record {
// Offsets count from the record's signature. This field is read as 16 bits, the two below as 32
// bits.
constexpr uint32_t kTotalEntries = 10;
constexpr uint32_t kDirectorySize = 12;
constexpr uint32_t kDirectoryOffset = 16;
}  // namespace end_record

namespace central {
constexpr uint32_t kMethod = 10;
constexpr uint32_t kCrc = 16;
constexpr uint32_t kCompressedSize = 20;
constexpr uint32_t kUncompressedSize = 24;
constexpr uint32_t kNameLength = 28;
constexpr uint32_t kExtraLength = 30;
constexpr uint32_t kCommentLength = 32;
constexpr uint32_t kLocalHeaderOffset = 42;
}  // namespace central

namespace local {
// Each field shared with the central header sits two bytes earlier here, for example the CRC at 14
// instead of 16, so the two sets of offsets must not be mixed.
constexpr uint32_t kVersionNeeded = 4;
constexpr uint32_t kFlags = 6;
constexpr uint32_t kMethod = 8;
constexpr uint32_t kTime = 10;
constexpr uint32_t kDate = 12;
constexpr uint32_t kCrc = 14;
constexpr uint32_t kCompressedSize = 18;
constexpr uint32_t kUncompressedSize = 22;
constexpr uint32_t kNameLength = 26;
constexpr uint32_t kExtraLength = 28;
}  // namespace local

}  // namespace

// Compares the fixed fields only; the name and extra bytes are left to LocalHeaderAgrees. The
// caller must supply at least the 30 bytes of a fixed local header. A local header that holds
// zeros for CRC and sizes, as ZIP allows when they follow the data in a descriptor, does not match
// a directory record with the real values.
bool CZipReader::LocalHeaderStates(const uint8_t* header, uint16_t method, uint32_t crc, uint32_t compressedSize,
                                   uint32_t uncompressedSize, size_t nameLength, size_t extraLength) {
    return GetLE16(header + local::kMethod) == method && GetLE32(header + local::kCrc) == crc &&
           GetLE32(header + local::kCompressedSize) == compressedSize &&
           GetLE32(header + local::kUncompressedSize) == uncompressedSize &&
           GetLE16(header + local::kNameLength) == nameLength && GetLE16(header + local::kExtraLength) == extraLength;
}

// Reports no failure itself: callers find out through IsOpen. The path text is kept so that Verify
// can name the archive in its log lines even when opening failed.
CZipReader::CZipReader(const CPath& path, bool strict) : pathText_(path.GetSystemPathString()) {
    if (Open(path)) {
        ReadCentralDirectory(strict);
    }
}

// Fills entries_, shift_, dataLimit_ and directoryIntact_, on which the other methods depend. With
// strict the directory must end exactly where the end record begins; without it a gap is accepted
// and turned into shift_.
void CZipReader::ReadCentralDirectory(bool strict) {
    const uint64_t size = GetFileSize();
    const uint8_t* file = GetBytes(0, size);
    if (size < kEndRecordSize || file == nullptr) {
        Close();
        return;
    }

    // The end record is searched from the end backwards, so the last valid one wins.
    const uint64_t lowest = size - std::min<uint64_t>(size, kMaxEndRecordSearch);
    uint64_t recordAt = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
    bool found = false;
    // The loop ends by p being equal to lowest, so kMaxEndRecordSearch must be at least
    // kEndRecordSize; otherwise p would start below lowest and the unsigned count would wrap past
    // 0.
    for (uint64_t p = size - kEndRecordSize;; --p) {
        // The signature bytes can also occur by chance, for instance in an archive comment, so a
        // match counts only if the directory it describes fits in front of it. The 64-bit sum
        // keeps two large 32-bit fields from wrapping.
        if (GetLE32(file + p) == kEndRecordSignature) {
            directorySize = GetLE32(file + p + end_record::kDirectorySize);
            directoryOffset = GetLE32(file + p + end_record::kDirectoryOffset);
            const uint64_t directoryEnd = directorySize + directoryOffset;
            if (strict ? directoryEnd == p : directoryEnd <= p) {
                recordAt = p;
                found = true;
                break;
            }
        }
        if (p == lowest) {
            break;
        }
    }
    if (!found) {
        Close();
        return;
    }

    // Bytes put in front of an archive move everything while the stored offsets stay the same.
    // With a stated offset of 1000, a size of 200 and the record found at 1700, the shift is 500
    // and the directory runs from 1500 to 1700.
    shift_ = strict ? 0 : recordAt - (directoryOffset + directorySize);
    const uint64_t directoryStart = directoryOffset + shift_;
    dataLimit_ = directoryStart;
    const uint8_t* directory = GetBytes(directoryStart, directorySize);
    // The reader stays open but has no entries; the flag makes Verify fail instead of passing the
    // archive as an empty one.
    if (directory == nullptr) {
        directoryIntact_ = false;
        return;
    }

    // The stated count only sizes the map; the entries are counted by walking.
    const uint64_t statedCount = GetLE16(file + recordAt + end_record::kTotalEntries);
    // The stated count is capped by how many headers fit in the directory, so a false count cannot
    // force a large allocation.
    entries_.reserve(static_cast<size_t>(std::min(statedCount, directorySize / kCentralHeaderSize)));

    uint64_t pos = 0;
    // The last step may have carried pos past the end, because extra and comment lengths are not
    // checked against the directory size. Testing pos first keeps the unsigned subtraction from
    // wrapping.
    while (pos <= directorySize && directorySize - pos >= kCentralHeaderSize) {
        const uint8_t* header = directory + pos;
        const uint32_t nameLength = GetLE16(header + central::kNameLength);
        // The name must lie inside the directory before it is read. Stopping here leaves pos short
        // of directorySize, which the check after the loop reports as damage.
        if (GetLE32(header) != kCentralHeaderSignature || kCentralHeaderSize + nameLength > directorySize - pos) {
            break;
        }
        ZipEntry entry;
        entry.method = GetLE16(header + central::kMethod);
        entry.crc = CHash32(GetLE32(header + central::kCrc));
        entry.compressedSize = GetLE32(header + central::kCompressedSize);
        entry.uncompressedSize = GetLE32(header + central::kUncompressedSize);
        entry.localHeaderOffset = GetLE32(header + central::kLocalHeaderOffset);
        entry.extraLength = GetLE16(header + central::kExtraLength);
        // Only the place of the extra field is stored; LocalHeaderAgrees fetches its bytes when it
        // needs them.
        entry.extraAt = directoryStart + pos + kCentralHeaderSize + nameLength;
        // The data's place follows from the directory's lengths alone, as the game finds it.
        entry.dataOffset = shift_ + entry.localHeaderOffset + kLocalHeaderSize + nameLength + entry.extraLength;
        // Data that would run into the directory belongs to no entry.
        if (entry.dataOffset + entry.compressedSize <= dataLimit_) {
            // When a name occurs twice the later record replaces the earlier one, and this alone
            // does not mark the directory as damaged.
            entries_.insert_or_assign(
                std::string(reinterpret_cast<const char*>(header + kCentralHeaderSize), nameLength), entry);
        } else {
            directoryIntact_ = false;
        }
        pos += uint64_t{kCentralHeaderSize} + nameLength + GetLE16(header + central::kExtraLength) +
               GetLE16(header + central::kCommentLength);
    }
    // Only a walk that used up exactly the stated size counts as intact; both an early stop and an
    // overrun end up here.
    if (pos != directorySize) {
        directoryIntact_ = false;
    }
}

// Appends to what names already holds, in the map's own order.
void CZipReader::GetFileNames(std::vector<std::string>& names) const {
    names.reserve(names.size() + entries_.size());
    for (const auto& [name, entry] : entries_) {
        names.push_back(name);
    }
}

// Requires the fixed fields, the name and the extra field to equal the directory's. That the
// lengths agree matters most, since dataOffset was computed from the directory's lengths.
// localFlags may be null and is written only on success.
bool CZipReader::LocalHeaderAgrees(const std::string& name, const ZipEntry& entry, uint16_t* localFlags) const {
    const uint64_t headerAt = shift_ + entry.localHeaderOffset;
    // The span is the fixed header, the name and the extra field: with a name of 8 bytes and an
    // extra field of 4 it is 30 + 8 + 4 = 42 bytes, so the comparisons below stay inside it.
    const uint8_t* header = GetBytes(headerAt, entry.dataOffset - headerAt);
    const uint8_t* extra = GetBytes(entry.extraAt, entry.extraLength);
    if (header == nullptr || extra == nullptr || !LocalHeaderStates(header, entry.method, entry.crc.GetValue(), entry.compressedSize,
                                                                  entry.uncompressedSize, name.size(), entry.extraLength) ||
        name.compare(0, name.size(), reinterpret_cast<const char*>(header + kLocalHeaderSize), name.size()) != 0 ||
        (entry.extraLength != 0 &&
         std::memcmp(header + kLocalHeaderSize + name.size(), extra, entry.extraLength) != 0)) {
        return false;
    }
    if (localFlags != nullptr) {
        *localFlags = GetLE16(header + local::kFlags);
    }
    return true;
}

// Gives out a bare-mode object and leaves it untouched on failure. The content is not decompressed
// here, so a wrong CRC-32 shows only when the caller decompresses with verify or calls Check.
bool CZipReader::MakeCompressedFile(const std::string& name, const ZipEntry& entry, CCompressedFile& out) const {
    // A foreign method's bytes are no stored file: handing them out as one would
    // pass them off as the entry's content. An entry whose local header says something
    // else than its directory record is damaged: the game would not find its data.
    if (!IsOpen() || (entry.method != kMethodStored && entry.method != kMethodDeflate) ||
        !LocalHeaderAgrees(name, entry)) {
        return false;
    }
    std::unique_ptr<IBuffer> view = GetView(entry.dataOffset, entry.compressedSize);
    if (view == nullptr) {
        return false;
    }
    // The archive's method numbers are translated to CCompressedFile's own codes. The test at the
    // top has already ruled out other methods, so whatever is not deflate is stored.
    const int32_t method =
        entry.method == kMethodDeflate ? CCompressedFile::kMethodDeflate : CCompressedFile::kMethodStored;
    out = CCompressedFile(std::move(view), method, entry.crc, entry.uncompressedSize);
    return true;
}

bool CZipReader::GetCompressedFile(const std::string& name, CCompressedFile& out) const {
    if (!IsOpen()) {
        return false;
    }
    const auto it = entries_.find(name);
    return it != entries_.end() && MakeCompressedFile(it->first, it->second, out);
}

// Answers from the directory alone, without looking at the local header, so success does not
// promise that GetCompressedFile will succeed too. On failure the three outputs keep their values.
bool CZipReader::GetFileInfo(const std::string& name, uint32_t& uncompressedSize, uint32_t& gzipSize,
                             CHash32& crc) const {
    if (!IsOpen()) {
        return false;
    }
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        return false;
    }
    uncompressedSize = it->second.uncompressedSize;
    // The size the entry would have as a gzip file: 100 compressed bytes give 100 + 10 + 8 = 118.
    // The crc below is the entry's own, not that of the gzip form.
    gzipSize = it->second.compressedSize + CCompressedFile::kGzipOverhead;
    crc = it->second.crc;
    return true;
}

// Goes from cheap to costly: range, header fields, then full decompression. Each failure logs its
// own reason, which the plain yes or no of MakeCompressedFile could not give.
bool CZipReader::VerifyEntry(const std::string& name, const ZipEntry& entry, CBuffer& scratch) const {
    const uint64_t headerAt = shift_ + entry.localHeaderOffset;
    const uint8_t* header = GetBytes(headerAt, kLocalHeaderSize);
    const uint64_t dataEnd = entry.dataOffset + entry.compressedSize;
    if (header == nullptr || dataEnd > GetFileSize()) {
        LOG_LINE << name << ": invalid offset" << kEndLine;
        return false;
    }
    // The subtraction cannot wrap, because dataOffset lies at least a whole local header beyond
    // headerAt.
    if (GetBytes(headerAt, dataEnd - headerAt) == nullptr) {
        LOG_LINE << name << ": unable to map local file" << kEndLine;
        return false;
    }

    const uint16_t localMethod = GetLE16(header + local::kMethod);
    const uint32_t localCrc = GetLE32(header + local::kCrc);
    const uint32_t localCompressed = GetLE32(header + local::kCompressedSize);
    const uint32_t localUncompressed = GetLE32(header + local::kUncompressedSize);
    // The first mismatch found picks the message; the specific tests come before
    // LocalHeaderAgrees, which would fail for the same differences without saying which.
    const char* problem = nullptr;
    if (localMethod != kMethodStored && localMethod != kMethodDeflate) {
        problem = ": unknown/unsupported compression method";
    } else if (localCompressed != entry.compressedSize || localUncompressed != entry.uncompressedSize) {
        problem = ": size does not match central directory entry";
    } else if (localCrc != entry.crc.GetValue()) {
        problem = ": checksum does not match central directory entry";
    } else if (!LocalHeaderAgrees(name, entry)) {
        // Another method, name or extra field: the data may not be where the directory's
        // lengths put it.
        problem = ": local header does not match central directory entry";
    }
    if (problem != nullptr) {
        LOG_LINE << name << problem << kEndLine;
        // This is the offset as the directory states it, without shift_. Where a line below shows
        // two values, the local header's comes first and the directory's second.
        LOG_LINE << "  offset: " << Hex32(entry.localHeaderOffset) << kEndLine;
        LOG_LINE << "  signature: " << Hex32(GetLE32(header)) << kEndLine;
        LOG_LINE << "  minVersion: " << Hex16(GetLE16(header + local::kVersionNeeded)) << kEndLine;
        LOG_LINE << "  bitflags: " << Hex16(GetLE16(header + local::kFlags)) << kEndLine;
        LOG_LINE << "  compression: " << Hex16(localMethod) << " " << Hex16(entry.method) << kEndLine;
        LOG_LINE << "  lastmodTime: " << static_cast<uint32_t>(GetLE16(header + local::kTime)) << kEndLine;
        LOG_LINE << "  lastmodDate: " << static_cast<uint32_t>(GetLE16(header + local::kDate)) << kEndLine;
        LOG_LINE << "  crc32: " << Hex32(localCrc) << " " << Hex32(entry.crc.GetValue()) << kEndLine;
        LOG_LINE << "  compressedSize: " << localCompressed << " " << entry.compressedSize << kEndLine;
        LOG_LINE << "  uncompressedSize: " << localUncompressed << " " << entry.uncompressedSize << kEndLine;
        return false;
    }

    CCompressedFile file;
    if (!MakeCompressedFile(name, entry, file)) {
        LOG_LINE << name << ": error getting compressed file" << kEndLine;
        return false;
    }
    if (!file.Check(scratch)) {
        LOG_LINE << name << ": error decompressing file" << kEndLine;
        return false;
    }
    return true;
}

// Carries on after a bad entry so that one run logs them all. An open archive with an intact
// directory and no entries passes.
bool CZipReader::Verify() const {
    if (!IsOpen()) {
        LOG_LINE << pathText_ << ": unable to open archive" << kEndLine;
        return false;
    }
    // In archive order, so that the mapped file is read front to back.
    std::vector<const EntryMap::value_type*> order;
    // The pointers refer to items inside entries_, so the map must not change while order is in
    // use.
    order.reserve(entries_.size());
    for (const auto& item : entries_) {
        order.push_back(&item);
    }
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return a->second.localHeaderOffset < b->second.localHeaderOffset;
    });
    // Starting from the directory's state makes the result false for a damaged directory even if
    // each entry that was read passes.
    bool intact = directoryIntact_;
    if (!intact) {
        LOG_LINE << pathText_ << ": damaged central directory" << kEndLine;
    }
    // One buffer serves all entries, which saves allocating a window for each.
    CBuffer scratch;
    for (const auto* item : order) {
        if (!VerifyEntry(item->first, item->second, scratch)) {
            intact = false;
        }
    }
    return intact;
}

// Opens in strict mode, so an archive with extra bytes in front of it, which a non-strict reader
// would accept by shifting, finds no matching end record and fails.
bool CZipReader::VerifyArchive(const CPath& path) {
    const CZipReader reader(path, true);
    return reader.Verify();
}
