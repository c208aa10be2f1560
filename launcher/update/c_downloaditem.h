#pragma once

#include <cstdint>
#include <memory>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/update_sizes.h"

class CPartProgress;
class CUpdateDownloader;

// One file of an update on its way from the download hosts: what it must turn out to be,
// how often it failed, and the bytes received so far with their running CRC-32. The bytes
// of the current attempt are kept in memory, so a finished file is handed on without
// touching the disk; they reach the ".part" file at every orderly stop, so an interrupted
// transfer resumes in a later run. A large file is streamed: it reaches its ".part" file
// in blocks as it arrives, only its last unsaved block is in memory, and the finished
// file is handed on as its ".part" file.
class CDownloadItem {
public:
    CDownloadItem(CUpdateDownloader* owner, const CHash160& digest, uint32_t checksum, uint32_t size,
                  bool encrypted, const CPath& partPath);
    // Abandons a progress that was not completed.
    ~CDownloadItem();
    CDownloadItem(const CDownloadItem&) = delete;
    CDownloadItem& operator=(const CDownloadItem&) = delete;

    // Takes up the ".part" file of an earlier run: its size and CRC-32 become the item's.
    // False (nothing taken) when there is none or it does not open or read.
    bool LoadPart();
    // Writes the bytes still in memory to the ".part" file. False when the file did not
    // take them; the ".part" file is then removed, as its content is no longer known.
    bool FlushPart();
    // An orderly stop: flushes and closes the ".part" file, which keeps every received
    // byte for the next run. False when the bytes could not be kept.
    bool SavePart();
    // Closes the ".part" file without writing what is still in memory.
    void ClosePart() { part_.Close(); }
    // Removes the ".part" file and forgets every received byte, in memory and on disk:
    // the next attempt starts from the first byte.
    void DeletePart();
    // Takes len received bytes; false when they could not be kept (a failed write of the
    // ".part" file while resuming, or no memory for them).
    bool Append(const void* data, uint32_t length);
    // The whole received file: the memory of this attempt when it holds every byte (the
    // memory then moves to out), otherwise the ".part" file read back after a flush.
    // False unless exactly the received bytes came.
    bool TakeData(CBuffer& out);

    // Publishes what reaches the ".part" file to progress from now on (the bytes already
    // there at once); a reader may then follow the file while it arrives. The item
    // abandons the progress when its bytes are dropped or it goes without CompletePart.
    void SetPartProgress(std::shared_ptr<CPartProgress> progress);
    bool HasPartProgress() const { return progress_ != nullptr; }
    // The transfer ended with every byte good: the rest goes to the ".part" file, which
    // is closed and now the reader's. False (and the progress abandoned) when the bytes
    // could not be kept.
    bool CompletePart();

    // Whether the file goes to its ".part" file as it arrives, rather than to memory.
    bool IsStreamed() const { return size_ > update_size::kStreamAbove; }

    // Whether the bytes held are the whole file: the checksum matches and, where the size
    // is known, so does the count.
    bool IsComplete() const;
    // The most bytes this file may bring.
    uint32_t GetLimit() const { return size_ != 0 ? size_ : update_size::kUnknownSizeLimit; }

    CUpdateDownloader* GetOwner() const { return owner_; }
    const CHash160& GetDigest() const { return digest_; }
    uint32_t GetChecksum() const { return checksum_; }
    uint32_t GetSize() const { return size_; }
    bool IsEncrypted() const { return encrypted_; }
    const CPath& GetPartPath() const { return partPath_; }
    // Bytes received (in the ".part" file or in memory) and their CRC-32.
    uint32_t GetReceived() const { return received_; }
    uint32_t GetCRC() const { return crc_; }
    // Bytes that have reached the ".part" file.
    uint32_t GetSaved() const { return saved_; }

    uint32_t retries = 0;
    // Set by the write callback when more bytes came than the file may have.
    bool overflowed = false;

private:
    // Tells a reader that the bytes it follows are void, and forgets it.
    void AbandonProgress();
    // Writes the first length unsaved bytes to the ".part" file; false (and the ".part"
    // file gone) when the file did not take them.
    bool WritePart(uint32_t length);
    // The storage to set aside before the first byte of an attempt.
    uint32_t InitialReserve() const;

    CUpdateDownloader* owner_;
    CHash160 digest_;
    uint32_t checksum_;
    uint32_t size_;
    bool encrypted_;
    CPath partPath_;
    CBinaryFile part_;
    uint32_t received_ = 0;
    uint32_t crc_ = 0;
    // memory_ holds the received bytes from memoryStart_ on (the bytes before it came
    // from an earlier run and live only in the ".part" file); the first saved_ received
    // bytes are in the ".part" file.
    CBuffer memory_;
    uint32_t memoryStart_ = 0;
    uint32_t saved_ = 0;
    // Set after a failed write: this attempt keeps its bytes in memory only.
    bool partLost_ = false;
    // Where a reader of the ".part" file learns how far it has grown.
    std::shared_ptr<CPartProgress> progress_;
};
