// Inflation of update files ends at the end of the deflate stream (and its gzip trailer)
// or at a real error, whatever the content, the compressor's settings, the size of the
// file and the pieces the inflater reads and writes in. A table of gzip files written by
// zlib (every level, every strategy), and stored ones (method byte 0, the data being the
// content itself), of zeros, a short repeated pattern, text, random and already-compressed
// bytes, at sizes around every window and limit, goes through every
// road a file takes: held in memory, read from its stored file, followed while its
// ".part" file grows (plain or encrypted), decrypted first, checked and converted for an archive, added to an
// archive and read back. Cut and damaged forms of the same files must fail on each road.
// Files in memory are inflated whole up to a limit and a window at a time above it; the
// others always a window at a time.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_decryptionqueue.h"
#include "launcher/update/c_downloaditem.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/update_test_support.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// The key the update's encrypted downloads are made with.
CHash128 DownloadKey() {
    CHash128 key;
    key.FromHex(CDecryptionQueue::kKeyText);
    return key;
}

enum class EContent { kZeros, kPattern, kText, kRandom, kCompressed };
constexpr EContent kContents[] = {EContent::kZeros, EContent::kPattern, EContent::kText, EContent::kRandom,
                                  EContent::kCompressed};

const char* ContentName(EContent kind) {
    switch (kind) {
        case EContent::kZeros: return "zeros";
        case EContent::kPattern: return "pattern";
        case EContent::kText: return "text";
        case EContent::kRandom: return "random";
        case EContent::kCompressed: return "compressed";
    }
    return "?";
}

uint64_t NextRandom(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string RandomBytes(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t state = seed;
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t value = NextRandom(state);
        std::memcpy(bytes.data() + at, &value, std::min<size_t>(8, size - at));
    }
    return bytes;
}

