/*
 * Keeps a partly downloaded file on disk together with its byte count and running CRC-32, so that
 * a transfer can go on where it stopped. LoadPart rebuilds both values from an earlier run, and
 * Append advances them by what was written. Append needs a successful OpenPart first; ReadPart,
 * TruncatePart and DeletePart close the append handle, so OpenPart is needed again after them.
 */
#include "launcher/c_downloaditem.h"

#include <zlib.h>

#include <vector>

#include "foundation/c_buffer.h"
#include "foundation/c_filemanager.h"

CDownloadItem::CDownloadItem(CUpdateDownloader* owner, const CHash160& digest, uint32_t checksum, uint32_t size,
                             bool encrypted, const CPath& partPath)
    : owner_(owner), digest_(digest), checksum_(checksum), size_(size), encrypted_(encrypted), partPath_(partPath) {}

bool CDownloadItem::LoadPart() {
    CBinaryFile file(partPath_, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    const uint64_t length = file.GetLength();
    // A part longer than the limit cannot be the start of the wanted file: with a size of 1000,
    // 1000 bytes are still taken up and 1001 are refused.
    if (length > GetLimit()) {
        return false;
    }
    // Read in slices: the CRC-32 of the held bytes is all that is kept in memory.
    std::vector<uint8_t> slice(64 * 1024);
    uint32_t crc = 0;
    uint64_t total = 0;
    while (total < length) {
        const uint32_t got = file.Read(slice.data(), static_cast<uint32_t>(slice.size()));
        if (got == 0) {
            break;
        }
        crc = static_cast<uint32_t>(crc32(crc, slice.data(), got));
        total += got;
    }
    // A read that ended early leaves received_ and crc_ untouched, because both are set only after
    // the whole length was hashed.
    if (total != length) {
        return false;
    }
    received_ = static_cast<uint32_t>(total);
    crc_ = crc;
    return true;
}

bool CDownloadItem::OpenPart() {
    if (part_.IsOpen()) {
        return true;
    }
    return part_.Open(partPath_, IFile::WRITE | IFile::APPEND);
}

bool CDownloadItem::TruncatePart() {
    part_.Close();
    received_ = 0;
    crc_ = 0;
    const bool emptied = part_.Open(partPath_, IFile::WRITE | IFile::TRUNCATE);
    part_.Close();
    return emptied;
}

void CDownloadItem::DeletePart() {
    part_.Close();
    received_ = 0;
    crc_ = 0;
    CFileManager::Get().DeleteFile(partPath_);
}

bool CDownloadItem::Append(const void* data, uint32_t length) {
    if (!part_.IsOpen()) {
        return false;
    }
    const uint32_t written = part_.Write(data, length);
    // What reached the file is what the checksum covers, even after a short write.
    crc_ = static_cast<uint32_t>(crc32(crc_, static_cast<const Bytef*>(data), written));
    received_ += written;
    return written == length;
}

bool CDownloadItem::ReadPart(CBuffer& out) {
    part_.Close();
    CBinaryFile file(partPath_, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    file.ReadAll(out);
    return out.GetSize() == received_;
}

// With size_ 0 the checksum alone decides.
bool CDownloadItem::IsComplete() const {
    return crc_ == checksum_ && (size_ == 0 || received_ == size_);
}
