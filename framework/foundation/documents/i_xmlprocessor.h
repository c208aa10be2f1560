#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/documents/c_xmlelement.h"

// Reads one kind of element (by name) into the object its caller passes as the
// context, and knows the processors of the elements that may appear inside it.
// Processors are global objects, linked into one tree under the "root" processor
// at start-up; a child is not owned by its parent.
class IXMLProcessor {
public:
    explicit IXMLProcessor(const std::string& name);
    virtual ~IXMLProcessor() = default;
    IXMLProcessor(const IXMLProcessor&) = delete;
    IXMLProcessor& operator=(const IXMLProcessor&) = delete;

    // Links this processor under the processor of its parent element.
    virtual void Register() = 0;
    // Reads the element into the context. The context is whatever the caller of
    // the XML manager passed, by convention the address of a pointer to the
    // object to fill.
    virtual void Process(const CXMLElement& element, void* context) = 0;

    // Makes child the processor of its element name here; an earlier processor
    // of that name is replaced, so linking twice is harmless.
    void AddChild(IXMLProcessor* child);
    // The processor of that element name, or null.
    IXMLProcessor* FindChild(std::string_view elementName) const;
    // Hands each child element, in order, to the processor of its name with the
    // same context; an element without one is logged and skipped. Nesting past
    // the document depth limit is logged and not walked, so hand-built element
    // trees cannot exhaust the stack either.
    void ProcessChildren(const CXMLElement& element, void* context);

    const std::string& GetName() const { return name_; }

protected:
    std::string name_;
    std::map<std::string, IXMLProcessor*, std::less<>> children_;
};
