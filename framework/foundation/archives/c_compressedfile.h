#pragma once

#include <cstdint>
#include <memory>

#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_bufferview.h"

class CBinaryFile;
class CBuffer;
class CPath;
class IBuffer;

// One file held in compressed form in memory: either a whole gzip image as the download
// hosts deliver it, or the bare compressed bytes of one archive entry. It compresses,
// decompresses with an optional CRC-32 check, writes itself out as a gzip file, and
// answers the size and CRC-32 of its gzip form without building that form.
class CCompressedFile {
public:
    static constexpr int32_t kMethodStored = 0;   // the bytes are the file itself
    static constexpr int32_t kMethodDeflate = 1;  // a raw deflate stream

    static constexpr int32_t kModeBare = 0;  // the buffer holds the compressed bytes only
    static constexpr int32_t kModeGzip = 1;  // the buffer holds header, data and trailer

    // Compression level codes.
    static constexpr int32_t kLevelNone = 0;
    static constexpr int32_t kLevelDefault = 1;
    static constexpr int32_t kLevelFastest = 2;
    static constexpr int32_t kLevelBest = 3;

    static constexpr uint32_t kGzipHeaderSize = 10;
    static constexpr uint32_t kGzipTrailerSize = 8;
    static constexpr uint32_t kGzipOverhead = kGzipHeaderSize + kGzipTrailerSize;

    // No limit beyond the stated uncompressed size.
    static constexpr uint32_t kNoSizeLimit = UINT32_MAX;

    // No buffer, every number 0.
    CCompressedFile() = default;
    // Takes a whole gzip image and reads its header and trailer (a failure is logged;
    // such an object then refuses to decompress).
    explicit CCompressedFile(std::unique_ptr<IBuffer> gzipImage);
    // Takes bare compressed bytes with what describes them.
    CCompressedFile(std::unique_ptr<IBuffer> data, int32_t method, CHash32 crc, uint32_t uncompressedSize);
    // Compresses the source's bytes into a new buffer of the given shape.
    CCompressedFile(int32_t method, const IBuffer& source, int32_t levelCode, int32_t mode);

    CCompressedFile(CCompressedFile&& other) noexcept;
    CCompressedFile& operator=(CCompressedFile&& other) noexcept;
    CCompressedFile(const CCompressedFile&) = delete;
    CCompressedFile& operator=(const CCompressedFile&) = delete;
    ~CCompressedFile();

    // Replaces the content with length bytes of data compressed with this object's
    // method in its mode. On failure the buffer is left empty and false comes back.
    bool Compress(const uint8_t* data, uint32_t length, int32_t levelCode);

    // Appends the uncompressed bytes to out (exactly uncompressedSize of them). With
    // verify their CRC-32 must match. A file that states more than sizeLimit bytes, or
    // more than its compressed bytes can hold, fails before anything is allocated. On
    // failure out keeps its old size.
    bool Decompress(CBuffer& out, bool verify, uint32_t sizeLimit = kNoSizeLimit) const;
    // The same into caller memory, which must have room for uncompressedSize bytes.
    bool DecompressTo(uint8_t* destination, uint32_t capacity, bool verify) const;
    // Inflates a whole raw deflate stream into exactly size bytes at destination, in one
    // go (libdeflate, with zlib for what libdeflate refuses). False when the stream is
    // damaged or gives more or fewer bytes; its CRC-32 is the caller's to check.
    static bool InflateRawWhole(const uint8_t* source, uint32_t sourceSize, uint8_t* destination, uint32_t size);
    // Decompresses through scratch, a small window reused from call to call, keeping
    // nothing, and compares the size and CRC-32: how archives are verified.
    bool Check(CBuffer& scratch) const;

    // Writes the gzip form to an open file; false when there is nothing to write, the
    // file is not open, or a write came up short.
    bool WriteTo(CBinaryFile& file) const;
    // Creates (or empties) the file at path and writes the gzip form into it.
    bool WriteToFile(const CPath& path) const;

    // The CRC-32 and size of the gzip form, without building it.
    CHash32 GetFileCRC32() const;
    // The same for bare bytes whose own CRC-32 the caller computed (for instance while
    // reading them from a file).
    CHash32 GetFileCRC32(const CHash32& dataCrc) const;
    uint32_t GetFileSize() const { return compressedSize_ + kGzipOverhead; }

    // The compressedSize bytes at dataOffset; empty when they are not all there.
    CBufferView GetCompressedData() const;
    // The whole gzip image a gzip-mode file was made from or holds; empty for bare bytes
    // or a damaged image.
    CBufferView GetGzipImage() const;

    // Reads the header and trailer of a gzip image into the fields. A failure is
    // logged, sets every size to 0 and marks the object as damaged.
    bool ParseGzip(const uint8_t* data, uint32_t length);

    // Whether there is a buffer that holds all the bytes the fields describe and, for
    // a gzip image, whether its header and trailer were read.
    bool IsValid() const;
    bool HasBuffer() const { return buffer_ != nullptr; }

    int32_t GetMethod() const { return method_; }
    int32_t GetMode() const { return mode_; }
    const CHash32& GetCRC() const { return crc_; }
    uint32_t GetDataOffset() const { return dataOffset_; }
    uint32_t GetCompressedSize() const { return compressedSize_; }
    uint32_t GetUncompressedSize() const { return uncompressedSize_; }

    // The zlib level for a level code: 0 -> 0, 2 -> 1, 3 -> 9, anything else -> -1.
    static int32_t ZlibLevel(int32_t levelCode);

private:
    // The compressed bytes (IsValid must hold; null when there are none).
    const uint8_t* CompressedBytes() const;
    // Whether the stated sizes can be true of the compressed bytes: a stored file is
    // as long as its data; deflate cannot expand data beyond a fixed ratio.
    bool SizesArePlausible() const;
    uint8_t GzipMethodByte() const;
    void Reset();

    std::unique_ptr<IBuffer> buffer_;
    CHash32 crc_;
    uint32_t dataOffset_ = 0;
    uint32_t compressedSize_ = 0;
    uint32_t uncompressedSize_ = 0;
    int32_t mode_ = kModeBare;
    int32_t method_ = kMethodStored;
    // Set when a gzip image did not parse: it must not pass for an empty file.
    bool damaged_ = false;
};
