/*
 * Builds an XML document as a tree in memory and then prints it as indented text. BeginElement and
 * EndElement push and pop pointers on open_, and the attribute setters act on its innermost entry,
 * so attributes must be set before the element's EndElement. Write walks the finished tree from
 * root_, and SaveToFile gathers that output in memory before handing it to the file manager. Names
 * go out as given, while values and texts are escaped on output and not when stored.
 */
#include "foundation/documents/c_xmlwriter.h"

#include "foundation/files/c_filemanager.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/number_format.h"

namespace {

// The byte as a decimal character reference.
std::string CharacterReference(char c) {
    return "&#" + UIntToStringFmt(static_cast<unsigned char>(c), 0, 0, 10) + ";";
}

// Element text as it reads back: the parser drops contents that are whitespace alone, so
// such a text starts with its first character as a character reference.
std::string EscapeElementText(const std::string& text) {
    // A text of a space and a line feed becomes "&#32;" and the line feed; the reference stops the
    // parser from skipping the run as blanks.
    const bool onlyWhitespace = !text.empty() && text.find_first_not_of(" \t\n\r") == std::string::npos;
    if (!onlyWhitespace) return EscapeXMLText(text);
    return CharacterReference(text[0]) + text.substr(1);
}

}  // namespace

std::string EscapeXMLText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast keeps bytes from 0x80 up, such as UTF-8 sequences, out of this branch
                // where char is signed. Byte 0x01 becomes "&#1;".
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    // A zero byte would end the document for the parser; every
                    // other control byte is kept visible as well.
                    out += CharacterReference(c);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

bool CXMLWriter::BeginElement(const std::string& name, const std::string& text) {
    if (open_.empty()) {
        root_.name = name;
        root_.text = text;
        open_.push_back(&root_);
        return true;
    }
    Element& parent = *open_.back();
    // Growing this list may move the parent's earlier children, but those are already closed, so
    // no pointer in open_ refers to them.
    parent.children.emplace_back();
    Element& element = parent.children.back();
    element.name = name;
    element.text = text;
    open_.push_back(&element);
    return true;
}

bool CXMLWriter::SetAttribute(const std::string& name, const std::string& value) {
    if (open_.empty()) {
        return false;
    }
    open_.back()->attributes.emplace_back(name, value);
    return true;
}

bool CXMLWriter::SetAttributeUInt(const std::string& name, uint32_t value) {
    return SetAttribute(name, UIntToStringFmt(value, 0, 0, 10));
}

bool CXMLWriter::SetAttributeHash32(const std::string& name, const CHash32& value) {
    return SetAttribute(name, value.ToHex());
}

bool CXMLWriter::SetFlagAttribute(const std::string& name) { return SetAttribute(name, "true"); }

bool CXMLWriter::EndElement() {
    if (open_.empty()) {
        return false;
    }
    // Only the pointer goes; the element stays in the tree.
    open_.pop_back();
    return true;
}

void CXMLWriter::Write(ITextStream& out) const {
    out << kDeclaration << kEndLine;
    // Elements still open get their end tags too, since the walk follows the tree and ignores
    // open_.
    WriteElement(out, root_, 0);
}

bool CXMLWriter::SaveToFile(const CPath& path) const {
    CStringStream text;
    Write(text);
    const std::string& bytes = text.GetText();
    return CFileManager::Get().WriteFileAtomically(path, bytes.data(), bytes.size());
}

void CXMLWriter::WriteElement(ITextStream& out, const Element& element, uint32_t depth) const {
    // A nameless element is left out with its whole subtree, so a writer without a root prints
    // just the declaration.
    if (element.name.empty()) {
        return;
    }
    const std::string indent(depth, '\t');
    out << indent << "<" << element.name;
    for (const auto& [name, value] : element.attributes) {
        out << " " << name << "=\"" << EscapeXMLText(value) << "\"";
    }
    if (!element.children.empty()) {
        out << ">" << kEndLine;
        if (!element.text.empty()) {
            out << EscapeElementText(element.text) << kEndLine;
        }
        for (const Element& child : element.children) {
            WriteElement(out, child, depth + 1);
        }
        out << indent << "</" << element.name << ">" << kEndLine;
    } else if (element.text.empty()) {
        out << " />" << kEndLine;
    } else {
        out << ">" << EscapeElementText(element.text) << "</" << element.name << ">" << kEndLine;
    }
}
