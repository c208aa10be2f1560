/*
 * Reads a pack file front to back from a source, with no way to step back. ReadHeader has to run
 * first, because ReadRecord starts wherever the source stands and leaves it at the start of the
 * next record. After a false return the source may stand inside a record, so reading cannot resume
 * there.
 */
#include "datareport/packfile/c_packreader.h"

#include <cstring>
#include <vector>

namespace datareport {

bool CPackReader::ReadUint32(uint32_t& value) {
    unsigned char bytes[4];
    if (!source_.Read(bytes, sizeof(bytes))) {
        return false;
    }
    // Widened before the shift: a byte of 0x80 or more, promoted to int, would not fit when
    // shifted by 24.
    value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
            (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool CPackReader::ReadHeader() {
    char magic[sizeof(kPackMagic)];
    if (!source_.Read(magic, sizeof(magic)) || std::memcmp(magic, kPackMagic, sizeof(magic)) != 0) {
        return false;
    }
    return ReadUint32(declaredCount_);
}

bool CPackReader::ReadRecord(SPackRecord* out, uint32_t* mapCountOut) {
    uint32_t urlBytes = 0;
    uint32_t flagWord = 0;
    uint32_t mapCount = 0;
    if (!ReadUint32(urlBytes) || !ReadUint32(flagWord) || !ReadUint32(mapCount)) {
        return false;
    }
    // The length counts the closing NUL unit, so 2 is an empty URL. Less than 2 would also make
    // the reserve below wrap.
    if (urlBytes < 2 || urlBytes % 2 != 0 || urlBytes > source_.Remaining()) {
        return false;
    }
    std::u16string url;
    if (out != nullptr) {
        std::string raw(urlBytes, '\0');
        if (!source_.Read(raw.data(), raw.size())) {
            return false;
        }
        url.reserve(urlBytes / 2 - 1);
        // Stops before the NUL unit: 8 bytes give the units at 0, 2 and 4.
        for (size_t i = 0; i + 2 < raw.size(); i += 2) {
            url.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                                (static_cast<unsigned char>(raw[i + 1]) << 8)));
        }
    } else if (!source_.Skip(urlBytes)) {
        return false;
    }

    if (mapCount > kMaxMapsPerRecord || uint64_t{mapCount} * 4 > source_.Remaining()) {
        return false;
    }
    std::vector<uint32_t> pairCounts(mapCount);
    uint64_t totalPairs = 0;
    for (uint32_t& count : pairCounts) {
        if (!ReadUint32(count) || static_cast<int32_t>(count) < 0) {
            return false;
        }
        totalPairs += count;
    }
    if (totalPairs > kMaxPairsPerRecord || totalPairs * 8 > source_.Remaining()) {
        return false;
    }
    std::vector<uint32_t> lengths(static_cast<size_t>(totalPairs) * 2);
    uint64_t textBytes = 0;
    for (uint32_t& length : lengths) {
        // The NUL is counted, so an empty text has length 1. The pop_back calls below rely on no
        // length being 0.
        if (!ReadUint32(length) || static_cast<int32_t>(length) < 1) {
            return false;
        }
        textBytes += length;
    }
    if (textBytes > source_.Remaining()) {
        return false;
    }
    if (mapCountOut != nullptr) {
        *mapCountOut = mapCount;
    }
    if (out == nullptr) {
        return source_.Skip(textBytes);
    }

    // Filled apart from out, which stays as it was if a text cannot be read.
    SPackRecord record;
    record.url = std::move(url);
    record.immediate = (flagWord & 0xFF) != 0;
    record.events.resize(mapCount);
    // Runs on across the maps, as the lengths lie in one list: key, value, key, value.
    size_t next = 0;
    std::string key;
    std::string value;
    for (uint32_t map = 0; map < mapCount; ++map) {
        for (uint32_t pair = 0; pair < pairCounts[map]; ++pair) {
            key.resize(lengths[next++]);
            value.resize(lengths[next++]);
            if (!source_.Read(key.data(), key.size()) || !source_.Read(value.data(), value.size())) {
                return false;
            }
            key.pop_back();
            value.pop_back();
            // A key given twice keeps its first value.
            record.events[map].emplace(key, value);
        }
    }
    *out = std::move(record);
    return true;
}

}  // namespace datareport
