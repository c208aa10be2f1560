/*
 * Checks that a manifest is read from XML, sorted, written, saved and judged by its paths as
 * expected. ParseManifest links the processors and reads a text into a manifest, WrittenManifest
 * collects the written text in memory, and the round-trip tests join the two to show that nothing
 * is lost. CLogCapture collects log messages, so a test can demand silence or one exact message.
 * The processors hang below the shared CRootXMLProcessor and must be registered before a document
 * is processed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/documents/xml_test_support.h"
#include "foundation/files/file_test_support.h"
#include "foundation/text/c_stringstream.h"

namespace {

// Both written documents, the manifest and the version document, start with this line.
const std::string kDeclarationLine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Forty hex digits, the full width of a 160-bit hash. RoundTripFixture rotates them to give each
// entry a hash of its own.
const std::string kHashText = "0123456789abcdef0123456789abcdeffedcba98";

// FromHex fills an existing object, so this wraps both steps for use inside an expression.
CHash160 HashOf(const std::string& hex) {
    CHash160 hash;
    hash.FromHex(hex);
    return hash;
}

// Sets just the names that SortFiles orders by. The other fields keep their defaults, which the
// tests rely on as the expected result for absent attributes.
CManifestEntry Entry(const std::string& path, const std::string& archive, const std::string& mod) {
    CManifestEntry entry;
    entry.path = path;
    entry.archive = archive;
    entry.mod = mod;
    return entry;
}

// Reads the manifest text into manifest; the processors are linked first.
bool ParseManifest(const std::string& xml, CManifest& manifest) {
    RegisterManifestProcessors();
    // The processors expect the address of a pointer to the manifest. The context travels as
    // void*, so the compiler would not object if the manifest's own address were passed by
    // mistake. A local pointer is enough because the document is read before the call returns.
    CManifest* target = &manifest;
    return CXMLManager::Get().ProcessBuffer(BufferOf(xml), "manifest", &target);
}

std::string WrittenManifest(const CManifest& manifest) {
    CStringStream out;
    manifest.WriteManifestXML(out);
    return out.GetText();
}

struct FileCase {
    const char* name;
    std::string attributes;  // of one file element
    CManifestEntry expected;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The archive is "data" although the matching row gives "data0", because reading drops one
// trailing zero. The two sizes and the two checksums differ from each other, so swapped fields
// would be noticed.
CManifestEntry FullEntry() {
    CManifestEntry e = Entry("data/a b.txt", "data", "mod");
    e.uncompressedSize = 10;
    e.size = 28;
    e.checksum = CHash32(0x0badf00du);
    e.sc = CHash32(0x12345678u);
    e.hash = HashOf(kHashText);
    e.version = "3.1";
    return e;
}

// The expected entry for a row whose path is "f" and that varies only its sizes. WithFlags and
// WithChecksums do the same for their fields.
CManifestEntry WithSizes(uint32_t uncompressedSize, uint32_t size) {
    CManifestEntry e = Entry("f", "", "");
    e.uncompressedSize = uncompressedSize;
    e.size = size;
    return e;
}

CManifestEntry WithFlags(uint32_t flags) {
    CManifestEntry e = Entry("f", "", "");
    e.flags = flags;
    return e;
}

CManifestEntry WithChecksums(uint32_t checksum, uint32_t sc) {
    CManifestEntry e = Entry("f", "", "");
    e.checksum = CHash32(checksum);
    e.sc = CHash32(sc);
    return e;
}

class ManifestFileElementTest : public testing::TestWithParam<FileCase> {};

TEST_P(ManifestFileElementTest, ReadsEntry) {
    const FileCase& c = GetParam();
    // Has to exist before the document is read. The check at the end then shows that odd values
    // such as "12kb" or "xyz" are taken without a message.
    CLogCapture logs;
    CManifest manifest;
    ASSERT_TRUE(ParseManifest("<manifest><file " + c.attributes + "/></manifest>", manifest));
    // Stops the test here if no entry was read, since the next line indexes the list.
    ASSERT_EQ(manifest.entries.size(), 1u);
    // The fields are compared one at a time, so a failure points at the attribute that was
    // misread.
    const CManifestEntry& got = manifest.entries[0];
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.archive, c.expected.archive);
    EXPECT_EQ(got.mod, c.expected.mod);
    EXPECT_EQ(got.uncompressedSize, c.expected.uncompressedSize);
    EXPECT_EQ(got.size, c.expected.size);
    EXPECT_EQ(got.checksum.GetValue(), c.expected.checksum.GetValue());
    EXPECT_EQ(got.sc.GetValue(), c.expected.sc.GetValue());
    EXPECT_EQ(got.hash.ToHex(), c.expected.hash.ToHex());
    EXPECT_EQ(got.version, c.expected.version);
    EXPECT_EQ(got.flags, c.expected.flags);
    EXPECT_TRUE(CLogCapture::Messages().empty());
}

// An archive name loses exactly one trailing zero: "base0" gives "base", "10" gives "1" and "0"
// gives an empty name. Sizes are read up to the first character that is no digit, so "12kb" gives
// 12 and "-5" gives 0. Short hex fills from the right, so "abc" is 0x00000abc. A flag is set by
// "true" in any letter case or by a number other than zero, such as "2" or "0.5", whereas "yes"
// and "no" leave it clear. All six flags together make 0x3f.
INSTANTIATE_TEST_SUITE_P(
    Attributes, ManifestFileElementTest,
    testing::Values(
        FileCase{"Everything",
                 "path=\"data/a b.txt\" archive=\"data0\" mod=\"mod\" uncompressedSize=\"10\" size=\"28\" "
                 "checksum=\"0badf00d\" sc=\"12345678\" hash=\"" + kHashText + "\" version=\"3.1\"",
                 FullEntry()},
        FileCase{"NothingGiven", "", Entry("", "", "")},
        FileCase{"ModKeptWithoutArchive", "path=\"f\" mod=\"m\"", Entry("f", "", "m")},
        FileCase{"ArchiveBaseLosesItsZero", "path=\"f\" archive=\"base0\"", Entry("f", "base", "")},
        FileCase{"ArchiveTenLosesOneZero", "path=\"f\" archive=\"10\"", Entry("f", "1", "")},
        FileCase{"ArchiveZeroBecomesEmpty", "path=\"f\" archive=\"0\"", Entry("f", "", "")},
        FileCase{"ArchiveWithoutZeroKept", "path=\"f\" archive=\"data1\"", Entry("f", "data1", "")},
        FileCase{"SizesPastTwoGiB", "path=\"f\" uncompressedSize=\"2147483648\" size=\"4294967295\"",
                 WithSizes(2147483648u, 4294967295u)},
        FileCase{"SizesAtTheLimit", "path=\"f\" uncompressedSize=\"4294967295\" size=\"4294967295\"",
                 WithSizes(4294967295u, 4294967295u)},
        FileCase{"SizesThatAreNotNumbers", "path=\"f\" uncompressedSize=\"12kb\" size=\"-5\"", WithSizes(12, 0)},
        FileCase{"ShortChecksumRightAligned", "path=\"f\" checksum=\"abc\" sc=\"FFFFFFFF\"",
                 WithChecksums(0xabcu, 0xffffffffu)},
        FileCase{"ChecksumThatIsNotHex", "path=\"f\" checksum=\"xyz\"", WithChecksums(0, 0)},
        FileCase{"ExecTrueAndEncryptedOne", "path=\"f\" exec=\"TRUE\" encrypted=\"1\" updaterbin=\"no\"",
                 WithFlags(CManifestEntry::kExec | CManifestEntry::kEncrypted)},
        FileCase{"EveryFlag",
                 "path=\"f\" encrypted=\"true\" exec=\"True\" decompress=\"2\" updater=\"0.5\" updaterbin=\"1\" "
                 "gamebin=\"tRuE\"",
                 WithFlags(0x3f)},
        FileCase{"FlagsThatAreFalse", "path=\"f\" encrypted=\"false\" exec=\"0\" decompress=\"yes\" updater=\"\"",
                 WithFlags(0)}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A file whose size is past 32 bits is never cut to fit: it is left out of the entries and
// named among the refused ones, while the files around it are read as usual.
TEST(ManifestDocumentTest, SizesPastThirtyTwoBitsAreRefusedByName) {
    struct Case {
        std::string attributes;  // of the middle file element
        std::string refused;     // how the manifest names it; empty when it is read
        uint32_t uncompressedSize;
        uint32_t size;
    };
    // The largest accepted size is 4294967295, and 4294967296 is the first one refused. When both
    // sizes are too large, the uncompressed one is reported. A leading space does not hide the
    // number, and the value is quoted as written, hence the two spaces in that row. The last row
    // does not fit 64 bits either and is still refused instead of wrapping to a small number.
    const Case cases[] = {
        {R"(uncompressedSize="4294967295" size="4294967295")", "", 4294967295u, 4294967295u},
        {R"(uncompressedSize="4294967294" size="4294967296")", "data/video.bin (size 4294967296)", 0, 0},
        {R"(uncompressedSize="5000000000" size="4999000000")", "data/video.bin (uncompressedSize 5000000000)", 0, 0},
        {R"(uncompressedSize="3000000000" size=" 5000000000")", "data/video.bin (size  5000000000)", 0, 0},
        {R"(uncompressedSize="99999999999999999999999" size="1")",
         "data/video.bin (uncompressedSize 99999999999999999999999)", 0, 0},
    };
    for (const Case& c : cases) {
        CLogCapture logs;
        CManifest manifest;
        // The varied file stands between two ordinary ones, so the test also shows that a refusal
        // does not stop or disturb the reading of its neighbours.
        ASSERT_TRUE(ParseManifest(R"(<manifest version="2"><file path="a.txt" size="30" uncompressedSize="12"/>)"
                                  R"(<file path="data/video.bin" )" + c.attributes +
                                      R"( gamebin="true"/><file path="z.txt" size="40"/></manifest>)",
                                  manifest))
            << c.attributes;
        std::vector<std::string> paths;
        for (const CManifestEntry& entry : manifest.entries) {
            paths.push_back(entry.path);
        }
        if (c.refused.empty()) {
            EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "data/video.bin", "z.txt"})) << c.attributes;
            EXPECT_EQ(manifest.entries[1].uncompressedSize, c.uncompressedSize);
            EXPECT_EQ(manifest.entries[1].size, c.size);
            EXPECT_EQ(manifest.gameBinary, "data/video.bin");
            EXPECT_TRUE(manifest.refusedEntries.empty());
            EXPECT_TRUE(CLogCapture::Messages().empty());
        } else {
            EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "z.txt"})) << c.attributes;
            EXPECT_EQ(manifest.refusedEntries, std::vector<std::string>{c.refused});
            // The element says gamebin="true", but a refused file must not be recorded as the game
            // binary, as no entry would stand behind the name.
            EXPECT_EQ(manifest.gameBinary, "");
            // One refusal gives one message, and it carries the same text that the manifest keeps
            // in refusedEntries.
            ASSERT_EQ(CLogCapture::Messages().size(), 1u);
            EXPECT_NE(CLogCapture::Messages()[0].find(c.refused), std::string::npos) << CLogCapture::Messages()[0];
        }
        // a.txt comes first in either outcome, so index 0 is valid here and its sizes must be
        // untouched.
        EXPECT_EQ(manifest.entries[0].size, 30u);
        EXPECT_EQ(manifest.entries[0].uncompressedSize, 12u);
    }
    // The manifest element starts afresh: a refusal of an earlier document does not stay.
    CManifest manifest;
    ASSERT_TRUE(ParseManifest(R"(<manifest><file path="big" size="4294967296"/></manifest>)", manifest));
    ASSERT_EQ(manifest.refusedEntries.size(), 1u);
    ASSERT_TRUE(ParseManifest(R"(<manifest><file path="small" size="10"/></manifest>)", manifest));
    EXPECT_TRUE(manifest.refusedEntries.empty());
    ASSERT_EQ(manifest.entries.size(), 1u);
}

TEST(ManifestDocumentTest, ReadsBuildCommandsAndExecutables) {
    CLogCapture logs;
    CManifest manifest;
    // A command needs both a command and a version, so one preupdate and one postupdate are
    // dropped, and without any message. The unknown element is logged but does not fail the
    // document.
    ASSERT_TRUE(ParseManifest(
        "<manifest product=\"vellmark\" branch=\"main\" buildType=\"client\" os=\"windows\" arch=\"x86\" "
        "version=\"1.2.3.4\">"
        "<preupdate version=\"1\" command=\"run\" arg=\"x\"/>"
        "<preupdate command=\"no version\"/>"
        "<postupdate version=\"2\"/>"
        "<postupdate command=\"c\" version=\"2\"/>"
        "<file path=\"up.exe\" updaterbin=\"true\"/>"
        "<file path=\"game1.exe\" gamebin=\"true\"/>"
        "<file path=\"game2.exe\" gamebin=\"true\"><file path=\"inner\"/></file>"
        "<bogus/>"
        "</manifest>",
        manifest));
    EXPECT_EQ(manifest.product, "vellmark");
    EXPECT_EQ(manifest.branch, "main");
    EXPECT_EQ(manifest.buildType, "client");
    EXPECT_EQ(manifest.os, "windows");
    EXPECT_EQ(manifest.arch, "x86");
    EXPECT_EQ(manifest.version, "1.2.3.4");
    // Further attributes, here arg, are kept beside the two required ones.
    EXPECT_EQ(manifest.preUpdateCommands,
              (std::vector<CManifest::Command>{{{"arg", "x"}, {"command", "run"}, {"version", "1"}}}));
    EXPECT_EQ(manifest.postUpdateCommands, (std::vector<CManifest::Command>{{{"command", "c"}, {"version", "2"}}}));
    EXPECT_EQ(manifest.updaterBinary, "up.exe");
    // Two files claim gamebin, and the later one replaces the earlier.
    EXPECT_EQ(manifest.gameBinary, "game2.exe");
    // A file's own children are not read.
    std::vector<std::string> paths;
    for (const CManifestEntry& entry : manifest.entries) {
        paths.push_back(entry.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"up.exe", "game1.exe", "game2.exe"}));
    EXPECT_EQ(CLogCapture::Messages(), std::vector<std::string>{"Unknown element \"bogus\" in \"manifest\""});
}

TEST(ManifestDocumentTest, ManifestElementStartsAfresh) {
    // Fills the header, the file list, the game binary and the commands first, so that anything
    // left over from before would break the comparison at the end.
    CManifest manifest("old", "old", "old", "old", "old", "old");
    manifest.AddFile(Entry("stale", "", ""));
    manifest.SetGameBinary("stale.exe");
    manifest.preUpdateCommands.push_back({{"command", "c"}, {"version", "1"}});
    ASSERT_TRUE(ParseManifest("<manifest product=\"new\"><file path=\"fresh\"/></manifest>", manifest));
    // Header attributes that are absent from the document become empty instead of keeping "old".
    CManifest expected("new", "", "", "", "", "");
    expected.AddFile(Entry("fresh", "", ""));
    EXPECT_EQ(manifest, expected);
}

TEST(ManifestDocumentTest, NoTargetIsHarmless) {
    RegisterManifestProcessors();
    const std::string xml = "<manifest product=\"p\"><file path=\"f\"/><preupdate command=\"c\" version=\"1\"/></manifest>";
    EXPECT_TRUE(CXMLManager::Get().ProcessBuffer(BufferOf(xml), "manifest", nullptr));
    // There are two ways to have no target: no context at all, as above, and a context that points
    // to a null pointer. Both are tolerated, and the document still counts as processed.
    CManifest* none = nullptr;
    EXPECT_TRUE(CXMLManager::Get().ProcessBuffer(BufferOf(xml), "manifest", &none));
}

TEST(ManifestDocumentTest, OnlyTheFirstTopLevelElementCounts) {
    CManifest manifest;
    ASSERT_TRUE(ParseManifest("<manifest product=\"a\"/><manifest product=\"b\"><file path=\"f\"/></manifest>",
                              manifest));
    // The second manifest and its file are ignored, yet the document as a whole is not refused.
    EXPECT_EQ(manifest, CManifest("a", "", "", "", "", ""));
}

TEST(ManifestDocumentTest, RegisteringTwiceLinksOnce) {
    RegisterManifestProcessors();
    RegisterManifestProcessors();
    IXMLProcessor* manifestProcessor = CRootXMLProcessor::Get().FindChild("manifest");
    // Compares addresses, so the linked processor has to be the very one that
    // GetManifestXMLProcessor returns and not another with the same name.
    ASSERT_EQ(manifestProcessor, &GetManifestXMLProcessor());
    for (const char* child : {"file", "preupdate", "postupdate"}) {
        ASSERT_NE(manifestProcessor->FindChild(child), nullptr) << child;
        EXPECT_EQ(manifestProcessor->FindChild(child)->GetName(), child);
    }
    CManifest manifest;
    ASSERT_TRUE(ParseManifest("<manifest><file path=\"f\"/><preupdate command=\"c\" version=\"1\"/></manifest>",
                              manifest));
    // One file element gives one entry, so the repeated registration does not make an element
    // count twice.
    EXPECT_EQ(manifest.entries.size(), 1u);
    EXPECT_EQ(manifest.preUpdateCommands.size(), 1u);
}

TEST(ManifestSortTest, OrdersByModArchivePath) {
    CManifest manifest;
    for (const CManifestEntry& e : {Entry("a", "", "m"), Entry("a", "a", ""), Entry("b", "", ""),
                                    Entry("Z", "", ""), Entry("c", "b", "m"), Entry("\xC3\xA9", "", "")}) {
        manifest.entries.push_back(e);
    }
    // The mod decides first, then the archive, then the path. An empty name sorts before any
    // other, which puts loose files without a mod at the front.
    manifest.SortFiles();
    std::vector<std::string> order;
    for (const CManifestEntry& e : manifest.entries) {
        // Joins the three keys in sorting order, so "m||a" is path a in mod m without an archive.
        order.push_back(e.mod + "|" + e.archive + "|" + e.path);
    }
    // Byte-wise: upper case before lower case, bytes past 0x7F last.
    EXPECT_EQ(order, (std::vector<std::string>{"||Z", "||b", "||\xC3\xA9", "|a|a", "m||a", "m|b|c"}));
}

TEST(ManifestWriteTest, WritesTheDocumentFormat) {
    CManifest manifest("vellmark", "main", "client", "windows", "x86", "1.0.0.7");
    // Given in the order version, command, arg, but expected in the output sorted by name.
    manifest.preUpdateCommands.push_back({{"version", "1"}, {"command", "setup"}, {"arg", "/q"}});
    manifest.postUpdateCommands.push_back({{"command", "done"}, {"version", "2"}});
    CManifestEntry archived = FullEntry();
    // Just the flags that are set are written, in a fixed order that does not depend on how they
    // are combined here: encrypted, decompress, gamebin.
    archived.flags = CManifestEntry::kGameBin | CManifestEntry::kEncrypted | CManifestEntry::kDecompress;
    manifest.entries.push_back(archived);
    // The mod is written only together with an archive. This entry has no archive, so both
    // attributes are left out. The sizes, checksums, hash and version are written even when zero
    // or empty.
    CManifestEntry loose = Entry("loose.dll", "", "ignored mod");
    loose.size = 5;
    manifest.entries.push_back(loose);
    EXPECT_EQ(WrittenManifest(manifest),
              kDeclarationLine +
                  "<manifest product=\"vellmark\" branch=\"main\" buildType=\"client\" os=\"windows\" arch=\"x86\" "
                  "version=\"1.0.0.7\">\n"
                  "\t<preupdate arg=\"/q\" command=\"setup\" version=\"1\" />\n"
                  "\t<postupdate command=\"done\" version=\"2\" />\n"
                  "\t<file path=\"data/a b.txt\" archive=\"data\" mod=\"mod\" uncompressedSize=\"10\" size=\"28\" "
                  "checksum=\"0badf00d\" sc=\"12345678\" hash=\"" + kHashText + "\" version=\"3.1\" "
                  "encrypted=\"true\" decompress=\"true\" gamebin=\"true\" />\n"
                  "\t<file path=\"loose.dll\" uncompressedSize=\"0\" size=\"5\" checksum=\"00000000\" sc=\"00000000\" "
                  "hash=\"0000000000000000000000000000000000000000\" version=\"\" />\n"
                  "</manifest>\n");
}

TEST(ManifestWriteTest, EmptyManifestIsAnEmptyElement) {
    // With neither commands nor files the element closes itself instead of getting an end tag.
    EXPECT_EQ(WrittenManifest(CManifest("p", "b", "t", "o", "a", "v")),
              kDeclarationLine + "<manifest product=\"p\" branch=\"b\" buildType=\"t\" os=\"o\" arch=\"a\" version=\"v\" />\n");
}

// The order of attributes in the source document is not kept. They are written by name, so the
// same command gives the same text however it was first spelled.
TEST(ManifestWriteTest, CommandAttributesComeBackSorted) {
    CManifest manifest;
    ASSERT_TRUE(ParseManifest("<manifest><preupdate version=\"1\" command=\"c\" arg=\"x\"/></manifest>", manifest));
    const std::string written = WrittenManifest(manifest);
    EXPECT_NE(written.find("\t<preupdate arg=\"x\" command=\"c\" version=\"1\" />\n"), std::string::npos) << written;
}

// A manifest with every attribute, every flag and the values that once broke
// the document: sizes past 2 GiB and texts that need escaping.
CManifest RoundTripFixture() {
    CManifest manifest("vell&mark", "main \"beta\"", "client", "linux", "x86_64", "1.2.3.4");
    manifest.preUpdateCommands.push_back({{"command", "vcredist_x86.exe /q"}, {"version", "9"}, {"when", "<always>"}});
    manifest.postUpdateCommands.push_back({{"command", "cleanup"}, {"version", "10"}});
    manifest.postUpdateCommands.push_back({{"command", "it's"}, {"version", "11"}, {"z", ""}});
    // Moves up one bit with each pass, so the first six entries carry a different single flag
    // each, and the seventh carries all six as 0x3f.
    uint32_t flag = 1;
    // Written without escaping, the first path would close its own attribute and add exec="true"
    // to the element. The others bring in markup characters and text outside ASCII.
    const std::string paths[] = {"x\" exec=\"true", "bin/updater.exe", "bin/vellmark.exe", "data/<&>'.pak",
                                 "sounds/\xE4\xB8\xAD.ogg", "big.bin", "plain.txt"};
    uint32_t n = 0;
    for (const std::string& path : paths) {
        CManifestEntry e;
        e.path = path;
        // Even entries get archive1, archive3, archive5 and archive7. None ends in zero, so the
        // rule about trailing zeros stays out of this fixture and has its own test.
        e.archive = n % 2 == 0 ? "archive" + std::to_string(n + 1) : "";
        // A mod is given only where there is an archive, because the writer drops a mod that
        // stands alone and the entry would then read back different.
        e.mod = n % 2 == 0 ? "mod" + std::to_string(n) : "";
        e.uncompressedSize = 2147483648u + n * 1000000000u;
        // Counts down from the largest accepted size, so the limit itself takes part in the round
        // trip.
        e.size = 4294967295u - n;
        e.checksum = CHash32(0xdeadbeefu - n);
        e.sc = CHash32(0x01020304u * (n + 1));
        // Moves the first n digits to the end, so 0123... becomes 123...0 for n = 1. Each entry
        // gets a different hash of full length.
        e.hash = HashOf(kHashText.substr(n) + kHashText.substr(0, n));
        e.version = "v" + std::to_string(n);
        e.flags = n < 6 ? flag : 0x3f;
        flag <<= 1;
        ++n;
        manifest.AddFile(e);
        // Reading sets both binaries from the flags, so the fixture has to do the same by hand or
        // the manifests would not compare equal. The last entry has all flags and therefore ends
        // up as both the updater and the game binary.
        if (e.HasFlag(CManifestEntry::kUpdaterBin)) {
            manifest.SetUpdaterBinary(e.path);
        }
        if (e.HasFlag(CManifestEntry::kGameBin)) {
            manifest.SetGameBinary(e.path);
        }
    }
    return manifest;
}

TEST(ManifestRoundTripTest, WrittenManifestReadsBackEqual) {
    const CManifest original = RoundTripFixture();
    const std::string written = WrittenManifest(original);
    CLogCapture logs;
    CManifest readBack;
    ASSERT_TRUE(ParseManifest(written, readBack));
    EXPECT_TRUE(CLogCapture::Messages().empty());
    ASSERT_EQ(readBack.entries.size(), original.entries.size());
    // Compares entry by entry first, so a failure names the path concerned. The comparison of the
    // whole manifests below would only say that something differs.
    for (size_t i = 0; i < original.entries.size(); ++i) {
        EXPECT_TRUE(readBack.entries[i] == original.entries[i]) << i << ": " << original.entries[i].path;
    }
    EXPECT_EQ(readBack, original);
    // Writing what was read must give the identical text, so repeated saving does not change the
    // file.
    EXPECT_EQ(WrittenManifest(readBack), written);
}

TEST(ManifestRoundTripTest, ArchiveNamesEndingInZeroReadBackAsTheSameEntry) {
    struct Case {
        std::string document;  // the archive attribute as a build's manifest gives it
        std::string stored;    // the name it reads as
    };
    // Reading always drops one trailing zero, so the stored name "x0" can only come from the text
    // "x00". The writer therefore has to add a zero to a stored name that ends in one, while "x"
    // and "x01" are written as they are.
    const std::vector<Case> cases = {
        {"x", "x"}, {"x0", "x"}, {"x00", "x0"}, {"x000", "x00"}, {"100", "10"}, {"10", "1"}, {"x01", "x01"},
    };
    for (const Case& c : cases) {
        CManifest first;
        ASSERT_TRUE(ParseManifest("<manifest><file path=\"f\" mod=\"m\" archive=\"" + c.document + "\"/></manifest>",
                                  first));
        ASSERT_EQ(first.entries.size(), 1u) << c.document;
        EXPECT_EQ(first.entries[0].archive, c.stored) << c.document;
        // Saved and read again (as the next run reads the saved manifest), twice over.
        CManifest second;
        ASSERT_TRUE(ParseManifest(WrittenManifest(first), second)) << c.document;
        EXPECT_EQ(second, first) << c.document << " became " << second.entries[0].archive;
        // A second trip shows that the name has settled and does not lose or gain a zero with each
        // save.
        CManifest third;
        ASSERT_TRUE(ParseManifest(WrittenManifest(second), third)) << c.document;
        EXPECT_EQ(third, first) << c.document;
    }
}

// RootFile gives the path on disk for direct access, and Framework names the same file in the form
// that saving and reading take.
class ManifestFileTest : public TempRootsTest {};

TEST_F(ManifestFileTest, SavedManifestReadsBackFromDisk) {
    const CManifest original = RoundTripFixture();
    // Something already stands at the target, so saving has to replace it and not add to it.
    WriteRaw(RootFile("game.manifest"), "previous content that is much longer than nothing");
    ASSERT_TRUE(original.SaveToFile(Framework("/game.manifest")));
    EXPECT_EQ(ReadRaw(RootFile("game.manifest")), WrittenManifest(original));
    RegisterManifestProcessors();
    CManifest readBack;
    CManifest* target = &readBack;
    ASSERT_TRUE(CXMLManager::Get().ProcessFile(Framework("/game.manifest"), "manifest", &target, nullptr));
    EXPECT_EQ(readBack, original);
}

// Reads the version document's six attributes, as the updater does.
class CVersionReader : public IXMLProcessor {
public:
    CVersionReader() : IXMLProcessor("version") {}
    void Register() override { CRootXMLProcessor::Get().AddChild(this); }
    void Process(const CXMLElement& element, void* context) override {
        // The context is the vector handed to ProcessFile. It is a plain pointer here, unlike the
        // pointer to a pointer that the manifest processors take.
        auto* out = static_cast<std::vector<std::string>*>(context);
        for (const char* name : {"product", "branch", "buildType", "os", "arch", "version"}) {
            // The fallback text would show up among the compared fields if an attribute were
            // absent, which an empty string would not make clear.
            out->push_back(element.GetAttributeString(name, "<missing>"));
        }
    }
};

TEST_F(ManifestFileTest, VersionDocumentIsTwoLines) {
    const CManifest manifest("vellmark", "main", "client", "linux", "x86_64", "1.2.3.4");
    WriteRaw(RootFile("vellmark.version"), "old");
    ASSERT_TRUE(manifest.WriteVersionXML(Framework("/vellmark.version")));
    EXPECT_EQ(ReadRaw(RootFile("vellmark.version")),
              kDeclarationLine +
                  "<version product=\"vellmark\" branch=\"main\" buildType=\"client\" os=\"linux\" arch=\"x86_64\" "
                  "version=\"1.2.3.4\" />\n");
    // Registration hands the shared root a raw pointer to this object. It is static so that it
    // outlives the test, as the root would otherwise keep a dangling child.
    static CVersionReader reader;
    reader.Register();
    std::vector<std::string> fields;
    ASSERT_TRUE(CXMLManager::Get().ProcessFile(Framework("/vellmark.version"), "version", &fields, nullptr));
    EXPECT_EQ(fields, (std::vector<std::string>{"vellmark", "main", "client", "linux", "x86_64", "1.2.3.4"}));
}

TEST_F(ManifestFileTest, FailedSaveLeavesTheOldFile) {
    const CManifest manifest("p", "b", "t", "o", "a", "v");
    // The folder does not exist, so both kinds of save must report failure.
    EXPECT_FALSE(manifest.SaveToFile(Framework("/missing/game.manifest")));
    EXPECT_FALSE(manifest.WriteVersionXML(Framework("/missing/game.version")));
    ASSERT_EQ(::mkdir(RootFile("locked").c_str(), 0755), 0);
    WriteRaw(RootFile("locked/game.version"), "old");
    // Takes write permission from the folder, not from the file. A save that first creates a new
    // file beside the old one fails here, whereas the folder's mode would not stop writing into
    // the existing file.
    ASSERT_EQ(::chmod(RootFile("locked").c_str(), 0555), 0);
    // The result is kept and checked later, so that the folder is writable again before a check
    // can fail.
    const bool saved = manifest.WriteVersionXML(Framework("/locked/game.version"));
    ::chmod(RootFile("locked").c_str(), 0755);
    if (::geteuid() != 0) {
        // Root writes through the missing permission, so only others can see the refusal.
        EXPECT_FALSE(saved);
        EXPECT_EQ(ReadRaw(RootFile("locked/game.version")), "old");
    }
}

TEST(ManifestPathSafetyTest, RefusesPathsThatLeaveTheFolder) {
    struct Case {
        std::string path;
        bool safe;
    };
    // A ".." is refused wherever it is a whole part of the path, even in "a/.." which would not
    // climb above the folder. Dots within a name, as in "..hidden" or "...", are fine, and so is a
    // single ".". An empty path, a backslash, a NUL and a leading "/", "~", "#", "@" or ":" are
    // refused too. The NUL row passes its length explicitly, because a plain literal would end at
    // the NUL and test just "a".
    const Case cases[] = {
        {"data/file.txt", true},
        {"file", true},
        {"a/./b", true},
        {"..hidden/x", true},
        {"x..", true},
        {"dir/...", true},
        {"\xE4\xB8\xAD/\xE6\x96\x87", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"a\\..\\x", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"~/x", false},
        {"~x", false},
        {"#/x", false},
        {"@x", false},
        {":x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CManifestEntry::IsSafeRelativePath(c.path), c.safe) << c.path;
    }
}

TEST(ManifestPathSafetyTest, EntryChecksPathModAndArchive) {
    struct Case {
        CManifestEntry entry;
        bool safe;
    };
    // The path must not be empty, but an empty archive or mod simply means there is none. When
    // given, both have to obey the same kind of rules as the path, so one bad name is enough to
    // fail the entry.
    const Case cases[] = {
        {Entry("a/b", "", ""), true},
        {Entry("a/b", "data", "mod"), true},
        {Entry("", "data", "mod"), false},
        {Entry("../b", "", ""), false},
        {Entry("a", "../data", "mod"), false},
        {Entry("a", "data", "/mod"), false},
    };
    for (const Case& c : cases) {
        // Shows all three names on failure, because the result alone does not tell which of them
        // decided it.
        EXPECT_EQ(c.entry.HasSafePaths(), c.safe) << c.entry.path << "|" << c.entry.archive << "|" << c.entry.mod;
    }
}

}  // namespace
