/*
 * Holds a build's file list in memory and turns it into two XML documents, one with the build's
 * identity, update commands and files, the other with the identity alone. Entries come in through
 * AddFile, which shortens archive names, and the build step lengthens them again where needed, so
 * the two must change together. The public write and save methods each fill a fresh writer through
 * the same private builders, so stream and file output have the same content.
 */
#include "foundation/documents/c_manifest.h"

#include <algorithm>
#include <tuple>

#include "foundation/documents/c_xmlwriter.h"
#include "foundation/text/number_format.h"

namespace {

// The document's form of a stored archive name. Reading drops one final '0' (the base
// archive's number), so a stored name that itself ends in '0' is written with one more
// and reads back as the same name.
std::string ArchiveAttributeText(const std::string& archive) {
    // Stored "data0" goes out as "data00", and AddFile cuts that back to "data0"; stored "data"
    // goes out unchanged.
    return !archive.empty() && archive.back() == '0' ? archive + "0" : archive;
}

}  // namespace

CManifest::CManifest(const std::string& product, const std::string& branch, const std::string& buildType,
                     const std::string& os, const std::string& arch, const std::string& version)
    : product(product), branch(branch), buildType(buildType), os(os), arch(arch), version(version) {}

void CManifest::AddFile(const CManifestEntry& entry) {
    entries.push_back(entry);
    // The cut is made on the stored copy, so the caller's entry keeps its full name. Only one
    // character goes: "data10" becomes "data1".
    std::string& archive = entries.back().archive;
    if (!archive.empty() && archive.back() == '0') {
        archive.pop_back();
    }
}

void CManifest::SortFiles() {
    std::sort(entries.begin(), entries.end(), [](const CManifestEntry& a, const CManifestEntry& b) {
        // The tuples hold references, so comparing copies no strings; a later key counts only when
        // the earlier ones are equal.
        return std::tie(a.mod, a.archive, a.path) < std::tie(b.mod, b.archive, b.path);
    });
}

void CManifest::SetBuildAttributes(CXMLWriter& writer) const {
    writer.SetAttribute("product", product);
    writer.SetAttribute("branch", branch);
    writer.SetAttribute("buildType", buildType);
    writer.SetAttribute("os", os);
    writer.SetAttribute("arch", arch);
    writer.SetAttribute("version", version);
}

void CManifest::BuildManifestXML(CXMLWriter& writer) const {
    writer.BeginElement("manifest");
    SetBuildAttributes(writer);
    // Pointers avoid copying the lists; the row order puts preupdate elements ahead of postupdate
    // ones.
    const std::pair<const char*, const std::vector<Command>*> commandLists[] = {
        {"preupdate", &preUpdateCommands},
        {"postupdate", &postUpdateCommands},
    };
    for (const auto& [elementName, commands] : commandLists) {
        for (const Command& command : *commands) {
            writer.BeginElement(elementName);
            // A command is a map, so its attributes come out in name order, whatever order they
            // were added in.
            for (const auto& [name, value] : command) {
                writer.SetAttribute(name, value);
            }
            writer.EndElement();
        }
    }
    for (const CManifestEntry& entry : entries) {
        writer.BeginElement("file");
        writer.SetAttribute("path", entry.path);
        // An empty archive marks a loose file, and its mod is then left out too.
        if (!entry.archive.empty()) {
            writer.SetAttribute("archive", ArchiveAttributeText(entry.archive));
            writer.SetAttribute("mod", entry.mod);
        }
        writer.SetAttributeUInt("uncompressedSize", entry.uncompressedSize);
        writer.SetAttributeUInt("size", entry.size);
        writer.SetAttributeHash32("checksum", entry.checksum);
        writer.SetAttributeHash32("sc", entry.sc);
        writer.SetAttribute("hash", BytesToHex(entry.hash.GetData(), CHash160::kSize));
        writer.SetAttribute("version", entry.version);
        // The flags go out by name, so 0x06 gives exec, then decompress; a bit without a row in
        // the table is not written. The updaterBinary and gameBinary paths are not written either:
        // only these flags mark such files.
        for (const auto& [flag, name] : CManifestEntry::kFlagNames) {
            if (entry.HasFlag(flag)) {
                writer.SetFlagAttribute(name);
            }
        }
        writer.EndElement();
    }
    writer.EndElement();
}

void CManifest::WriteManifestXML(ITextStream& out) const {
    CXMLWriter writer;
    BuildManifestXML(writer);
    writer.Write(out);
}

bool CManifest::SaveToFile(const CPath& path) const {
    CXMLWriter writer;
    // The document is built in full before the path is used.
    BuildManifestXML(writer);
    return writer.SaveToFile(path);
}

void CManifest::BuildVersionXML(CXMLWriter& writer) const {
    writer.BeginElement("version");
    SetBuildAttributes(writer);
    writer.EndElement();
}

void CManifest::WriteVersionXML(ITextStream& out) const {
    CXMLWriter writer;
    BuildVersionXML(writer);
    writer.Write(out);
}

bool CManifest::WriteVersionXML(const CPath& path) const {
    CXMLWriter writer;
    BuildVersionXML(writer);
    return writer.SaveToFile(path);
}
