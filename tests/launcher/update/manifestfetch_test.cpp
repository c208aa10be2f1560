/*
 * Checks how an update manifest gets from a cached gzip file to a parsed object. The fixture sets
 * up a temporary game folder and prepares one manifest text, its gzip form, the SHA-1 of the text
 * and the CRC-32 of the gzip bytes. The cache tests write those bytes, or spoiled ones, under the
 * digest's name and watch what loading returns and leaves on disk. The later tests skip the cache
 * and feed text to the inflate and read steps, then cover saving and rereading. Path checking and
 * version packing are tested on plain values, without files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_stringstream.h"
#include "launcher/update/manifest_fetch.h"
#include "launcher/update/update_test_support.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

// The entries stand in the opposite order to the one expected after reading, and "data0" is
// expected back as "data", so a reader that merely copied the attributes would fail
// TextIsReadAndSorted.
const std::string kManifestText =
    R"(<manifest product="vellmark" version="1.3.0.0">)"
    R"(<file path="b.txt" size="10"/><file path="a.txt" archive="data0" mod="base"/>)"
    R"(<preupdate command="forcecompaction" version="1.3.0.0"/></manifest>)";

class ManifestFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.IsValid());
        game_ = temp_.Path() + "game/";
        fs::create_directories(game_ + "updater");
        fs::create_directories(temp_.Path() + "user/");
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
        // The two checks cover different bytes: the SHA-1 is taken over the plain text, the CRC-32
        // below over the gzip container. Swapping the inputs would make even the good cache file
        // fail.
        digest_.ComputeSHA1(kManifestText.data(), static_cast<uint32_t>(kManifestText.size()));
        gzip_ = update_test::GzipOf(kManifestText, temp_.Path() + "scratch.gz");
        checksum_.ComputeCRC32(gzip_.data(), static_cast<uint32_t>(gzip_.size()));
    }

    // The file name is the hex digest of the manifest text, so a changed text means another cache
    // file. This spells out by hand the path that GetManifestCachePath has to produce.
    std::string CacheFile() const { return game_ + "updater/" + digest_.ToHex(); }

    test_support::TempDirectory temp_;
    std::string game_;
    CHash160 digest_;
    std::string gzip_;
    CHash32 checksum_;
};

struct CacheCase {
    const char* name;
    bool writeFile;
    bool flipByte;       // a damaged cache file: its CRC-32 no longer matches
    bool wrongChecksum;  // the version service names another container
    bool wrongDigest;    // the version service names another manifest text
    // Serves twice: as the expected return value, and as whether the cache file still exists
    // afterwards.
    bool taken;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class CachedManifestTest : public ManifestFetchTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CachedManifestTest, IsTakenOnlyWhenBothChecksumsMatch) {
    const CacheCase& c = GetParam();
    std::string bytes = gzip_;
    if (c.flipByte) {
        // XOR with a nonzero mask is sure to change the byte, whatever it was. The checksum was
        // computed in SetUp, before this, so it still describes the undamaged bytes.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
    }
    if (c.writeFile) {
        update_test::WriteFile(CacheFile(), bytes);
    }
    CHash32 checksum = checksum_;
    if (c.wrongChecksum) {
        checksum.SetValue(checksum.GetValue() + 1);
    }
    CHash160 digest = digest_;
    if (c.wrongDigest) {
        // One trailing space is enough for another SHA-1, while the cached gzip and its CRC-32
        // stay valid. The case therefore reaches the digest check of the inflated text.
        const std::string other = kManifestText + " ";
        digest.ComputeSHA1(other.data(), static_cast<uint32_t>(other.size()));
    }
    // The file is looked up under the digest the service named.
    if (c.writeFile && c.wrongDigest) {
        // Without the rename the lookup would find no file, and the case would pass for the same
        // reason as "Missing" without testing the digest.
        fs::rename(CacheFile(), game_ + "updater/" + digest.ToHex());
    }
    const CPath path = GetManifestCachePath(CPath("/"), digest);

    CBuffer text;
    EXPECT_EQ(LoadCachedManifest(path, digest, checksum, text), c.taken);
    if (c.taken) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.GetData()), text.GetSize()), kManifestText);
    } else {
        // A refused file must not leave partly or wrongly inflated text in the caller's buffer.
        EXPECT_EQ(text.GetSize(), 0u);
    }
    // A cache file that fails a check is removed, so the manifest is downloaded.
    EXPECT_EQ(fs::exists(path.GetSystemPathString()), c.taken);
}

// Each refused case departs from "Good" in one flag. DamagedFile and BadCRC both end in a CRC-32
// mismatch, once because the file changed and once because the expected value did.
INSTANTIATE_TEST_SUITE_P(Cases, CachedManifestTest,
                         ::testing::Values(CacheCase{"Good", true, false, false, false, true},
                                           CacheCase{"Missing", false, false, false, false, false},
                                           CacheCase{"DamagedFile", true, true, false, false, false},
                                           CacheCase{"BadCRC", true, false, true, false, false},
                                           CacheCase{"BadSHA1", true, false, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFetchTest, CacheFileThatIsNoGzipIsDeleted) {
    const std::string bytes = "not a gzip file at all";
    update_test::WriteFile(CacheFile(), bytes);
    CHash32 checksum;
    // The CRC-32 is computed from the junk itself, so that check passes and the refusal has to
    // come from the bytes not being gzip.
    checksum.ComputeCRC32(bytes.data(), static_cast<uint32_t>(bytes.size()));
    CBuffer text;
    EXPECT_FALSE(LoadCachedManifest(GetManifestCachePath(CPath("/"), digest_), digest_, checksum, text));
    EXPECT_FALSE(fs::exists(CacheFile()));
}

TEST_F(ManifestFetchTest, InflateChecksTheDigestOfTheText) {
    CBuffer source;
    source.Write(kManifestText.data(), static_cast<uint32_t>(kManifestText.size()));
    const CCompressedFile file(CCompressedFile::kMethodDeflate, source, CCompressedFile::kLevelBest,
                               CCompressedFile::kModeGzip);
    CBuffer text;
    std::string error;
    EXPECT_TRUE(InflateManifest(file, digest_, text, error)) << error;
    EXPECT_EQ(text.GetSize(), kManifestText.size());

    // No digest was computed into this one, so it does not match the text. The same file inflated
    // fine above, which leaves the hash comparison as the cause of the failure.
    CHash160 other;
    EXPECT_FALSE(InflateManifest(file, other, text, error));
    EXPECT_EQ(error, "Manifest hash does not match");
}

TEST_F(ManifestFetchTest, TextIsReadAndSorted) {
    CBuffer text;
    text.Write(kManifestText.data(), static_cast<uint32_t>(kManifestText.size()));
    CManifest manifest;
    ReadManifestText(text, manifest);
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_EQ(manifest.version, "1.3.0.0");
    // Sorted by mod first: the loose file (no mod) comes before the one in "base".
    EXPECT_EQ(manifest.entries[0].path, "b.txt");
    EXPECT_EQ(manifest.entries[1].archive, "data");
    ASSERT_EQ(manifest.preUpdateCommands.size(), 1u);
    EXPECT_EQ(manifest.preUpdateCommands[0].at("command"), "forcecompaction");

    CBuffer broken;
    broken.Write("<manifest><file", 15);
    ReadManifestText(broken, manifest);
    EXPECT_TRUE(manifest.entries.empty());
}

// Found by fuzzing: manifests that did not read back as they were saved. Several
// entries flagged as the same binary, and loose files with a mod (which the saved
// manifest drops), named another binary after the save.
TEST(ManifestReadTest, SavedManifestReadsBackTheSame) {
    struct Case {
        const char* name;
        std::string text;
        std::string updaterBinary;
        std::string gameBinary;
    };
    // In the first case the flagged z.exe comes first in the text but a.exe would come first by
    // path, so the expected names follow text order, not sorted order. The second case also shows
    // that gamebin="1" counts as set.
    const std::vector<Case> cases = {
        {"SeveralFlagged",
         R"(<manifest><file path="z.exe" gamebin="true" updaterbin="true"/>)"
         R"(<file path="a.exe" gamebin="true" updaterbin="true"/><file path="m.exe"/></manifest>)",
         "z.exe", "z.exe"},
        {"LooseFileWithMod",
         R"(<manifest><file path="updater" updaterbin="true"/>)"
         R"(<file path="stone.png" mod="game" updaterbin="true"/><file path="game.exe" mod="x" gamebin="1"/></manifest>)",
         "updater", "game.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBuffer buffer;
        buffer.Write(c.text.data(), static_cast<uint32_t>(c.text.size()));
        CManifest first;
        ReadManifestText(buffer, first);
        EXPECT_EQ(first.updaterBinary, c.updaterBinary);
        EXPECT_EQ(first.gameBinary, c.gameBinary);
        // A loose file loses its mod while being read, not at the save. Otherwise the first
        // manifest would differ from its reread copy.
        for (const CManifestEntry& entry : first.entries) {
            EXPECT_TRUE(entry.mod.empty()) << entry.path;
        }

        CStringStream written;
        first.WriteManifestXML(written);
        CBuffer saved;
        saved.Write(written.GetText().data(), static_cast<uint32_t>(written.GetText().size()));
        CManifest second;
        ReadManifestText(saved, second);
        EXPECT_EQ(second, first);

        CBuffer broken;
        broken.Write("<manifest><file", 15);
        // Reuses the filled manifest: the binary names of the earlier read must go too, not just
        // the entries.
        ReadManifestText(broken, second);
        EXPECT_TRUE(second.gameBinary.empty());
        EXPECT_TRUE(second.updaterBinary.empty());
    }
}

TEST(ManifestPathsTest, UnsafeEntriesAreFound) {
    struct Case {
        std::string path, mod, archive;
        bool unsafe;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"data/a.txt", "base", "data", false, ""},
        {"../a.txt", "", "", true, "../a.txt"},
        {"/etc/passwd", "", "", true, "/etc/passwd"},
        {"a.txt", "../../mods", "", true, "../../mods"},
        {"a.txt", "base", "..\\data", true, "..\\data"},
        {"", "", "", true, ""},
    };
    for (const Case& c : cases) {
        CManifest manifest;
        CManifestEntry safe;
        safe.path = "ok.txt";
        // A harmless entry goes first, so the search has to continue past it to find the bad one.
        manifest.entries.push_back(safe);
        CManifestEntry entry;
        entry.path = c.path;
        entry.mod = c.mod;
        entry.archive = c.archive;
        manifest.entries.push_back(entry);
        // The start value differs from every expected name. For the entry with an empty path, this
        // proves that the name was really overwritten with "".
        std::string named = "untouched";
        EXPECT_EQ(FindUnsafeManifestPath(manifest, named), c.unsafe) << c.path << " " << c.mod << " " << c.archive;
        if (c.unsafe) {
            EXPECT_EQ(named, c.named);
        }
    }
}

TEST(CommandVersionTest, PacksOneBytePerPiece) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    // The first piece fills the top byte and absent pieces count as zero: "1.2" gives 0x01 << 24 |
    // 0x02 << 16 = 0x01020000. A fifth piece is ignored. 256 is 0x100, whose low byte is 0, and -1
    // has the low byte 0xFF.
    const std::vector<Case> cases = {
        {"", 0u},
        {"1.2.3.4", 0x01020304u},
        {"1.2", 0x01020000u},
        {"1.2.3.4.5", 0x01020304u},
        {"1.256.3.4", 0x01000304u},    // a piece keeps its low byte
        {"1.2x.3.4", 0x01020304u},     // digits up to the first other character
        {"a.b.c.d", 0u},
        {"1.99999999999.0.0", 0x01FF0000u},  // saturates at 32 bits, low byte 0xFF
        {"1.-1.0.0", 0x01FF0000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCommandVersion(c.text), c.value) << c.text;
    }
}

}  // namespace
