/*
 * Turns a "version" XML element into a version record and a dotted version text into one sortable
 * number. RegisterVersionXMLProcessor has to run before a parse that starts at the root processor
 * can reach the element handler here; the number parsing needs no such setup.
 */
#include "launcher/update/c_versioninfo.h"

#include <vector>

#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

namespace {

CVersionXMLProcessor g_versionProcessor;

}  // namespace

CVersionInfo::CVersionInfo(const std::string& product_, const std::string& branch_, const std::string& buildType_,
                           const std::string& os_, const std::string& arch_, const std::string& version_)
    : product(product_), branch(branch_), buildType(buildType_), os(os_), arch(arch_), version(version_) {}

CVersionInfo CVersionInfo::MakeDefault() {
    return CVersionInfo("vellmark", "main", "client", "windows", "x86", "0.0.0.0");
}

CVersionXMLProcessor::CVersionXMLProcessor() : IXMLProcessor("version") {}

void CVersionXMLProcessor::Register() {
    CRootXMLProcessor::Get().AddChild(this);
}

void CVersionXMLProcessor::Process(const CXMLElement& element, void* context) {
    // The context is a pointer to the caller's pointer, so both levels are checked; if either is
    // null the element is ignored. Otherwise the whole record is replaced, and an absent attribute
    // leaves an empty text, not the earlier value.
    CVersionInfo* target = context != nullptr ? *static_cast<CVersionInfo**>(context) : nullptr;
    if (target == nullptr) {
        return;
    }
    *target = CVersionInfo(element.GetAttributeString("product", ""), element.GetAttributeString("branch", ""),
                           element.GetAttributeString("buildType", ""), element.GetAttributeString("os", ""),
                           element.GetAttributeString("arch", ""), element.GetAttributeString("version", ""));
}

void RegisterVersionXMLProcessor() {
    g_versionProcessor.Register();
}

int64_t ParseVersionNumber(const std::string& text) {
    const std::vector<std::string> pieces = SplitString(".", text);
    int64_t parts[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
        parts[i] = StringToInt(pieces[i]);
    }
    // Unsigned arithmetic wraps where the signed sum would overflow. Micro is widened
    // before its shift, so a micro part of 32768 or more still counts as a later build
    // instead of turning the number negative.
    const uint64_t sum = (static_cast<uint64_t>(parts[0]) << 48) + (static_cast<uint64_t>(parts[1]) << 32) +
                         (static_cast<uint64_t>(parts[2]) << 16) + static_cast<uint64_t>(parts[3]);
    return static_cast<int64_t>(sum);
}
