#include "foundation/archives/c_zipwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/little_endian.h"
#include "foundation/files/c_filehandle.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/fault_point.h"
#include "foundation/files/file_system.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/streams/c_mappedbuffer.h"
#include "foundation/streams/c_mappedfile.h"
#include "foundation/streams/c_mappedregion.h"
#include "foundation/text/c_logline.h"

namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kFlagUtf8Names = 0x0800;
// Local header flags that leave the header's sizes or data unusable: encryption and
// sizes that follow the data.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
// The id of the field that pads a reserved entry's local header out to where its data
// begins; readers skip fields they do not know.
constexpr uint16_t kPaddingFieldId = 0x564D;
constexpr uint32_t kFieldHeaderSize = 4;

void BuildLocalHeader(const ZipWriterRecord& record, uint8_t (&header)[CZipWriter::kLocalHeaderSize]) {
    PutLE32(header + 0, CZipReader::kLocalHeaderSignature);
    PutLE16(header + 4, kVersion);
    PutLE16(header + 6, record.flags);
    PutLE16(header + 8, record.method);
    PutLE16(header + 10, 0);  // time
    PutLE16(header + 12, 0);  // date
    PutLE32(header + 14, record.crc.GetValue());
    PutLE32(header + 18, record.compressedSize);
    PutLE32(header + 22, record.uncompressedSize);
    PutLE16(header + 26, static_cast<uint16_t>(record.name.size()));
    PutLE16(header + 28, static_cast<uint16_t>(record.extra.size()));
}

// What an entry's record takes in the directory.
uint64_t DirectoryBytes(const ZipWriterRecord& record) {
    return uint64_t{CZipWriter::kCentralHeaderSize} + record.name.size() + record.extra.size();
}

void AppendCentralHeader(const ZipWriterRecord& record, CBuffer& out) {
    uint8_t header[CZipWriter::kCentralHeaderSize] = {};
    PutLE32(header + 0, CZipReader::kCentralHeaderSignature);
    PutLE16(header + 4, kVersion);  // made by
    PutLE16(header + 6, kVersion);  // needed
    PutLE16(header + 8, record.flags);
    PutLE16(header + 10, record.method);
    // time, date: 0
    PutLE32(header + 16, record.crc.GetValue());
    PutLE32(header + 20, record.compressedSize);
    PutLE32(header + 24, record.uncompressedSize);
    PutLE16(header + 28, static_cast<uint16_t>(record.name.size()));
    // The same extra field as the local header: a reader finds the data by these lengths.
    PutLE16(header + 30, static_cast<uint16_t>(record.extra.size()));
    // comment length, disk, internal and external attributes: 0
    PutLE32(header + 42, record.localHeaderOffset);
    out.Write(header, sizeof(header));
    out.Write(record.name.data(), static_cast<uint32_t>(record.name.size()));
    out.Write(record.extra.data(), static_cast<uint32_t>(record.extra.size()));
}

// Sets the file's length, creating it when missing. Growth reserves the disk blocks, so
// that a full disk shows here rather than halfway through an entry. With emptyFirst the
// old content goes first: nothing of an earlier archive survives in the new one.
bool SetFileLength(const std::string& systemPath, uint64_t length, bool emptyFirst) {
    CFileHandle fd(::open(systemPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    struct stat st {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const uint64_t current = emptyFirst ? 0 : static_cast<uint64_t>(st.st_size);
    if ((emptyFirst || current > length) && ::ftruncate(fd.Get(), emptyFirst ? 0 : static_cast<off_t>(length)) != 0) {
        return false;
    }
    if (length > current || emptyFirst) {
        const int result = ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(length));
        // Some file systems cannot reserve blocks; the length alone still serves.
        if (result != 0 && !((result == EOPNOTSUPP || result == EINVAL) &&
                             ::ftruncate(fd.Get(), static_cast<off_t>(length)) == 0)) {
            return false;
        }
    }
    return fd.Close();
}

// A kept entry's bytes are read back this much at a time, and inflated into this much.
constexpr uint32_t kVerifyReadWindow = 1024 * 1024;
constexpr uint32_t kVerifyInflateWindow = 256 * 1024;

// Reads length bytes at offset; false when the file ends first or the read fails.
bool ReadFully(int fd, uint64_t offset, uint8_t* out, uint32_t length) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint32_t>(got);
    }
    return true;
}

