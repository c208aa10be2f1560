// Downloaded gzip files as the update writer inflates them from disk: the header read by
// the updater's own reader, the deflated data by the streaming inflater, the trailer's
// CRC-32 and size checked. A deflated member it accepts, zlib must accept too and give the
// same content; and the header length it finds must be where zlib's header ends. A stored
// member (method byte 0, which zlib does not read) is judged by the program's reading of
// a file in memory: the same verdict, the same content, and the data where that reading
// finds it.

#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "fuzz_target.h"
#include "launcher/update/file_check_support.h"

namespace {

std::string g_folder;

// zlib's reading of a single gzip member that ends exactly where the data ends: its
// content, or false.
bool ZlibInflate(const uint8_t* data, size_t size, std::string& content) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    std::vector<uint8_t> window(1 << 16);
    while (result == Z_OK) {
        stream.next_out = window.data();
        stream.avail_out = static_cast<uInt>(window.size());
        result = inflate(&stream, Z_NO_FLUSH);
        content.append(reinterpret_cast<const char*>(window.data()), window.size() - stream.avail_out);
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}

}  // namespace

void FuzzSetUp() {
    // The shared scratch folder, which goes when the run ends.
    g_folder = FuzzScratchFolder();
}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return;
    const std::string source = g_folder + "/download.gz";
    const std::string target = g_folder + "/content";
    FILE* file = std::fopen(source.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write the download");
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size, "short write");
    std::fclose(file);

    // The stated size is the one the trailer gives, as an honest manifest would.
    uint64_t stated = 0;
    if (size >= 4) {
        stated = data[size - 4] | (data[size - 3] << 8) | (data[size - 2] << 16) |
                 (static_cast<uint64_t>(data[size - 1]) << 24);
    }
    const bool stored = size >= 3 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 0;
    // zlib's content, or as much of it as comes before the fault that stops it.
    std::string reference;
    const bool zlibWhole = !stored && ZlibInflate(data, size, reference);

    CHash160 content;
    SGzipExtent extent;
    // Small windows and reads reach the header and block edges that large ones skip. A
    // window grows with the content, so that a few KiB that inflate to megabytes (deflate
    // reaches about 1,000 to 1) pass through a few thousand windows, not millions.
    const uint32_t window = static_cast<uint32_t>(1 + size % 97 + (std::max(reference.size(), size) >> 12));
    const SInflatePieces pieces{window, static_cast<uint32_t>(1 + size % 13)};
    const EStoredInflate result = InflateStoredFile(source, {target}, stated, content, nullptr, &extent, pieces);

    if (stored) {
        // The file in memory, its content checked as the writer checks it.
        const CCompressedFile file(std::make_unique<CBufferView>(data, static_cast<uint32_t>(size)));
        CBuffer inflated;
        const bool inMemory = file.IsValid() && file.Decompress(inflated, true);
        // What is taken from disk is taken in memory. The other way round holds for every
        // file with content: one in memory that states a size of 0 is taken as empty
        // without a look at its data or CRC-32, which the stream reads and checks.
        if (inMemory && file.GetUncompressedSize() > 0) {
            FUZZ_CHECK(result == EStoredInflate::kDone, "a stored file taken in memory was refused");
        }
        if (result == EStoredInflate::kDone) {
            FUZZ_CHECK(inMemory, "a stored file refused in memory was accepted");
            CHash160 expected;
            expected.ComputeSHA1(inflated.GetData(), inflated.GetSize());
            FUZZ_CHECK(expected == content, "accepted content that is not the stored one");
            FUZZ_CHECK(extent.stored && extent.dataOffset == 10 && extent.dataLength + 18 == size,
                       "the extent of a stored file is not its data");
            FUZZ_CHECK(extent.crc == file.GetCRC().GetValue(), "the extent's CRC-32 is not the stored file's");
            FUZZ_CHECK(extent.dataCrc == crc32(0, data + 10, static_cast<uInt>(size - 18)),
                       "the CRC-32 of a stored file's data is not that of its bytes");
        }
        ::unlink(target.c_str());
        return;
    }
    if (result == EStoredInflate::kDone) {
        FUZZ_CHECK(zlibWhole, "a file zlib refuses was accepted");
        FUZZ_CHECK(reference.size() == stated, "accepted content of another size than stated");
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const uint8_t*>(reference.data()), reference.size(), digest);
        FUZZ_CHECK(CHash160(digest) == content, "accepted content that is not zlib's");
        FUZZ_CHECK(!extent.stored, "a deflated file's extent is said to be stored");
        FUZZ_CHECK(extent.dataOffset == GzipHeaderLength(data, size), "the extent does not start after the header");
        FUZZ_CHECK(extent.dataOffset + extent.dataLength + 8 == size, "the extent does not end at the trailer");
        FUZZ_CHECK(extent.crc == crc32(0, reinterpret_cast<const Bytef*>(reference.data()),
                                       static_cast<uInt>(reference.size())),
                   "the extent's CRC-32 is not the content's");
        FUZZ_CHECK(extent.dataCrc == crc32(0, data + extent.dataOffset, static_cast<uInt>(extent.dataLength)),
                   "the CRC-32 of the data is not that of the bytes between header and trailer");
    }
    // A refused file's targets are its caller's to remove.
    ::unlink(target.c_str());
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // Random bytes stand for an already compressed file.
    std::string noise(3000, '\0');
    uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const std::string texts[] = {std::string(), std::string(70000, '\0'), std::string(5000, 'a'),
                                 "the quick brown fox jumps over the lazy dog\n", noise};
    int index = 0;
    for (const std::string& text : texts) {
        for (const int level : {0, 1, 9}) {
            z_stream stream{};
            deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
            std::string out(deflateBound(&stream, text.size()) + 32, '\0');
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
            stream.avail_in = static_cast<uInt>(text.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, Z_FINISH);
            out.resize(stream.total_out);
            deflateEnd(&stream);
            seeds.Add("gzip_" + std::to_string(index++), out);
        }
        // The stored form, as the program's own writer makes it.
        const CCompressedFile stored(CCompressedFile::kMethodStored,
                                     CBufferView(text.data(), static_cast<uint32_t>(text.size())),
                                     CCompressedFile::kLevelNone, CCompressedFile::kModeGzip);
        const CBufferView image = stored.GetGzipImage();
        seeds.Add("stored_" + std::to_string(index++),
                  std::string(reinterpret_cast<const char*>(image.GetData()), image.GetSize()));
    }
    // 5,000 'a' whose distance code leaves codes unused: ISA-L inflates it, zlib refuses it.
    static const uint8_t kUnusedCodes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed,
                                           0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xac, 0xeb, 0x5f,
                                           0xc2, 0x14, 0x7e, 0x48, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6f, 0x03,
                                           0x76, 0x59, 0xf4, 0x4c, 0x88, 0x13, 0x00, 0x00};
    seeds.Add("unused_distance_codes", std::string(reinterpret_cast<const char*>(kUnusedCodes), sizeof(kUnusedCodes)));
}