std::string Text(size_t size, uint64_t seed) {
    static const char* const kWords[] = {
        "the", "launcher", "updates", "game", "folder", "archive", "of", "and", "file", "manifest", "a",
        "window", "stream", "player", "build", "release", "to", "checks", "every", "download", "host", "is",
        "with", "new", "old", "patch", "base", "content", "bytes", "in", "its", "version"};
    std::string text;
    text.reserve(size + 16);
    uint64_t state = seed;
    int onLine = 0;
    while (text.size() < size) {
        text += kWords[NextRandom(state) % (sizeof(kWords) / sizeof(kWords[0]))];
        text += ++onLine % 12 == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

// Deflated text: what a game ships already compressed (sounds, images).
std::string CompressedBytes(size_t size) {
    std::string out;
    uint64_t seed = 1;
    while (out.size() < size) {
        const std::string text = Text(kMiB, ++seed);
        uLongf length = compressBound(static_cast<uLong>(text.size()));
        std::string packed(length, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 1);
        out.append(packed.data(), length);
    }
    out.resize(size);
    return out;
}

// The largest content of each kind, made once before the cases run; a case takes the
// first bytes it needs.
class CBases {
public:
    explicit CBases(const std::map<EContent, size_t>& largest) {
        for (const auto& [kind, size] : largest) {
            std::string& base = bases_[kind];
            switch (kind) {
                case EContent::kZeros: base.assign(size, '\0'); break;
                case EContent::kPattern:
                    while (base.size() < size) {
                        base += "vm7;";
                    }
                    break;
                case EContent::kText: base = Text(size, 7); break;
                case EContent::kRandom: base = RandomBytes(size, 0x9E3779B97F4A7C15ull); break;
                case EContent::kCompressed: base = CompressedBytes(size); break;
            }
        }
    }
    std::string Content(EContent kind, size_t size) const { return bases_.at(kind).substr(0, size); }

private:
    std::map<EContent, std::string> bases_;
};

struct SCompressor {
    int level;
    int strategy;
};

const char* StrategyName(int strategy) {
    switch (strategy) {
        case Z_DEFAULT_STRATEGY: return "default";
        case Z_FILTERED: return "filtered";
        case Z_HUFFMAN_ONLY: return "huffman";
        case Z_RLE: return "rle";
        default: return "?";
    }
}

constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};

// The gzip form zlib writes (its own header and trailer).
std::string GzipByZlib(const char* data, size_t size, SCompressor how) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, how.level, Z_DEFLATED, 16 + 15, 8, how.strategy), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(size)) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The initialisation vector, then the AES-128-CBC ciphertext: an encrypted download.
std::string Encrypt(const std::string& plain, const uint8_t* key, uint64_t seed) {
    const std::string iv = RandomBytes(CEncryptedBuffer::kIVSize, seed | 1);
    std::string out = iv;
    out.resize(iv.size() + plain.size() + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    int last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, reinterpret_cast<const uint8_t*>(iv.data()));
    EVP_EncryptUpdate(context, reinterpret_cast<uint8_t*>(out.data() + iv.size()), &length,
                      reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<uint8_t*>(out.data() + iv.size() + length), &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(iv.size() + length + last);
    return out;
}

bool SameBytes(const CBuffer& buffer, const std::string& content) {
    return buffer.GetSize() == content.size() &&
           (content.empty() || std::memcmp(buffer.GetData(), content.data(), content.size()) == 0);
}

uint32_t Crc32Of(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The stored gzip form (method byte 0): the ten-byte header, the content as it is, and the
// trailer, as the program's own writer makes it.
std::string StoredGzip(const std::string& content) {
    const uint32_t crc = Crc32Of(content);
    const auto size = static_cast<uint32_t>(content.size());
    std::string gzip = {'\x1f', '\x8b', 0, 0, 0, 0, 0, 0, 0, '\xff'};
    gzip += content;
    for (const uint32_t value : {crc, size}) {
        for (int i = 0; i < 4; ++i) {
            gzip += static_cast<char>(value >> (8 * i));
        }
    }
    return gzip;
}

std::unique_ptr<CCompressedFile> InMemory(const std::string& gzip) {
    auto buffer = std::make_unique<CBuffer>();
    buffer->Write(gzip.data(), static_cast<uint32_t>(gzip.size()));
    return std::make_unique<CCompressedFile>(std::move(buffer));
}

struct SCase {
    EContent content;
    size_t size;
    SCompressor how;
    SInflatePieces pieces;
    // Cut and damaged forms go through the roads too.
    bool damage;
    // The roads that cost most and add least over the others (the same inflater with the
    // bytes decrypted first; a whole archive written and read back) take turns.
    bool decrypt = true;
    bool archive = true;
    // The stored form rather than zlib's deflated one (how is then unused).
    bool stored = false;

    std::string Name() const {
        std::ostringstream name;
        name << ContentName(content) << " " << size << " bytes, ";
        if (stored) {
            name << "stored";
        } else {
            name << "level " << how.level << " " << StrategyName(how.strategy);
        }
        name << ", window " << pieces.window << ", reads of " << pieces.read;
        return name.str();
    }
};

// Sizes at and around n: -3..+3 and +100.
void AddAround(std::vector<size_t>& sizes, size_t n) {
    for (int delta = -3; delta <= 3; ++delta) {
        sizes.push_back(n + delta);
    }
    sizes.push_back(n + 100);
}

std::vector<SCase> MakeTable() {
    std::vector<size_t> sizes = {0, 1};
    for (size_t k = 1; k <= 4; ++k) {
        AddAround(sizes, k * 64 * kKiB);
    }
    for (size_t k = 1; k <= 3; ++k) {
        AddAround(sizes, k * kMiB);
    }
    // The pieces: the update's own, and others down to single bytes, none a divisor of
    // another, so that a window fills, and the input runs out, at every kind of place.
    // Single bytes are for the smallest files only: over 64 KiB each byte of a window or a
    // read is a call of its own, and the table would take minutes.
    const SInflatePieces kSingleBytes[] = {{4096, 1}, {1, 7}};
    const SInflatePieces kTinyPieces[] = {{4096, 13}, {11, 7}, {1000, 4093}, {65537, 17}};
    const SInflatePieces kSmallPieces[] = {{64 * kKiB, 64 * kKiB}, {1000, 4093}, {256 * kKiB, 3},
                                           {65537, 17}, {kMiB + 1, 65535}, {4096, 4096}};
    const SInflatePieces kLargePieces[] = {{64 * kKiB, 64 * kKiB}, {256 * kKiB, kMiB}, {4096, 4093},
                                           {kMiB - 1, 65537},      {kMiB + 1, 1000},   {65536, 5 * kMiB}};
    std::vector<SCase> table;
    size_t counter = 0;
    for (size_t s = 0; s < sizes.size(); ++s) {
        const size_t size = sizes[s];
        for (size_t c = 0; c < std::size(kContents); ++c) {
            // Incompressible content behaves the same past its first MiB: it is spared the
            // larger multiples.
            const bool incompressible = kContents[c] == EContent::kRandom || kContents[c] == EContent::kCompressed;
            if (incompressible && size > kMiB + 100) {
                continue;
            }
            // Each content meets every level and strategy across the sizes. A small file
            // goes through the update's own pieces and through others; a large one through
            // either, by turns.
            const int turns = size < kMiB - 8 ? 2 : 1;
            for (int turn = 0; turn < turns; ++turn) {
                const size_t pick = s * 7 + c * 13 + static_cast<size_t>(turn) * 20;
                const SCompressor how{static_cast<int>(pick % 10), kStrategies[(pick / 10 + s) % 4]};
                SInflatePieces pieces{};
                const size_t other = s + c;
                if (size <= 1 && turn == 1) {
                    pieces = kSingleBytes[other % std::size(kSingleBytes)];
                } else if (size <= 64 * kKiB + 100 && turn == 1) {
                    pieces = kTinyPieces[other % std::size(kTinyPieces)];
                } else if (size < kMiB - 8 && turn == 1) {
                    pieces = kSmallPieces[other % std::size(kSmallPieces)];
                } else if (size >= kMiB - 8 && (s + c) % 2 == 1) {
                    pieces = kLargePieces[other / 2 % std::size(kLargePieces)];
                }
                ++counter;
                table.push_back({kContents[c], size, how, pieces, counter % 3 == 0, counter % 2 == 0,
                                 counter % 3 == 1});
            }
        }
    }
    // Around the largest file held in memory: each content once, in the update's pieces.
    const size_t limit = update_size::kStreamAbove;
    const SCase large[] = {
        {EContent::kZeros, limit + 1, {9, Z_DEFAULT_STRATEGY}, {}, false, true, true},
        {EContent::kZeros, limit - 3, {1, Z_RLE}, {}, true, false, false},
        {EContent::kPattern, limit + 100, {6, Z_FILTERED}, {}, false, true, false},
        {EContent::kText, limit, {1, Z_DEFAULT_STRATEGY}, {}, false, false, false},
        // Stored blocks: the gzip form itself just over the limit.
        {EContent::kRandom, limit + 3, {0, Z_DEFAULT_STRATEGY}, {}, false, false, false},
    };
    table.insert(table.end(), std::begin(large), std::end(large));
    // Around the largest content a file in memory has inflated whole: at it (whole) and
    // just past it (a window at a time).
    const size_t whole = update_size::kWholeInflateLimit;
    const SCase wholeCases[] = {
        {EContent::kPattern, whole, {6, Z_DEFAULT_STRATEGY}, {}, true, false, false},
        {EContent::kText, whole + 1, {9, Z_FILTERED}, {kMiB + 1, 65535}, true, false, false},
    };
    table.insert(table.end(), std::begin(wholeCases), std::end(wholeCases));
    // The stored form: around the trailer held back at the end (8 bytes), the whole-file
    // limit and the largest file held in memory (its gzip form 18 bytes longer), in pieces
    // down to single bytes where the file is small.
    const size_t storedSizes[] = {0,      1,    7,  8,  9,  17, 64 * kKiB - 1, 64 * kKiB + 1, whole,
                                  whole + 1, limit - 18, limit - 17, limit - 1, limit, limit + 1,
                                  limit + 100};
    const SInflatePieces kStoredPieces[] = {{}, {4096, 1}, {3, 5}, {1, 7}, {11, 9}, {65537, 17}, {kMiB + 1, 65535}};
    const SInflatePieces kStoredLargePieces[] = {{}, {kMiB - 1, 65537}, {65536, 5 * kMiB}};
    for (size_t s = 0; s < std::size(storedSizes); ++s) {
        const size_t size = storedSizes[s];
        const SInflatePieces pieces = size <= 64 * kKiB + 1 ? kStoredPieces[s % std::size(kStoredPieces)]
                                                            : kStoredLargePieces[s % std::size(kStoredLargePieces)];
        // Large ones take the costly roads by turns.
        const bool large = size > kMiB + 1;
        table.push_back({kContents[s % std::size(kContents)], size, {0, Z_DEFAULT_STRATEGY}, pieces, s % 2 == 0,
                         !large || s % 3 == 0, !large || s % 3 == 1, true});
    }
    return table;
}

class CaseRunner {
public:
    CaseRunner(const std::string& folder, const CBases& bases, const uint8_t* key)
        : folder_(folder), bases_(bases), key_(key) {
        fs::create_directories(folder_);
    }

    // The failures of one case, as lines; empty when every road did what it must.
    std::string Run(const SCase& c) {
        failures_.clear();
        const std::string content = bases_.Content(c.content, c.size);
        const std::string gzip = c.stored ? StoredGzip(content) : GzipByZlib(content.data(), content.size(), c.how);
        expected_.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
        RunRoads(c, content, gzip, true, "whole");
        if (c.damage) {
            // The trailer cut off, its last byte cut off, the stream cut in half, and a
            // trailer whose CRC-32 is not the content's.
            std::string wrongCrc = gzip;
            wrongCrc[gzip.size() - 8] = static_cast<char>(wrongCrc[gzip.size() - 8] ^ 0x20);
            RunRoads(c, content, gzip.substr(0, gzip.size() - 8), false, "without trailer");
            RunRoads(c, content, gzip.substr(0, gzip.size() - 1), false, "last byte cut");
            RunRoads(c, content, gzip.substr(0, gzip.size() / 2), false, "cut in half");
            RunRoads(c, content, wrongCrc, false, "wrong CRC-32");
        }
        return failures_;
    }

private:
    void Expect(bool holds, const std::string& what) {
        if (!holds) {
            failures_ += "  " + what + "\n";
        }
    }

    // The target holds exactly the content: its size, and the SHA-1 of its bytes read back.
    bool Holds(const std::string& path, size_t size) {
        std::error_code error;
        if (fs::file_size(path, error) != size || error) {
            return false;
        }
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return false;
        }
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
        std::vector<char> chunk(64 * kKiB);
        size_t got = 0;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
            EVP_DigestUpdate(context, chunk.data(), got);
        }
        std::fclose(file);
        CHash160 digest;
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest.GetWritableData(), &length);
        EVP_MD_CTX_free(context);
        return digest == expected_;
    }

    void ExpectInflated(EStoredInflate result, const CHash160& digest, const std::string& target,
                        const std::string& content, bool good, const std::string& what) {
        if (good) {
            Expect(result == EStoredInflate::kDone, what + ": " + std::to_string(static_cast<int>(result)));
            Expect(digest == expected_, what + ": digest");
            Expect(Holds(target, content.size()), what + ": written bytes");
        } else {
            Expect(result != EStoredInflate::kDone, what + ": a bad file inflated");
        }
    }

    void RunRoads(const SCase& c, const std::string& content, const std::string& gzip, bool good,
                  const std::string& form) {
        const std::string target = folder_ + "target";
        CHash160 digest;

        // Held in memory.
        {
            const auto file = InMemory(gzip);
            ExpectInflated(InflateToFiles(*file, {target}, digest, nullptr, c.pieces), digest, target, content, good,
                           form + ", in memory");
        }

        // Read from its stored file, whole.
        const std::string stored = folder_ + "download.part";
        update_test::WriteFile(stored, gzip);
        ExpectInflated(InflateStoredFile(stored, {target}, content.size(), digest, nullptr, nullptr, c.pieces), digest, target, content,
                       good, form + ", stored file");

        // Followed while it grows: the transfer publishes odd slices, then completes.
        {
            CPartProgress progress;
            std::thread feeder([&] {
                const size_t slice = std::max<size_t>(1, gzip.size() / 3 + 1);
                for (size_t at = 0; at < gzip.size(); at += slice) {
                    progress.Publish(std::min(gzip.size(), at + slice));
                }
                progress.Complete(gzip.size());
            });
            // For an archive the file's extent is taken too (by turns).
            SGzipExtent extent;
            const EStoredInflate result = InflateGrowingFile(stored, progress, {target}, content.size(), digest,
                                                             nullptr, c.pieces, nullptr, c.archive ? &extent : nullptr);
            feeder.join();
            ExpectInflated(result, digest, target, content, good, form + ", growing file");
            if (good && c.archive) {
                Expect(extent.dataOffset == 10 && extent.dataOffset + extent.dataLength + 8 == gzip.size() &&
                           extent.stored == c.stored &&
                           extent.dataCrc == Crc32Of(gzip.substr(extent.dataOffset, extent.dataLength)),
                       form + ", growing file's extent");
            }
        }

        // Encrypted, followed while it grows: decrypted and inflated as it is read (cut
        // forms decrypt to the same cut bytes).
        if (c.decrypt) {
            const std::string encrypted = Encrypt(gzip, key_, c.size + 13);
            const std::string part = folder_ + "download.aes.part";
            update_test::WriteFile(part, encrypted);
            CPartProgress progress;
            std::thread feeder([&] {
                const size_t slice = std::max<size_t>(1, encrypted.size() / 4 + 3);
                for (size_t at = 0; at < encrypted.size(); at += slice) {
                    progress.Publish(std::min(encrypted.size(), at + slice));
                }
                progress.Complete(encrypted.size());
            });
            const EStoredInflate result =
                InflateGrowingFile(part, progress, {target}, content.size(), digest, nullptr, c.pieces, key_);
            feeder.join();
            ExpectInflated(result, digest, target, content, good, form + ", encrypted growing file");
        }

        // Decrypted first, then inflated from memory (cut forms decrypt to the same cut bytes).
        if (good && c.decrypt) {
            const std::string encrypted = Encrypt(gzip, key_, c.size + 11);
            const CEncryptedBuffer buffer(reinterpret_cast<const uint8_t*>(encrypted.data()),
                                          static_cast<uint32_t>(encrypted.size()), false);
            auto plain = std::make_unique<CBuffer>();
            Expect(buffer.Decrypt(*plain, key_), form + ", decryption");
            const CCompressedFile file(std::move(plain));
            ExpectInflated(InflateToFiles(file, {target}, digest, nullptr, c.pieces), digest, target, content, good,
                           form + ", decrypted");
        }

        // Into an archive: the content's digest taken from the deflated bytes (an entry
        // kept in its method), the whole content (an entry stored), and the entry added
        // to an archive, checked there and read back.
        const auto file = InMemory(gzip);
        CBuffer scratch;
        const bool digested = ComputeContentSHA1(*file, scratch, digest);
        CBuffer inflated;
        const bool decompressed = file->Decompress(inflated, true);
        if (good) {
            Expect(digested && digest == expected_, form + ", digest for an archive");
            Expect(decompressed && SameBytes(inflated, content), form + ", inflated for an archive");
        } else {
            // A cut image can state a size of 0, which gives nothing to inflate: it must
            // not give the content all the same (the digest check refuses what it gives).
            Expect(!decompressed || content.empty() || !SameBytes(inflated, content),
                   form + ", a bad file inflated for an archive");
        }
        if (good && c.archive) {
            const std::string archive = folder_ + "archive.q5z";
            fs::remove(archive);
            {
                CZipWriter writer(CPath(archive, CPath::kSystem), 0, false);
                Expect(writer.AddFile("entry.bin", *file) && writer.Finish(), form + ", added to an archive");
            }
            const CZipReader reader(CPath(archive, CPath::kSystem), true);
            CCompressedFile entry;
            CBuffer back;
            Expect(reader.GetCompressedFile("entry.bin", entry) && entry.Check(scratch) &&
                       entry.Decompress(back, true) && SameBytes(back, content),
                   form + ", read back from the archive");
        }
    }

    std::string folder_;
    const CBases& bases_;
    const uint8_t* key_;
    CHash160 expected_;
    std::string failures_;
};