// Whether an entry the file already holds is whole: its local header is where the record
// says and agrees with it (its name and extra field too), and its data, read back from
// the file a window at a time, gives the recorded size and CRC-32. Memory stays within
// the two windows whatever the entry's size.
bool EntryDataIsIntact(int fd, uint64_t fileSize, const ZipWriterRecord& record, std::vector<uint8_t>& input,
                       std::vector<uint8_t>& output) {
    uint8_t header[CZipWriter::kLocalHeaderSize];
    if (!ReadFully(fd, record.localHeaderOffset, header, sizeof(header)) ||
        GetLE32(header) != CZipReader::kLocalHeaderSignature) {
        return false;
    }
    // The local header must state what the directory states (name, extra field, method,
    // sizes and CRC-32), as a reader of the archive asks: the rewritten directory repeats
    // the record, not the header, and the game finds the data by the directory's lengths.
    if (!CZipReader::LocalHeaderStates(header, record.method, record.crc.GetValue(), record.compressedSize,
                                       record.uncompressedSize, record.name.size(), record.extra.size())) {
        return false;
    }
    std::string stated(record.name.size() + record.extra.size(), '\0');
    if (!stated.empty() && (!ReadFully(fd, uint64_t{record.localHeaderOffset} + CZipWriter::kLocalHeaderSize,
                                       reinterpret_cast<uint8_t*>(stated.data()), static_cast<uint32_t>(stated.size())) ||
                            stated != record.name + record.extra)) {
        return false;
    }
    uint64_t at = uint64_t{record.localHeaderOffset} + CZipWriter::kLocalHeaderSize + stated.size();
    uint64_t left = record.compressedSize;
    if (at > fileSize || left > fileSize - at ||
        (record.method == kMethodStored && record.compressedSize != record.uncompressedSize)) {
        return false;
    }
    input.resize(kVerifyReadWindow);
    uint32_t crc = 0;
    if (record.method == kMethodStored) {
        while (left > 0) {
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(left, kVerifyReadWindow));
            if (!ReadFully(fd, at, input.data(), length)) {
                return false;
            }
            crc = libdeflate_crc32(crc, input.data(), length);
            at += length;
            left -= length;
        }
        return crc == record.crc.GetValue();
    }
    if (record.method != kMethodDeflate) {
        return false;
    }
    output.resize(kVerifyInflateWindow);
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    uint64_t produced = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        if (stream.avail_in == 0) {
            if (left == 0) {
                break;  // the data ended before the stream did
            }
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(left, kVerifyReadWindow));
            if (!ReadFully(fd, at, input.data(), length)) {
                break;
            }
            at += length;
            left -= length;
            stream.next_in = input.data();
            stream.avail_in = length;
        }
        stream.next_out = output.data();
        stream.avail_out = kVerifyInflateWindow;
        result = inflate(&stream, Z_NO_FLUSH);
        const uint32_t got = kVerifyInflateWindow - stream.avail_out;
        crc = libdeflate_crc32(crc, output.data(), got);
        produced += got;
        if (produced > record.uncompressedSize || (result == Z_BUF_ERROR && got == 0 && stream.avail_in != 0)) {
            break;
        }
        if (result == Z_BUF_ERROR) {
            result = Z_OK;  // it wants more input
        }
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && produced == record.uncompressedSize && crc == record.crc.GetValue();
}

}  // namespace

CZipWriter::CZipWriter(const CPath& path, uint64_t size, bool append) { Open(path, size, append); }

CZipWriter::~CZipWriter() { Finish(); }

bool CZipWriter::Open(const CPath& path, uint64_t size, bool append) {
    Finish();
    return append ? OpenAppend(path, size) : OpenNew(path, size);
}

