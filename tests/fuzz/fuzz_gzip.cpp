// Gzip files as the download hosts deliver them: the header and trailer, inflation with
// and without the CRC-32 check, the archive verifier's windowed check, the manifest's
// inflation under its size cap (then the manifest read), and bare deflate data as an
// archive entry holds it.

#include <cstring>
#include <memory>
#include <string>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/files/c_path.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"
#include "launcher/update/manifest_fetch.h"

namespace {

void ReadGzipImage(const uint8_t* data, size_t size) {
    const CCompressedFile file(std::make_unique<CBufferView>(data, static_cast<uint32_t>(size)));
    (void)file.GetFileCRC32();
    if (!file.IsValid()) return;
    CBuffer scratch;
    const bool checked = file.Check(scratch);
    CBuffer inflated;
    const bool verified = file.Decompress(inflated, true);
    FUZZ_CHECK(checked == verified, "the windowed check and the verified inflation disagree");
    if (verified) {
        FUZZ_CHECK(inflated.GetSize() == file.GetUncompressedSize(), "inflated size differs from the stated one");
    }

    CBuffer text;
    std::string error;
    if (InflateManifest(file, CHash160(), text, error) || text.GetSize() == 0) return;
    // Inflated but with another digest: with the right one the manifest is read.
    CHash160 digest;
    digest.ComputeSHA1(text.GetData(), text.GetSize());
    FUZZ_CHECK(InflateManifest(file, digest, text, error), "inflation with the text's own digest failed: " + error);
    CManifest manifest;
    ReadManifestText(text, manifest);
}

// The bytes after the first four as bare deflate data whose stated size those four give.
void ReadBareDeflate(const uint8_t* data, size_t size) {
    if (size < 4) return;
    uint32_t stated = 0;
    std::memcpy(&stated, data, sizeof(stated));
    const CCompressedFile entry(std::make_unique<CBufferView>(data + 4, static_cast<uint32_t>(size - 4)),
                                CCompressedFile::kMethodDeflate, CHash32(), stated);
    CBuffer inflated;
    (void)entry.Decompress(inflated, false, 1u << 24);
    CBuffer scratch;
    (void)entry.Check(scratch);
}

}  // namespace

void FuzzSetUp() { RegisterManifestProcessors(); }

void FuzzInput(const uint8_t* data, size_t size) {
    ReadGzipImage(data, size);
    ReadBareDeflate(data, size);
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // The project's own gzip writer; gzip itself adds more in make_seeds.sh.
    const auto add = [&](const std::string& name, const std::string& text, int32_t method, int32_t level) {
        const CCompressedFile file(method, CBufferView(text.data(), static_cast<uint32_t>(text.size())), level,
                                   CCompressedFile::kModeGzip);
        const std::string path = FuzzScratchFolder() + "/" + name;
        FUZZ_CHECK(file.WriteToFile(CPath(path, CPath::kSystem)), "the gzip writer failed");
        seeds.Add(name, FuzzReadFile(path));
    };
    std::string repeated;
    for (int i = 0; i < 300; ++i) repeated += "<file path=\"data/" + std::to_string(i) + ".dat\"/>\n";
    add("deflate_best.gz", repeated, CCompressedFile::kMethodDeflate, CCompressedFile::kLevelBest);
    add("deflate_fast.gz", "Vellmark", CCompressedFile::kMethodDeflate, CCompressedFile::kLevelFastest);
    add("stored.gz", "stored bytes", CCompressedFile::kMethodStored, CCompressedFile::kLevelNone);

    CManifest manifest("vellmark", "main", "client", "linux", "x86_64", "1.0.0.1");
    CManifestEntry entry;
    entry.path = "bin/vellmark.exe";
    entry.version = "1.0.0.1";
    manifest.AddFile(entry);
    CStringStream text;
    manifest.WriteManifestXML(text);
    add("manifest.gz", text.GetText(), CCompressedFile::kMethodDeflate, CCompressedFile::kLevelDefault);
}
