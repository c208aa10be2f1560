#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/c_cvar.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/i_buffer.h"

class IUpdateOwner;

// Holds the encrypted downloads of an update until they are decrypted one at a time, or
// stores them as ".aes" resume files when the update stops first. A small download waits
// in memory and is decrypted in one step; a large one waits in its file and is decrypted
// into a gzip file beside it a piece per step, so that neither its size in memory nor the
// time of one step grows with the file. A large download stays as its ".aes" file once
// decrypted, for a next run should this one stop before the content is written.
class CDecryptionQueue {
public:
    // The key every encrypted file of the download hosts is made with, unless the
    // setting updater_decryptionKey names another (32 hex digits).
    static constexpr const char* kKeyText = "5c09de21b6fe93c0d842e95bc130a6d7";

    // Takes the key from updater_decryptionKey as it is at construction.
    CDecryptionQueue();
    ~CDecryptionQueue();
    CDecryptionQueue(const CDecryptionQueue&) = delete;
    CDecryptionQueue& operator=(const CDecryptionQueue&) = delete;

    // Appends one received file (initialisation vector, then ciphertext).
    void Push(const CHash160& digest, std::unique_ptr<IBuffer> data);
    // Appends one received file that waits in the file at path, which is the queue's
    // from now on.
    void PushStored(const CHash160& digest, const CPath& path);
    bool IsEmpty() const { return queue_.empty(); }
    size_t GetCount() const { return queue_.size(); }
    // The bytes the queue holds in memory.
    uint64_t GetBytesHeld() const;

    // Decrypts the oldest file, if any, and removes it from the queue; a stored file
    // takes one piece per step and leaves the queue with its last.
    void DecryptStep(IUpdateOwner& owner);
    // Decrypts one file and hands the gzip file to the owner, or fails the update with
    // "Error decrypting file". The file leaves the queue either way (true).
    bool DecryptFile(IUpdateOwner& owner, const CHash160& digest, std::unique_ptr<IBuffer> data);
    // Writes every queued file to gameFolder + "/updater_resume_data/" + digest + ".aes"
    // and empties the queue, so the next run decrypts them without a transfer. A stored
    // file is moved there; what was decrypted of it is dropped.
    void SaveEncryptedDownloads(const CPath& gameFolder);

    const CHash128& GetKey() const { return key_; }

    // Where a stored encrypted download of the digest lives.
    static CPath GetStoredPath(const CPath& gameFolder, const CHash160& digest);

private:
    struct SEntry {
        CHash160 digest;
        std::unique_ptr<IBuffer> data;
        // The system path of a stored download (data is then null).
        std::string stored;
    };
    // The stored download being decrypted: its file, the gzip file it becomes, the cipher.
    struct SStoredWork {
        CBinaryFile source;
        CBinaryFile output;
        std::string outputPath;
        CDecryptStream cipher;
        uint64_t left = 0;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    // One piece of the stored front file, which leaves the queue with its last piece.
    void StepStored(IUpdateOwner& owner, SEntry& entry);
    // Drops the decryption under way and what it wrote.
    void DropStoredWork();

    std::deque<SEntry> queue_;
    std::unique_ptr<SStoredWork> work_;
    CHash128 key_;
};

// The download key as a setting, so a release can change it without a new program.
extern CCvarString updater_decryptionKey;