void CZipWriter::ClearRecords() {
    records_.clear();
    directorySize_ = 0;
    reservations_.clear();
    reservedDirectory_ = 0;
    holes_.clear();
}

bool CZipWriter::IsInUse(const std::string& systemPath) {
    if (!CMappedRegion::IsFileMapped(systemPath)) {
        return false;
    }
    LOG_LINE << systemPath << ": archive is in use" << kEndLine;
    return true;
}

bool CZipWriter::OpenNew(const CPath& path, uint64_t size) {
    Finish();
    ClearRecords();
    const std::string systemPath = path.GetSystemPathString();
    if (systemPath.empty() || IsInUse(systemPath)) {
        return false;
    }
    if (size > kMaxArchiveSize) {
        LOG_LINE << systemPath << ": an archive cannot reach " << size << " bytes" << kEndLine;
        return false;
    }
    if (size != 0 && SetFileLength(systemPath, size, true)) {
        return CBinaryFile::Open(path, IFile::READ | IFile::WRITE);
    }
    return CBinaryFile::Open(path, IFile::WRITE);
}

bool CZipWriter::KeepDirectoryEntries(const CPath& path, uint64_t& resumeOffset, bool& refused) {
    const CZipReader reader(path, true);
    if (!reader.IsOpen()) {
        return false;
    }
    if (reader.GetEntries().size() > kMaxEntries) {
        LOG_LINE << path.GetSystemPathString() << ": archive lists more than " << kMaxEntries << " entries"
                 << kEndLine;
        refused = true;
        return true;
    }
    std::vector<std::pair<ZipWriterRecord, uint64_t>> kept;
    for (const auto& [name, entry] : reader.GetEntries()) {
        // The extra field of the local header is the one that says where the data lies:
        // the rewritten directory repeats it, whatever the old one had, so that the game
        // finds the data from the directory. That the local header states the record's
        // name, method, sizes and CRC-32 is checked with the data, or the entry is
        // written again.
        const uint8_t* header = reader.GetBytes(entry.localHeaderOffset, kLocalHeaderSize);
        const uint16_t extraLength = header == nullptr ? 0 : GetLE16(header + 28);
        const uint8_t* stated = reader.GetBytes(uint64_t{entry.localHeaderOffset} + kLocalHeaderSize,
                                                name.size() + extraLength);
        if (header == nullptr || stated == nullptr) {
            continue;
        }
        const uint64_t dataAt = uint64_t{entry.localHeaderOffset} + kLocalHeaderSize + name.size() + extraLength;
        ZipWriterRecord record{entry.localHeaderOffset, name,  entry.crc, entry.uncompressedSize,
                               entry.compressedSize,    entry.method, GetLE16(header + 6), {}};
        record.extra.assign(reinterpret_cast<const char*>(stated) + name.size(), extraLength);
        kept.push_back({std::move(record), dataAt + entry.compressedSize});
    }
    // Archive order: the rewritten directory lists the kept entries as they lie.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.first.localHeaderOffset < b.first.localHeaderOffset;
    });
    // Entries are kept while they follow one another from the start of the file. A gap is
    // room set aside for an entry that never came: writing resumes there, so that the room
    // is not carried on, empty, into the finished archive (what came after it is written
    // again).
    for (auto& [record, end] : kept) {
        if (record.localHeaderOffset != resumeOffset) {
            LOG_LINE << path.GetSystemPathString() << ": entries after " << resumeOffset
                     << " do not follow on; writing resumes there" << kEndLine;
            break;
        }
        resumeOffset = end;
        records_.push_back(std::move(record));
    }
    return true;
}

