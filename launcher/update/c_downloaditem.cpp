#include "launcher/update/c_downloaditem.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/fault_point.h"
#include "foundation/text/c_logline.h"
#include "launcher/update/c_partprogress.h"

CDownloadItem::CDownloadItem(CUpdateDownloader* owner, const CHash160& digest, uint32_t checksum, uint32_t size,
                             bool encrypted, const CPath& partPath)
    : owner_(owner), digest_(digest), checksum_(checksum), size_(size), encrypted_(encrypted), partPath_(partPath) {}

CDownloadItem::~CDownloadItem() {
    AbandonProgress();
}

void CDownloadItem::AbandonProgress() {
    if (progress_ != nullptr) {
        progress_->Abandon();
        progress_.reset();
    }
}

void CDownloadItem::SetPartProgress(std::shared_ptr<CPartProgress> progress) {
    AbandonProgress();
    progress_ = std::move(progress);
    if (progress_ != nullptr && saved_ > 0) {
        progress_->Publish(saved_);
    }
}

bool CDownloadItem::CompletePart() {
    const bool saved = SavePart();
    if (saved && progress_ != nullptr) {
        progress_->Complete(received_);
    }
    // A completed progress stays complete.
    AbandonProgress();
    return saved;
}

bool CDownloadItem::LoadPart() {
    CBinaryFile file(partPath_, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    const uint64_t length = file.GetLength();
    if (length > GetLimit()) {
        return false;
    }
    // Read in slices: the CRC-32 of the held bytes is all that is kept in memory.
    std::vector<uint8_t> slice(update_size::kPartReadSlice);
    uint32_t crc = 0;
    uint64_t total = 0;
    while (total < length) {
        const uint32_t got = file.Read(slice.data(), static_cast<uint32_t>(slice.size()));
        if (got == 0) {
            break;
        }
        crc = crc32_gzip_refl(crc, slice.data(), got);
        total += got;
    }
    if (total != length) {
        return false;
    }
    received_ = static_cast<uint32_t>(total);
    crc_ = crc;
    saved_ = received_;
    memoryStart_ = received_;
    memory_.SetCapacity(0);
    partLost_ = false;
    return true;
}

uint32_t CDownloadItem::InitialReserve() const {
    if (size_ == 0 || size_ <= memoryStart_) {
        return 0;
    }
    if (IsStreamed()) {
        // A block and the largest piece libcurl hands over at once.
        return std::min(size_ - memoryStart_, 2 * update_size::kPartBlock);
    }
    return std::min(size_ - memoryStart_, update_size::kMaxInitialReserve);
}

bool CDownloadItem::FlushPart() {
    return WritePart(received_ - saved_);
}

bool CDownloadItem::WritePart(uint32_t length) {
    if (length == 0) {
        return true;
    }
    if (partLost_) {
        return false;
    }
    bool written = true;
    if (!part_.IsOpen()) {
        if (saved_ == 0) {
            // Whatever an earlier run left there was not taken up: the file starts anew.
            CFileManager::Get().DeleteFile(partPath_);
        }
        written = part_.Open(partPath_, IFile::WRITE | IFile::APPEND);
    }
    if (written) {
        const uint8_t* bytes = memory_.GetDataAt(saved_ - memoryStart_);
        written = bytes != nullptr && part_.Write(bytes, length) == length;
        VM_FAULT_POINT("download.part_written");
    }
    if (!written) {
        // A short write leaves bytes of unknown extent behind: no later run may take them up.
        LOG_LINE << "CDownloadItem - cannot write " << partPath_.GetSystemPathString() << kEndLine;
        part_.Close();
        CFileManager::Get().DeleteFile(partPath_);
        saved_ = 0;
        partLost_ = true;
        AbandonProgress();
        return false;
    }
    saved_ += length;
    if (progress_ != nullptr) {
        // A reader sees only bytes the file holds.
        part_.Flush();
        progress_->Publish(saved_);
    }
    if (IsStreamed()) {
        // What is saved lives in the ".part" file only; the rest moves to the front.
        const uint32_t kept = received_ - saved_;
        if (kept == 0) {
            memory_.Clear();
        } else {
            uint8_t* front = memory_.GetWritableData();
            std::memmove(front, front + (saved_ - memoryStart_), kept);
            memory_.Truncate(kept);
        }
        memoryStart_ = saved_;
    }
    return true;
}

bool CDownloadItem::SavePart() {
    const bool saved = FlushPart();
    part_.Close();
    return saved;
}

void CDownloadItem::DeletePart() {
    AbandonProgress();
    part_.Close();
    CFileManager::Get().DeleteFile(partPath_);
    memory_.SetCapacity(0);
    received_ = 0;
    crc_ = 0;
    saved_ = 0;
    memoryStart_ = 0;
    partLost_ = false;
}

bool CDownloadItem::Append(const void* data, uint32_t length) {
    if (length == 0) {
        return true;
    }
    if (memory_.GetCapacity() == 0) {
        memory_.Reserve(InitialReserve());
    }
    if (memory_.Write(data, length) != length) {
        LOG_LINE << "CDownloadItem - no memory for " << length << " more bytes of " << digest_.ToHex() << kEndLine;
        memory_.Truncate(received_ - memoryStart_);
        return false;
    }
    crc_ = crc32_gzip_refl(crc_, static_cast<const unsigned char*>(data), length);
    received_ += length;
    // A file held in memory reaches its ".part" file only at an orderly stop: writing it
    // as it comes would cost a second copy of every byte for files that are gone from the
    // disk a moment later.
    if (!IsStreamed() || partLost_) {
        return true;
    }
    // Whole blocks only, so that a transfer passes the same writes however its bytes
    // were cut on the way.
    while (received_ - saved_ >= update_size::kPartBlock) {
        if (!WritePart(update_size::kPartBlock)) {
            // Without the ".part" file the bytes of an earlier run are gone: this attempt
            // cannot finish. Bytes that all arrived in this attempt finish from memory.
            return memoryStart_ == 0;
        }
    }
    return true;
}

bool CDownloadItem::TakeData(CBuffer& out) {
    if (memoryStart_ == 0 && memory_.GetSize() == received_) {
        part_.Close();
        out.Clear();
        out.Swap(memory_);
        return true;
    }
    if (!SavePart()) {
        return false;
    }
    CBinaryFile file(partPath_, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    file.ReadAll(out);
    return out.GetSize() == received_;
}

bool CDownloadItem::IsComplete() const {
    return crc_ == checksum_ && (size_ == 0 || received_ == size_);
}
