#pragma once

#include <cstdint>
#include <string>

#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"

// One file of a game build as the manifest lists it: where it lives, its sizes,
// checksums and digest, and what kind of file it is.
class CManifestEntry {
public:
    // Flag bits.
    static constexpr uint32_t kEncrypted = 0x01;
    static constexpr uint32_t kExec = 0x02;
    static constexpr uint32_t kDecompress = 0x04;
    static constexpr uint32_t kUpdater = 0x08;
    static constexpr uint32_t kUpdaterBin = 0x10;
    static constexpr uint32_t kGameBin = 0x20;

    // Each flag with its attribute name, in the order the manifest writes them.
    struct FlagName {
        uint32_t flag;
        const char* name;
    };
    static constexpr FlagName kFlagNames[] = {
        {kEncrypted, "encrypted"}, {kExec, "exec"},           {kDecompress, "decompress"},
        {kUpdater, "updater"},     {kUpdaterBin, "updaterbin"}, {kGameBin, "gamebin"},
    };

    // The file's path: inside its archive, or in the game folder for a loose file.
    std::string path;
    // The archive that holds the file, without number and extension; empty for a loose file.
    std::string archive;
    // The folder of the archive's mod.
    std::string mod;
    uint32_t uncompressedSize = 0;
    // Size of the file's gzip form.
    uint32_t size = 0;
    // CRC-32 of the file's gzip form.
    CHash32 checksum;
    // SHA-1 of the file's uncompressed content.
    CHash160 hash;
    std::string version;
    uint32_t flags = 0;
    // CRC-32 of the uncompressed content as an archive directory records it; 0 when not given.
    CHash32 sc;

    bool HasFlag(uint32_t flag) const { return (flags & flag) != 0; }

    // Whether the entry's path, and its mod and archive when given, are safe to
    // join to the game folder (see IsSafeRelativePath). Manifests come from the
    // network: nothing may be touched for an entry that fails this.
    bool HasSafePaths() const;

    // Whether text names a place inside whatever folder it is joined to: not
    // empty, not absolute (no leading '/' nor a leading '~', '#', '@' or ':',
    // which root framework paths elsewhere), no ".." segment, no backslash (a
    // separator once paths are normalised) and no zero byte.
    static bool IsSafeRelativePath(const std::string& text);

    bool operator==(const CManifestEntry& other) const = default;
};