// A folder in memory where the machine has one: every case writes and flushes files, and
// the disk's speed must not set the test's.
std::string ScratchRoot() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) {
        const std::string folder = "/dev/shm/vm-inflate-" + std::to_string(::getpid()) + "/";
        if (fs::create_directories(folder, error)) {
            return folder;
        }
    }
    return std::string();
}

TEST(InflationPropertyTest, EveryRoadInflatesEveryFileToItsEndAndRefusesCutOnes) {
    test_support::TempDirectory temp;
    ASSERT_TRUE(temp.IsValid());
    const std::string memory = ScratchRoot();
    const std::string root = memory.empty() ? temp.Path() : memory;
    struct SRemove {
        std::string folder;
        ~SRemove() {
            std::error_code ignored;
            if (!folder.empty()) {
                fs::remove_all(folder, ignored);
            }
        }
    } removeMemory{memory};
    CFileManager::CreateInstance();
    const CHash128 key = DownloadKey();
    const std::vector<SCase> table = MakeTable();
    std::map<EContent, size_t> largest;
    for (const SCase& c : table) {
        largest[c.content] = std::max(largest[c.content], c.size);
    }
    const CBases bases(largest);

    // Every level and strategy meets every content at least once.
    std::set<std::tuple<EContent, int, int>> met;
    for (const SCase& c : table) {
        if (!c.stored) {
            met.emplace(c.content, c.how.level, c.how.strategy);
        }
    }
    EXPECT_EQ(met.size(), std::size(kContents) * 10 * std::size(kStrategies));

    // The cases are independent: they run side by side, each thread in its own folder.
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            CaseRunner runner(root + "t" + std::to_string(t) + "/", bases, key.GetData());
            for (size_t i = next++; i < table.size(); i = next++) {
                const std::string failed = runner.Run(table[i]);
                if (!failed.empty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(table[i].Name() + ":\n" + failed);
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(failures.size(), 20); ++i) {
        shown += failures[i];
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << table.size() << " cases failed, first ones:\n"
                                  << shown;
}

}  // namespace

namespace {

// zlib's verdict on a gzip file: the first member inflates to its end, trailer checked,
// and gives exactly expected bytes.
bool ZlibTakes(const std::string& gzip, const std::string& expected) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
    std::string out(expected.size() + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    stream.avail_in = static_cast<uInt>(gzip.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    const bool taken = result == Z_STREAM_END && stream.total_out == expected.size() &&
                       out.compare(0, expected.size(), expected) == 0;
    inflateEnd(&stream);
    return taken;
}

// zlib's raw inflation of deflated bytes that must be one whole stream; empty when they are not.
std::string RawInflateOf(const std::string& deflated) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    std::string out;
    std::vector<char> window(64 * kKiB);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(window.data());
        stream.avail_out = static_cast<uInt>(window.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(window.data(), window.size() - stream.avail_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : std::string();
}

// A gzip header of the given flags and fields, then the deflated content and its trailer.
std::string GzipMember(const std::string& content, uint8_t flags, const std::string& extra, const std::string& name,
                       bool goodHeaderCrc, uint8_t method = 8) {
    std::string header = {'\x1f', '\x8b', static_cast<char>(method), static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    if ((flags & 4) != 0) {
        header += static_cast<char>(extra.size() & 0xFF);
        header += static_cast<char>(extra.size() >> 8);
        header += extra;
    }
    if ((flags & 8) != 0) {
        header += name;
        header += '\0';
    }
    if ((flags & 16) != 0) {
        header += std::string("a comment") + '\0';
    }
    if ((flags & 2) != 0) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size())));
        const uint32_t stated = goodHeaderCrc ? crc : crc ^ 0x100;
        header += static_cast<char>(stated & 0xFF);
        header += static_cast<char>((stated >> 8) & 0xFF);
    }
    const std::string whole = GzipByZlib(content.data(), content.size(), {6, Z_DEFAULT_STRATEGY});
    return header + whole.substr(10);
}

// A folder of the test's own for the downloads and what is inflated from them, with the
// file manager made.
class DownloadFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.IsValid());
        CFileManager::CreateInstance();
    }

    test_support::TempDirectory folder_;
};
using GzipFormTest = DownloadFolderTest;
using EncryptedGrowingTest = DownloadFolderTest;

