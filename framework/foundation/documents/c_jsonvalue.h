#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/documents/rapidjson_wrap.h"

class ITextStream;

// An owned JSON tree: one value of seven kinds whose members are held by value.
// Parsed integers keep 32 bits and parsed floats single precision; the text forms are
// the program's own (for display and joining), not JSON.
class CJSONValue {
public:
    enum EType : int32_t {
        TYPE_NULL = 0,
        TYPE_INT = 1,
        TYPE_FLOAT = 2,
        TYPE_BOOL = 3,
        TYPE_STRING = 4,
        TYPE_ARRAY = 5,
        TYPE_OBJECT = 6,
    };

    // An object member or (with an empty name) an array element.
    struct Member;
    using MemberList = std::vector<Member>;

    CJSONValue();
    CJSONValue(int32_t value);
    CJSONValue(int64_t value);
    CJSONValue(double value);
    CJSONValue(float value);
    CJSONValue(bool value);
    CJSONValue(const std::string& text);
    CJSONValue(std::string&& text);
    // Without it a string literal would silently become a bool.
    CJSONValue(const char* text);

    CJSONValue(const CJSONValue& other);
    CJSONValue(CJSONValue&& other) noexcept;
    CJSONValue& operator=(const CJSONValue& other);
    CJSONValue& operator=(CJSONValue&& other) noexcept;
    ~CJSONValue();

    // An empty array or object, for builders that fill the member list themselves.
    static CJSONValue MakeArray();
    static CJSONValue MakeObject();

    // Replaces this value with the parsed text. False, with this value unchanged, when
    // the text is not one object or array, nests too deep, or holds a number that has
    // no signed 64-bit reading.
    bool Parse(const std::string& text);

    // Converts a rapidjson node into out (replaced only on success). False when a
    // rapidjson check fails during the conversion or the node nests deeper than
    // kJSONMaxDepth.
    static bool FromDocument(const rapidjson::Value& node, CJSONValue& out);

    EType GetType() const { return type_; }
    bool IsNull() const { return type_ == TYPE_NULL; }

    // The value of the first member with exactly that name (of any type), or null.
    const CJSONValue* FindMember(const std::string& name) const;
    CJSONValue* FindMember(const std::string& name);
    // AsString of the member when it exists and is not null, else fallback.
    std::string GetMemberString(const std::string& name, const std::string& fallback) const;
    // Member i of an array or object; the shared null value when out of range.
    const CJSONValue& GetElement(uint32_t index) const;
    const MemberList& GetMembers() const { return members_; }
    MemberList& GetMembers() { return members_; }
    // Members of an array or object, 0 for null, 1 for any other value.
    uint32_t GetCount() const;
    // Copies: nothing for null, the value itself for a scalar, the member values otherwise.
    std::vector<CJSONValue> GetValues() const;

    int64_t ToInt() const;
    double ToFloat() const;
    bool ToBool() const;
    std::string ToString() const;
    std::string AsString() const;

    // Debugging dump, one line per value, nested members indented by two spaces a level.
    void PrintIndented(ITextStream& out, int32_t depth) const;
    void Print(ITextStream& out) const;

    // Makes this an object (members kept) and returns the value of the first member with
    // that name, appending (name, null) when there is none. The reference is valid until
    // the member list changes.
    CJSONValue& operator[](const std::string& name);
    // Makes this an array (members kept) and appends a copy of value.
    CJSONValue& Append(const CJSONValue& value);

private:
    void AppendText(std::string& out) const;

    EType type_ = TYPE_NULL;
    union Payload {
        int64_t i;
        double f;
        bool b;
    } payload_{0};
    std::string string_;
    MemberList members_;
};

struct CJSONValue::Member {
    std::string name;
    CJSONValue value;
};