void CZipWriter::KeepScannedEntries(const CPath& path, uint64_t& resumeOffset) {
    CMappedBuffer mapped;
    if (!CMappedFile::MapWholeFile(path, mapped) || mapped.GetData() == nullptr) {
        return;
    }
    const uint8_t* file = mapped.GetData();
    const uint64_t size = mapped.GetSize();
    uint64_t pos = 0;
    while (size - pos >= kLocalHeaderSize && records_.size() < kMaxEntries) {
        const uint8_t* header = file + pos;
        const uint16_t nameLength = GetLE16(header + 26);
        const uint16_t extraLength = GetLE16(header + 28);
        ZipWriterRecord record;
        record.localHeaderOffset = static_cast<uint32_t>(pos);
        record.method = GetLE16(header + 8);
        record.crc = CHash32(GetLE32(header + 14));
        record.compressedSize = GetLE32(header + 18);
        record.uncompressedSize = GetLE32(header + 22);
        record.flags = GetLE16(header + 6);
        const uint64_t total = uint64_t{kLocalHeaderSize} + nameLength + extraLength + record.compressedSize;
        if (GetLE32(header) != CZipReader::kLocalHeaderSignature || total > size - pos ||
            (record.method != kMethodStored && record.method != kMethodDeflate) ||
            (record.flags & (kFlagEncrypted | kFlagDataDescriptor)) != 0) {
            break;
        }
        record.name.assign(reinterpret_cast<const char*>(header + kLocalHeaderSize), nameLength);
        // The directory written for it repeats the extra field it has.
        record.extra.assign(reinterpret_cast<const char*>(header + kLocalHeaderSize + nameLength), extraLength);
        records_.push_back(std::move(record));
        pos += total;
    }
    resumeOffset = pos;
}

