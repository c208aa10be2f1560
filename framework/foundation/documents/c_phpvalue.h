#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/documents/c_jsonvalue.h"

class ITextStream;

// One value of PHP serialize() text, parsed into a tree of keyed values, with its
// debugging dump, scalar conversions and conversion to a JSON tree.
class CPHPValue {
public:
    enum EType : int32_t {
        TYPE_INVALID = 0,
        TYPE_NULL = 1,
        TYPE_ARRAY = 2,
        TYPE_INT = 3,
        TYPE_STRING = 4,
        TYPE_FLOAT = 5,
        TYPE_BOOL = 6,
        TYPE_OBJECT = 7,
    };

    // Deepest nesting of arrays and objects a text may have; replies come from the network.
    static constexpr int32_t kMaxDepth = 512;

    // Null, with empty texts and no children.
    CPHPValue();
    // Parses text; an empty or malformed text gives an invalid value. With the debug
    // switch on, a non-empty text's tree is printed to the console, parsed or not.
    explicit CPHPValue(const std::string& text);

    // Parses one value of the zero-terminated text into this value (its key is kept) and
    // returns the position after it, or null on failure.
    const char* Parse(const char* position);
    // The same within [position, end): nothing at or past end is read. The text between
    // may hold any bytes, zero included.
    const char* Parse(const char* position, const char* end);
    // Parses one array or object key into this value's key text; null on failure.
    const char* ParseKey(const char* position);
    const char* ParseKey(const char* position, const char* end);

    EType GetType() const { return type_; }
    bool IsValid() const { return type_ != TYPE_INVALID; }
    // The text of a string value, or the class name of an object.
    const std::string& GetString() const { return string_; }
    // The key in the parent array or object; empty for the top-level value.
    const std::string& GetKey() const { return key_; }
    // The elements of an array or the properties of an object, in text order.
    const std::vector<CPHPValue>& GetChildren() const { return children_; }

    bool ToBool() const;
    int32_t ToInt() const;
    float ToFloat() const;
    std::string ToString() const;

    // Debugging dump; an invalid value prints "INVALID" without a line end.
    void PrintIndented(ITextStream& out, int32_t depth) const;
    void Print(ITextStream& out) const;
    void PrintToConsole() const;

    // The tree as JSON. With wrap set and a non-empty key, the result is an object
    // holding this value under its key.
    CJSONValue ToJSON(bool wrap) const;

    // The debug switch: when the bound flag is set, every parse of a non-empty text
    // prints its tree to the console. The console layer binds its php_printDebugInfo
    // variable here; null unbinds (the switch is then off).
    static void BindPrintDebugInfo(const bool* flag);
    static bool GetPrintDebugInfo();

private:
    const char* ParseAt(const char* position, const char* end, int32_t depth);
    const char* ParseContainer(const char* position, const char* end, int32_t depth);
    void Reset();
    void AppendText(std::string& out) const;

    EType type_ = TYPE_NULL;
    union Payload {
        int32_t i;
        float f;
        bool b;
    } payload_{0};
    std::string string_;
    std::string key_;
    std::vector<CPHPValue> children_;
};
