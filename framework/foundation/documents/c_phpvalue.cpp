#include "foundation/documents/c_phpvalue.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "foundation/text/c_logline.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/number_format.h"

namespace {

// The flag behind the debug switch; it belongs to the console layer, which sits above
// this one and binds it at start-up.
const bool* s_printDebugInfo = nullptr;

// The shortest key and value pair is "N;N;": a count that cannot fit in the rest of
// the text fails before anything is made for it.
constexpr ptrdiff_t kMinPairLength = 4;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The digit's value in bases up to 36; 99 for anything that is not a digit.
int32_t DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// strtol with 32-bit saturation, confined to [start, end). base is 10, or 0 for
// detection ("0x" hexadecimal, a leading 0 octal). Without digits the value is 0 and
// numberEnd is start, as strtol leaves it.
int32_t ReadLong(const char* start, const char* end, int32_t base, const char** numberEnd) {
    const char* p = start;
    while (p < end && IsSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (base == 0) {
        if (p < end && *p == '0') {
            if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
                base = 16;
                p += 2;
            } else {
                base = 8;
            }
        } else {
            base = 10;
        }
    }
    constexpr uint64_t kBeyond = 2147483649ull;  // past every magnitude an int32 can take
    const char* digits = p;
    uint64_t magnitude = 0;
    while (p < end && DigitValue(*p) < base) {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p));
        if (magnitude > kBeyond) magnitude = kBeyond;
        ++p;
    }
    if (p == digits) {
        *numberEnd = start;
        return 0;
    }
    *numberEnd = p;
    if (negative) {
        return magnitude >= 2147483648ull ? INT32_MIN : -static_cast<int32_t>(magnitude);
    }
    return magnitude > 2147483647ull ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// Characters strtod may take after leading white space (digits, signs, point, exponent,
// hexadecimal digits, "inf", "nan(...)").
bool IsNumberCharacter(char c) {
    return DigitValue(c) < 36 || c == '.' || c == '+' || c == '-' || c == '_' || c == '(' ||
           c == ')';
}

// strtod confined to [start, end): the candidate characters are copied into a
// terminated text first, so strtod never sees anything past end.
double ReadDouble(const char* start, const char* end, const char** numberEnd) {
    const char* p = start;
    while (p < end && IsSpace(*p)) ++p;
    while (p < end && IsNumberCharacter(*p)) ++p;
    const std::string candidate(start, p);
    char* stop = nullptr;
    const double value = std::strtod(candidate.c_str(), &stop);
    *numberEnd = start + (stop - candidate.c_str());
    return value;
}

// The position of a scalar's number after "x:", or null when the colon is missing or
// the text ends there.
const char* NumberStart(const char* p, const char* end) {
    if (end - p < 3 || p[1] != ':') return nullptr;
    return p + 2;
}

// The character after a number stands for its ';' and is not looked at; a number that
// runs to the end of the text leaves the end.
const char* SkipTerminator(const char* numberEnd, const char* end) {
    return numberEnd < end ? numberEnd + 1 : end;
}

// Reads "x:L:\"" and the L bytes after the quote. Returns the position after the
// bytes, or null when the layout breaks or L is negative or reaches past the end.
const char* ReadCountedBytes(const char* p, const char* end, int32_t base, const char** bytes,
                             int32_t* length) {
    const char* start = NumberStart(p, end);
    if (start == nullptr) return nullptr;
    const char* q = nullptr;
    const int32_t count = ReadLong(start, end, base, &q);
    if (end - q < 3 || q[0] != ':' || q[1] != '"') return nullptr;
    const char* first = q + 2;
    if (count < 0 || count > end - first) return nullptr;
    *bytes = first;
    *length = count;
    return first + count;
}

// floor(value) as int32, saturating instead of the undefined out-of-range conversion;
// NaN reads as 0.
int32_t PhpValueFloorToInt32(float value) {
    if (std::isnan(value)) return 0;
    const double floored = std::floor(static_cast<double>(value));
    if (floored >= 2147483647.0) return INT32_MAX;
    if (floored <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(floored);
}

}  // namespace

CPHPValue::CPHPValue() = default;

CPHPValue::CPHPValue(const std::string& text) {
    if (text.empty()) {
        type_ = TYPE_INVALID;
        return;
    }
    if (ParseAt(text.data(), text.data() + text.size(), 0) == nullptr) type_ = TYPE_INVALID;
    if (GetPrintDebugInfo()) PrintToConsole();
}

void CPHPValue::BindPrintDebugInfo(const bool* flag) { s_printDebugInfo = flag; }
bool CPHPValue::GetPrintDebugInfo() { return s_printDebugInfo != nullptr && *s_printDebugInfo; }

void CPHPValue::Reset() {
    type_ = TYPE_NULL;
    payload_.i = 0;
    string_.clear();
    children_.clear();
}

const char* CPHPValue::Parse(const char* position) {
    if (position == nullptr) return nullptr;
    return ParseAt(position, position + std::strlen(position), 0);
}

