/*
 * Passes a document on: the wrapper element's children go to ProcessChildren together with the
 * caller's context, unchanged.
 */
#include "foundation/documents/c_rootxmlprocessor.h"

CRootXMLProcessor& CRootXMLProcessor::Get() {
    static CRootXMLProcessor instance;
    return instance;
}

CRootXMLProcessor::CRootXMLProcessor() : IXMLProcessor("root") {}

void CRootXMLProcessor::Process(const CXMLElement& element, void* context) { ProcessChildren(element, context); }
