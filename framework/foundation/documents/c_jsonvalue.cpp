/*
 * Holds a JSON value as a tree and converts it from RapidJSON documents, to scalars and to text.
 * Parse builds a document and hands it to FromDocument, which walks it with ConvertNode and its
 * own stack; both replace their target only on success. Arrays and objects share one member list,
 * in which converted or appended array elements carry an empty name. Since that list is a vector,
 * a reference or pointer to a member lasts only until the list grows or is replaced. Copying,
 * printing and text output recurse through the tree.
 */
#include "foundation/documents/c_jsonvalue.h"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/text/i_textstream.h"
#include "foundation/text/number_format.h"

namespace {

// Objects with more members than this find repeated names through a hash index while
// they are converted, so a reply with many members costs linear time.
constexpr uint32_t kIndexedObjectSize = 8;

// floor(value) as int32, saturating instead of the undefined out-of-range conversion;
// NaN reads as 0.
int32_t FloorToInt32(double value) {
    // NaN compares false with both bounds below, so without this test it would reach the undefined
    // cast.
    if (std::isnan(value)) return 0;
    const double floored = std::floor(value);
    // The bounds are tested after flooring: -2.5 gives -3, and 2147483647.5 floors to the upper
    // bound and gives INT32_MAX.
    if (floored >= 2147483647.0) return INT32_MAX;
    if (floored <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(floored);
}

// Sets target from a scalar node, or makes it an empty container and returns true when
// the node's contents still have to be converted into it.
bool ConvertNode(const rapidjson::Value& node, CJSONValue& target) {
    switch (node.GetType()) {
        case rapidjson::kNullType:
            target = CJSONValue();
            return false;
        case rapidjson::kFalseType:
            target = CJSONValue(false);
            return false;
        case rapidjson::kTrueType:
            target = CJSONValue(true);
            return false;
        case rapidjson::kStringType:
            // An escaped NUL character ends the text.
            target = CJSONValue(std::string(node.GetString()));
            return false;
        case rapidjson::kNumberType:
            if (node.IsDouble()) {
                // Narrowing to float drops precision: about 7 significant digits of the document's
                // number survive.
                target = CJSONValue(static_cast<float>(node.GetDouble()));
            } else {
                // Only the low 32 bits of an integer are kept. A value from 2^63 up has no
                // signed 64-bit reading, and the check inside GetInt64 fails the conversion.
                const uint32_t low = static_cast<uint32_t>(node.GetInt64());
                // The low bits are read as signed: 4294967295 becomes -1 and 4294967296 becomes 0.
                target = CJSONValue(static_cast<int32_t>(low));
            }
            return false;
        case rapidjson::kArrayType:
            target = CJSONValue::MakeArray();
            target.GetMembers().reserve(node.Size());
            return true;
        case rapidjson::kObjectType:
            target = CJSONValue::MakeObject();
            return true;
    }
    target = CJSONValue();
    return false;
}

}  // namespace

CJSONValue::CJSONValue() = default;
CJSONValue::CJSONValue(int32_t value) : type_(TYPE_INT) { payload_.i = value; }
CJSONValue::CJSONValue(int64_t value) : type_(TYPE_INT) { payload_.i = value; }
CJSONValue::CJSONValue(double value) : type_(TYPE_FLOAT) { payload_.f = value; }
CJSONValue::CJSONValue(float value) : type_(TYPE_FLOAT) { payload_.f = value; }
CJSONValue::CJSONValue(bool value) : type_(TYPE_BOOL) {
    // Set before the bool: if the two share storage, the other order would wipe the flag, and
    // skipping this would leave the remaining bytes undefined.
    payload_.i = 0;
    payload_.b = value;
}
CJSONValue::CJSONValue(const std::string& text) : type_(TYPE_STRING), string_(text) {}
CJSONValue::CJSONValue(std::string&& text) : type_(TYPE_STRING), string_(std::move(text)) {}
// A null pointer gives an empty string value, not a null value; std::string must not be built from
// null.
CJSONValue::CJSONValue(const char* text) : type_(TYPE_STRING), string_(text ? text : "") {}

CJSONValue::CJSONValue(const CJSONValue& other) = default;

CJSONValue::CJSONValue(CJSONValue&& other) noexcept
    : type_(other.type_),
      payload_(other.payload_),
      string_(std::move(other.string_)),
      members_(std::move(other.members_)) {
    // A moved-from string or vector is only promised to be valid, not empty, so the source is
    // reset explicitly to a proper null value.
    other.type_ = TYPE_NULL;
    other.payload_.i = 0;
    other.string_.clear();
    other.members_.clear();
}

CJSONValue& CJSONValue::operator=(const CJSONValue& other) {
    if (this != &other) {
        // Copy first: other may be one of our own members.
        CJSONValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CJSONValue& CJSONValue::operator=(CJSONValue&& other) noexcept {
    if (this != &other) {
        // Take other's contents before releasing ours: other may live inside our members.
        CJSONValue taken;
        taken.type_ = other.type_;
        taken.payload_ = other.payload_;
        taken.string_ = std::move(other.string_);
        taken.members_ = std::move(other.members_);
        other.type_ = TYPE_NULL;
        other.payload_.i = 0;
        other.string_.clear();
        other.members_.clear();

        type_ = taken.type_;
        payload_ = taken.payload_;
        string_.swap(taken.string_);
        // The old members, which may contain other itself as in v = std::move(v["a"]), now sit in
        // taken and are destroyed only when it leaves scope, after the last use of other.
        members_.swap(taken.members_);
    }
    return *this;
}

CJSONValue::~CJSONValue() = default;

CJSONValue CJSONValue::MakeArray() {
    CJSONValue value;
    value.type_ = TYPE_ARRAY;
    return value;
}

CJSONValue CJSONValue::MakeObject() {
    CJSONValue value;
    value.type_ = TYPE_OBJECT;
    return value;
}

bool CJSONValue::Parse(const std::string& text) {
    rapidjson::Document doc;
    // Only a pointer is passed, so the text ends at its first NUL character.
    if (!ParseJSONDocument(text.c_str(), doc)) return false;
    // Converts into a separate value, so that a failure leaves this one as it was.
    CJSONValue converted;
    if (!FromDocument(doc, converted)) return false;
    *this = std::move(converted);
    return true;
}

// Converts depth first: each pass takes the next child of the innermost open container, and a
// child that is itself a container is pushed and finished before its parent goes on. Returns
// false, with out unchanged, when the nesting is too deep or a RapidJSON check fails.
bool CJSONValue::FromDocument(const rapidjson::Value& node, CJSONValue& out) {
    // One open array or object of the walk. The walk keeps its own stack so that the
    // nesting of the document never deepens the call stack.
    struct Frame {
        const rapidjson::Value* node;
        // Position of the next child to convert; it is advanced before descending, so the parent
        // resumes after that child.
        rapidjson::SizeType next;
        // Points into the parent's member list. It stays valid because only the innermost
        // container's list grows, so the parent's cannot move while this frame is open.
        CJSONValue* target;
        // Member name -> position in target, for large objects; the views point into
        // the document, which outlives the walk.
        std::unordered_map<std::string_view, uint32_t> names;
    };

    try {
        CJSONValue result;
        if (!ConvertNode(node, result)) {
            out = std::move(result);
            return true;
        }
        std::vector<Frame> stack;
        stack.push_back(Frame{&node, 0, &result, {}});

        while (!stack.empty()) {
            // Refers into the stack, so it must not be used after the push at the end of the pass,
            // which may move the frames.
            Frame& frame = stack.back();
            const rapidjson::Value& container = *frame.node;
            CJSONValue* slot = nullptr;
            const rapidjson::Value* child = nullptr;

            if (container.IsArray()) {
                if (frame.next == container.Size()) {
                    stack.pop_back();
                    continue;
                }
                child = &container[frame.next++];
                frame.target->members_.push_back(Member{std::string(), CJSONValue()});
                slot = &frame.target->members_.back().value;
            } else {
                if (frame.next == container.MemberCount()) {
                    stack.pop_back();
                    continue;
                }
                const auto& member = *(container.MemberBegin() + frame.next++);
                child = &member.value;
                // Names end at their first NUL character, as the texts do. A repeated
                // name keeps its first position and takes the last value.
                const std::string_view name(member.name.GetString());
                MemberList& members = frame.target->members_;
                // Decided from the document's member count, which is fixed, so the index holds the
                // names from the first member on. Deciding by the members converted so far would
                // leave the early names out of it.
                const bool indexed = container.MemberCount() > kIndexedObjectSize;
                // One past the last member stands for "not found"; if it stays so, it is also the
                // index the new member gets.
                uint32_t position = static_cast<uint32_t>(members.size());
                if (indexed) {
                    auto found = frame.names.find(name);
                    if (found != frame.names.end()) position = found->second;
                } else {
                    for (uint32_t i = 0; i < members.size(); ++i) {
                        if (members[i].name == name) {
                            position = i;
                            break;
                        }
                    }
                }
                if (position == members.size()) {
                    members.push_back(Member{std::string(name), CJSONValue()});
                    if (indexed) frame.names.emplace(name, position);
                }
                // For {"a":1,"b":2,"a":3} the third member finds position 0, so the result is a =
                // 3, b = 2. ConvertNode replaces the slot as a whole, so nothing of the earlier
                // value is merged in.
                slot = &members[position].value;
            }

            if (ConvertNode(*child, *slot)) {
                // The stack holds the containers already open, the root included, so exactly
                // kJSONMaxDepth nested containers pass and one more fails. Scalars inside the
                // deepest one are still accepted.
                if (stack.size() >= kJSONMaxDepth) return false;
                stack.push_back(Frame{child, 0, slot, {}});
            }
        }
        out = std::move(result);
        return true;
    } catch (const CRapidJSONError&) {
        return false;
    }
}

// Searches in order, so its cost grows with the member count; scalars are built without members
// and give null.
const CJSONValue* CJSONValue::FindMember(const std::string& name) const {
    for (const Member& member : members_) {
        if (member.name == name) return &member.value;
    }
    return nullptr;
}

CJSONValue* CJSONValue::FindMember(const std::string& name) {
    for (Member& member : members_) {
        if (member.name == name) return &member.value;
    }
    return nullptr;
}

std::string CJSONValue::GetMemberString(const std::string& name,
                                        const std::string& fallback) const {
    const CJSONValue* member = FindMember(name);
    // A missing member and an explicit null both give the fallback; an empty string does not, and
    // a number comes back as its text.
    if (member == nullptr || member->IsNull()) return fallback;
    return member->AsString();
}

const CJSONValue& CJSONValue::GetElement(uint32_t index) const {
    // One null for all failed lookups: the caller gets a valid reference for a bad index or a
    // scalar, and need not test first.
    static const CJSONValue sharedNull;
    if ((type_ != TYPE_ARRAY && type_ != TYPE_OBJECT) || index >= members_.size()) {
        return sharedNull;
    }
    return members_[index].value;
}

uint32_t CJSONValue::GetCount() const {
    switch (type_) {
        case TYPE_NULL:
            return 0;
        case TYPE_ARRAY:
        case TYPE_OBJECT:
            return static_cast<uint32_t>(members_.size());
        default:
            // A scalar counts as one value, in line with GetValues, which returns a copy of it.
            // GetElement does not follow this: index 0 of a scalar gives the shared null.
            return 1;
    }
}

std::vector<CJSONValue> CJSONValue::GetValues() const {
    std::vector<CJSONValue> values;
    switch (type_) {
        case TYPE_NULL:
            break;
        case TYPE_ARRAY:
        case TYPE_OBJECT:
            values.reserve(members_.size());
            for (const Member& member : members_) values.push_back(member.value);
            break;
        default:
            values.push_back(*this);
            break;
    }
    return values;
}

int64_t CJSONValue::ToInt() const {
    switch (type_) {
        case TYPE_INT:
            return payload_.i;
        case TYPE_FLOAT:
            // Floats are limited to the 32-bit range, unlike stored integers, which keep all their
            // bits: 3e9 gives 2147483647.
            return FloorToInt32(payload_.f);
        case TYPE_BOOL:
            return payload_.b ? 1 : 0;
        case TYPE_STRING:
            return StringToInt(string_);
        default:
            return 0;
    }
}

double CJSONValue::ToFloat() const {
    switch (type_) {
        case TYPE_INT:
            // Passing through float rounds large integers: 16777217 gives 16777216.
            return static_cast<double>(static_cast<float>(payload_.i));
        case TYPE_FLOAT:
            return payload_.f;
        case TYPE_BOOL:
            return payload_.b ? 1.0 : 0.0;
        case TYPE_STRING:
            return static_cast<double>(StringToFloat(string_));
        default:
            return 0.0;
    }
}

bool CJSONValue::ToBool() const {
    switch (type_) {
        case TYPE_INT:
            return payload_.i != 0;
        case TYPE_FLOAT:
            // NaN differs from 0 and so reads as true, although ToInt gives 0 for it.
            return payload_.f != 0.0;
        case TYPE_BOOL:
            return payload_.b;
        case TYPE_STRING:
            return StringToBool(string_);
        default:
            return false;
    }
}

// Writes readable text, not JSON: strings are neither quoted nor escaped and containers get no
// brackets. [1,[2,3]] gives 1, 2, 3, and a null element leaves its place empty, so [1,null,2]
// gives 1, , 2.
void CJSONValue::AppendText(std::string& out) const {
    switch (type_) {
        case TYPE_NULL:
            break;
        case TYPE_INT:
            out += Int64ToString(payload_.i);
            break;
        case TYPE_FLOAT:
            out += DoubleToString(payload_.f, 1, 14);
            break;
        case TYPE_BOOL:
            out += payload_.b ? "true" : "false";
            break;
        case TYPE_STRING:
            out += string_;
            break;
        case TYPE_ARRAY:
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i > 0) out += ", ";
                members_[i].value.AppendText(out);
            }
            break;
        case TYPE_OBJECT:
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i > 0) out += ", ";
                out += '"';
                out += members_[i].name;
                out += "\": ";
                members_[i].value.AppendText(out);
            }
            break;
    }
}

