#include "launcher/update/file_check_support.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"

namespace {

// Large enough that inflate runs in long stretches, small enough to stay in the cache
// while SHA-1 walks over what it produced.
constexpr uint32_t kInflateWindow = 256 * 1024;
constexpr int kRawDeflateWindowBits = -15;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// A raw inflate stream that is ended whichever way its user leaves.
class RawInflater {
public:
    RawInflater() { ready_ = inflateInit2(&stream_, kRawDeflateWindowBits) == Z_OK; }
    ~RawInflater() {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    bool IsReady() const { return ready_; }
    z_stream& Get() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// Feeds the inflated content of a raw deflate stream to the digest, one window at a time.
bool DigestInflated(const uint8_t* source, uint32_t sourceSize, uint32_t expectedSize, CBuffer& scratch,
                    EVP_MD_CTX* digest) {
    // One byte beyond the stated size lets a stream that runs long show itself.
    const uint32_t window = static_cast<uint32_t>(std::min<uint64_t>(kInflateWindow, uint64_t{expectedSize} + 1));
    scratch.Clear();
    if (scratch.GetCapacity() < window && !scratch.Reserve(window)) {
        return false;
    }
    uint8_t* room = scratch.GetWritableData();
    RawInflater inflater;
    if (room == nullptr || !inflater.IsReady()) {
        return false;
    }
    z_stream& stream = inflater.Get();
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceSize;
    uint64_t produced = 0;
    for (;;) {
        const uint64_t left = uint64_t{expectedSize} - produced + 1;
        const uInt roomSize = static_cast<uInt>(std::min<uint64_t>(window, left));
        stream.next_out = room;
        stream.avail_out = roomSize;
        const int result = inflate(&stream, Z_NO_FLUSH);
        const uInt got = roomSize - stream.avail_out;
        produced += got;
        if (produced > expectedSize) {
            return false;
        }
        if (got > 0 && EVP_DigestUpdate(digest, room, got) != 1) {
            return false;
        }
        if (result == Z_STREAM_END) {
            return produced == expectedSize;
        }
        // No progress with input left (or none left at all) means a truncated stream.
        if (result != Z_OK) {
            return false;
        }
    }
}

}  // namespace

bool ComputeContentSHA1(const CCompressedFile& file, CBuffer& scratch, CHash160& out) {
    out = CHash160();
    if (!file.IsValid()) {
        return false;
    }
    const CBufferView bytes = file.GetCompressedData();
    if (bytes.GetSize() != file.GetCompressedSize()) {
        return false;
    }
    if (file.GetMethod() == CCompressedFile::kMethodStored) {
        // The stored bytes are the content itself.
        return file.GetCompressedSize() == file.GetUncompressedSize() &&
               out.ComputeSHA1(bytes.GetData(), bytes.GetSize());
    }
    if (file.GetMethod() != CCompressedFile::kMethodDeflate) {
        return false;
    }
    DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
        return false;
    }
    if (!DigestInflated(bytes.GetData(), bytes.GetSize(), file.GetUncompressedSize(), scratch, digest.get())) {
        return false;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), out.GetWritableData(), &length) != 1 || length != CHash160::kSize) {
        out = CHash160();
        return false;
    }
    return true;
}

std::string PrintablePathText(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}
