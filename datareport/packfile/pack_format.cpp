/*
 * Builds the bytes of a pack file in memory and parses them back through CPackReader. A file is
 * the header followed by the records, and its count has to cover them, since parsing stops there.
 * The record layout is spelled out in the two size functions, in AppendPackRecord and in the
 * reader, so a change to one has to be made in all.
 */
#include "datareport/packfile/pack_format.h"

#include <cstring>

#include "datareport/packfile/c_memorypacksource.h"
#include "datareport/packfile/c_packreader.h"

namespace datareport {

namespace {

// Lowest byte first: 258 becomes 2, 1, 0, 0.
void AppendUint32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

}  // namespace

std::string PackFileHeader(uint32_t count) {
    std::string header(kPackMagic, sizeof(kPackMagic));
    AppendUint32(header, count);
    return header;
}

// Three 32-bit words, the units and the NUL unit: a URL of 3 units takes 12 + 6 + 2 = 20 bytes.
size_t PackRecordBaseBytes(const std::u16string& url) { return 12 + url.size() * 2 + 2; }

// The 4 is the map's pair count. An event with the one pair "a", "bc" takes 4 + 8 + 2 + 3 = 17
// bytes.
size_t PackEventBytes(const KeyValueMap& event) {
    size_t size = 4;
    for (const auto& [key, value] : event) {
        size += 8 + key.size() + 1 + value.size() + 1;
    }
    return size;
}

void AppendPackRecord(const SPackRecord& record, std::string& out) {
    AppendPackRecord(record.url, record.events, record.immediate, out);
}

void AppendPackRecord(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate,
                      std::string& out) {
    // The size first, then every byte in place: records are made on a posting thread.
    size_t size = 12 + url.size() * 2 + 2 + 4 * events.size();
    for (const KeyValueMap& map : events) {
        for (const auto& [key, value] : map) {
            size += 8 + key.size() + 1 + value.size() + 1;
        }
    }
    const size_t start = out.size();
    out.resize(start + size);
    // Taken after the resize, which may move the buffer. The steps below have to put exactly size
    // bytes, and out must not grow while they run.
    char* at = out.data() + start;
    const auto put32 = [&at](uint32_t value) {
        at[0] = static_cast<char>(value & 0xFF);
        at[1] = static_cast<char>((value >> 8) & 0xFF);
        at[2] = static_cast<char>((value >> 16) & 0xFF);
        at[3] = static_cast<char>((value >> 24) & 0xFF);
        at += 4;
    };
    const auto putText = [&at](const std::string& text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        *at++ = '\0';
    };
    put32(static_cast<uint32_t>(url.size() * 2 + 2));
    put32(immediate ? 1 : 0);
    put32(static_cast<uint32_t>(events.size()));
    for (const char16_t unit : url) {
        *at++ = static_cast<char>(unit & 0xFF);
        *at++ = static_cast<char>(unit >> 8);
    }
    *at++ = '\0';
    *at++ = '\0';
    for (const KeyValueMap& map : events) {
        put32(static_cast<uint32_t>(map.size()));
    }
    for (const KeyValueMap& map : events) {
        for (const auto& [key, value] : map) {
            put32(static_cast<uint32_t>(key.size() + 1));
            put32(static_cast<uint32_t>(value.size() + 1));
        }
    }
    // Same order as the lengths above, because the reader matches texts to lengths by position
    // alone.
    for (const KeyValueMap& map : events) {
        for (const auto& [key, value] : map) {
            putText(key);
            putText(value);
        }
    }
}

bool ParsePackFile(const std::string& bytes, std::vector<SPackRecord>& out) {
    CMemoryPackSource source(bytes);
    CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return false;
    }
    // Damage ends the loop but not the result: with a count of 5 and a damaged third record, two
    // are added to out and true is returned.
    for (uint32_t i = 0; i < reader.DeclaredCount(); ++i) {
        SPackRecord record;
        if (!reader.ReadRecord(&record)) {
            break;
        }
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace datareport