// The header and trailer rules of the streamed roads are zlib's, however the file is read:
// each form, in reads of one byte, a few bytes and the update's own, is taken exactly when
// zlib takes it.
TEST_F(GzipFormTest, StreamedRoadsTakeExactlyWhatZlibTakes) {
    // Past one 32 KiB deflate window, small enough for reads of single bytes.
    const std::string content = Text(40 * kKiB + 5, 3);
    const std::string plain = GzipMember(content, 0, "", "", true);
    const std::string other = Text(1000, 9);
    std::string wrongSize = plain;
    wrongSize[wrongSize.size() - 1] = static_cast<char>(wrongSize.back() ^ 1);
    std::string wrongCrc = plain;
    wrongCrc[wrongCrc.size() - 8] = static_cast<char>(wrongCrc[wrongCrc.size() - 8] ^ 1);
    std::string wrongMagic = plain;
    wrongMagic[1] = 'x';
    // taken: what zlib answers; whole: taken, and nothing but the one member.
    const struct {
        const char* name;
        std::string bytes;
        bool taken;
        bool whole;
    } forms[] = {
        {"plain header", plain, true, true},
        {"every optional field, header CRC good", GzipMember(content, 2 | 4 | 8 | 16, "xtra\0x", "world.pak", true),
         true, true},
        {"header CRC wrong", GzipMember(content, 2 | 8, "", "world.pak", false), false, false},
        {"a long name", GzipMember(content, 8, "", std::string(70000, 'n'), true), true, true},
        {"a name of more than a MiB", GzipMember(content, 8, "", std::string(kMiB + 1000, 'n'), true), true, true},
        {"an empty extra field", GzipMember(content, 4, "", "", true), true, true},
        {"a reserved flag", GzipMember(content, 0x20, "", "", true), false, false},
        {"method 7", GzipMember(content, 0, "", "", true, 7), false, false},
        {"wrong magic", wrongMagic, false, false},
        {"extra field longer than the file", GzipMember(content, 4, "", "", true).substr(0, 12) + "\xff\xff" + "abc",
         false, false},
        {"name without its end", GzipMember(content, 8, "", "world.pak", true).substr(0, 15), false, false},
        {"header only", plain.substr(0, 10), false, false},
        {"trailer's size wrong", wrongSize, false, false},
        {"trailer's CRC wrong", wrongCrc, false, false},
        {"a second member after the first", plain + GzipMember(other, 0, "", "", true), true, false},
        {"bytes after the trailer", plain + "tail", true, false},
    };
    const SInflatePieces pieces[] = {{4096, 1}, {65536, 5}, {}};
    const std::string source = folder_.Path() + "download.part";
    const std::string target = folder_.Path() + "content";
    for (const auto& form : forms) {
        const bool zlib = ZlibTakes(form.bytes, content);
        EXPECT_EQ(zlib, form.taken) << form.name;
        update_test::WriteFile(source, form.bytes);
        for (const SInflatePieces& piece : pieces) {
            SCOPED_TRACE(std::string(form.name) + ", reads of " + std::to_string(piece.read));
            CHash160 digest;
            EXPECT_EQ(InflateStoredFile(source, {target}, content.size(), digest, nullptr, nullptr, piece) ==
                          EStoredInflate::kDone,
                      zlib);
            CPartProgress progress;
            progress.Complete(form.bytes.size());
            EXPECT_EQ(InflateGrowingFile(source, progress, {target}, content.size(), digest, nullptr, piece) ==
                          EStoredInflate::kDone,
                      zlib);
            // Copied into an archive as it is, the file must be exactly one member, and
            // the data starts where the header ends, however long it is.
            SGzipExtent extent;
            const bool taken = zlib && form.whole;
            EXPECT_EQ(InflateStoredFile(source, {target}, content.size(), digest, nullptr, &extent, piece) ==
                          EStoredInflate::kDone,
                      taken);
            SGzipExtent followed;
            CPartProgress whole;
            whole.Complete(form.bytes.size());
            EXPECT_EQ(InflateGrowingFile(source, whole, {target}, content.size(), digest, nullptr, piece, nullptr,
                                         &followed) == EStoredInflate::kDone,
                      taken);
            if (taken) {
                EXPECT_EQ(extent.dataOffset + extent.dataLength + 8, form.bytes.size());
                EXPECT_EQ(followed.dataOffset, extent.dataOffset);
                EXPECT_TRUE(RawInflateOf(form.bytes.substr(extent.dataOffset, extent.dataLength)) == content);
                // The CRC-32 a copy of the data must read back as: that of those very bytes.
                const std::string data = form.bytes.substr(extent.dataOffset, extent.dataLength);
                const uint32_t dataCrc = Crc32Of(data);
                EXPECT_EQ(extent.dataCrc, dataCrc);
                EXPECT_EQ(followed.dataCrc, dataCrc);
            }
        }
    }
}

