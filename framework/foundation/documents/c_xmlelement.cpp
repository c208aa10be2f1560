#include "foundation/documents/c_xmlelement.h"

#include <algorithm>

#include "foundation/text/number_format.h"

namespace {

// The decimal reading of text, held in 64 bits: growing stops just past the 32-bit range,
// so no text can overflow the sum and any number too large for 32 bits reads as 2^32.
// A negative number reads as 0.
uint64_t ReadXMLUIntWide(std::string_view text) {
    size_t i = 0;
    // The blanks that the C library's number readers skip.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr uint64_t kCeiling = uint64_t{UINT32_MAX} + 1;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), kCeiling);
    }
    return negative ? 0 : value;
}

}  // namespace

uint32_t ReadXMLUInt(std::string_view text) {
    return static_cast<uint32_t>(std::min<uint64_t>(ReadXMLUIntWide(text), UINT32_MAX));
}

bool XMLUIntFits(std::string_view text) {
    return ReadXMLUIntWide(text) <= UINT32_MAX;
}

CXMLElement::AttributeMap::const_iterator CXMLElement::FindAttribute(std::string_view attributeName) const {
    return attributes.find(attributeName);
}

std::string_view CXMLElement::GetAttribute(std::string_view attributeName, std::string_view fallback) const {
    const auto it = attributes.find(attributeName);
    return it != attributes.end() ? it->second : fallback;
}

std::string CXMLElement::GetAttributeString(std::string_view attributeName, const std::string& fallback) const {
    const auto it = attributes.find(attributeName);
    return it != attributes.end() ? std::string(it->second) : fallback;
}

uint32_t CXMLElement::GetAttributeUInt(std::string_view attributeName) const {
    const auto it = attributes.find(attributeName);
    return it != attributes.end() ? ReadXMLUInt(it->second) : 0;
}

bool CXMLElement::GetAttributeBool(std::string_view attributeName) const {
    const auto it = attributes.find(attributeName);
    return it != attributes.end() && StringToBool(std::string(it->second));
}
