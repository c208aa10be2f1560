/*
 * Decrypts received files in the order they were queued and hands each result to the update owner.
 * An entry either holds its bytes in memory, decrypted whole in one call, or names a file on disk,
 * decrypted piece by piece over repeated calls. The piecewise state in work_ belongs to the front
 * entry, so that entry leaves the queue only once the state is finished or dropped. When the
 * update stops early, the entries still queued are written or moved to resume files instead.
 */
#include "launcher/update/c_decryptionqueue.h"

#include <algorithm>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/file_system.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/update_sizes.h"

CCvarString updater_decryptionKey("updater_decryptionKey", CDecryptionQueue::kKeyText);

namespace {

constexpr const char* kDecryptError = "Error decrypting file";

}  // namespace

CDecryptionQueue::CDecryptionQueue() {
    key_.FromHex(updater_decryptionKey.value);
}

CDecryptionQueue::~CDecryptionQueue() {
    DropStoredWork();
}

void CDecryptionQueue::Push(const CHash160& digest, std::unique_ptr<IBuffer> data) {
    queue_.push_back(SEntry{digest, std::move(data), std::string()});
}

void CDecryptionQueue::PushStored(const CHash160& digest, const CPath& path) {
    queue_.push_back(SEntry{digest, nullptr, path.GetSystemPathString()});
}

uint64_t CDecryptionQueue::GetBytesHeld() const {
    uint64_t held = 0;
    for (const SEntry& entry : queue_) {
        // A stored entry counts as zero, even while its piece buffers are in use.
        held += entry.data != nullptr ? entry.data->GetSize() : 0;
    }
    return held;
}

void CDecryptionQueue::DecryptStep(IUpdateOwner& owner) {
    if (queue_.empty()) {
        return;
    }
    // An entry with neither data nor a path falls through to DecryptFile, which fails the update.
    if (queue_.front().data == nullptr && !queue_.front().stored.empty()) {
        StepStored(owner, queue_.front());
        return;
    }
    // The entry is taken out before the owner is called, so the owner sees a queue without it.
    SEntry front = std::move(queue_.front());
    queue_.pop_front();
    DecryptFile(owner, front.digest, std::move(front.data));
}

bool CDecryptionQueue::DecryptFile(IUpdateOwner& owner, const CHash160& digest, std::unique_ptr<IBuffer> data) {
    owner.Log("Decrypting " + digest.ToHex());
    auto plain = std::make_unique<CBuffer>();
    bool decrypted = false;
    if (data != nullptr && data->IsBuffer()) {
        const CEncryptedBuffer encrypted(data->GetData(), data->GetSize(), false);
        decrypted = encrypted.Decrypt(*plain, key_.GetData());
    }
    // The received bytes are no longer needed either way.
    data.reset();
    if (!decrypted) {
        owner.Fail(kDecryptError, false);
        return true;
    }
    owner.OnFileReady(digest, std::make_unique<CCompressedFile>(std::move(plain)));
    return true;
}

