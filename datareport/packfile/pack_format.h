#pragma once

// The pack file of posts that were not handed to the report thread: an 8-byte header
// ("qxdr" and the record count, little-endian) and the records one after another. A
// record: the URL's byte length (2 per UTF-16 unit, plus 2), the immediate flag as four
// bytes, the map count, the URL in UTF-16LE with a NUL unit, the pair count of each map,
// for every pair the key's and the value's byte length plus one, and then every key and
// value in the same order, each followed by a NUL. All counts are 32-bit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datareport/text/text_helpers.h"

namespace datareport {

// A record's place in the order its events were first posted, where the library knows
// it (lower is older); the file does not hold it.
inline constexpr int64_t kUnknownPostOrder = INT64_MIN;

// The posts of one URL.
struct SPackRecord {
    std::u16string url;
    std::vector<KeyValueMap> events;
    bool immediate = false;
    // In memory only: kUnknownPostOrder for a record read from a file that this process
    // did not write (older than all it posts).
    int64_t order = kUnknownPostOrder;

    // What the file holds of it: its order is not part of that.
    bool operator==(const SPackRecord& other) const {
        return url == other.url && events == other.events && immediate == other.immediate;
    }
};

inline constexpr size_t kPackHeaderSize = 8;
inline constexpr char kPackMagic[4] = {'q', 'x', 'd', 'r'};

// The header with a record count.
std::string PackFileHeader(uint32_t count);
// The bytes of a record of url without events, and what each event adds to them: a
// record's size is the sum, so that a record of some of another's events is measured
// without being made.
size_t PackRecordBaseBytes(const std::u16string& url);
size_t PackEventBytes(const KeyValueMap& event);
// Appends the bytes of one record.
void AppendPackRecord(const SPackRecord& record, std::string& out);
void AppendPackRecord(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate,
                      std::string& out);

// The records of a whole pack file held in memory: those that its count announces and
// that are complete and undamaged, in order. False (nothing read) when the bytes do not
// begin with a pack header.
bool ParsePackFile(const std::string& bytes, std::vector<SPackRecord>& out);

}  // namespace datareport
