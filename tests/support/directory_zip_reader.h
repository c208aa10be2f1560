#pragma once

// Reads a zip archive the way the game does, independently of the archive classes under
// test: the end record searched from the end backwards and accepted only when the
// directory ends exactly where it starts, the directory walked by its own lengths, and
// every entry's data taken at local header offset + 30 + the name's length + the extra
// field's length that the directory record states. The local header's own lengths are
// never read for that, so an archive whose local headers say otherwise is misread here
// as the game misreads it. The verifier's checks of the local headers (method, sizes,
// CRC-32) are made as well, and every byte of the file must belong to an entry, the
// directory or the end record.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace directory_zip {

struct SEntry {
    uint32_t localHeaderOffset = 0;
    uint64_t dataOffset = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    std::string content;  // inflated; empty when the entry did not read
};

struct SArchive {
    // An end record was accepted.
    bool open = false;
    std::map<std::string, SEntry> entries;
    // Each thing found wrong, one line each: an entry that does not read back, a local
    // header that disagrees, bytes that belong to nothing.
    std::vector<std::string> problems;

    bool IsSound() const { return open && problems.empty(); }
    std::string Problems() const {
        std::string text;
        for (const std::string& problem : problems) {
            text += problem + "\n";
        }
        return text;
    }
};

namespace detail {

inline uint16_t Get16(const std::string& bytes, uint64_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

inline uint32_t Get32(const std::string& bytes, uint64_t at) {
    return static_cast<uint32_t>(Get16(bytes, at)) | (static_cast<uint32_t>(Get16(bytes, at + 2)) << 16);
}

// Inflates or copies the entry's bytes; false when they do not give the stated size and CRC-32.
inline bool ReadContent(const std::string& data, const SEntry& entry, std::string& out) {
    out.clear();
    if (entry.method == 0) {
        out = data;
    } else if (entry.method == 8) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return false;
        }
        out.resize(entry.uncompressedSize + 1);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_FINISH);
        const uint64_t produced = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) {
            out.clear();
            return false;
        }
        out.resize(produced);
    } else {
        return false;
    }
    const auto crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    if (out.size() != entry.uncompressedSize || crc != entry.crc) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace detail

inline SArchive ReadBytes(const std::string& bytes) {
    using detail::Get16;
    using detail::Get32;
    SArchive archive;
    const uint64_t size = bytes.size();
    if (size < 22) {
        return archive;
    }
    const uint64_t lowest = size - std::min<uint64_t>(size, 22 + 65535);
    uint64_t recordAt = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    for (uint64_t p = size - 22;; --p) {
        if (Get32(bytes, p) == 0x06054b50) {
            directorySize = Get32(bytes, p + 12);
            directoryOffset = Get32(bytes, p + 16);
            if (static_cast<uint32_t>(directoryOffset + directorySize) == p) {
                recordAt = p;
                archive.open = true;
                break;
            }
        }
        if (p == lowest) {
            break;
        }
    }
    if (!archive.open) {
        return archive;
    }
    // What each byte belongs to: [begin, end) spans, checked to tile the file at the end.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.emplace_back(directoryOffset, recordAt);
    spans.emplace_back(recordAt, size);
    if (22 + uint64_t{Get16(bytes, recordAt + 20)} != size - recordAt) {
        archive.problems.push_back("the end record's comment does not end the file");
    }
    uint64_t pos = 0;
    while (pos <= directorySize && directorySize - pos >= 46) {
        const uint64_t at = directoryOffset + pos;
        const uint16_t nameLength = Get16(bytes, at + 28);
        if (Get32(bytes, at) != 0x02014b50 || 46 + uint64_t{nameLength} > directorySize - pos) {
            break;
        }
        const uint16_t extraLength = Get16(bytes, at + 30);
        const std::string name = bytes.substr(at + 46, nameLength);
        SEntry entry;
        entry.method = Get16(bytes, at + 10);
        entry.crc = Get32(bytes, at + 16);
        entry.compressedSize = Get32(bytes, at + 20);
        entry.uncompressedSize = Get32(bytes, at + 24);
        entry.localHeaderOffset = Get32(bytes, at + 42);
        entry.dataOffset = uint64_t{entry.localHeaderOffset} + 30 + nameLength + extraLength;
        pos += 46 + uint64_t{nameLength} + extraLength + Get16(bytes, at + 32);
        if (entry.dataOffset + entry.compressedSize > directoryOffset) {
            archive.problems.push_back(name + ": its data would run into the directory");
            continue;
        }
        spans.emplace_back(entry.localHeaderOffset, entry.dataOffset + entry.compressedSize);
        // What the verifier compares of the local header.
        const uint64_t local = entry.localHeaderOffset;
        if (Get32(bytes, local) != 0x04034b50) {
            archive.problems.push_back(name + ": no local header where the directory says");
        } else if (Get16(bytes, local + 8) != entry.method || Get32(bytes, local + 14) != entry.crc ||
                   Get32(bytes, local + 18) != entry.compressedSize ||
                   Get32(bytes, local + 22) != entry.uncompressedSize) {
            archive.problems.push_back(name + ": local header's method, sizes or CRC-32 differ from the directory's");
        }
        if (!detail::ReadContent(bytes.substr(entry.dataOffset, entry.compressedSize), entry, entry.content)) {
            archive.problems.push_back(name + ": data at offset " + std::to_string(entry.dataOffset) +
                                       " does not read back (method " + std::to_string(entry.method) + ")");
        }
        // A name listed twice: the later record is the entry, as for the game.
        archive.entries[name] = std::move(entry);
    }
    if (pos != directorySize) {
        archive.problems.push_back("the directory walk ends at " + std::to_string(pos) + " of " +
                                   std::to_string(directorySize) + " bytes");
    }
    std::sort(spans.begin(), spans.end());
    uint64_t covered = 0;
    for (const auto& [begin, end] : spans) {
        if (begin > covered) {
            archive.problems.push_back("bytes " + std::to_string(covered) + " to " + std::to_string(begin) +
                                       " belong to no entry");
        } else if (begin < covered) {
            archive.problems.push_back("bytes from " + std::to_string(begin) + " belong to two places");
        }
        covered = std::max(covered, end);
    }
    return archive;
}

inline SArchive ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return SArchive();
    }
    // Read in one piece: archives of the large-file tests hold hundreds of MiB.
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return SArchive();
    }
    return ReadBytes(bytes);
}

}  // namespace directory_zip