// A deflate stream whose distance code leaves codes unused (one bit flipped in a real
// member of 5,000 'a'): ISA-L inflates it to the right content, zlib refuses it as "invalid
// distances set". Deflated bytes that are copied or kept as they lie are read by the game
// with zlib, so every road that decides that refuses this one; a loose file, written
// inflated, may take it, but only with its true content.
TEST_F(GzipFormTest, DataKeptAsItLiesIsReadByZlibsRules) {
    static const uint8_t kMember[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed,
                                      0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xac, 0xeb, 0x5f,
                                      0xc2, 0x14, 0x7e, 0x48, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6f, 0x03,
                                      0x76, 0x59, 0xf4, 0x4c, 0x88, 0x13, 0x00, 0x00};
    const std::string member(reinterpret_cast<const char*>(kMember), sizeof(kMember));
    const std::string content(5000, 'a');
    ASSERT_FALSE(ZlibTakes(member, content));
    CHash160 expected;
    ASSERT_TRUE(expected.ComputeSHA1(reinterpret_cast<const uint8_t*>(content.data()),
                                     static_cast<uint32_t>(content.size())));

    const auto file = InMemory(member);
    CBuffer scratch;
    CHash160 digest;
    EXPECT_FALSE(ComputeContentSHA1(*file, scratch, digest));

    const std::string source = folder_.Path() + "download.part";
    const std::string target = folder_.Path() + "content";
    update_test::WriteFile(source, member);
    for (const SInflatePieces& piece : {SInflatePieces{4096, 1}, SInflatePieces{}}) {
        SCOPED_TRACE("reads of " + std::to_string(piece.read));
        SGzipExtent extent;
        EXPECT_EQ(InflateStoredFile(source, {target}, content.size(), digest, nullptr, &extent, piece),
                  EStoredInflate::kDamaged);
        CPartProgress progress;
        progress.Complete(member.size());
        EXPECT_EQ(InflateGrowingFile(source, progress, {target}, content.size(), digest, nullptr, piece, nullptr,
                                     &extent),
                  EStoredInflate::kDamaged);
        if (InflateStoredFile(source, {target}, content.size(), digest, nullptr, nullptr, piece) ==
            EStoredInflate::kDone) {
            EXPECT_TRUE(digest == expected);
            EXPECT_EQ(update_test::ReadFile(target), content);
        }
    }
}

