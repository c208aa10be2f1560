#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_path.h"
#include "foundation/text/i_textstream.h"

class CXMLWriter;

// The list of files that make one build of the game, with the build's identity
// and the commands to run before and after an update; read from the manifest
// document and written back as the manifest and version documents.
class CManifest {
public:
    using Command = std::map<std::string, std::string>;

    CManifest() = default;
    CManifest(const std::string& product, const std::string& branch, const std::string& buildType,
              const std::string& os, const std::string& arch, const std::string& version);

    // Appends a copy; an archive text ending in '0' loses that one character
    // ("data0" becomes "data"), since archives are named by their base.
    void AddFile(const CManifestEntry& entry);
    void SetUpdaterBinary(const std::string& path) { updaterBinary = path; }
    void SetGameBinary(const std::string& path) { gameBinary = path; }
    // Orders entries by mod, then archive, then path, byte-wise; entries equal
    // in all three keep no particular order.
    void SortFiles();

    // The manifest document. Whatever it holds reads back as the same manifest: an
    // archive name that ends in '0' is written with one '0' more.
    void WriteManifestXML(ITextStream& out) const;
    // Replaces the file with the manifest document through a temporary file, so
    // a crash leaves the old manifest or the new one. False when it could not be written.
    bool SaveToFile(const CPath& path) const;
    // The version document (the build's six texts).
    void WriteVersionXML(ITextStream& out) const;
    // Replaces the file with the version document in the same way.
    bool WriteVersionXML(const CPath& path) const;

    bool operator==(const CManifest& other) const = default;

    std::vector<CManifestEntry> entries;
    std::string product;
    std::string branch;
    std::string buildType;
    std::string os;
    std::string arch;
    std::string version;
    // The path of the entry flagged updaterbin, and of the one flagged gamebin.
    std::string updaterBinary;
    std::string gameBinary;
    // All attributes of each "preupdate" and "postupdate" element.
    std::vector<Command> preUpdateCommands;
    std::vector<Command> postUpdateCommands;
    // The file elements left out because a size is past the 32-bit range: an entry's
    // sizes, the downloads and the archives' records all hold 32 bits, so such a file
    // cannot be installed. Each text names the file and the size as written.
    std::vector<std::string> refusedEntries;

private:
    void SetBuildAttributes(CXMLWriter& writer) const;
    void BuildManifestXML(CXMLWriter& writer) const;
    void BuildVersionXML(CXMLWriter& writer) const;
};
