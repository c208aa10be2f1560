#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/documents/c_xmlelement.h"
#include "foundation/files/c_path.h"
#include "foundation/streams/i_buffer.h"

namespace rapidxml {
template <class Ch>
class xml_document;
template <class Ch>
class xml_node;
}  // namespace rapidxml

// Loads XML documents (files or buffers), checks their root element, copies the
// parse into CXMLElement records and hands them to the element processors under
// the "root" processor. Keeps no state between calls.
class CXMLManager {
public:
    // Outside documents are bounded before the parser allocates or recurses.
    static constexpr uint64_t kMaxTextSize = 64u << 20;
    static constexpr uint32_t kMaxNodes = 1000000;
    static constexpr uint32_t kMaxAttributes = 4000000;

    // A loaded text and its parse: the first half of a Process call. The parsed
    // nodes and every view built from them point into text.
    struct ParsedDocument {
        ParsedDocument();
        ~ParsedDocument();
        ParsedDocument(const ParsedDocument&) = delete;
        ParsedDocument& operator=(const ParsedDocument&) = delete;

        std::vector<char> text;
        std::unique_ptr<rapidxml::xml_document<char>> document;
        // The document's first node, whose name was checked; null until then.
        const rapidxml::xml_node<char>* root = nullptr;
    };

    // The manager in static storage, built on first use and never destroyed.
    static CXMLManager& Get();

    CXMLManager() = default;
    CXMLManager(const CXMLManager&) = delete;
    CXMLManager& operator=(const CXMLManager&) = delete;

    // Loads the file, checks that the root element is named rootName and runs the
    // processors with context, while the file's folder is the current directory
    // (put back afterwards, whatever happens). False when the file did not open,
    // did not parse or had another root. systemPathOut (may be null) receives the
    // file's system path.
    bool ProcessFile(const CPath& path, const std::string& rootName, void* context, CPath* systemPathOut) const;
    // The same for XML text held in a buffer (all of its bytes); the current
    // directory is kept and not changed.
    bool ProcessBuffer(const IBuffer& text, const std::string& rootName, void* context) const;

    // The loading and checking halves of the two: on true, out holds the parse
    // and its checked root. ParseFile leaves the current directory at the file's
    // folder when it opened the file.
    bool ParseFile(const CPath& path, const std::string& rootName, ParsedDocument& out, CPath* systemPathOut) const;
    bool ParseBuffer(const IBuffer& text, const std::string& rootName, ParsedDocument& out) const;

    // Copies one parsed node and its whole subtree into element (without
    // recursion): names, attributes, processing-instruction texts, and for each
    // data node its text on the parent, plus a nameless child record for each
    // data or CDATA node. Children are appended to what element holds.
    static void BuildElement(const rapidxml::xml_node<char>* node, CXMLElement& element, CXMLElement* parent);

private:
    // Parses out.text (zero-terminated) and checks the root.
    bool ParseText(const std::string& rootName, ParsedDocument& out) const;
    // Wraps the checked root in an element named "root" for the root processor.
    void RunProcessors(const ParsedDocument& parsed, void* context) const;
};
