/*
 * Gives IUpdateOwner's plain behaviour: messages go to the program's global functions, and stored
 * files are turned into in-memory ones. OnFileStored and OnKeptFileReady both end in OnFileReady,
 * while QueueDecryptStored ends in QueueDecrypt.
 */
#include "launcher/update/i_updateowner.h"

#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/streams/c_buffer.h"

#include "launcher/analytics_session.h"
#include "launcher/c_appcore.h"

// The leading :: picks the global function; without it the method would call itself.
void IUpdateOwner::ShowUpdateError(int32_t code) {
    ::ShowUpdateError(code);
}

void IUpdateOwner::WriteCheckLogLine(const std::string& text) {
    ::WriteCheckLogLine(text);
}

void IUpdateOwner::PostEvent(const std::string& eid, const std::string& src) {
    ::PostEvent(eid, src, std::string());
}

void IUpdateOwner::OnFileStored(const CHash160& digest, const CPath& path) {
    auto data = std::make_unique<CBuffer>();
    {
        // The inner block ends the reader's life before the file is deleted below.
        CBinaryFile file(path, IFile::READ);
        file.ReadAll(*data);
    }
    CFileManager::Get().DeleteFile(path);
    OnFileReady(digest, std::make_unique<CCompressedFile>(std::move(data)));
}

void IUpdateOwner::QueueDecryptStored(const CHash160& digest, const CPath& path) {
    auto data = std::make_unique<CBuffer>();
    {
        CBinaryFile file(path, IFile::READ);
        file.ReadAll(*data);
    }
    CFileManager::Get().DeleteFile(path);
    QueueDecrypt(digest, std::move(data));
}

// Null tells the caller that nobody follows the part while it is being written.
std::shared_ptr<CPartProgress> IUpdateOwner::FollowPart(const CHash160&, const CPath&, bool) {
    return nullptr;
}

void IUpdateOwner::OnKeptFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) {
    OnFileReady(digest, std::move(file));
}
