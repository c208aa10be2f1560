/*
 * Writes the pack format, a header with a count followed by the records, and parses it back
 * through CPackReader. A record starts with its URL size, immediate flag and event count, then
 * come the URL, the size of each map, the sizes of all keys and values, and last the strings
 * themselves. The writer and the reader must agree on this order.
 */
#include "datareport/pack_format.h"

#include "datareport/c_memorypacksource.h"
#include "datareport/c_packreader.h"

namespace datareport {

namespace {

void AppendUint32(std::string& out, uint32_t value) {
    // The low byte goes first on every host: 0x0102 is written as 02 01 00 00.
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

void AppendPackRecord(const SPackRecord& record, std::string& out) {
    AppendPackRecord(record.url, record.events, record.immediate, out);
}

void AppendPackRecord(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate,
                      std::string& out) {
    // Counted in bytes with the two-byte terminator: a URL of 10 units gives 22.
    AppendUint32(out, static_cast<uint32_t>(url.size() * 2 + 2));
    AppendUint32(out, immediate ? 1 : 0);
    AppendUint32(out, static_cast<uint32_t>(events.size()));
    for (const char16_t unit : url) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    out.append(2, '\0');
    for (const KeyValueMap& map : events) {
        AppendUint32(out, static_cast<uint32_t>(map.size()));
    }
    // This pass and the next must walk the maps in the same order, as only the position links a
    // size to its string.
    for (const KeyValueMap& map : events) {
        for (const auto& [key, value] : map) {
            // The extra 1 is the NUL written after each string.
            AppendUint32(out, static_cast<uint32_t>(key.size() + 1));
            AppendUint32(out, static_cast<uint32_t>(value.size() + 1));
        }
    }
    for (const KeyValueMap& map : events) {
        for (const auto& [key, value] : map) {
            out += key;
            out.push_back('\0');
            out += value;
            out.push_back('\0');
        }
    }
}

bool ParsePackFile(const std::string& bytes, std::vector<SPackRecord>& out) {
    CMemoryPackSource source(bytes);
    CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return false;
    }
    for (uint32_t i = 0; i < reader.DeclaredCount(); ++i) {
        SPackRecord record;
        // An unreadable record ends the parse but keeps those before it, and the result is still
        // true; false means a bad header. out is added to, not cleared.
        if (!reader.ReadRecord(&record)) {
            break;
        }
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace datareport