void CDecryptionQueue::StepStored(IUpdateOwner& owner, SEntry& entry) {
    const CPath source(entry.stored, CPath::kSystem);
    // Dropping the work first closes the source before it is deleted. The pop destroys entry, so
    // callers must return at once.
    auto fail = [&] {
        DropStoredWork();
        // The bytes do not decrypt: they are of no use to a later run either.
        CFileManager::Get().DeleteFile(source);
        queue_.pop_front();
        owner.Fail(kDecryptError, false);
    };
    if (work_ == nullptr) {
        owner.Log("Decrypting " + entry.digest.ToHex());
        work_ = std::make_unique<SStoredWork>();
        work_->outputPath = entry.stored + ".gz";
        uint8_t iv[CEncryptedBuffer::kIVSize];
        // A file too short to hold the initialisation vector fails here, which keeps the
        // subtraction below from wrapping around.
        if (!work_->source.Open(source, IFile::READ) ||
            work_->source.Read(iv, CEncryptedBuffer::kIVSize) != CEncryptedBuffer::kIVSize ||
            !work_->cipher.Begin(key_.GetData(), iv) ||
            !work_->output.Open(CPath(work_->outputPath, CPath::kSystem), IFile::WRITE | IFile::TRUNCATE)) {
            fail();
            return;
        }
        work_->left = work_->source.GetLength() - CEncryptedBuffer::kIVSize;
    }
    std::vector<uint8_t>& in = work_->in;
    std::vector<uint8_t>& out = work_->out;
    in.resize(update_size::kDecryptStep);
    // The extra room is for bytes the cipher held back from an earlier piece.
    out.resize(update_size::kDecryptStep + CEncryptedBuffer::kIVSize);
    // With two and a half steps left, three calls read one, one and half a step, and the third
    // also finishes the file. A length of zero goes straight to Finish.
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(update_size::kDecryptStep, work_->left));
    uint32_t produced = 0;
    if (length > 0 && (work_->source.Read(in.data(), length) != length ||
                       !work_->cipher.Update(in.data(), length, out.data(), produced) ||
                       work_->output.Write(out.data(), produced) != produced)) {
        fail();
        return;
    }
    work_->left -= length;
    if (work_->left > 0) {
        return;
    }
    if (!work_->cipher.Finish(out.data(), produced) || work_->output.Write(out.data(), produced) != produced) {
        fail();
        return;
    }
    // Buffered bytes may fail to reach the disk only now, so the position is checked after the
    // flush and before the close.
    work_->output.Flush();
    const bool written = work_->output.TellWrite() >= 0;
    work_->output.Close();
    work_->source.Close();
    if (!written) {
        fail();
        return;
    }
    // The path is copied out before the reset frees it. With work_ empty, DropStoredWork can no
    // longer delete the finished output.
    const CPath output(work_->outputPath, CPath::kSystem);
    work_.reset();
    // The download stays as a stored one until the update ends (its resume folder goes
    // then): a stop before its content is written lets the next run decrypt it again
    // without a transfer.
    const std::string kept = entry.stored.substr(0, entry.stored.rfind('/') + 1) + entry.digest.ToHex() + ".aes";
    // A failed move costs the next run a transfer but does not fail this update.
    if (kept != entry.stored && !MoveFileReplacing(entry.stored, kept, false)) {
        CFileManager::Get().DeleteFile(source);
    }
    // Copied because the pop destroys entry.
    const CHash160 digest = entry.digest;
    queue_.pop_front();
    // The gzip file is the owner's now.
    owner.OnFileStored(digest, output);
}

void CDecryptionQueue::DropStoredWork() {
    if (work_ == nullptr) {
        return;
    }
    work_->source.Close();
    work_->output.Close();
    CFileManager::Get().DeleteFile(CPath(work_->outputPath, CPath::kSystem));
    work_.reset();
}

void CDecryptionQueue::SaveEncryptedDownloads(const CPath& gameFolder) {
    // Closes the front's source file before the loop moves it.
    DropStoredWork();
    while (!queue_.empty()) {
        SEntry& entry = queue_.front();
        const CPath path = GetStoredPath(gameFolder, entry.digest);
        if (entry.data != nullptr && entry.data->IsBuffer()) {
            // A torn file would be taken for a whole download by the next run.
            if (!CFileManager::Get().WriteFileAtomically(path, entry.data->GetData(), entry.data->GetSize())) {
                LOG_LINE << "CDecryptionQueue - could not store " << path.GetSystemPathString() << kEndLine;
            }
        } else if (!entry.stored.empty() && entry.stored != path.GetSystemPathString() &&
                   !MoveFileReplacing(entry.stored, path.GetSystemPathString())) {
            LOG_LINE << "CDecryptionQueue - could not store " << path.GetSystemPathString() << kEndLine;
        }
        // The entry goes even when storing it failed; otherwise the loop would not end.
        queue_.pop_front();
    }
}

CPath CDecryptionQueue::GetStoredPath(const CPath& gameFolder, const CHash160& digest) {
    // StepStored builds the same file name for a decrypted download, so the two must change
    // together.
    return gameFolder + "/updater_resume_data/" + digest.ToHex() + ".aes";
}