const char* CPHPValue::Parse(const char* position, const char* end) {
    if (position == nullptr || end == nullptr) return nullptr;
    return ParseAt(position, end, 0);
}

const char* CPHPValue::ParseAt(const char* p, const char* end, int32_t depth) {
    Reset();
    if (p >= end) return nullptr;
    switch (*p) {
        case 'N':
            if (end - p < 2 || p[1] != ';') return nullptr;
            return p + 2;
        case 'b':
        case 'i':
        case 'd': {
            const char* start = NumberStart(p, end);
            if (start == nullptr) return nullptr;
            const char* numberEnd = nullptr;
            if (*p == 'd') {
                type_ = TYPE_FLOAT;
                payload_.f = static_cast<float>(ReadDouble(start, end, &numberEnd));
            } else {
                const int32_t number = ReadLong(start, end, 10, &numberEnd);
                if (*p == 'b') {
                    type_ = TYPE_BOOL;
                    payload_.b = number != 0;
                } else {
                    type_ = TYPE_INT;
                    payload_.i = number;
                }
            }
            return SkipTerminator(numberEnd, end);
        }
        case 's': {
            const char* bytes = nullptr;
            int32_t length = 0;
            const char* after = ReadCountedBytes(p, end, 0, &bytes, &length);
            // The closing quote and one more character (the ';') must follow.
            if (after == nullptr || end - after < 2 || *after != '"') return nullptr;
            type_ = TYPE_STRING;
            string_.assign(bytes, static_cast<size_t>(length));
            return after + 2;
        }
        case 'a':
        case 'O':
            return ParseContainer(p, end, depth);
        default:
            return nullptr;
    }
}

const char* CPHPValue::ParseContainer(const char* p, const char* end, int32_t depth) {
    if (depth >= kMaxDepth) return nullptr;

    const char* countStart = nullptr;
    if (*p == 'O') {
        const char* name = nullptr;
        int32_t length = 0;
        const char* after = ReadCountedBytes(p, end, 10, &name, &length);
        if (after == nullptr || end - after < 3 || after[0] != '"' || after[1] != ':') {
            return nullptr;
        }
        string_.assign(name, static_cast<size_t>(length));
        countStart = after + 2;
    } else {
        countStart = NumberStart(p, end);
        if (countStart == nullptr) return nullptr;
    }

    const char* q = nullptr;
    const int32_t count = ReadLong(countStart, end, 10, &q);
    if (end - q < 3 || q[0] != ':' || q[1] != '{') return nullptr;
    const char* position = q + 2;
    if (count < 0 || count > (end - position) / kMinPairLength) return nullptr;

    type_ = *p == 'O' ? TYPE_OBJECT : TYPE_ARRAY;
    // Children are made as they are read, so a text that fails early never pays for
    // the count it claimed.
    for (int32_t i = 0; i < count; ++i) {
        CPHPValue& child = children_.emplace_back();
        position = child.ParseKey(position, end);
        if (position == nullptr) return nullptr;
        position = child.ParseAt(position, end, depth + 1);
        if (position == nullptr) return nullptr;
    }
    if (position >= end || *position != '}') return nullptr;
    return position + 1;
}

const char* CPHPValue::ParseKey(const char* position) {
    if (position == nullptr) return nullptr;
    return ParseKey(position, position + std::strlen(position));
}

const char* CPHPValue::ParseKey(const char* p, const char* end) {
    if (p == nullptr || end == nullptr || p >= end) return nullptr;
    switch (*p) {
        case 'N':
            if (end - p < 2 || p[1] != ';') return nullptr;
            key_.clear();
            return p + 2;
        case 'b':
        case 'i':
        case 'd': {
            const char* start = NumberStart(p, end);
            if (start == nullptr) return nullptr;
            const char* numberEnd = nullptr;
            if (*p == 'd') {
                key_ = FloatToString(static_cast<float>(ReadDouble(start, end, &numberEnd)), 1, 6);
            } else {
                const int32_t number = ReadLong(start, end, 10, &numberEnd);
                if (*p == 'b') {
                    key_ = number != 0 ? "true" : "false";
                } else {
                    key_ = IntToString(number);
                }
            }
            return SkipTerminator(numberEnd, end);
        }
        case 's': {
            const char* bytes = nullptr;
            int32_t length = 0;
            const char* after = ReadCountedBytes(p, end, 0, &bytes, &length);
            if (after == nullptr) return nullptr;
            key_.assign(bytes, static_cast<size_t>(length));
            // The closing quote and ';' are passed over unread.
            return end - after >= 2 ? after + 2 : end;
        }
        default:
            return nullptr;
    }
}

bool CPHPValue::ToBool() const {
    switch (type_) {
        case TYPE_INT:
            return payload_.i != 0;
        case TYPE_STRING:
            return StringToBool(string_);
        case TYPE_FLOAT:
            return payload_.f != 0.0f;
        case TYPE_BOOL:
            return payload_.b;
        default:
            return false;
    }
}

