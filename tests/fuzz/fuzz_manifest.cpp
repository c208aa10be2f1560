// Manifest documents as the update reads them, written back and read again: the
// manifest that comes back must equal the one that was read. Also the path check and
// the command versions that the update applies to what it read.

#include <algorithm>
#include <string>
#include <tuple>

#include "foundation/documents/c_manifest.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"
#include "launcher/update/manifest_fetch.h"

namespace {

CBuffer BufferOf(const std::string& text) {
    CBuffer buffer;
    buffer.Assign(text.data(), static_cast<uint32_t>(text.size()));
    return buffer;
}

// Entries equal in mod, archive and path keep no particular order after sorting, so
// two reads are compared in one full order.
void SortCompletely(CManifest& manifest) {
    const auto key = [](const CManifestEntry& e) {
        return std::make_tuple(e.mod, e.archive, e.path, e.version, e.uncompressedSize, e.size, e.flags,
                               e.checksum.GetValue(), e.sc.GetValue(), e.hash.ToHex());
    };
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [&](const CManifestEntry& a, const CManifestEntry& b) { return key(a) < key(b); });
}

// Where two manifests part, for the report of a broken round trip.
std::string Difference(const CManifest& a, const CManifest& b) {
    if (a.entries.size() != b.entries.size()) return "entry count";
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (!(a.entries[i] == b.entries[i])) return "entry " + std::to_string(i) + " (" + a.entries[i].path + ")";
    }
    if (a.updaterBinary != b.updaterBinary) return "updater binary " + a.updaterBinary + " / " + b.updaterBinary;
    if (a.gameBinary != b.gameBinary) return "game binary " + a.gameBinary + " / " + b.gameBinary;
    if (a.preUpdateCommands != b.preUpdateCommands || a.postUpdateCommands != b.postUpdateCommands) return "commands";
    return "build texts";
}

}  // namespace

void FuzzSetUp() { RegisterManifestProcessors(); }

void FuzzInput(const uint8_t* data, size_t size) {
    CBuffer text;
    text.Assign(data, static_cast<uint32_t>(size));
    CManifest first;
    ReadManifestText(text, first);

    std::string unsafe;
    (void)FindUnsafeManifestPath(first, unsafe);
    for (const auto* commands : {&first.preUpdateCommands, &first.postUpdateCommands}) {
        for (const CManifest::Command& command : *commands) {
            (void)ParseCommandVersion(command.at("version"));
        }
    }

    // An entry refused for its size (past 32 bits) is neither among the entries nor in
    // the document written back.
    first.refusedEntries.clear();

    CStringStream written;
    first.WriteManifestXML(written);
    CManifest second;
    ReadManifestText(BufferOf(written.GetText()), second);
    SortCompletely(first);
    SortCompletely(second);
    FUZZ_CHECK(first == second,
               "the manifest does not read back as it was written (" + Difference(first, second) + "):\n" + written.GetText());
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    CManifest manifest("vellmark", "main", "client", "linux", "x86_64", "1.0.0.1");
    CManifestEntry loose;
    loose.path = "bin/vellmark.exe";
    loose.uncompressedSize = 123456;
    loose.size = 65432;
    loose.checksum.FromHex("89abcdef");
    loose.hash.FromHex("0123456789abcdef0123456789abcdef01234567");
    loose.version = "1.0.0.1";
    loose.flags = CManifestEntry::kExec | CManifestEntry::kGameBin;
    manifest.AddFile(loose);
    CManifestEntry packed = loose;
    packed.path = "textures/stone.png";
    packed.archive = "resources";
    packed.mod = "game";
    packed.sc.FromHex("00c0ffee");
    packed.flags = CManifestEntry::kEncrypted | CManifestEntry::kDecompress;
    manifest.AddFile(packed);
    CManifestEntry updater = loose;
    updater.path = "updater";
    updater.flags = CManifestEntry::kUpdater | CManifestEntry::kUpdaterBin;
    manifest.AddFile(updater);
    manifest.preUpdateCommands.push_back({{"command", "delete"}, {"version", "1.0.0.0"}, {"path", "old.dat"}});
    manifest.postUpdateCommands.push_back({{"command", "run"}, {"version", "0.9"}, {"extra", "a&b"}});
    manifest.SortFiles();
    CStringStream text;
    manifest.WriteManifestXML(text);
    seeds.Add("writer.manifest", text.GetText());

    CStringStream empty;
    CManifest().WriteManifestXML(empty);
    seeds.Add("empty.manifest", empty.GetText());
    seeds.Add("unsafe.manifest", "<manifest version='1'><file path='../../etc/x' mod='/abs' archive='a\\b' "
                                 "uncompressedSize='-1' size='99999999999' checksum='xyz' hash='12' exec='TRUE'/></manifest>");
}