// A stored member (method byte 0) is what this program's own writer makes; zlib does not
// read it. Every streamed road takes exactly what a file held in memory takes, with the
// same content: its header is the ten fixed bytes whatever its flags say, and everything
// up to the trailer is the content, which the trailer's size and CRC-32 must match.
TEST_F(GzipFormTest, StoredMembersAreTakenExactlyAsInMemory) {
    const CHash128 key = DownloadKey();
    const std::string content = Text(40 * kKiB + 5, 4);
    const std::string plain = StoredGzip(content);
    auto spoilt = [&](size_t at) {
        std::string bytes = plain;
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    // The flags byte set, a name put in as the flag says: read as content, it is more than the trailer's size.
    std::string named = plain;
    named[3] = 8;
    named.insert(10, std::string("world.pak") + '\0');
    // The flags byte set with nothing put in: the header is still ten bytes.
    std::string flagged = plain;
    flagged[3] = 8 | 16;
    const struct {
        const char* name;
        std::string bytes;
        std::string content;
        bool taken;
    } forms[] = {
        {"plain", plain, content, true},
        {"empty content", StoredGzip(""), "", true},
        {"content shorter than the trailer", StoredGzip("abcde"), "abcde", true},
        {"content of one byte", StoredGzip(std::string(1, '\0')), std::string(1, '\0'), true},
        {"flags set, fields left out", flagged, content, true},
        {"flags set, a name put in", named, content, false},
        {"trailer's size wrong", spoilt(plain.size() - 1), content, false},
        {"trailer's CRC wrong", spoilt(plain.size() - 8), content, false},
        {"a content byte wrong", spoilt(5000), content, false},
        {"last byte cut", plain.substr(0, plain.size() - 1), content, false},
        {"without trailer", plain.substr(0, plain.size() - 8), content, false},
        {"bytes after the trailer", plain + "tail", content, false},
        {"a second member after the first", plain + StoredGzip("more"), content, false},
        {"header only", plain.substr(0, 10), "", false},
        {"method 1", [&] { std::string bytes = plain; bytes[2] = 1; return bytes; }(), content, false},
    };
    const SInflatePieces pieces[] = {{4096, 1}, {3, 5}, {65536, 7}, {}};
    const std::string source = folder_.Path() + "download.part";
    const std::string encrypted = folder_.Path() + "download.aes.part";
    const std::string target = folder_.Path() + "content";
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        CHash160 expected;
        expected.ComputeSHA1(form.content.data(), static_cast<uint32_t>(form.content.size()));
        // A file in memory: the reading every road must agree with.
        const auto file = InMemory(form.bytes);
        CBuffer inflated;
        const bool inMemory = file->IsValid() && file->Decompress(inflated, true) && SameBytes(inflated, form.content);
        ASSERT_EQ(inMemory, form.taken);
        CHash160 digest;
        EXPECT_EQ(InflateToFiles(*file, {target}, digest) == EStoredInflate::kDone, form.taken);

        update_test::WriteFile(source, form.bytes);
        update_test::WriteFile(encrypted, Encrypt(form.bytes, key.GetData(), form.bytes.size()));
        for (const SInflatePieces& piece : pieces) {
            SCOPED_TRACE("reads of " + std::to_string(piece.read) + ", windows of " + std::to_string(piece.window));
            auto expect = [&](EStoredInflate result, const char* road) {
                EXPECT_EQ(result == EStoredInflate::kDone, form.taken) << road;
                if (form.taken) {
                    EXPECT_EQ(digest, expected) << road;
                    EXPECT_TRUE(update_test::ReadFile(target) == form.content) << road;
                }
            };
            expect(InflateStoredFile(source, {target}, form.content.size(), digest, nullptr, nullptr, piece),
                   "stored file");
            SGzipExtent extent;
            expect(InflateStoredFile(source, {target}, form.content.size(), digest, nullptr, &extent, piece),
                   "stored file for an archive");
            if (form.taken) {
                EXPECT_TRUE(extent.stored);
                EXPECT_EQ(extent.dataOffset, 10u);
                EXPECT_EQ(extent.dataLength, form.content.size());
                EXPECT_EQ(extent.crc, file->GetCRC().GetValue());
            }
            CPartProgress growing;
            std::thread feeder([&] {
                growing.Publish(form.bytes.size() / 2);
                growing.Complete(form.bytes.size());
            });
            SGzipExtent followed;
            expect(InflateGrowingFile(source, growing, {target}, form.content.size(), digest, nullptr, piece, nullptr,
                                      &followed),
                   "growing file for an archive");
            feeder.join();
            if (form.taken) {
                EXPECT_TRUE(followed.stored);
                EXPECT_EQ(followed.dataOffset, extent.dataOffset);
                EXPECT_EQ(followed.dataLength, extent.dataLength);
                EXPECT_EQ(followed.crc, extent.crc);
                // The data is the content: so is its CRC-32.
                EXPECT_EQ(extent.dataCrc, extent.crc);
                EXPECT_EQ(followed.dataCrc, extent.crc);
            }
            CPartProgress sealed;
            sealed.Complete(fs::file_size(encrypted));
            expect(InflateGrowingFile(encrypted, sealed, {target}, form.content.size(), digest, nullptr, piece,
                                      key.GetData()),
                   "encrypted growing file");
        }
    }
}

}  // namespace

