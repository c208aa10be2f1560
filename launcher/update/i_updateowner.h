#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/files/c_path.h"

class CCompressedFile;
class CHash160;
class IBuffer;
class CPartProgress;

// What the update's workers (the downloader and the decryption queue) need of the update
// that owns them: its game folder, the hand-over of finished files, failure and logging,
// and the program-wide error box, check log and analytics events.
class IUpdateOwner {
public:
    virtual ~IUpdateOwner() = default;

    // The folder the update fills; resume files live in its "updater_resume_data".
    virtual CPath GetGameFolder() const = 0;
    // A downloaded encrypted file waits for its decryption.
    virtual void QueueDecrypt(const CHash160& digest, std::unique_ptr<IBuffer> data) = 0;
    // A large encrypted download waits for its decryption in the file at path, which is
    // the owner's from now on. Unless overridden it is read into memory, removed and
    // handed to QueueDecrypt.
    virtual void QueueDecryptStored(const CHash160& digest, const CPath& path);
    // A file has arrived in gzip form (download or decryption).
    virtual void OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) = 0;
    // A large download has arrived in gzip form as the file at path (a ".part" file),
    // which is the owner's from now on. Unless overridden it is read into memory, removed
    // and handed to OnFileReady.
    virtual void OnFileStored(const CHash160& digest, const CPath& path);
    // A large download is about to arrive as the ".part" file at path: the owner may read
    // it while it arrives. It answers the progress the transfer publishes to (and the
    // complete file is then the owner's, with no OnFileStored), or null (the default) to
    // take the file through OnFileStored.
    // An encrypted file is decrypted as it is read.
    virtual std::shared_ptr<CPartProgress> FollowPart(const CHash160& digest, const CPath& path, bool encrypted);
    // The bytes of received files that still wait to be written: downloads start only
    // while these stay below a limit.
    virtual uint64_t GetBytesAwaitingWrite() const { return 0; }
    // A kept file has been read back from the installed game; it was checked on the way.
    virtual void OnKeptFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file);
    // Ends the update with a failure text.
    virtual void Fail(const std::string& text, bool fromExtraction) = 0;
    // One line of the update log.
    virtual void Log(const std::string& text) = 0;

    // The update error box with its code; it ends the run.
    virtual void ShowUpdateError(int32_t code);
    // One line of "../check.log".
    virtual void WriteCheckLogLine(const std::string& text);
    // One analytics event with an empty description.
    virtual void PostEvent(const std::string& eid, const std::string& src);
};
