#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/text/i_textstream.h"

// Builds a small XML document in memory (begin, set attributes, end) and writes
// it at once, one element per line and indented by tabs: the manifest and
// version files are written with it.
class CXMLWriter {
public:
    CXMLWriter() = default;
    ~CXMLWriter() = default;
    CXMLWriter(const CXMLWriter&) = delete;
    CXMLWriter& operator=(const CXMLWriter&) = delete;

    // Opens an element inside the innermost open one. With none open, the root
    // element takes the name and text, so a second top-level element reuses the
    // root. Always true.
    bool BeginElement(const std::string& name, const std::string& text = std::string());
    // Appends the pair to the innermost open element (a name set twice is
    // written twice); false when none is open.
    bool SetAttribute(const std::string& name, const std::string& value);
    // The value in decimal.
    bool SetAttributeUInt(const std::string& name, uint32_t value);
    // The value as 8 lower-case hex digits.
    bool SetAttributeHash32(const std::string& name, const CHash32& value);
    // The value "true".
    bool SetFlagAttribute(const std::string& name);
    // Closes the innermost open element; false when none is open.
    bool EndElement();

    // The declaration line, then the root element at depth 0. Attribute values
    // and texts are escaped, so every value reads back exactly as it was set.
    void Write(ITextStream& out) const;
    // Replaces the file with what Write writes, through a temporary file that is
    // flushed and renamed over the old one, so a crash leaves the old document
    // or the new one. False when the file could not be written.
    bool SaveToFile(const CPath& path) const;

    // The line every document starts with (without its line end).
    static constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

private:
    struct Element {
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string name;
        std::string text;
        std::vector<Element> children;
    };

    void WriteElement(ITextStream& out, const Element& element, uint32_t depth) const;

    Element root_;
    // The open elements, outermost first. An element's children grow only while
    // it is the innermost open one, so the pointers here stay valid.
    std::vector<Element*> open_;
};

// The text with & < > " ' written as entity references and the other control
// characters below 0x20 (save tab, line feed and carriage return) as character
// references, fit for an attribute value or element text.
std::string EscapeXMLText(const std::string& text);
