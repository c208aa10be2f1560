#include "launcher/update/manifest_fetch.h"

#include <cctype>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"

namespace {

// One piece of a version text read as a 32-bit strtoul reads it: leading blanks, an
// optional sign, decimal digits up to the first other character; a magnitude beyond 32
// bits saturates, a minus sign negates modulo 2^32.
uint32_t ReadVersionPiece(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
        if (magnitude > UINT32_MAX) {
            saturated = true;
            magnitude = UINT32_MAX;
        }
    }
    if (saturated) {
        return UINT32_MAX;
    }
    const uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

}  // namespace

CPath GetManifestCachePath(const CPath& gameFolder, const CHash160& digest) {
    return gameFolder + "/updater/" + digest.ToHex();
}

CPath GetManifestStorePath(const CPath& gameFolder, const CHash160& digest) {
    return gameFolder + "/updater_resume_data/" + digest.ToHex();
}

bool InflateManifest(const CCompressedFile& file, const CHash160& digest, CBuffer& text, std::string& error) {
    text.Clear();
    if (!file.Decompress(text, false, update_size::kMaxManifestSize)) {
        text.Clear();
        error = "Manifest does not inflate";
        return false;
    }
    CHash160 actual;
    actual.ComputeSHA1(text.GetData(), text.GetSize());
    if (!(actual == digest)) {
        error = "Manifest hash does not match";
        return false;
    }
    return true;
}

bool LoadCachedManifest(const CPath& cachePath, const CHash160& digest, const CHash32& checksum, CBuffer& text) {
    CFileManager& files = CFileManager::Get();
    if (!files.FileExists(cachePath)) {
        return false;
    }
    bool taken = false;
    {
        CBinaryFile file(cachePath, IFile::READ);
        if (file.IsOpen() && file.GetLength() <= kMaxManifestFileSize) {
            auto bytes = std::make_unique<CBuffer>();
            file.ReadAll(*bytes);
            CHash32 crc;
            crc.ComputeCRC32(bytes->GetData(), bytes->GetSize());
            if (crc == checksum) {
                const CCompressedFile gzip(std::move(bytes));
                std::string error;
                taken = gzip.IsValid() && InflateManifest(gzip, digest, text, error);
            }
        }
    }
    if (!taken) {
        text.Clear();
        files.DeleteFile(cachePath);
    }
    return taken;
}

void ReadManifestText(const CBuffer& text, CManifest& manifest) {
    RegisterManifestProcessors();
    manifest.entries.clear();
    manifest.preUpdateCommands.clear();
    manifest.postUpdateCommands.clear();
    manifest.refusedEntries.clear();
    CManifest* target = &manifest;
    CXMLManager::Get().ProcessBuffer(text, "manifest", &target);
    // A loose file lies in the game folder itself: a mod means nothing for it, and the
    // saved manifest does not carry one. Kept, it would order the entries differently
    // than the saved manifest does.
    for (CManifestEntry& entry : manifest.entries) {
        if (entry.archive.empty()) {
            entry.mod.clear();
        }
    }
    manifest.SortFiles();
    // The document names its binaries by flags, and the last flagged entry wins. A
    // manifest that flags several would name another binary once it is saved in sorted
    // order and read again, so the binaries are taken from the sorted entries.
    manifest.updaterBinary.clear();
    manifest.gameBinary.clear();
    for (const CManifestEntry& entry : manifest.entries) {
        if (entry.HasFlag(CManifestEntry::kUpdaterBin)) {
            manifest.SetUpdaterBinary(entry.path);
        }
        if (entry.HasFlag(CManifestEntry::kGameBin)) {
            manifest.SetGameBinary(entry.path);
        }
    }
}

bool FindUnsafeManifestPath(const CManifest& manifest, std::string& name) {
    for (const CManifestEntry& entry : manifest.entries) {
        if (!entry.HasSafePaths()) {
            if (!CManifestEntry::IsSafeRelativePath(entry.path)) {
                name = entry.path;
            } else if (!entry.mod.empty() && !CManifestEntry::IsSafeRelativePath(entry.mod)) {
                name = entry.mod;
            } else {
                name = entry.archive;
            }
            return true;
        }
    }
    return false;
}

uint32_t ParseCommandVersion(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    const std::vector<std::string> pieces = SplitString(".", text);
    uint32_t value = 0;
    for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
        value |= (ReadVersionPiece(pieces[i]) & 0xFFu) << (8 * (3 - i));
    }
    return value;
}
