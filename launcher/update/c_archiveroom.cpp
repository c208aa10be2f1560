/*
 * Copies the deflated or stored data of a gzip download into a reserved place of a zip archive
 * while the download is still running. Reserve comes first and records the archive's path, the
 * entry's name, the slot and the capacity; the other methods work from these. CopyWhileArriving
 * opens the archive by that path with a descriptor of its own and writes at the place
 * GetDataOffset computes. Fill comes last and turns the room into a listed entry.
 */
#include "launcher/update/c_archiveroom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/archives/c_zipwriter.h"
#include "foundation/files/c_filehandle.h"
#include "foundation/hashes/c_hash32.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/file_range_copy.h"
#include "launcher/update/update_sizes.h"

bool CArchiveRoom::Takes(uint64_t downloadSize) {
    // The first comparison guards the subtraction in the second, which is unsigned and would wrap
    // for fewer than 18 bytes. The largest download taken is 4294967295 + 18 bytes.
    return downloadSize >= kGzipHeaderSize + kGzipTrailerSize &&
           downloadSize - kGzipHeaderSize - kGzipTrailerSize <= UINT32_MAX;
}

bool CArchiveRoom::Reserve(CZipWriter& archive, const std::string& name, uint64_t downloadSize) {
    if (!Takes(downloadSize) || archive.GetFile() == nullptr) {
        return false;
    }
    // The longest data the download can hold: behind the shortest header.
    const auto capacity = static_cast<uint32_t>(downloadSize - kGzipHeaderSize - kGzipTrailerSize);
    uint32_t slot = 0;
    if (!archive.ReserveEntry(name, capacity, slot)) {
        return false;
    }
    // The members change only after the archive has granted the slot, so a refused call leaves an
    // earlier reservation's data untouched.
    archivePath_ = archive.GetFile()->GetSystemPath().GetText();
    name_ = name;
    slot_ = slot;
    capacity_ = capacity;
    return true;
}

bool CArchiveRoom::IsReservedIn(const CZipWriter& archive) const {
    // An empty path marks an object that never reserved anything; its slot_ of 0 could otherwise
    // be taken for a real slot.
    return !archivePath_.empty() && archive.GetFile() != nullptr &&
           archive.GetFile()->GetSystemPath().GetText() == archivePath_ && archive.IsReserved(slot_);
}

uint64_t CArchiveRoom::GetDataOffset(uint64_t dataLength) const {
    // 0 can stand for "no place" because in a zip archive an entry's data always has its local
    // header in front of it. The check against capacity_ also makes the cast to 32 bits lossless.
    if (archivePath_.empty() || dataLength > capacity_) {
        return 0;
    }
    return CZipWriter::GetReservedDataOffset(slot_, name_.size(), capacity_, static_cast<uint32_t>(dataLength));
}

bool CArchiveRoom::CopyWhileArriving(const std::string& downloadPath, uint64_t downloadSize, CPartProgress& progress,
                                     const std::atomic<bool>& stop, std::atomic<uint64_t>& copied,
                                     std::atomic<uint64_t>& length, SCopied& done) const {
    done = SCopied();
    CPartProgress::EState state = CPartProgress::EState::kGrowing;
    uint64_t available = 0;
    // Waits until the file holds want bytes; false when it never will (its transfer ended
    // or gave its bytes up first) or the copy is to stop.
    auto waitFor = [&](uint64_t want) {
        // The loop runs only while available is below want, so want is at least 1 and want - 1
        // cannot wrap. Bytes of a finished transfer still count, while those of an abandoned one
        // are refused even when there are enough.
        while (available < want && state == CPartProgress::EState::kGrowing) {
            state = progress.Wait(want - 1, available);
        }
        return available >= want && state != CPartProgress::EState::kAbandoned && !stop.load(std::memory_order_relaxed);
    };
    // The header's length tells where the data begins; a header longer than a padding
    // field makes up for is not waited for here.
    const uint64_t headerWindow = std::min<uint64_t>(downloadSize, kGzipHeaderSize + CZipWriter::kMaxReservedSlack);
    if (!waitFor(headerWindow)) {
        return false;
    }
    // Opened only after the first wait, when the download is known to hold the header window.
    // Reads and writes go by explicit offsets on these separate descriptors.
    CFileHandle in(::open(downloadPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    CFileHandle out(::open(archivePath_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    std::vector<uint8_t> header(headerWindow);
    if (!in.IsValid() || !out.IsValid() ||
        ::pread(in.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        return false;
    }
    // A stored member's header is ten bytes, as when it is read whole.
    const bool stored = header.size() >= kGzipHeaderSize && header[0] == 0x1f && header[1] == 0x8b && header[2] == 0;
    const uint64_t start = stored ? kGzipHeaderSize : GzipHeaderLength(header.data(), header.size());
    // A start of 0 means that no header length was found within the window. The second test keeps
    // the next subtraction from wrapping.
    if (start == 0 || downloadSize < start + kGzipTrailerSize) {
        return false;
    }
    // A 1000-byte download with a 22-byte header holds 1000 - 22 - 8 = 970 bytes of data, 12 fewer
    // than the 982 reserved for the shortest header.
    const uint64_t dataLength = downloadSize - start - kGzipTrailerSize;
    const uint64_t at = GetDataOffset(dataLength);
    if (at == 0) {
        return false;
    }
    length.store(dataLength, std::memory_order_relaxed);
    auto inOffset = static_cast<off_t>(start);
    auto outOffset = static_cast<off_t>(at);
    off_t writeBackFrom = outOffset;
    bool kernel = true;
    std::vector<uint8_t> buffer;
    const uint64_t end = start + dataLength;
    while (static_cast<uint64_t>(inOffset) < end) {
        if (!waitFor(std::min(end, static_cast<uint64_t>(inOffset) + update_size::kRoomPiece))) {
            return false;
        }
        // Takes everything that has arrived, which may be more than kRoomPiece, but stops at end
        // so that the gzip trailer stays out of the room. With the numbers above end is 992, even
        // when all 1000 bytes are in.
        const uint64_t piece = std::min(end, available) - static_cast<uint64_t>(inOffset);
        // CopyBetween has to advance both offsets itself: nothing else in the loop moves them, and
        // the loop's end depends on inOffset.
        if (!CopyBetween(in.Get(), inOffset, out.Get(), outOffset, piece, &stop, &copied, kernel, buffer)) {
            return false;
        }
        ++done.pieces;
        done.piecesBeforeEnd += available < end ? 1 : 0;
        // Starts the write-out of the finished stretch without waiting for it, so that dirty pages
        // do not pile up over a large entry. The data is correct without it, so its result is not
        // needed.
        if (static_cast<uint64_t>(outOffset - writeBackFrom) >= update_size::kRoomWriteBackStep) {
            ::sync_file_range(out.Get(), writeBackFrom, outOffset - writeBackFrom, SYNC_FILE_RANGE_WRITE);
            writeBackFrom = outOffset;
        }
    }
    // A write error may show only at the close, so the copy counts as done only after it.
    if (!out.Close()) {
        return false;
    }
    done.from = start;
    done.taken = dataLength;
    return true;
}

bool CArchiveRoom::Fill(CZipWriter& archive, uint16_t method, uint32_t crc, uint32_t compressedSize,
                        uint32_t uncompressedSize) const {
    // A slot number means something only in the archive that gave it, hence the check first.
    // compressedSize must be the length the data was copied with, because the data's place was
    // derived from that length.
    return IsReservedIn(archive) && archive.FillEntry(slot_, method, CHash32(crc), compressedSize, uncompressedSize);
}
