#pragma once

// The manifest of a new build as the update takes it: from the cache file in the game
// folder when it matches the build's two checksums, or from a download, always inflated
// under a size cap and checked against its SHA-1 before it is read.

#include <cstdint>
#include <string>

#include "foundation/files/c_path.h"
#include "launcher/update/update_sizes.h"

class CBuffer;
class CCompressedFile;
class CHash160;
class CHash32;
class CManifest;

// A cache file larger than this cannot hold a manifest within update_size::kMaxManifestSize.
constexpr uint64_t kMaxManifestFileSize = update_size::kMaxManifestSize;

// game folder + "/updater/" + the digest's 40 lower-case hex digits.
CPath GetManifestCachePath(const CPath& gameFolder, const CHash160& digest);
// game folder + "/updater_resume_data/" + the digest's hex digits.
CPath GetManifestStorePath(const CPath& gameFolder, const CHash160& digest);

// Inflates the gzip file into text (replacing its content) with the size cap and checks
// that the SHA-1 of the text equals digest. False when the file does not inflate or the
// digest differs; error then says which.
bool InflateManifest(const CCompressedFile& file, const CHash160& digest, CBuffer& text, std::string& error);

// Takes the cached manifest when the cache file exists, its CRC-32 equals checksum and
// the SHA-1 of its inflated text equals digest: text then holds the manifest text. A
// cache file that fails any check is deleted, so the manifest is downloaded instead.
bool LoadCachedManifest(const CPath& cachePath, const CHash160& digest, const CHash32& checksum, CBuffer& text);

// Reads manifest text into manifest (whose entries it replaces), drops the mod of loose
// files and sorts the entries; the updater and game binaries are the last flagged
// entries in that order. A saved manifest thus reads back as the manifest it was made
// from. A text that does not parse
// leaves the manifest without entries or binaries (the parse error is logged by the XML
// reader). An entry with a size past the 32-bit range is not among the entries but in
// the manifest's refused entries.
void ReadManifestText(const CBuffer& text, CManifest& manifest);

// Whether an entry's path, mod or archive would leave the game folder; name is then the
// first such text.
bool FindUnsafeManifestPath(const CManifest& manifest, std::string& name);

// A dotted version text as one 32-bit number, a byte per piece: "1.2.3.4" gives
// 0x01020304. Each of the first four pieces is read as a decimal number and keeps only
// its low byte; further pieces are ignored; the empty text gives 0. This is how the
// manifest's commands name the builds they apply to.
uint32_t ParseCommandVersion(const std::string& text);