namespace {

// An encrypted download followed while it grows must decrypt whole: a last block whose
// padding is wrong, or ciphertext that is not whole blocks, is refused even when the
// gzip member inside has ended before it.
TEST_F(EncryptedGrowingTest, TheWholeFileMustDecrypt) {
    const CHash128 key = DownloadKey();
    const std::string content = Text(100 * kKiB + 7, 5);
    const std::string gzip = GzipByZlib(content.data(), content.size(), {6, Z_DEFAULT_STRATEGY});
    CHash160 expected;
    expected.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
    const std::string good = Encrypt(gzip, key.GetData(), 3);
    // Plaintext that fills whole blocks gets a block of padding alone: spoilt, the member
    // inside is still whole.
    const std::string blocks = gzip + std::string((16 - gzip.size() % 16) % 16, 'x');
    std::string badPadding = Encrypt(blocks, key.GetData(), 5);
    badPadding[badPadding.size() - 5] = static_cast<char>(badPadding[badPadding.size() - 5] ^ 0x40);
    const struct {
        const char* name;
        std::string bytes;
        EStoredInflate result;
    } cases[] = {
        {"whole", good, EStoredInflate::kDone},
        {"padding block spoilt", badPadding, EStoredInflate::kDecryptFailed},
        {"not whole blocks", good.substr(0, good.size() - 5), EStoredInflate::kDecryptFailed},
        {"initialisation vector only", good.substr(0, 16), EStoredInflate::kDecryptFailed},
        {"plain gzip bytes", gzip, EStoredInflate::kDecryptFailed},
    };
    const std::string part = folder_.Path() + "download.part";
    const std::string target = folder_.Path() + "content";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_test::WriteFile(part, c.bytes);
        CPartProgress progress;
        progress.Publish(c.bytes.size() / 2);
        progress.Complete(c.bytes.size());
        CHash160 digest;
        const EStoredInflate result = InflateGrowingFile(part, progress, {target}, content.size(), digest, nullptr,
                                                         SInflatePieces{4096, 1000}, key.GetData());
        // A stream cut by the missing last block may end as damage first; either way no content.
        if (c.result == EStoredInflate::kDone) {
            EXPECT_EQ(result, EStoredInflate::kDone);
            EXPECT_EQ(digest, expected);
        } else {
            EXPECT_TRUE(result == EStoredInflate::kDecryptFailed || result == EStoredInflate::kDamaged)
                << static_cast<int>(result);
            EXPECT_EQ(digest, CHash160());
        }
    }
    // The spoilt padding is caught by the decryption itself, after the member has ended.
    update_test::WriteFile(part, badPadding);
    CPartProgress progress;
    progress.Complete(badPadding.size());
    CHash160 digest;
    EXPECT_EQ(InflateGrowingFile(part, progress, {target}, content.size(), digest, nullptr, {}, key.GetData()),
              EStoredInflate::kDecryptFailed);
}

}  // namespace
