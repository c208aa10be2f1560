#include "lua/c_luadatarecord.h"

#include <algorithm>

namespace {

// Reads records from a byte range; once anything fails to parse, nothing after it is read,
// so a damaged file never yields pairs made of misaligned bytes.
class RecordParser {
public:
    RecordParser(const uint8_t* data, size_t size) : position_(data), end_(data + size) {}

    // One record's tag and payload into kind and bytes (and pairs, for a table). False when
    // it could not be parsed; the kind then stays as it was.
    bool ParseValue(int32_t& kind, std::string& bytes, std::vector<CLuaDataRecord>& pairs, bool isKey,
                    int32_t depth) {
        if (stopped_ || Remaining() < 1) {
            return Stop();
        }
        const uint8_t tag = *position_++;
        switch (tag) {
            case CLuaDataRecord::kTagNone:
                return true;
            case CLuaDataRecord::kTagTable:
                if (isKey) {
                    return Stop();
                }
                return ParseTable(kind, pairs, depth);
            case CLuaDataRecord::kTagString: {
                uint32_t length = 0;
                if (!ReadCount(length) || Remaining() < length) {
                    return Stop();
                }
                return Take(kind, CLuaDataRecord::kString, bytes, length);
            }
            case CLuaDataRecord::kTagNumber:
                return Take(kind, CLuaDataRecord::kNumber, bytes, 8);
            case CLuaDataRecord::kTagBoolean:
                return Take(kind, CLuaDataRecord::kBoolean, bytes, 1);
            default:
                return Stop();
        }
    }

private:
    size_t Remaining() const { return static_cast<size_t>(end_ - position_); }

    bool Stop() {
        stopped_ = true;
        return false;
    }

    bool ReadCount(uint32_t& value) {
        if (Remaining() < 4) {
            return false;
        }
        value = static_cast<uint32_t>(position_[0]) | static_cast<uint32_t>(position_[1]) << 8 |
                static_cast<uint32_t>(position_[2]) << 16 | static_cast<uint32_t>(position_[3]) << 24;
        position_ += 4;
        return true;
    }

    bool Take(int32_t& kind, int32_t newKind, std::string& bytes, size_t length) {
        if (Remaining() < length) {
            return Stop();
        }
        bytes.assign(reinterpret_cast<const char*>(position_), length);
        position_ += length;
        kind = newKind;
        return true;
    }

    // A table counts as parsed once its count was read, with the pairs it got before any
    // damage; a pair whose value failed keeps its key and no value.
    bool ParseTable(int32_t& kind, std::vector<CLuaDataRecord>& pairs, int32_t depth) {
        uint32_t count = 0;
        if (depth >= CLuaDataRecord::kMaxDepth || !ReadCount(count)) {
            return Stop();
        }
        kind = CLuaDataRecord::kTable;
        // Every pair takes at least two bytes: a count beyond that is damage, not room.
        pairs.reserve(std::min<size_t>(count, Remaining() / 2));
        for (uint32_t i = 0; i < count && !stopped_; ++i) {
            CLuaDataRecord& pair = pairs.emplace_back();
            if (!ParseValue(pair.keyKind, pair.keyBytes, pair.pairs, true, depth + 1)) {
                pairs.pop_back();
                break;
            }
            ParseValue(pair.valueKind, pair.valueBytes, pair.pairs, false, depth + 1);
        }
        return true;
    }

    const uint8_t* position_;
    const uint8_t* end_;
    bool stopped_ = false;
};

}  // namespace

CLuaDataRecord CLuaDataRecord::Parse(const uint8_t* data, size_t size) {
    CLuaDataRecord root;
    if (data == nullptr || size == 0) {
        root.keyKind = kUnparsed;
        root.valueKind = kUnparsed;
        return root;
    }
    RecordParser parser(data, size);
    if (!parser.ParseValue(root.valueKind, root.valueBytes, root.pairs, false, 0)) {
        root.keyKind = kUnparsed;
        root.valueKind = kUnparsed;
        root.pairs.clear();
    }
    return root;
}
