#pragma once

#include <cstdint>
#include <memory>

#include "foundation/c_binaryfile.h"
#include "foundation/c_hash160.h"
#include "foundation/c_path.h"

class CBuffer;
class CUpdateDownloader;

// One file of an update on its way from the download hosts: what it must turn out to be,
// how often it failed, and its ".part" file, which receives the bytes as they arrive
// together with their running CRC-32, so an interrupted transfer resumes in a later run.
class CDownloadItem {
public:
    // The most bytes accepted for a file whose size is not known (the manifest).
    static constexpr uint32_t kUnknownSizeLimit = 256u * 1024u * 1024u;

    CDownloadItem(CUpdateDownloader* owner, const CHash160& digest, uint32_t checksum, uint32_t size,
                  bool encrypted, const CPath& partPath);
    CDownloadItem(const CDownloadItem&) = delete;
    CDownloadItem& operator=(const CDownloadItem&) = delete;

    // Takes up the ".part" file of an earlier run: its size and CRC-32 become the item's.
    // False (nothing taken) when there is none or it does not open or read.
    bool LoadPart();
    // Opens the ".part" file for appending (made when missing).
    bool OpenPart();
    void ClosePart() { part_.Close(); }
    // Empties the ".part" file: the next attempt starts from the first byte.
    bool TruncatePart();
    // Removes the ".part" file.
    void DeletePart();
    // Appends to the open ".part" file; false when the file did not take all bytes.
    bool Append(const void* data, uint32_t length);
    // Reads the whole ".part" file into out; false unless exactly the received bytes came.
    bool ReadPart(CBuffer& out);

    // Whether the bytes held are the whole file: the checksum matches and, where the size
    // is known, so does the count.
    bool IsComplete() const;
    // The most bytes this file may bring.
    uint32_t GetLimit() const { return size_ != 0 ? size_ : kUnknownSizeLimit; }

    CUpdateDownloader* GetOwner() const { return owner_; }
    const CHash160& GetDigest() const { return digest_; }
    uint32_t GetChecksum() const { return checksum_; }
    uint32_t GetSize() const { return size_; }
    bool IsEncrypted() const { return encrypted_; }
    const CPath& GetPartPath() const { return partPath_; }
    // Bytes held in the ".part" file and their CRC-32.
    uint32_t GetReceived() const { return received_; }
    uint32_t GetCRC() const { return crc_; }

    uint32_t retries = 0;
    // Set by the write callback when more bytes came than the file may have.
    bool overflowed = false;

private:
    CUpdateDownloader* owner_;
    CHash160 digest_;
    uint32_t checksum_;
    uint32_t size_;
    bool encrypted_;
    CPath partPath_;
    CBinaryFile part_;
    uint32_t received_ = 0;
    uint32_t crc_ = 0;
};
