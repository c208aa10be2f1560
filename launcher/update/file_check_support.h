#pragma once

// Small pieces the file check and the archive set share: the digest of a file's
// content read straight from its compressed form, and the text of an outside path
// made safe to put in a log line.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/update/update_sizes.h"

class CBuffer;
class CCompressedFile;
class CHash160;
class CPartProgress;

// SHA-1 of the file's uncompressed content. Stored bytes are hashed where they lie;
// deflated bytes are inflated through scratch, a window reused from call to call, so
// nothing the size of the file is allocated. False when the bytes are missing or the
// stream is damaged or does not give exactly the stated size. Deflated bytes are read by
// zlib's rules, as the game reads them: whatever passes here may be kept as it lies.
bool ComputeContentSHA1(const CCompressedFile& file, CBuffer& scratch, CHash160& out);

// How inflating a stored download into new files went.
enum class EStoredInflate { kDone, kReadFailed, kDamaged, kOpenFailed, kWriteFailed, kAbandoned, kDecryptFailed };

// The inflations below look at stop (when given) before every window: once it is set they
// end within a window, remove their targets and answer kAbandoned, so that whoever waits
// for them never waits for the rest of a large file.

// The pieces the windowed inflaters below work in: each call of the inflater fills at most window
// bytes of content, and the compressed bytes are taken at most read bytes at a time. The
// defaults are what an update uses; the outcome never depends on them.
struct SInflatePieces {
    uint32_t window = update_size::kInflatePiece;
    uint32_t read = update_size::kInflatePiece;
    // When given, raised by the length of each piece of content as it goes to the targets
    // (before it is written, so it is never below what they hold): how far the inflation
    // has come, for whoever shows the progress of the work.
    std::atomic<uint64_t>* written = nullptr;
};

// Where the data of a gzip file lies, whether it is deflated or stored (the content itself),
// the CRC-32 of its content, and the CRC-32 of the data as it lies in the file, taken from
// the very bytes that were inflated and checked: what a copy of the data must read back as.
struct SGzipExtent {
    uint64_t dataOffset = 0;
    uint64_t dataLength = 0;
    uint32_t crc = 0;
    uint32_t dataCrc = 0;
    bool stored = false;
};

// Inflates the gzip file at sourcePath (a system path) into each of the targets (system
// paths of new files, emptied first), one window at a time, so that memory does not grow
// with the file; content gets the SHA-1 of what was inflated. The gzip trailer's CRC-32 and
// size are checked, and the content must be exactly expectedSize bytes (kDamaged). A stored
// member (method byte 0) is taken as a file in memory takes it: its header is ten bytes,
// and everything between it and the trailer is the content. With extent, the file must
// also be exactly one gzip member, and extent tells where its data lies (so that it can be
// copied into an archive as it is); its deflated data is then read by zlib's rules, as the
// game will read the copy.
EStoredInflate InflateStoredFile(const std::string& sourcePath, const std::vector<std::string>& targets,
                                 uint64_t expectedSize, CHash160& content, const std::atomic<bool>* stop = nullptr,
                                 SGzipExtent* extent = nullptr, SInflatePieces pieces = {});

// The length of the gzip header at the front of data (its optional fields included); 0
// when data does not begin with a whole gzip header of a deflated member.
uint64_t GzipHeaderLength(const uint8_t* data, uint64_t length);

// The same for a ".part" file that its transfer is still writing: bytes are inflated as
// progress publishes them, the reader waiting in between. When the transfer gives its
// bytes up (or a damaged stream turns out to be the transfer's fault rather than the
// file's), the targets are removed and the result is kAbandoned; the ".part" file is
// never touched. With decryptKey (16 bytes) the file is an encrypted download (a 16-byte
// initialisation vector, then AES-128-CBC ciphertext with PKCS#7 padding) decrypted as it
// is read; the whole file must decrypt, or the result is kDecryptFailed. With extent (for
// a file that is not encrypted), the complete file must be exactly one gzip member, and
// extent tells where its deflated data lies, as with InflateStoredFile.
EStoredInflate InflateGrowingFile(const std::string& sourcePath, CPartProgress& progress,
                                  const std::vector<std::string>& targets, uint64_t expectedSize, CHash160& content,
                                  const std::atomic<bool>* stop = nullptr, SInflatePieces pieces = {},
                                  const uint8_t* decryptKey = nullptr, SGzipExtent* extent = nullptr);

// The same for a file in memory: a deflated file's content goes into the targets, whole up
// to update_size::kWholeInflateLimit and a window at a time above it; a stored file is written as it
// lies. The content must be exactly the stated size and have the stated CRC-32 (kDamaged).
EStoredInflate InflateToFiles(const CCompressedFile& file, const std::vector<std::string>& targets, CHash160& content,
                              const std::atomic<bool>* stop = nullptr, SInflatePieces pieces = {});

// The text with every control byte (a NUL included) shown as '?', for log lines about
// paths that came from outside.
std::string PrintablePathText(const std::string& text);
