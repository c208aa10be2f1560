/*
 * Dispatches the children of an XML element to the processors linked under their names. A
 * processor that calls ProcessChildren again for its own element takes the walk one level down, so
 * recursion passes through Process and ProcessChildren in turn. The per-thread depth count ties
 * these nested calls together and stops the walk before the stack grows too far.
 */
#include "foundation/documents/i_xmlprocessor.h"

#include <cstdint>

#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"

namespace {

// How many ProcessChildren calls are running on this thread, one per element
// level. The wrapper element around a document adds one level to the document's.
thread_local uint32_t t_walkDepth = 0;

class CWalkDepthScope {
public:
    CWalkDepthScope() { ++t_walkDepth; }
    ~CWalkDepthScope() { --t_walkDepth; }
    CWalkDepthScope(const CWalkDepthScope&) = delete;
    CWalkDepthScope& operator=(const CWalkDepthScope&) = delete;
};

}  // namespace

IXMLProcessor::IXMLProcessor(const std::string& name) : name_(name) {}

void IXMLProcessor::AddChild(IXMLProcessor* child) {
    if (child != nullptr) {
        children_[child->GetName()] = child;
    }
}

IXMLProcessor* IXMLProcessor::FindChild(std::string_view elementName) const {
    const auto it = children_.find(elementName);
    return it != children_.end() ? it->second : nullptr;
}

void IXMLProcessor::ProcessChildren(const CXMLElement& element, void* context) {
    CWalkDepthScope scope;
    // The scope has counted this call already, so the outermost one compares 1 against the limit.
    // Leaving here still runs its destructor, so the siblings that follow start from the right
    // depth.
    if (t_walkDepth > kXMLMaxDepth + 1) {
        LOG_LINE << "Elements nested too deeply in " << Quote(name_) << kEndLine;
        return;
    }
    for (const CXMLElement& child : element.children) {
        IXMLProcessor* processor = FindChild(child.name);
        if (processor != nullptr) {
            processor->Process(child, context);
        } else {
            LOG_LINE << "Unknown element " << Quote(std::string(child.name)) << " in " << Quote(name_) << kEndLine;
        }
    }
}
