#include "launcher/update/c_decryptionqueue.h"

#include "foundation/archives/c_compressedfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "launcher/update/i_updateowner.h"

CCvarString updater_decryptionKey("updater_decryptionKey", CDecryptionQueue::kKeyText);

CDecryptionQueue::CDecryptionQueue() {
    key_.FromHex(updater_decryptionKey.value);
}

void CDecryptionQueue::Push(const CHash160& digest, std::unique_ptr<IBuffer> data) {
    queue_.emplace_back(digest, std::move(data));
}

void CDecryptionQueue::DecryptStep(IUpdateOwner& owner) {
    if (queue_.empty()) {
        return;
    }
    auto front = std::move(queue_.front());
    queue_.pop_front();
    DecryptFile(owner, front.first, std::move(front.second));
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
        owner.Fail("Error decrypting file", false);
        return true;
    }
    owner.OnFileReady(digest, std::make_unique<CCompressedFile>(std::move(plain)));
    return true;
}

void CDecryptionQueue::SaveEncryptedDownloads(const CPath& gameFolder) {
    while (!queue_.empty()) {
        auto& [digest, data] = queue_.front();
        if (data != nullptr && data->IsBuffer()) {
            const CPath path = GetStoredPath(gameFolder, digest);
            // A torn file would be taken for a whole download by the next run.
            if (!CFileManager::Get().WriteFileAtomically(path, data->GetData(), data->GetSize())) {
                LOG_LINE << "CDecryptionQueue - could not store " << path.GetSystemPathString() << kEndLine;
            }
        }
        queue_.pop_front();
    }
}

CPath CDecryptionQueue::GetStoredPath(const CPath& gameFolder, const CHash160& digest) {
    return gameFolder + "/updater_resume_data/" + digest.ToHex() + ".aes";
}
