/*
 * Turns the service's strategy reply into the few values the library keeps. An enciphered reply is
 * deciphered first, then one reader walks the plain text from front to back, its position shared
 * by the section helpers. Fields have no names or offsets, so unused ones must still be read in
 * order to reach those behind them. Results gather in a local reply that replaces the caller's
 * only once the required fields have been read.
 */
#include "datareport/pipeline/strategy_reply.h"

#include <limits>

#include "datareport/crypto/c_replycipher.h"

namespace datareport {

namespace {

// Longest address entry of the first three sections (a dotted IPv4 address).
constexpr uint32_t kMaxAddressLength = 15;

// Reads the fixed-width fields of a strategy text from its start; each read moves on by
// its width, and the first failed read fails the whole text.
class CFixedFieldReader {
public:
    explicit CFixedFieldReader(std::string_view text) : text_(text) {}

    // Accepts digits with an optional leading "+", which counts towards the width: "+7" in two
    // characters is 7 and "00030" in five is 30. Spaces fail. Callers here use widths of one to
    // five.
    bool Unsigned(size_t width, uint32_t& out) {
        std::string_view field;
        if (!Take(width, field)) {
            return false;
        }
        out = 0;
        if (width == 0) {
            return true;
        }
        if (field[0] == '+') {
            field.remove_prefix(1);
            if (field.empty()) {
                return false;
            }
        }
        uint64_t value = 0;
        for (const char c : field) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        out = static_cast<uint32_t>(value);
        return true;
    }

    // Unlike Unsigned, this allows padding after the digits: "-5 " reads as -5, and whatever
    // follows the first space is not checked. A leading space or a lone sign fails.
    bool Signed(size_t width, int32_t& out) {
        std::string_view field;
        if (!Take(width, field) || width == 0) {
            return false;
        }
        bool negative = false;
        if (field[0] == '+' || field[0] == '-') {
            negative = field[0] == '-';
            field.remove_prefix(1);
        }
        int64_t value = 0;
        size_t digits = 0;
        for (const char c : field) {
            if (c == ' ' && digits > 0) {
                break;
            }
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
            ++digits;
        }
        if (digits == 0 || value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        out = static_cast<int32_t>(negative ? -value : value);
        return true;
    }

    bool Text(size_t width, std::string& out) {
        std::string_view field;
        if (!Take(width, field)) {
            return false;
        }
        out.assign(field);
        return true;
    }

private:
    bool Take(size_t width, std::string_view& field) {
        // The first test keeps the subtraction from wrapping. It also makes a zero-width read fail
        // once the text is used up, though it succeeds anywhere before the end. A failed read does
        // not move the position.
        if (position_ >= text_.size() || text_.size() - position_ < width) {
            return false;
        }
        field = text_.substr(position_, width);
        position_ += width;
        return true;
    }

    // A view, not a copy: the text must outlive the reader.
    std::string_view text_;
    size_t position_ = 0;
};

// A section of count (countWidth digits) entries of a 2-digit length and a text; lengths
// above maxLength fail. Non-empty texts go to out when it is given.
bool ReadTextSection(CFixedFieldReader& reader, size_t countWidth, uint32_t maxLength,
                     std::vector<std::string>* out) {
    uint32_t count = 0;
    if (!reader.Unsigned(countWidth, count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        std::string text;
        // The length is checked before the text is read. For example, "0203abc00" with a two-digit
        // count holds two entries, "abc" and an empty one, and only "abc" is stored, provided more
        // text follows.
        if (!reader.Unsigned(2, length) || length > maxLength || !reader.Text(length, text)) {
            return false;
        }
        if (out != nullptr && !text.empty()) {
            out->push_back(std::move(text));
        }
    }
    return true;
}

// A section whose entries also carry a signed 3-character value.
bool ReadValuedSection(CFixedFieldReader& reader) {
    uint32_t count = 0;
    if (!reader.Unsigned(2, count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        std::string text;
        int32_t value = 0;
        if (!reader.Unsigned(2, length) || !reader.Text(length, text) || !reader.Signed(3, value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadStrategyText(std::string_view plain, SStrategyReply& out) {
    // A two-digit length is at most 99, so this bound refuses nothing.
    constexpr uint32_t kAnyLength = std::numeric_limits<uint32_t>::max();
    CFixedFieldReader reader(plain);
    SStrategyReply reply;
    // The || chain runs left to right and stops at the first failure, so its order is the order of
    // the sections in the text. Moving a call would make later sections read the wrong characters.
    if (!ReadTextSection(reader, 2, kMaxAddressLength, &reply.getFallback) ||
        !ReadTextSection(reader, 2, kMaxAddressLength, &reply.postFallback) ||
        !ReadTextSection(reader, 2, kMaxAddressLength, nullptr) || !ReadTextSection(reader, 2, kAnyLength, nullptr) ||
        !ReadTextSection(reader, 2, kAnyLength, nullptr) || !ReadValuedSection(reader) || !ReadValuedSection(reader)) {
        return false;
    }
    if (!reader.Unsigned(5, reply.keepAliveSeconds)) {
        return false;
    }
    // These five numbers are dropped but must still be valid, or the whole text fails.
    for (int i = 0; i < 5; ++i) {
        uint32_t unused = 0;
        if (!reader.Unsigned(5, unused)) {
            return false;
        }
    }
    for (int i = 0; i < 4; ++i) {
        // The counts here have four digits, not two. With each section empty, the required part is
        // 14 + 5 + 25 + 16 = 60 characters long.
        if (!ReadTextSection(reader, 4, kAnyLength, nullptr)) {
            return false;
        }
    }
    // The only read whose failure is accepted: at the end of the text, or on a character that is
    // not a digit, hasSwitch is false and switchDigit stays 0. Anything after this digit is left
    // unread.
    reply.hasSwitch = reader.Unsigned(1, reply.switchDigit);
    out = std::move(reply);
    return true;
}

bool ReadStrategyReply(std::string_view enciphered, SStrategyReply& out) {
    std::string plain;
    if (!CReplyCipher().Decipher(enciphered, plain) || plain.empty()) {
        return false;
    }
    // The reader's view points into plain, which lives until this call returns; the kept texts are
    // copied into strings.
    return ReadStrategyText(plain, out);
}

uint32_t KeepAliveMilliseconds(uint32_t seconds) {
    constexpr uint32_t kLargest = std::numeric_limits<uint32_t>::max();
    // Dividing the limit avoids an overflowing product: 4294967 seconds gives 4294967000, while
    // 4294968 would pass 4294967295 and yields that maximum.
    return seconds <= kLargest / 1000 ? seconds * 1000 : kLargest;
}

}  // namespace datareport