void CZipWriter::KeepIntactEntries(const std::string& systemPath, uint64_t& resumeOffset) {
    if (records_.empty()) {
        return;
    }
    // An earlier run may have stopped in the middle of an entry, and a power cut may have
    // lost any page that had not reached the disk, also one in the middle of the file
    // while later ones survived: every entry is read back. The archive is kept up to the
    // first entry that is not whole, and writing resumes where that one began.
    CFileHandle fd(::open(systemPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    const bool readable = fd.IsValid() && ::fstat(fd.Get(), &st) == 0;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (readable && EntryDataIsIntact(fd.Get(), static_cast<uint64_t>(st.st_size), records_[i], input, output)) {
            continue;
        }
        LOG_LINE << systemPath << ": " << records_[i].name << " is damaged; writing resumes there, dropping "
                 << static_cast<uint64_t>(records_.size() - i) << " of " << static_cast<uint64_t>(records_.size())
                 << " entries" << kEndLine;
        resumeOffset = records_[i].localHeaderOffset;
        records_.resize(i);
        return;
    }
}

bool CZipWriter::OpenAppend(const CPath& path, uint64_t size) {
    Finish();
    ClearRecords();
    if (!CFileManager::Get().FileExists(path)) {
        return OpenNew(path, size);
    }
    const std::string systemPath = path.GetSystemPathString();
    if (systemPath.empty() || IsInUse(systemPath)) {
        return false;
    }
    if (size > kMaxArchiveSize) {
        LOG_LINE << systemPath << ": an archive cannot reach " << size << " bytes" << kEndLine;
        return false;
    }
    uint64_t resumeOffset = 0;
    bool refused = false;
    // Both the reader and the scan release their mappings before the file is resized.
    if (!KeepDirectoryEntries(path, resumeOffset, refused)) {
        KeepScannedEntries(path, resumeOffset);
    }
    if (refused) {
        ClearRecords();
        return false;
    }
    KeepIntactEntries(systemPath, resumeOffset);
    for (const ZipWriterRecord& record : records_) {
        directorySize_ += DirectoryBytes(record);
    }
    if (size != 0) {
        // Never below the kept entries: cutting into them would lose what is kept.
        SetFileLength(systemPath, std::max(size, resumeOffset), false);
    }
    if (!CBinaryFile::Open(path, IFile::READ | IFile::WRITE)) {
        return false;
    }
    SeekWrite(static_cast<int64_t>(resumeOffset), kSeekStart);
    return IsOpen();
}

bool CZipWriter::WriteEntryHeader(const ZipWriterRecord& record) {
    const std::string& name = record.name;
    if (name.size() > UINT16_MAX) {
        LOG_LINE << "An entry name of " << static_cast<uint64_t>(name.size()) << " bytes does not fit an archive"
                 << kEndLine;
        return false;
    }
    if (!Fits(name,
              uint64_t{record.localHeaderOffset} + kLocalHeaderSize + name.size() + record.extra.size() +
                  record.compressedSize,
              DirectoryBytes(record))) {
        return false;
    }
    uint8_t header[kLocalHeaderSize];
    BuildLocalHeader(record, header);
    const std::string stated = name + record.extra;
    const auto statedLength = static_cast<uint32_t>(stated.size());
    return Write(header, kLocalHeaderSize) == kLocalHeaderSize &&
           (statedLength == 0 || Write(stated.data(), statedLength) == statedLength);
}

void CZipWriter::AddRecord(ZipWriterRecord record) {
    directorySize_ += DirectoryBytes(record);
    // The directory lists the entries as they lie.
    const auto at = std::upper_bound(records_.begin(), records_.end(), record.localHeaderOffset,
                                     [](uint32_t offset, const ZipWriterRecord& r) { return offset < r.localHeaderOffset; });
    records_.insert(at, std::move(record));
}

bool CZipWriter::Fits(const std::string& name, uint64_t entryEnd, uint64_t recordBytes) const {
    if (records_.size() + reservations_.size() >= kMaxEntries) {
        LOG_LINE << name << ": the archive already holds " << kMaxEntries << " entries" << kEndLine;
        return false;
    }
    // The archive must still close within 32-bit offsets once this entry, and every one
    // that has room set aside, is listed. Rooms lie before the write position.
    const uint64_t archiveEnd = entryEnd + directorySize_ + reservedDirectory_ + recordBytes + kEndRecordSize;
    if (archiveEnd > kMaxArchiveSize) {
        LOG_LINE << name << ": the archive would grow past " << kMaxArchiveSize << " bytes" << kEndLine;
        return false;
    }
    return true;
}

bool CZipWriter::AddFile(const std::string& name, const CCompressedFile& file) {
    if (!IsOpen()) {
        return false;
    }
    AbortEntry();
    if (!file.IsValid()) {
        LOG_LINE << name << ": no data to add to the archive" << kEndLine;
        return false;
    }
    const int64_t position = TellWrite();
    if (position < 0 || static_cast<uint64_t>(position) > kMaxArchiveSize) {
        return false;
    }

    ZipWriterRecord record;
    record.localHeaderOffset = static_cast<uint32_t>(position);
    record.name = name;
    record.crc = file.GetCRC();
    record.uncompressedSize = file.GetUncompressedSize();
    record.compressedSize = file.GetCompressedSize();
    record.method = file.GetMethod() == CCompressedFile::kMethodDeflate ? kMethodDeflate : kMethodStored;
    record.flags = kFlagUtf8Names;

    const CBufferView data = file.GetCompressedData();
    const bool written = WriteEntryHeader(record) &&
                         (record.compressedSize == 0 || Write(data.GetData(), data.GetSize()) == record.compressedSize);
    if (!written) {
        return false;
    }
    AddRecord(std::move(record));
    return true;
}

bool CZipWriter::BeginEntry(const std::string& name, uint16_t method, const CHash32& crc, uint32_t compressedSize,
                            uint32_t uncompressedSize) {
    if (!IsOpen() || (method != kMethodDeflate && method != kMethodStored) ||
        (method == kMethodStored && compressedSize != uncompressedSize)) {
        return false;
    }
    AbortEntry();
    const int64_t position = TellWrite();
    if (position < 0 || static_cast<uint64_t>(position) > kMaxArchiveSize) {
        return false;
    }
    ZipWriterRecord record;
    record.localHeaderOffset = static_cast<uint32_t>(position);
    record.name = name;
    record.crc = crc;
    record.uncompressedSize = uncompressedSize;
    record.compressedSize = compressedSize;
    record.method = method;
    record.flags = kFlagUtf8Names;
    if (!WriteEntryHeader(record)) {
        // Whatever of the header reached the file is overwritten by the next entry.
        SeekWrite(position, kSeekStart);
        return false;
    }
    begunRecord_ = std::move(record);
    begunWritten_ = 0;
    begun_ = true;
    return true;
}

bool CZipWriter::AppendEntryData(const void* data, uint32_t length) {
    if (!begun_ || length > begunRecord_.compressedSize - begunWritten_) {
        return false;
    }
    if (length > 0 && Write(data, length) != length) {
        return false;
    }
    begunWritten_ += length;
    return true;
}

bool CZipWriter::SkipEntryData(uint32_t length) {
    if (!begun_ || length > begunRecord_.compressedSize - begunWritten_) {
        return false;
    }
    const int64_t position = TellWrite();
    if (position < 0 || !SeekWrite(position + length, kSeekStart)) {
        return false;
    }
    begunWritten_ += length;
    return true;
}

bool CZipWriter::EndEntry() {
    if (!begun_ || begunWritten_ != begunRecord_.compressedSize) {
        return false;
    }
    begun_ = false;
    AddRecord(std::move(begunRecord_));
    begunRecord_ = ZipWriterRecord();
    return true;
}

void CZipWriter::AbortEntry() {
    if (!begun_) {
        return;
    }
    begun_ = false;
    SeekWrite(static_cast<int64_t>(begunRecord_.localHeaderOffset), kSeekStart);
    begunRecord_ = ZipWriterRecord();
}

bool CZipWriter::ReserveEntry(const std::string& name, uint32_t dataCapacity, uint32_t& slot) {
    if (!IsOpen() || begun_ || name.size() > UINT16_MAX) {
        return false;
    }
    const int64_t position = TellWrite();
    if (position < 0 || static_cast<uint64_t>(position) > kMaxArchiveSize) {
        return false;
    }
    const uint64_t headers = uint64_t{kLocalHeaderSize} + name.size() + kFieldHeaderSize;
    const uint64_t end = static_cast<uint64_t>(position) + headers + dataCapacity;
    // The most its record takes: the padding field is repeated there.
    const uint64_t recordBytes =
        uint64_t{kCentralHeaderSize} + name.size() + kFieldHeaderSize + std::min(dataCapacity, kMaxReservedSlack);
    if (!Fits(name, end, recordBytes)) {
        return false;
    }
    // Until it is filled the room must not read as an entry: whatever an earlier run left
    // where its header goes is cleared. The blank reaches the file before this answers:
    // the room's data is written by other means from then on, and may begin within the
    // blank (data that follows the name), which a write still held here would overwrite.
    const std::vector<uint8_t> blank(headers, 0);
    if (Write(blank.data(), static_cast<uint32_t>(headers)) != headers || !FlushWrites() ||
        !SeekWrite(static_cast<int64_t>(end), kSeekStart)) {
        SeekWrite(position, kSeekStart);
        return false;
    }
    slot = static_cast<uint32_t>(position);
    reservations_[slot] = {name, dataCapacity, end, recordBytes};
    reservedDirectory_ += recordBytes;
    return true;
}

uint64_t CZipWriter::GetReservedDataOffset(uint32_t slot, size_t nameLength, uint32_t dataCapacity,
                                           uint32_t dataLength) {
    if (dataLength > dataCapacity) {
        return 0;
    }
    if (dataCapacity - dataLength > kMaxReservedSlack) {
        // More left over than a padding field takes: the data follows the name, and the
        // rest of the room is given back when the archive is finished.
        return uint64_t{slot} + kLocalHeaderSize + nameLength;
    }
    return uint64_t{slot} + kLocalHeaderSize + nameLength + kFieldHeaderSize + (dataCapacity - dataLength);
}

bool CZipWriter::FillEntry(uint32_t slot, uint16_t method, const CHash32& crc, uint32_t compressedSize,
                           uint32_t uncompressedSize) {
    const auto it = reservations_.find(slot);
    if (!IsOpen() || it == reservations_.end() || (method != kMethodDeflate && method != kMethodStored) ||
        (method == kMethodStored && compressedSize != uncompressedSize)) {
        return false;
    }
    const SReservation& room = it->second;
    const uint64_t dataAt = GetReservedDataOffset(slot, room.name.size(), room.dataCapacity, compressedSize);
    if (dataAt == 0) {
        return false;
    }
    ZipWriterRecord record;
    record.localHeaderOffset = slot;
    record.name = room.name;
    record.crc = crc;
    record.uncompressedSize = uncompressedSize;
    record.compressedSize = compressedSize;
    record.method = method;
    record.flags = kFlagUtf8Names;
    const uint64_t padding = dataAt - (uint64_t{slot} + kLocalHeaderSize + room.name.size());
    if (padding != 0) {
        // A field of its own id whose length makes up for what the data leaves over.
        record.extra.assign(padding, '\0');
        uint8_t field[kFieldHeaderSize];
        PutLE16(field, kPaddingFieldId);
        PutLE16(field + 2, static_cast<uint16_t>(padding - kFieldHeaderSize));
        record.extra.replace(0, kFieldHeaderSize, reinterpret_cast<const char*>(field), kFieldHeaderSize);
    }
    uint8_t header[kLocalHeaderSize];
    BuildLocalHeader(record, header);
    const std::string stated = record.name + record.extra;
    const int64_t end = TellWrite();
    const bool written = end >= 0 && SeekWrite(slot, kSeekStart) && Write(header, kLocalHeaderSize) == kLocalHeaderSize &&
                         Write(stated.data(), static_cast<uint32_t>(stated.size())) == stated.size();
    if (end < 0 || !SeekWrite(end, kSeekStart) || !written) {
        return false;
    }
    const uint64_t dataEnd = dataAt + compressedSize;
    if (dataEnd < room.end) {
        holes_[dataEnd] = room.end;
    }
    reservedDirectory_ -= room.recordBytes;
    reservations_.erase(it);
    AddRecord(std::move(record));
    return true;
}

bool CZipWriter::FlushWrites() {
    Flush();
    return TellWrite() >= 0;
}

bool CZipWriter::CloseHoles() {
    const int64_t position = TellWrite();
    if (position < 0) {
        return false;
    }
    auto end = static_cast<uint64_t>(position);
    // Holes at the end need no move: writing goes on where they begin.
    while (!holes_.empty() && holes_.rbegin()->second >= end) {
        end = std::min(end, holes_.rbegin()->first);
        holes_.erase(std::prev(holes_.end()));
    }
    if (holes_.empty()) {
        return end == static_cast<uint64_t>(position) || SeekWrite(static_cast<int64_t>(end), kSeekStart);
    }
    // What lies between and after the holes moves down, front to back: each piece is read
    // before anything is written over it. A run stopped halfway leaves entries that read
    // back whole up to the one being moved, which reopening drops with all after it. The
    // move goes through a descriptor of its own: nothing may still be held for the file.
    if (!FlushWrites()) {
        return false;
    }
    CFileHandle fd(::open(GetFile()->GetSystemPath().GetText().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsValid()) {
        return false;
    }
    std::vector<uint8_t> buffer;
    uint64_t to = holes_.begin()->first;
    uint64_t removed = 0;
    std::vector<std::pair<uint64_t, uint64_t>> shifts;  // from this offset on, this much lower
    for (auto hole = holes_.begin(); hole != holes_.end(); ++hole) {
        removed += hole->second - hole->first;
        shifts.emplace_back(hole->second, removed);
        const auto next = std::next(hole);
        const uint64_t from = hole->second;
        const uint64_t until = next == holes_.end() ? end : next->first;
        for (uint64_t done = 0; done < until - from;) {
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(until - from - done, kVerifyReadWindow));
            buffer.resize(piece);
            if (VM_FAILURE_POINT("zip.finish.close_hole_write") ||
                !ReadFully(fd.Get(), from + done, buffer.data(), piece) ||
                ::pwrite(fd.Get(), buffer.data(), piece, static_cast<off_t>(to + done)) != static_cast<ssize_t>(piece)) {
                return false;
            }
            done += piece;
            VM_FAULT_POINT("zip.finish.close_hole");
        }
        to += until - from;
    }
    for (ZipWriterRecord& record : records_) {
        // The shift of the last hole that ends at or before the entry.
        const auto after = std::upper_bound(shifts.begin(), shifts.end(), uint64_t{record.localHeaderOffset},
                                            [](uint64_t offset, const auto& shift) { return offset < shift.first; });
        if (after != shifts.begin()) {
            record.localHeaderOffset -= static_cast<uint32_t>(std::prev(after)->second);
        }
    }
    holes_.clear();
    return fd.Close() && SeekWrite(static_cast<int64_t>(to), kSeekStart);
}

bool CZipWriter::Finish() {
    if (!IsOpen()) {
        return false;
    }
    AbortEntry();
    // Rooms never filled belong to no entry: their bytes are given back.
    for (const auto& [slot, room] : reservations_) {
        holes_[slot] = room.end;
    }
    reservations_.clear();
    reservedDirectory_ = 0;
    const CPath path = GetFile()->GetPath();
    const std::string systemPath = GetFile()->GetSystemPath().GetText();
    const bool closed = records_.empty() || CloseHoles();
    holes_.clear();
    if (!closed) {
        LOG_LINE << systemPath << ": unable to give back the room that no entry took" << kEndLine;
    }
    if (records_.empty()) {
        CBinaryFile::Close();
        if (!CFileManager::Get().DeleteFile(path)) {
            LOG_LINE << systemPath << ": unable to delete the empty archive" << kEndLine;
            return false;
        }
        return true;
    }

    const int64_t directoryOffset = TellWrite();
    CBuffer directory(static_cast<uint32_t>(std::min<uint64_t>(directorySize_, UINT32_MAX)));
    for (const ZipWriterRecord& record : records_) {
        AppendCentralHeader(record, directory);
    }
    bool ok = closed && directoryOffset >= 0 && directory.GetSize() == directorySize_ &&
              static_cast<uint64_t>(directoryOffset) + directorySize_ + kEndRecordSize <= kMaxArchiveSize;
    if (ok) {
        uint8_t end[kEndRecordSize] = {};
        PutLE32(end + 0, CZipReader::kEndRecordSignature);
        PutLE16(end + 8, static_cast<uint16_t>(records_.size()));
        PutLE16(end + 10, static_cast<uint16_t>(records_.size()));
        PutLE32(end + 12, directory.GetSize());
        PutLE32(end + 16, static_cast<uint32_t>(directoryOffset));
        ok = Write(directory.GetData(), directory.GetSize()) == directory.GetSize() &&
             Write(end, kEndRecordSize) == kEndRecordSize;
    }
    const int64_t length = TellWrite();
    Flush();
    ok = ok && TellWrite() >= 0 && length >= 0;
    CBinaryFile::Close();
    VM_FAULT_POINT("zip.finish.directory");
    if (!ok) {
        LOG_LINE << systemPath << ": unable to write the archive's directory" << kEndLine;
        return false;
    }
    // A pre-sized file is longer than what was written; the rest goes.
    if (IsInUse(systemPath)) {
        return false;
    }
    if (::truncate(systemPath.c_str(), static_cast<off_t>(length)) != 0) {
        LOG_LINE << systemPath << ": unable to cut the archive to " << static_cast<uint64_t>(length) << " bytes"
                 << kEndLine;
        return false;
    }
    VM_FAULT_POINT("zip.finish.cut");
    // A finished archive is about to replace an installed one: it must be on the disk first.
    if (!SyncFileToDisk(systemPath)) {
        LOG_LINE << systemPath << ": unable to flush the archive to the disk" << kEndLine;
        return false;
    }
    return true;
}

uint32_t CZipWriter::GetEntryOverhead(const std::string& name) {
    const uint64_t overhead = 2 * uint64_t{name.size()} + kLocalHeaderSize + kCentralHeaderSize;
    return static_cast<uint32_t>(std::min<uint64_t>(overhead, UINT32_MAX));
}

void CZipWriter::GetFileNames(std::vector<std::string>& names) const {
    names.reserve(names.size() + records_.size());
    for (const ZipWriterRecord& record : records_) {
        names.push_back(record.name);
    }
}
