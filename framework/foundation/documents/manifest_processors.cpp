/*
 * Turns a manifest document into a CManifest through processors that share one context: the
 * address of a pointer to the manifest being filled. The "manifest" processor resets that object
 * and walks the children, and the processors linked under it then add files and update commands to
 * it in document order. A null target is accepted at each level and stores nothing.
 * RegisterManifestProcessors must have run before a document is read, since it is what links the
 * processors here into the tree.
 */
#include "foundation/documents/manifest_processors.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/documents/i_xmlprocessor.h"
#include "foundation/text/c_logline.h"

namespace {

// The manifest a context points at, or null when there is none.
CManifest* TargetOf(void* context) {
    // The void pointer carries no type, so the caller must pass the address of a variable declared
    // as CManifest*. Both levels may be null: no context at all, or a context whose pointer is
    // null.
    return context != nullptr ? *static_cast<CManifest**>(context) : nullptr;
}

}  // namespace

// "manifest": starts the target afresh with the build's six texts, then reads the children into it.
class CManifestXMLProcessor : public IXMLProcessor {
public:
    CManifestXMLProcessor() : IXMLProcessor("manifest") {}

    void Register() override { CRootXMLProcessor::Get().AddChild(this); }

    void Process(const CXMLElement& element, void* context) override {
        CManifest* target = TargetOf(context);
        if (target != nullptr) {
            *target = CManifest(element.GetAttributeString("product", ""), element.GetAttributeString("branch", ""),
                                element.GetAttributeString("buildType", ""), element.GetAttributeString("os", ""),
                                element.GetAttributeString("arch", ""), element.GetAttributeString("version", ""));
        }
        // The children receive the address of this local pointer, which is valid only during the
        // walk, so none of them may keep the context. With a null target the walk still runs, and
        // unknown elements are still logged.
        CManifest* copy = target;
        ProcessChildren(element, &copy);
    }
};

// "file": one manifest entry.
class CFileXMLProcessor : public IXMLProcessor {
public:
    CFileXMLProcessor() : IXMLProcessor("file") {}

    void Register() override { GetManifestXMLProcessor().AddChild(this); }

    void Process(const CXMLElement& element, void* context) override {
        CManifest* target = TargetOf(context);
        if (target == nullptr) {
            return;
        }
        // A size past 32 bits is not cut to fit: the entry is left out and its owner
        // learns which file it was.
        for (const char* name : {"uncompressedSize", "size"}) {
            // Both sizes are tested as text before an entry is built, so a refused element adds no
            // file. Path "a.bin" with size "4294967296" is recorded as "a.bin (size 4294967296)".
            // When both are too large, only uncompressedSize is reported, because the first
            // refusal returns.
            const std::string_view text = element.GetAttribute(name, "");
            if (!XMLUIntFits(text)) {
                const std::string refused = element.GetAttributeString("path", "") + " (" + name + " " +
                                            std::string(text) + ")";
                LOG_LINE << "Manifest entry " << refused << " does not fit 32 bits; left out" << kEndLine;
                target->refusedEntries.push_back(refused);
                return;
            }
        }
        CManifestEntry entry;
        entry.path = element.GetAttributeString("path", "");
        entry.archive = element.GetAttributeString("archive", "");
        entry.mod = element.GetAttributeString("mod", "");
        entry.uncompressedSize = element.GetAttributeUInt("uncompressedSize");
        entry.size = element.GetAttributeUInt("size");
        entry.checksum.FromHex(element.GetAttributeString("checksum", ""));
        entry.sc.FromHex(element.GetAttributeString("sc", ""));
        entry.hash.FromHex(element.GetAttributeString("hash", ""));
        entry.version = element.GetAttributeString("version", "");
        // Each flag has a boolean attribute of its own, so one entry can collect several bits.
        for (const auto& [flag, name] : CManifestEntry::kFlagNames) {
            if (element.GetAttributeBool(name)) {
                entry.flags |= flag;
            }
        }
        target->AddFile(entry);
        if (entry.HasFlag(CManifestEntry::kUpdaterBin)) {
            target->SetUpdaterBinary(entry.path);
        }
        if (entry.HasFlag(CManifestEntry::kGameBin)) {
            target->SetGameBinary(entry.path);
        }
    }
};

// "preupdate" and "postupdate": a command with all its attributes, kept only
// when it names both a command and a version.
class CUpdateCommandXMLProcessor : public IXMLProcessor {
public:
    // The pointer to member picks the list when the processor is built, while the manifest it
    // belongs to is known only in Process. This lets one class serve both elements.
    CUpdateCommandXMLProcessor(const std::string& name, std::vector<CManifest::Command> CManifest::*list)
        : IXMLProcessor(name), list_(list) {}

    void Register() override { GetManifestXMLProcessor().AddChild(this); }

    void Process(const CXMLElement& element, void* context) override {
        CManifest* target = TargetOf(context);
        // Presence is tested, not content: an attribute with an empty value is enough to keep the
        // command.
        if (target == nullptr || element.FindAttribute("command") == element.attributes.end() ||
            element.FindAttribute("version") == element.attributes.end()) {
            return;
        }
        CManifest::Command command;
        for (const auto& [name, value] : element.attributes) {
            // Owned copies are stored, so the command does not depend on the element's text
            // staying alive.
            command.emplace(std::string(name), std::string(value));
        }
        (target->*list_).push_back(std::move(command));
    }

private:
    std::vector<CManifest::Command> CManifest::*list_;
};

class CPreUpdateXMLProcessor : public CUpdateCommandXMLProcessor {
public:
    CPreUpdateXMLProcessor() : CUpdateCommandXMLProcessor("preupdate", &CManifest::preUpdateCommands) {}
};

class CPostUpdateXMLProcessor : public CUpdateCommandXMLProcessor {
public:
    CPostUpdateXMLProcessor() : CUpdateCommandXMLProcessor("postupdate", &CManifest::postUpdateCommands) {}
};

IXMLProcessor& GetManifestXMLProcessor() {
    // Built on the first call, so child processors can link themselves under it without relying on
    // the order in which global objects are built.
    static CManifestXMLProcessor processor;
    return processor;
}

void RegisterManifestProcessors() {
    // The tree keeps plain pointers, so these objects must outlive the call, and static storage
    // gives them that. A second call links the same objects again.
    static CFileXMLProcessor fileProcessor;
    static CPreUpdateXMLProcessor preUpdateProcessor;
    static CPostUpdateXMLProcessor postUpdateProcessor;
    GetManifestXMLProcessor().Register();
    fileProcessor.Register();
    preUpdateProcessor.Register();
    postUpdateProcessor.Register();
}