int32_t CPHPValue::ToInt() const {
    switch (type_) {
        case TYPE_INT:
            return payload_.i;
        case TYPE_STRING:
            return StringToInt(string_);
        case TYPE_FLOAT:
            return PhpValueFloorToInt32(payload_.f);
        case TYPE_BOOL:
            return payload_.b ? 1 : 0;
        default:
            return 0;
    }
}

float CPHPValue::ToFloat() const {
    switch (type_) {
        case TYPE_INT:
            return static_cast<float>(payload_.i);
        case TYPE_STRING:
            return StringToFloat(string_);
        case TYPE_FLOAT:
            return payload_.f;
        case TYPE_BOOL:
            return payload_.b ? 1.0f : 0.0f;
        default:
            return 0.0f;
    }
}

void CPHPValue::AppendText(std::string& out) const {
    switch (type_) {
        case TYPE_INVALID:
        case TYPE_NULL:
            break;
        case TYPE_ARRAY:
        case TYPE_OBJECT:
            for (size_t i = 0; i < children_.size(); ++i) {
                if (i > 0) out += ',';
                children_[i].AppendText(out);
            }
            break;
        case TYPE_INT:
            out += IntToString(payload_.i);
            break;
        case TYPE_STRING:
            out += string_;
            break;
        case TYPE_FLOAT:
            out += FloatToString(payload_.f, 1, 6);
            break;
        case TYPE_BOOL:
            out += payload_.b ? "true" : "false";
            break;
    }
}

std::string CPHPValue::ToString() const {
    std::string text;
    AppendText(text);
    return text;
}

void CPHPValue::PrintIndented(ITextStream& out, int32_t depth) const {
    switch (type_) {
        case TYPE_INVALID:
            out << "INVALID";
            return;
        case TYPE_NULL:
            out << "NULL\n";
            return;
        case TYPE_INT:
            out << "INT: " << IntToString(payload_.i) << "\n";
            return;
        case TYPE_STRING:
            out << "STRING: " << string_ << "\n";
            return;
        case TYPE_FLOAT:
            out << "FLOAT: " << FloatToString(payload_.f, 1, 6) << "\n";
            return;
        case TYPE_BOOL:
            out << "BOOL: " << (payload_.b ? "true" : "false") << "\n";
            return;
        case TYPE_ARRAY:
            out << "ARRAY:\n";
            break;
        case TYPE_OBJECT:
            out << "OBJECT(" << string_ << "):\n";
            break;
    }
    const std::string indent(static_cast<size_t>(depth < 0 ? 0 : 2 * depth + 2), ' ');
    for (const CPHPValue& child : children_) {
        out << indent << child.key_ << ", ";
        child.PrintIndented(out, depth + 1);
    }
}

void CPHPValue::Print(ITextStream& out) const { PrintIndented(out, 0); }

void CPHPValue::PrintToConsole() const {
    CStringStream text;
    PrintIndented(text, 0);
    CLogLine(__FILE__, __LINE__).GetStream() << text.GetText();
}

CJSONValue CPHPValue::ToJSON(bool wrap) const {
    if (wrap && !key_.empty()) {
        CJSONValue wrapped = CJSONValue::MakeObject();
        wrapped.GetMembers().push_back(CJSONValue::Member{key_, ToJSON(false)});
        return wrapped;
    }
    switch (type_) {
        case TYPE_INVALID:
        case TYPE_NULL:
            return CJSONValue();
        case TYPE_INT:
            return CJSONValue(payload_.i);
        case TYPE_STRING:
            return CJSONValue(string_);
        case TYPE_FLOAT:
            return CJSONValue(payload_.f);
        case TYPE_BOOL:
            return CJSONValue(payload_.b);
        case TYPE_ARRAY:
        case TYPE_OBJECT:
            break;
    }

    bool sequential = type_ == TYPE_ARRAY;
    for (size_t i = 0; sequential && i < children_.size(); ++i) {
        sequential = children_[i].key_ == std::to_string(i);
    }
    if (sequential) {
        CJSONValue array = CJSONValue::MakeArray();
        array.GetMembers().reserve(children_.size());
        for (const CPHPValue& child : children_) {
            array.GetMembers().push_back(CJSONValue::Member{std::string(), child.ToJSON(false)});
        }
        return array;
    }

    // A repeated key keeps its first position and takes its last value; the index makes
    // that a linear pass however many properties there are.
    CJSONValue object = CJSONValue::MakeObject();
    CJSONValue::MemberList& members = object.GetMembers();
    std::unordered_map<std::string_view, size_t> positions;
    positions.reserve(children_.size());
    for (const CPHPValue& child : children_) {
        auto [found, added] = positions.emplace(child.key_, members.size());
        if (added) {
            members.push_back(CJSONValue::Member{child.key_, child.ToJSON(false)});
        } else {
            members[found->second].value = child.ToJSON(false);
        }
    }
    return object;
}