std::string CJSONValue::ToString() const {
    std::string text;
    AppendText(text);
    return text;
}

std::string CJSONValue::AsString() const { return ToString(); }

void CJSONValue::PrintIndented(ITextStream& out, int32_t depth) const {
    switch (type_) {
        case TYPE_NULL:
            out << "NULL\n";
            break;
        case TYPE_INT:
            out << "INT: " << Int64ToString(payload_.i) << "\n";
            break;
        case TYPE_FLOAT:
            out << "FLOAT: " << DoubleToString(payload_.f, 1, 14) << "\n";
            break;
        case TYPE_BOOL:
            out << "BOOL: " << (payload_.b ? "true" : "false") << "\n";
            break;
        case TYPE_STRING:
            out << "STRING: " << string_ << "\n";
            break;
        case TYPE_ARRAY:
        case TYPE_OBJECT: {
            out << (type_ == TYPE_ARRAY ? "ARRAY:\n" : "OBJECT:\n");
            // Children are indented two spaces per level: 2 at depth 0, 4 at depth 1, none for a
            // negative depth. [5] printed at depth 0 gives "ARRAY:", then "0, INT: 5" behind two
            // spaces.
            const std::string indent(2 * static_cast<size_t>(depth < 0 ? 0 : depth + 1), ' ');
            for (size_t i = 0; i < members_.size(); ++i) {
                out << indent;
                if (type_ == TYPE_ARRAY) {
                    out << static_cast<uint32_t>(i);
                } else {
                    out << members_[i].name;
                }
                out << ", ";
                members_[i].value.PrintIndented(out, depth + 1);
            }
            break;
        }
    }
}

void CJSONValue::Print(ITextStream& out) const { PrintIndented(out, 0); }

// Looking up a missing name adds it with a null value, so use FindMember to test for one. A scalar
// becomes an object; an array does too, and its elements stay in the list.
CJSONValue& CJSONValue::operator[](const std::string& name) {
    if (type_ != TYPE_OBJECT) {
        // The old scalar payload has no meaning for an object.
        type_ = TYPE_OBJECT;
        payload_.i = 0;
        string_.clear();
    }
    for (Member& member : members_) {
        if (member.name == name) return member.value;
    }
    members_.push_back(Member{name, CJSONValue()});
    // Valid only until the next member is added, which may move the list.
    return members_.back().value;
}

CJSONValue& CJSONValue::Append(const CJSONValue& value) {
    // Copy before growing the list: value may be one of our own members.
    CJSONValue copy(value);
    // A value of another type becomes an array first. A scalar's content is dropped, while the
    // members of an object stay and the new element follows them.
    if (type_ != TYPE_ARRAY) {
        type_ = TYPE_ARRAY;
        payload_.i = 0;
        string_.clear();
    }
    members_.push_back(Member{std::string(), std::move(copy)});
    return members_.back().value;
}
