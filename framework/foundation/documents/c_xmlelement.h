#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Deepest nesting of elements that a document may have. Documents come from the
// network (manifests); the parser recurses once per level, and so do the element
// processors, so deeper documents are refused before either runs.
inline constexpr uint32_t kXMLMaxDepth = 256;

// One element of a parsed document, as the element processors see it. The views
// point into the document text that the XML manager holds while the processors
// run; a processor that keeps a name, text or value copies it into a std::string.
// Character references and the five predefined entities are already translated.
class CXMLElement {
public:
    // Attribute name to value, ordered byte-wise by name; a repeated name keeps
    // its last value.
    using AttributeMap = std::map<std::string_view, std::string_view>;

    std::string_view name;
    // The element's character data (the last data run when there are several);
    // a processing instruction's instructions; empty otherwise.
    std::string_view text;
    AttributeMap attributes;
    // In document order. Data and CDATA runs show up here too, with an empty name.
    std::vector<CXMLElement> children;

    // The attribute's entry, or attributes.end().
    AttributeMap::const_iterator FindAttribute(std::string_view attributeName) const;
    // The attribute's value, or fallback when the element has no such attribute.
    std::string_view GetAttribute(std::string_view attributeName, std::string_view fallback) const;
    std::string GetAttributeString(std::string_view attributeName, const std::string& fallback) const;
    // The value as an unsigned decimal number: leading blanks and a '+' are
    // skipped, reading stops at the first non-digit, a negative number reads as 0
    // and a number past the 32-bit range as 4294967295. 0 when missing.
    uint32_t GetAttributeUInt(std::string_view attributeName) const;
    // "true" in any case, or a non-zero number; false when missing.
    bool GetAttributeBool(std::string_view attributeName) const;
};

// The unsigned decimal reading of GetAttributeUInt, for any text.
uint32_t ReadXMLUInt(std::string_view text);
// Whether that reading is exact: false when the number is past the 32-bit range (and
// ReadXMLUInt gives 4294967295 for it).
bool XMLUIntFits(std::string_view text);
