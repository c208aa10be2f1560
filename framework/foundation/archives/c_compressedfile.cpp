/*
 * Packs content with deflate or keeps it stored, and unpacks and verifies it again. The content
 * lives in one buffer, either as a complete gzip image or as bare data whose method, CRC and size
 * are kept beside it; the data offset and the compressed size say where the packed bytes lie.
 * Readers ask IsValid first, then hold the stated size against what the packed bytes could yield,
 * and only then inflate and compare the CRC. Bare data gets its gzip header and trailer when it is
 * written out, and GetFileCRC32 gives the checksum of that same image without building it.
 */
#include "foundation/archives/c_compressedfile.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/archives/little_endian.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"

namespace {

constexpr uint8_t kGzipMagic0 = 0x1F;
constexpr uint8_t kGzipMagic1 = 0x8B;
constexpr uint8_t kGzipMethodDeflate = 8;
// The gzip format defines only method 8; 0 is what this class writes and accepts for content that
// is not compressed.
constexpr uint8_t kGzipMethodStored = 0;
constexpr uint8_t kGzipOsUnknown = 255;
// A negative value makes zlib work on raw deflate data, without its own header and checksum; 15
// stands for the 32 KB window, the largest deflate allows.
constexpr int kRawDeflateWindowBits = -15;

// Deflate spends at least two bits on each 258-byte match, so no stream expands to
// more than 1032 times its length; the slack covers the first literal and block headers.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 4096;

// The window Check decompresses through, so that verifying a large entry neither
// allocates its full size nor leaves the processor cache.
constexpr uint32_t kCheckWindow = 256 * 1024;

// With the flag byte zero no optional fields follow, so the data begins right behind these ten
// bytes. The zero time makes equal content give equal images.
void BuildGzipHeader(uint8_t methodByte, uint8_t (&header)[CCompressedFile::kGzipHeaderSize]) {
    header[0] = kGzipMagic0;
    header[1] = kGzipMagic1;
    header[2] = methodByte;
    std::memset(header + 3, 0, 6);  // flags, modification time, extra flags
    header[9] = kGzipOsUnknown;
}

// The CRC and the size both describe the uncompressed content. ParseGzip reads them back from the
// last eight bytes in this order.
void BuildGzipTrailer(uint32_t crc, uint32_t size, uint8_t (&trailer)[CCompressedFile::kGzipTrailerSize]) {
    PutLE32(trailer, crc);
    PutLE32(trailer + 4, size);
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// A raw inflate stream that is ended whatever way its user leaves.
class InflateStream {
public:
    // The structure is zeroed by its initialiser before this call, because zlib reads the
    // allocator fields from it. ok_ records whether an inflateEnd is still owed.
    InflateStream() { ok_ = inflateInit2(&stream_, kRawDeflateWindowBits) == Z_OK; }
    ~InflateStream() {
        if (ok_) {
            inflateEnd(&stream_);
        }
    }
    // A copy would lead to the same zlib state being ended twice.
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    bool IsReady() const { return ok_; }
    z_stream& Get() { return stream_; }
    // Ends the stream now; false when zlib reports an inconsistent state.
    bool End() {
        // Cleared first, so that the destructor does not end the stream again.
        ok_ = false;
        return inflateEnd(&stream_) == Z_OK;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

CCompressedFile::CCompressedFile(std::unique_ptr<IBuffer> gzipImage)
    : buffer_(std::move(gzipImage)), mode_(kModeGzip), method_(kMethodDeflate) {
    // The parameter has been moved from by now, so the body must use buffer_. A null buffer or one
    // not held in memory goes to ParseGzip as no data and leaves the object damaged.
    const bool inMemory = buffer_ != nullptr && buffer_->IsBuffer();
    ParseGzip(inMemory ? buffer_->GetData() : nullptr, inMemory ? buffer_->GetSize() : 0);
}

// Takes the caller's figures as given; contradictions show up only in IsValid, in the size test or
// in the CRC comparison. The compressed size is read from buffer_ after the move, which needs
// buffer_ to be declared ahead of compressedSize_.
CCompressedFile::CCompressedFile(std::unique_ptr<IBuffer> data, int32_t method, CHash32 crc,
                                 uint32_t uncompressedSize)
    : buffer_(std::move(data)),
      crc_(crc),
      compressedSize_(buffer_ != nullptr ? buffer_->GetSize() : 0),
      uncompressedSize_(uncompressedSize),
      mode_(kModeBare),
      method_(method) {}

CCompressedFile::CCompressedFile(int32_t method, const IBuffer& source, int32_t levelCode, int32_t mode)
    : mode_(mode == kModeGzip ? kModeGzip : kModeBare), method_(method) {
    Compress(source.IsBuffer() ? source.GetData() : nullptr, source.IsBuffer() ? source.GetSize() : 0, levelCode);
}

CCompressedFile::CCompressedFile(CCompressedFile&& other) noexcept {
    *this = std::move(other);
}

CCompressedFile& CCompressedFile::operator=(CCompressedFile&& other) noexcept {
    // Without this test a move onto itself would end in Reset and lose the content.
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        crc_ = other.crc_;
        dataOffset_ = other.dataOffset_;
        compressedSize_ = other.compressedSize_;
        uncompressedSize_ = other.uncompressedSize_;
        mode_ = other.mode_;
        method_ = other.method_;
        damaged_ = other.damaged_;
        // Leaves the source without a buffer, so its IsValid answers false instead of describing
        // bytes it no longer holds.
        other.Reset();
    }
    return *this;
}

CCompressedFile::~CCompressedFile() = default;

void CCompressedFile::Reset() {
    buffer_.reset();
    crc_ = CHash32();
    dataOffset_ = 0;
    compressedSize_ = 0;
    uncompressedSize_ = 0;
    mode_ = kModeBare;
    method_ = kMethodStored;
    damaged_ = false;
}

int32_t CCompressedFile::ZlibLevel(int32_t levelCode) {
    switch (levelCode) {
        case kLevelNone: return 0;
        case kLevelFastest: return 1;
        case kLevelBest: return 9;
        // Unknown codes land here too; zlib takes this value as its own middle setting.
        default: return Z_DEFAULT_COMPRESSION;
    }
}

uint8_t CCompressedFile::GzipMethodByte() const {
    return method_ == kMethodDeflate ? kGzipMethodDeflate : kGzipMethodStored;
}

bool CCompressedFile::Compress(const uint8_t* data, uint32_t length, int32_t levelCode) {
    // The result is built in a new buffer and replaces buffer_ only at the end, so data may point
    // into the old one.
    auto out = std::make_unique<CBuffer>();
    crc_ = CHash32();
    uncompressedSize_ = 0;
    compressedSize_ = 0;
    dataOffset_ = 0;
    damaged_ = false;

    bool ok = (data != nullptr || length == 0) && (method_ == kMethodStored || method_ == kMethodDeflate);
    if (ok && mode_ == kModeGzip) {
        uint8_t header[kGzipHeaderSize];
        BuildGzipHeader(GzipMethodByte(), header);
        ok = out->Write(header, kGzipHeaderSize) == kGzipHeaderSize;
        // Marks where the packed bytes begin; for bare data it stays 0.
        dataOffset_ = out->GetSize();
    }
    if (ok && method_ == kMethodDeflate) {
        // compressBound gives the room for the worst case, so that a single deflate call can
        // finish. The limit keeps header, data and trailer together within a 32-bit size.
        const uint64_t bound = compressBound(length);
        uint8_t* space = bound <= UINT32_MAX - kGzipOverhead ? out->AppendSpace(static_cast<uint32_t>(bound)) : nullptr;
        z_stream stream{};
        ok = space != nullptr && deflateInit2(&stream, ZlibLevel(levelCode), Z_DEFLATED, kRawDeflateWindowBits, 8,
                                              Z_DEFAULT_STRATEGY) == Z_OK;
        if (ok) {
            stream.next_in = const_cast<Bytef*>(data);
            stream.avail_in = length;
            stream.next_out = space;
            stream.avail_out = static_cast<uInt>(bound);
            // The outcome is kept in a variable because deflateEnd has to run whether or not the
            // stream finished, or its memory would be lost.
            const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
            const uint32_t produced = static_cast<uint32_t>(stream.total_out);
            ok = deflateEnd(&stream) == Z_OK && ended;
            if (ok) {
                // Gives back the unused part of the worst-case room, so that the trailer follows
                // the data directly: a 10-byte header and 300 produced bytes are cut to 310, and
                // the trailer makes 318.
                out->Truncate(dataOffset_ + produced);
                compressedSize_ = produced;
            }
        }
    } else if (ok) {
        // An empty source may come with a null pointer, so Write is not called for it.
        ok = length == 0 || out->Write(data, length) == length;
        compressedSize_ = length;
    }
    if (ok) {
        // Taken over the source bytes, not the packed ones, since it is compared after unpacking.
        crc_.ComputeCRC32(data, length);
        uncompressedSize_ = length;
        if (mode_ == kModeGzip) {
            uint8_t trailer[kGzipTrailerSize];
            BuildGzipTrailer(crc_.GetValue(), uncompressedSize_, trailer);
            ok = out->Write(trailer, kGzipTrailerSize) == kGzipTrailerSize;
        }
    }
    // Brings the figures back in line with the emptied buffer, whichever step failed.
    if (!ok) {
        out->Clear();
        crc_ = CHash32();
        dataOffset_ = 0;
        compressedSize_ = 0;
        uncompressedSize_ = 0;
    }
    buffer_ = std::move(out);
    return ok;
}

bool CCompressedFile::IsValid() const {
    if (buffer_ == nullptr || damaged_ || !buffer_->IsBuffer()) {
        return false;
    }
    // Added in 64 bits: in 32 bits an offset of 10 and a size of 4294967290 would wrap to 4 and
    // pass for a tiny file.
    return static_cast<uint64_t>(dataOffset_) + compressedSize_ <= buffer_->GetSize();
}

// Callers must have had a true answer from IsValid, as buffer_ is used here without a test.
const uint8_t* CCompressedFile::CompressedBytes() const {
    return buffer_->GetDataAt(dataOffset_);
}

// Refuses a stated size that the packed bytes cannot yield before memory is reserved for it. Ten
// deflated bytes may claim at most 10 * 1032 + 4096 = 14416; stored content must have two equal
// sizes, and any other method fails.
bool CCompressedFile::SizesArePlausible() const {
    if (method_ == kMethodStored) {
        return compressedSize_ == uncompressedSize_;
    }
    return method_ == kMethodDeflate &&
           uncompressedSize_ <= static_cast<uint64_t>(compressedSize_) * kMaxInflateRatio + kInflateSlack;
}

bool CCompressedFile::DecompressTo(uint8_t* destination, uint32_t capacity, bool verify) const {
    if (!IsValid()) {
        return false;
    }
    // Empty content succeeds before the destination is looked at, so that may be null here.
    if (uncompressedSize_ == 0) {
        return true;
    }
    // The room must hold the whole file: the CRC is taken over all of it.
    if (destination == nullptr || capacity < uncompressedSize_ || !SizesArePlausible()) {
        return false;
    }
    const uint8_t* source = CompressedBytes();
    if (source == nullptr) {
        return false;
    }
    if (method_ == kMethodDeflate) {
        // Given the stated size and not the capacity, so that a stream which runs longer fails
        // even where the room would take it.
        if (!InflateRawWhole(source, compressedSize_, destination, uncompressedSize_)) {
            return false;
        }
    } else {
        // For stored content the size test above made both sizes equal, and IsValid showed that
        // the buffer holds that many bytes.
        std::memcpy(destination, source, uncompressedSize_);
    }
    if (verify) {
        CHash32 actual;
        actual.ComputeCRC32(destination, uncompressedSize_);
        // On a mismatch the bytes are already in the destination; after a false answer the caller
        // must not use them.
        if (!(actual == crc_)) {
            return false;
        }
    }
    return true;
}

// Inflates one raw stream in a single call and succeeds only when it ends after exactly size
// bytes.
bool CCompressedFile::InflateRawWhole(const uint8_t* source, uint32_t sourceSize, uint8_t* destination,
                                      uint32_t size) {
    // Nothing to inflate is no stream; an empty content still needs its stream read to its end.
    if (source == nullptr || sourceSize == 0 || (destination == nullptr && size != 0)) {
        return false;
    }
    uint8_t none = 0;
    if (size == 0) {
        // zlib refuses a null output pointer, so a stream of no content is given a byte that is
        // never written.
        destination = &none;
    }
    // Each thread keeps its decompressor: making one costs more than inflating a small file.
    thread_local const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    // Null when the allocation failed; the work then falls to zlib alone.
    if (decompressor != nullptr) {
        // The last argument is null, which makes libdeflate demand exactly size bytes and report a
        // shorter stream as an error.
        const libdeflate_result result =
            libdeflate_deflate_decompress(decompressor.get(), source, sourceSize, destination, size, nullptr);
        if (result == LIBDEFLATE_SUCCESS) {
            return true;
        }
        // A stream that ends short of the stated size, or runs past it, fails whatever
        // inflates it.
        if (result == LIBDEFLATE_SHORT_OUTPUT || result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            return false;
        }
    }
    // What libdeflate refuses goes through zlib, so that any stream zlib takes is still
    // taken (the caller checks the content all the same).
    InflateStream inflater;
    if (!inflater.IsReady()) {
        return false;
    }
    z_stream& stream = inflater.Get();
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceSize;
    stream.next_out = destination;
    stream.avail_out = size;
    const bool ended = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    // A stream that ends short of the stated size would leave bytes undefined.
    const bool complete = stream.total_out == size;
    // End stands first so that it is called whatever the other two say.
    return inflater.End() && ended && complete;
}

// Appends to what out already holds. Each failure after the space is asked for cuts out back to
// its old size, so the earlier content survives; empty content succeeds and adds nothing.
bool CCompressedFile::Decompress(CBuffer& out, bool verify, uint32_t sizeLimit) const {
    if (!IsValid()) {
        return false;
    }
    if (uncompressedSize_ == 0) {
        return true;
    }
    // Both tests come before the allocation, so a false size in a header costs no memory.
    if (uncompressedSize_ > sizeLimit || !SizesArePlausible()) {
        return false;
    }
    const uint32_t oldSize = out.GetSize();
    uint8_t* space = out.AppendSpace(uncompressedSize_);
    if (space == nullptr) {
        out.Truncate(oldSize);
        return false;
    }
    if (!DecompressTo(space, uncompressedSize_, verify)) {
        out.Truncate(oldSize);
        return false;
    }
    return true;
}

// Gives the verdict of a verified Decompress without keeping the content: each window of output
// overwrites the last and only the running CRC and the count remain.
bool CCompressedFile::Check(CBuffer& scratch) const {
    if (!IsValid()) {
        return false;
    }
    if (uncompressedSize_ == 0) {
        return true;
    }
    if (!SizesArePlausible()) {
        return false;
    }
    const uint8_t* source = CompressedBytes();
    if (source == nullptr) {
        return false;
    }
    uint32_t crc = 0;
    if (method_ == kMethodStored) {
        // The stored bytes are the file: check them where they lie.
        crc = static_cast<uint32_t>(crc32(0L, source, compressedSize_));
        return crc == crc_.GetValue();
    }
    // One byte beyond the stated size lets a stream that runs long show itself.
    const uint32_t window = static_cast<uint32_t>(std::min<uint64_t>(kCheckWindow, uint64_t{uncompressedSize_} + 1));
    scratch.Clear();
    // Room is reserved only when the capacity falls short, so one scratch buffer can serve many
    // checks without a new allocation each time.
    if (scratch.GetCapacity() < window && !scratch.Reserve(window)) {
        return false;
    }
    uint8_t* room = scratch.GetWritableData();
    InflateStream inflater;
    if (room == nullptr || !inflater.IsReady()) {
        return false;
    }
    z_stream& stream = inflater.Get();
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = compressedSize_;
    uint64_t produced = 0;
    for (;;) {
        // The extra byte keeps the room above zero even when all stated bytes are out, so inflate
        // can still reach the end of the stream. For 600000 bytes the rounds offer 262144, 262144
        // and then 75713, of which a correct stream fills 75712.
        const uint64_t left = uint64_t{uncompressedSize_} - produced + 1;
        const uInt roomSize = static_cast<uInt>(std::min<uint64_t>(window, left));
        stream.next_out = room;
        stream.avail_out = roomSize;
        const int result = inflate(&stream, Z_NO_FLUSH);
        const uInt got = roomSize - stream.avail_out;
        // Chained from round to round, and over the bytes really produced, as a round may fill
        // less than its room.
        crc = static_cast<uint32_t>(crc32(crc, room, got));
        produced += got;
        if (produced > uncompressedSize_) {
            return false;
        }
        if (result == Z_STREAM_END) {
            break;
        }
        // Also ends the loop for a cut-off stream: once the input is used up and nothing more
        // comes out, zlib answers Z_BUF_ERROR.
        if (result != Z_OK) {
            return false;
        }
    }
    return inflater.End() && produced == uncompressedSize_ && crc == crc_.GetValue();
}

bool CCompressedFile::ParseGzip(const uint8_t* data, uint32_t length) {
    const char* problem = nullptr;
    // Tested first, as the reads of the leading bytes and of the last eight rely on this length.
    if (data == nullptr || length < kGzipOverhead) {
        problem = "Truncated gzip file";
    } else if (data[0] != kGzipMagic0 || data[1] != kGzipMagic1) {
        problem = "gzip header missing";
    } else if (data[2] != kGzipMethodDeflate && data[2] != kGzipMethodStored) {
        problem = "Unknown compression method";
    }
    if (problem != nullptr) {
        LOG_LINE << problem << kEndLine;
        crc_ = CHash32();
        dataOffset_ = 0;
        compressedSize_ = 0;
        uncompressedSize_ = 0;
        // Makes IsValid answer false although the buffer is still there and its sizes, now zero,
        // would fit.
        damaged_ = true;
        return false;
    }
    method_ = data[2] == kGzipMethodDeflate ? kMethodDeflate : kMethodStored;
    dataOffset_ = kGzipHeaderSize;
    // What remains between header and trailer is the packed data: 318 bytes less 18 leave 300.
    compressedSize_ = length - kGzipOverhead;
    // Only read here; whether the content matches shows when it is unpacked with verify or passed
    // through Check.
    crc_.SetValue(GetLE32(data + length - 8));
    uncompressedSize_ = GetLE32(data + length - 4);
    damaged_ = false;
    return true;
}

CBufferView CCompressedFile::GetCompressedData() const {
    // Invalid and empty content both give the empty view; IsValid tells them apart.
    if (!IsValid() || compressedSize_ == 0) {
        return CBufferView();
    }
    return CBufferView(CompressedBytes(), compressedSize_);
}

CBufferView CCompressedFile::GetGzipImage() const {
    // Bare data has no image in one piece; WriteTo puts one together in the file.
    if (mode_ != kModeGzip || !IsValid()) {
        return CBufferView();
    }
    return CBufferView(buffer_->GetData(), buffer_->GetSize());
}

bool CCompressedFile::WriteTo(CBinaryFile& file) const {
    if (buffer_ == nullptr || !file.IsOpen()) {
        return false;
    }
    if (mode_ == kModeGzip) {
        const uint32_t size = buffer_->IsBuffer() ? buffer_->GetSize() : 0;
        // Written as it lies in the buffer, without asking IsValid, so an image that ParseGzip
        // refused is copied byte for byte as well.
        return size == 0 || file.Write(buffer_->GetData(), size) == size;
    }
    if (!IsValid()) {
        return false;
    }
    uint8_t header[kGzipHeaderSize];
    uint8_t trailer[kGzipTrailerSize];
    BuildGzipHeader(GzipMethodByte(), header);
    BuildGzipTrailer(crc_.GetValue(), uncompressedSize_, trailer);
    bool ok = file.Write(header, kGzipHeaderSize) == kGzipHeaderSize;
    if (ok && compressedSize_ > 0) {
        // Empty stored content has no packed bytes, and its file consists of header and trailer
        // alone.
        ok = file.Write(CompressedBytes(), compressedSize_) == compressedSize_;
    }
    return ok && file.Write(trailer, kGzipTrailerSize) == kGzipTrailerSize;
}

bool CCompressedFile::WriteToFile(const CPath& path) const {
    if (buffer_ == nullptr) {
        return false;
    }
    CBinaryFile file(path, IFile::WRITE);
    if (!WriteTo(file)) {
        return false;
    }
    // Buffered bytes that cannot reach the disk put the stream out of use.
    file.Flush();
    // The flush result is not looked at; a stream out of use shows itself by a negative position,
    // which turns a late write error into false.
    return file.TellWrite() >= 0;
}

CHash32 CCompressedFile::GetFileCRC32() const {
    if (mode_ == kModeGzip) {
        CHash32 crc;
        if (buffer_ != nullptr && buffer_->IsBuffer()) {
            crc.ComputeCRC32(buffer_->GetData(), buffer_->GetSize());
        }
        return crc;
    }
    // This CRC covers the packed bytes, unlike crc_, which covers the unpacked content and goes
    // into the trailer.
    const uLong dataCrc = IsValid() && compressedSize_ > 0 ? crc32(0L, CompressedBytes(), compressedSize_) : 0;
    return GetFileCRC32(CHash32(static_cast<uint32_t>(dataCrc)));
}

// For callers that already know the CRC of the packed bytes, which then need not be read again.
// Header and trailer are built as in WriteTo, so the result matches the file it writes for bare
// data.
CHash32 CCompressedFile::GetFileCRC32(const CHash32& dataCrc) const {
    uint8_t header[kGzipHeaderSize];
    uint8_t trailer[kGzipTrailerSize];
    BuildGzipHeader(GzipMethodByte(), header);
    BuildGzipTrailer(crc_.GetValue(), uncompressedSize_, trailer);
    const uLong headerCrc = crc32(0L, header, kGzipHeaderSize);
    const uLong trailerCrc = crc32(0L, trailer, kGzipTrailerSize);
    // crc32_combine joins the CRCs of two neighbouring pieces from the length of the second one:
    // first header and data, then that result and the trailer. The order must follow the file's.
    const uLong combined = crc32_combine(crc32_combine(headerCrc, dataCrc.GetValue(), compressedSize_), trailerCrc,
                                         kGzipTrailerSize);
    return CHash32(static_cast<uint32_t>(combined));
}
