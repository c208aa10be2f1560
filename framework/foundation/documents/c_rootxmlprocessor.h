#pragma once

#include "foundation/documents/i_xmlprocessor.h"

// The processor named "root" that every document is handed to, wrapped in an
// element of that name: its children are the document types the program knows.
class CRootXMLProcessor : public IXMLProcessor {
public:
    // The one root processor, built on first use and kept until the program exits.
    static CRootXMLProcessor& Get();

    // The root has no parent to link under.
    void Register() override {}
    void Process(const CXMLElement& element, void* context) override;

private:
    CRootXMLProcessor();
};
