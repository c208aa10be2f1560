#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "console/c_cvar.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/i_buffer.h"

class IUpdateOwner;

// Holds the encrypted downloads of an update until they are decrypted one at a time, or
// stores them as ".aes" resume files when the update stops first.
class CDecryptionQueue {
public:
    // The key every encrypted file of the download hosts is made with, unless the
    // setting updater_decryptionKey names another (32 hex digits).
    static constexpr const char* kKeyText = "5c09de21b6fe93c0d842e95bc130a6d7";

    // Takes the key from updater_decryptionKey as it is at construction.
    CDecryptionQueue();
    CDecryptionQueue(const CDecryptionQueue&) = delete;
    CDecryptionQueue& operator=(const CDecryptionQueue&) = delete;

    // Appends one received file (initialisation vector, then ciphertext).
    void Push(const CHash160& digest, std::unique_ptr<IBuffer> data);
    bool IsEmpty() const { return queue_.empty(); }
    size_t GetCount() const { return queue_.size(); }

    // Decrypts the oldest file, if any, and removes it from the queue.
    void DecryptStep(IUpdateOwner& owner);
    // Decrypts one file and hands the gzip file to the owner, or fails the update with
    // "Error decrypting file". The file leaves the queue either way (true).
    bool DecryptFile(IUpdateOwner& owner, const CHash160& digest, std::unique_ptr<IBuffer> data);
    // Writes every queued file to gameFolder + "/updater_resume_data/" + digest + ".aes"
    // and empties the queue, so the next run decrypts them without a transfer.
    void SaveEncryptedDownloads(const CPath& gameFolder);

    const CHash128& GetKey() const { return key_; }

    // Where a stored encrypted download of the digest lives.
    static CPath GetStoredPath(const CPath& gameFolder, const CHash160& digest);

private:
    std::deque<std::pair<CHash160, std::unique_ptr<IBuffer>>> queue_;
    CHash128 key_;
};

// The download key as a setting, so a release can change it without a new program.
extern CCvarString updater_decryptionKey;
