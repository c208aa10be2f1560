// XML documents as the XML manager reads them (size and depth checks, the parse, the
// element records), written back with the document writer and read again: names,
// attributes, the nesting of elements and the text of leaf elements must come back.

#include <string>

#include "foundation/documents/c_xmlelement.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/c_xmlwriter.h"
#include "foundation/documents/rapidxml_wrap.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"

namespace {

// Element records of elements and processing instructions that the writer can write
// as elements: a nameless record is a data run, and a processing instruction's target
// may start with '!' or '?', which no element name can.
bool IsWritable(const CXMLElement& element) {
    return !element.name.empty() && element.name[0] != '!' && element.name[0] != '?';
}

bool HasNamedChildren(const CXMLElement& element) {
    for (const CXMLElement& child : element.children) {
        if (IsWritable(child)) return true;
    }
    return false;
}

// The writer keeps one text per element and writes data runs and CDATA sections of
// their own only as that text: what reads back is the elements and their attributes,
// and the text of an element without child elements.
void WriteTree(CXMLWriter& writer, const CXMLElement& element) {
    writer.BeginElement(std::string(element.name), HasNamedChildren(element) ? std::string() : std::string(element.text));
    for (const auto& [name, value] : element.attributes) {
        writer.SetAttribute(std::string(name), std::string(value));
    }
    for (const CXMLElement& child : element.children) {
        if (IsWritable(child)) WriteTree(writer, child);
    }
    writer.EndElement();
}

// Empty when the trees agree as far as WriteTree keeps them, else where they part.
std::string Difference(const CXMLElement& a, const CXMLElement& b, const std::string& where) {
    const std::string here = where + "/" + std::string(a.name);
    if (a.name != b.name) return here + ": name became " + std::string(b.name);
    if (a.attributes != b.attributes) return here + ": attributes differ";
    if (!HasNamedChildren(a) && a.text != b.text) {
        return here + ": text \"" + std::string(a.text) + "\" became \"" + std::string(b.text) + "\"";
    }
    auto next = [](const CXMLElement& element, size_t from) {
        while (from < element.children.size() && !IsWritable(element.children[from])) ++from;
        return from;
    };
    size_t i = next(a, 0);
    size_t j = next(b, 0);
    while (i < a.children.size() && j < b.children.size()) {
        const std::string inner = Difference(a.children[i], b.children[j], here);
        if (!inner.empty()) return inner;
        i = next(a, i + 1);
        j = next(b, j + 1);
    }
    if (i < a.children.size() || j < b.children.size()) return here + ": child elements differ in number";
    return std::string();
}

// Parses text with whatever root it has; false when it does not parse.
bool ParseAnyRoot(const IBuffer& text, CXMLManager::ParsedDocument& parsed, std::string& rootName) {
    const CXMLManager& manager = CXMLManager::Get();
    // A first pass names the root (a document with another root still parses).
    CXMLManager::ParsedDocument probe;
    if (!manager.ParseBuffer(text, "", probe)) {
        if (probe.document == nullptr || probe.document->first_node() == nullptr) return false;
        const auto* first = probe.document->first_node();
        rootName.assign(first->name(), first->name_size());
    } else {
        rootName.clear();
    }
    return manager.ParseBuffer(text, rootName, parsed);
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const CBufferView input(data, static_cast<uint32_t>(size));
    CXMLManager::ParsedDocument parsed;
    std::string rootName;
    if (!ParseAnyRoot(input, parsed, rootName)) return;
    CXMLElement wrapper;
    wrapper.children.emplace_back();
    CXMLManager::BuildElement(parsed.root, wrapper.children.back(), &wrapper);
    const CXMLElement& original = wrapper.children.back();
    if (!IsWritable(original)) return;

    CXMLWriter writer;
    WriteTree(writer, original);
    CStringStream written;
    writer.Write(written);

    const CBufferView again(written.GetText().data(), static_cast<uint32_t>(written.GetText().size()));
    CXMLManager::ParsedDocument reparsed;
    FUZZ_CHECK(CXMLManager::Get().ParseBuffer(again, rootName, reparsed),
               "the written document does not read back:\n" + written.GetText());
    CXMLElement rewrapper;
    rewrapper.children.emplace_back();
    CXMLManager::BuildElement(reparsed.root, rewrapper.children.back(), &rewrapper);
    const std::string difference = Difference(original, rewrapper.children.back(), "");
    FUZZ_CHECK(difference.empty(), difference + "\nwritten:\n" + written.GetText());
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    CXMLWriter writer;
    writer.BeginElement("catalog");
    writer.SetAttribute("name", "quotes \" and <angles> & 'apostrophes'");
    writer.BeginElement("item", "text with\ttab\x01 and \xC3\xA9");
    writer.SetAttributeUInt("size", 4294967295u);
    writer.EndElement();
    writer.BeginElement("empty");
    writer.SetFlagAttribute("flag");
    writer.EndElement();
    writer.EndElement();
    CStringStream text;
    writer.Write(text);
    seeds.Add("writer.xml", text.GetText());
    seeds.Add("mixed.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a x='1' x=\"2\">one<b/>two<![CDATA[<raw>]]>"
                           "<?pi some instructions?>&#x41;&amp;&#0;<!-- note --></a>");
    seeds.Add("pi_root.xml", "<?target data?><doc/>");
    seeds.Add("bom.xml", "\xEF\xBB\xBF<r><s><t>deep</t></s></r>");
}
