// The file check against the game folder and its archives: archive groups, the sorting
// of manifest entries into the four sets, the refusal of paths that leave the game
// folder, the checking pass in time-budgeted steps, and the extraction of kept files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_archiveset.h"
#include "launcher/update/c_entrysets.h"
#include "launcher/update/c_filecheck.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/update_sizes.h"

namespace {

using State = CFileCheck::EntryState;

// Records what the archive set and the check hand their update.
class RecordingOwner : public IUpdateOwner {
public:
    explicit RecordingOwner(std::string gameFolder) : gameFolder_(std::move(gameFolder)) {}

    // The path is built from the stored string on each call, so the archive set and the check see
    // the folder this object was made with for as long as it lives.
    CPath GetGameFolder() const override { return CPath(gameFolder_, CPath::kSystem); }
    // The buffer arrives by value and is freed on return, so a digest handed over for decryption
    // leaves no trace here that a test could look at.
    void QueueDecrypt(const CHash160&, std::unique_ptr<IBuffer>) override {}
    // Takes over ownership of the compressed file and keeps it under its digest, so that a test
    // can decompress it after the extraction step has returned. Clearing the list frees the files.
    void OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) override {
        ready.emplace_back(digest, std::move(file));
    }
    // The text and the flag are recorded before the hook runs, so a hook that clears the archive
    // set cannot lose them. The hook runs inside the caller's step, which means the archive set
    // can be changed underneath a step that is still on the stack.
    void Fail(const std::string& text, bool fromExtraction) override {
        failures.push_back(text);
        failedFromExtraction = fromExtraction;
        if (onFail) {
            onFail();
        }
    }
    void Log(const std::string& text) override { logs.push_back(text); }
    void ShowUpdateError(int32_t) override {}
    void WriteCheckLogLine(const std::string&) override {}
    void PostEvent(const std::string&, const std::string&) override {}

    // Counts whole log lines by how they begin, which lets a test name the stable start of a
    // message and ignore what follows it. An empty prefix would count every line.
    size_t CountLogsStartingWith(const std::string& prefix) const {
        size_t count = 0;
        for (const std::string& line : logs) {
            // A reverse search that starts at position 0 can match only at position 0, so this is
            // a prefix test that never scans the rest of the line.
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<std::pair<CHash160, std::unique_ptr<CCompressedFile>>> ready;
    std::vector<std::string> failures;
    // Holds the flag of the latest failure only, while the texts above pile up until a test clears
    // them.
    bool failedFromExtraction = false;
    std::vector<std::string> logs;
    std::function<void()> onFail;

private:
    std::string gameFolder_;
};

CBuffer ArchiveBufferOf(const std::string& bytes) {
    CBuffer buffer;
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// Failure to decompress comes back as a marker text instead of stopping the test, so the
// comparison in the caller fails and shows the marker. The string is built with an explicit
// length, so content with NUL bytes survives.
std::string ContentOf(const CCompressedFile& file) {
    CBuffer out;
    if (!file.Decompress(out, true)) {
        return "<undecompressable>";
    }
    return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
}

CHash160 Sha1Of(const std::string& bytes) {
    CHash160 hash;
    hash.ComputeSHA1(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return hash;
}

CHash32 Crc32Of(const std::string& bytes) {
    CHash32 crc;
    crc.ComputeCRC32(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return crc;
}

// Content long and repetitive enough that compression levels give different bytes.
std::string Content(const std::string& seed, size_t repeat = 40) {
    // The length depends only on the length of the seed and on the repeat count. Forty repeats add
    // 8 fixed characters each and 49 digits in all, so a seed of 4 letters gives 40 * 12 + 49 =
    // 529 bytes and one of 5 letters gives 569. Tests use seeds of equal length to get different
    // content of the same size.
    std::string text;
    for (size_t i = 0; i < repeat; ++i) {
        // Multiplying by 7 modulo 13 walks through 0, 7, 1, 8, 2 and so on, visiting all of 0 to
        // 12 before it repeats, so neighbouring lines differ while the text as a whole still
        // compresses well.
        text += seed + " line " + std::to_string(i * 7 % 13) + "; ";
    }
    return text;
}

// One file of an archive fixture.
struct ZipItem {
    std::string name;
    std::string content;
    // The default method and level are those that Entry() compresses with, so a default item holds
    // the same deflated bytes its manifest entry describes. A test that wants an entry in another
    // form has to name the method or level itself.
    int32_t method = CCompressedFile::kMethodDeflate;
    int32_t level = CCompressedFile::kLevelBest;
};

// Gives each test a temporary folder of its own with the game folder one level below it. That
// extra level lets tests put real files outside the game folder and still have them removed at the
// end. The archive set reports to the recording owner, so the owner has to exist first and go
// last.
class ArchiveSetTest : public ::testing::Test {
protected:
    // Also called by hand, after TearDown(), by the test that needs a fresh folder for each row of
    // its table, so it must set every member anew and rely on nothing from an earlier run.
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vm-archiveset-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        game_ = base_ + "/game";
        std::filesystem::create_directories(game_);
        owner_ = std::make_unique<RecordingOwner>(game_);
        archives_ = std::make_unique<CArchiveSet>(*owner_);
    }

    // The archive set goes first, so that no archive is held open while its folder is deleted. The
    // owner stays until the next SetUp() replaces it or the fixture is destroyed. Errors of the
    // removal are swallowed by the error code overload, since a leftover folder says nothing about
    // the code under test.
    void TearDown() override {
        archives_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // The number is put directly behind the archive name: mod, res and 0 give mod/res0.q5z in the
    // game folder. Manifest entries carry the name without the number, because a group covers all
    // its numbers.
    std::string ArchivePath(const std::string& mod, const std::string& archive, int number) const {
        return game_ + "/" + mod + "/" + archive + std::to_string(number) + ".q5z";
    }

    // The assertion macros return from the function they stand in, which is why this helper
    // returns void. A failure here ends the helper and marks the test as failed, but the test
    // itself goes on.
    static void WriteZip(const std::string& path, const std::vector<ZipItem>& items) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        ASSERT_TRUE(writer.IsOpen()) << path;
        for (const ZipItem& item : items) {
            const CBuffer source = ArchiveBufferOf(item.content);
            // Archive entries hold the bare compressed data, whereas Entry() measures the same
            // data in its gzip form. The check has to bridge that difference when it compares an
            // archived entry with a manifest.
            const CCompressedFile file(item.method, source, item.level, CCompressedFile::kModeBare);
            ASSERT_TRUE(writer.AddFile(item.name, file)) << item.name;
        }
        ASSERT_TRUE(writer.Finish());
    }

    void WriteArchive(const std::string& mod, const std::string& archive, int number,
                      const std::vector<ZipItem>& items) {
        WriteZip(ArchivePath(mod, archive, number), items);
    }

    // Takes a full path, so it can also write beside the game folder; WriteLoose() is the variant
    // that stays below it. An existing file is replaced, not appended to.
    static void WriteRaw(const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    void WriteLoose(const std::string& path, const std::string& bytes) { WriteRaw(game_ + "/" + path, bytes); }

    // Flips one byte of an entry's stored data while leaving its directory record alone.
    void DamageEntryData(const std::string& archivePath, const std::string& name) {
        uint64_t offset = 0;
        {
            // The reader lives in its own block so that it has closed the archive before the same
            // file is opened for writing below.
            CZipReader reader(CPath(archivePath, CPath::kSystem), true);
            ASSERT_TRUE(reader.IsOpen());
            const auto it = reader.GetEntries().find(name);
            ASSERT_NE(it, reader.GetEntries().end());
            ASSERT_TRUE(reader.LocalHeaderAgrees(name, it->second));
            offset = it->second.dataOffset;
            // With more than four stored bytes, the halfway position lies inside the data and is
            // never its first byte; 10 bytes, for instance, give an offset 5 bytes in.
            ASSERT_GT(it->second.compressedSize, 4u);
            offset += it->second.compressedSize / 2;
        }
        std::fstream file(archivePath, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(offset);
        char byte = 0;
        file.read(&byte, 1);
        // An exclusive or with a constant other than zero changes the byte whatever its value was.
        // Damaging the same entry twice would therefore restore it.
        byte = static_cast<char>(byte ^ 0x5A);
        // The read moved the shared file position on by one, and a file stream needs a seek
        // between reading and writing anyway. Without this line the wrong byte would be the
        // target.
        file.seekp(offset);
        file.write(&byte, 1);
        ASSERT_TRUE(file.good());
    }

    // A manifest entry that describes content as the download hosts serve it.
    static CManifestEntry Entry(const std::string& mod, const std::string& archive, const std::string& path,
                                const std::string& content, bool withSc) {
        // Two kinds of facts go into the entry. Size and checksum describe the gzip file, header
        // included, while the uncompressed size, the hash and sc describe the content. The flags
        // keep their default, which asks for a deflated entry.
        const CBuffer source = ArchiveBufferOf(content);
        const CCompressedFile gzip(CCompressedFile::kMethodDeflate, source, CCompressedFile::kLevelBest,
                                   CCompressedFile::kModeGzip);
        CManifestEntry entry;
        entry.mod = mod;
        entry.archive = archive;
        entry.path = path;
        entry.uncompressedSize = static_cast<uint32_t>(content.size());
        entry.size = gzip.GetFileSize();
        entry.checksum = gzip.GetFileCRC32();
        entry.hash = Sha1Of(content);
        // A default CHash32 stands for a manifest that gives no sc. The check then has to fall
        // back on the gzip form or the digest, so many tests run both variants.
        entry.sc = withSc ? Crc32Of(content) : CHash32();
        return entry;
    }

    std::string base_;
    std::string game_;
    // Declared before the archive set, and so destroyed after it, because the archive set calls
    // back into the owner.
    std::unique_ptr<RecordingOwner> owner_;
    std::unique_ptr<CArchiveSet> archives_;
};

// ---------------------------------------------------------------------------------------
// Archive groups

struct GroupCase {
    const char* name;
    // Archive contents by number; an empty optional leaves that number out.
    std::vector<std::optional<std::vector<ZipItem>>> archives;
    // What each live path of the group reads as.
    std::map<std::string, std::string> expected;
    // How many archives the group opened.
    size_t readers;
};

// Writes each row's archives into an empty game folder, opens the group once and compares what can
// be read through it with the expected live paths, their sizes and their CRC-32 values.
TEST_F(ArchiveSetTest, GroupsReadNumberedArchivesInOrder) {
    // The rows follow one rule: archives are applied in rising number up to the first gap. In the
    // row that deletes and adds again, archive 0 gives a as A0, the marker deleted/a in archive 1
    // removes it, and archive 2 brings a back as A2 together with dir/x, so two paths are live
    // over three readers.
    const std::vector<GroupCase> cases = {
        {"base only", {std::vector<ZipItem>{{"a", "A0"}, {"b", "B0"}}}, {{"a", "A0"}, {"b", "B0"}}, 1},
        {"numbers 0 and 2 without 1: only 0 is read",
         {std::vector<ZipItem>{{"a", "A0"}}, std::nullopt, std::vector<ZipItem>{{"c", "C2"}}},
         {{"a", "A0"}},
         1},
        {"later archive wins",
         {std::vector<ZipItem>{{"a", "A0"}, {"b", "B0"}}, std::vector<ZipItem>{{"a", "A1"}}},
         {{"a", "A1"}, {"b", "B0"}},
         2},
        {"deletion marker removes a path of an earlier archive",
         {std::vector<ZipItem>{{"a", "A0"}, {"b", "B0"}},
          std::vector<ZipItem>{{"deleted/a", "", CCompressedFile::kMethodStored}}},
         {{"b", "B0"}},
         2},
        {"a path deleted and then added again is live",
         {std::vector<ZipItem>{{"a", "A0"}}, std::vector<ZipItem>{{"deleted/a", "", CCompressedFile::kMethodStored}},
          std::vector<ZipItem>{{"a", "A2"}, {"dir/x", "X2"}}},
         {{"a", "A2"}, {"dir/x", "X2"}},
         3},
        {"a marker for a path no archive holds changes nothing",
         {std::vector<ZipItem>{{"a", "A0"}}, std::vector<ZipItem>{{"deleted/zz", "", CCompressedFile::kMethodStored}}},
         {{"a", "A0"}},
         2},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive set remembers groups it has looked up, and the folder keeps its files, so
        // without a new fixture one row would see the archives of the row before it.
        TearDown();
        SetUp();
        for (size_t number = 0; number < c.archives.size(); ++number) {
            if (c.archives[number]) {
                WriteArchive("mod", "res", static_cast<int>(number), *c.archives[number]);
            }
        }
        const ArchiveGroup* group = archives_->GetGroup("mod", "res");
        ASSERT_NE(group, nullptr);
        // An archive that holds nothing but deletion markers still counts as a reader.
        EXPECT_EQ(group->readers.size(), c.readers);
        std::map<std::string, std::string> actual;
        // The loop walks the group's own index and not the expected paths, so a path that should
        // not be live, such as a marker itself or a deleted file, turns up as an extra element in
        // the comparison.
        for (const auto& [path, reader] : group->index) {
            CCompressedFile file;
            ASSERT_TRUE(archives_->GetCompressedFile("mod", "res", path, file)) << path;
            actual[path] = ContentOf(file);
        }
        EXPECT_EQ(actual, c.expected);
        uint32_t size = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        for (const auto& [path, content] : c.expected) {
            ASSERT_TRUE(archives_->GetEntryInfo("mod", "res", path, size, gzipSize, crc)) << path;
            EXPECT_EQ(size, content.size());
            EXPECT_EQ(crc, Crc32Of(content));
        }
    }
}

// A look-up that finds no archive stores a null group under its name. The second look-up is
// answered from there, which is why the message is logged once and why the list of groups has one
// element without a group in it.
TEST_F(ArchiveSetTest, MissingGroupIsLoggedOnceAndRememberedUntilClosed) {
    EXPECT_EQ(archives_->GetGroup("mod", "res"), nullptr);
    EXPECT_EQ(archives_->GetGroup("mod", "res"), nullptr);
    EXPECT_EQ(owner_->CountLogsStartingWith("archive mod/res does not exist"), 1u);
    ASSERT_EQ(archives_->GetGroups().size(), 1u);
    EXPECT_EQ(archives_->GetGroups().begin()->second, nullptr);

    // The miss holds until the archives are closed; then the new archive is found.
    WriteArchive("mod", "res", 0, {{"a", "A0"}});
    EXPECT_EQ(archives_->GetGroup("mod", "res"), nullptr);
    // Closing drops remembered misses along with open groups. Code that has written new archives
    // has to do this before it looks a group up again, or it keeps getting the old answer.
    archives_->CloseAll();
    EXPECT_TRUE(archives_->GetGroups().empty());
    const ArchiveGroup* group = archives_->GetGroup("mod", "res");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->index.count("a"), 1u);
}

// All three archives hold the same path with different content, so a group keyed by the mod alone
// or by the archive name alone would return the wrong text for at least one of them.
TEST_F(ArchiveSetTest, ModsAndArchiveNamesKeepTheirGroupsApart) {
    WriteArchive("m1", "res", 0, {{"a", "M1"}});
    WriteArchive("m2", "res", 0, {{"a", "M2"}});
    WriteArchive("m1", "other", 0, {{"a", "OTHER"}});
    for (const auto& [mod, archive, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"m1", "res", "M1"}, {"m2", "res", "M2"}, {"m1", "other", "OTHER"}}) {
        CCompressedFile file;
        ASSERT_TRUE(archives_->GetCompressedFile(mod, archive, "a", file)) << mod << "/" << archive;
        EXPECT_EQ(ContentOf(file), content);
    }
}

// ---------------------------------------------------------------------------------------
// The four sets

struct ClassifyCase {
    const char* name;
    // The table keeps its entries by value and ManifestOf() copies them. The sets point to the
    // manifest's copies, so the address of this member is never found in a set.
    CManifestEntry entry;
    // "missing", "changed", "unchanged", "refused" or "none" (in no set).
    std::string expected;
};

// Turns the five sets inside out, from entry to set name. An entry that sits in two sets gets both
// names joined, for example missing+changed, which matches no expected value and so exposes the
// double listing.
std::map<const CManifestEntry*, std::string> SetOfEveryEntry(const CEntrySets& sets) {
    std::map<const CManifestEntry*, std::string> where;
    const std::pair<const std::vector<const CManifestEntry*>*, const char*> named[] = {
        {&sets.missing, "missing"}, {&sets.changed, "changed"}, {&sets.unchanged, "unchanged"},
        {&sets.refused, "refused"}, {&sets.obsolete, "obsolete"}};
    for (const auto& [set, name] : named) {
        for (const CManifestEntry* entry : *set) {
            where[entry] += where[entry].empty() ? name : std::string("+") + name;
        }
    }
    return where;
}

// A manifest of the cases' entries, in the cases' order.
CManifest ManifestOf(const std::vector<ClassifyCase>& cases) {
    CManifest manifest;
    for (const ClassifyCase& c : cases) {
        manifest.entries.push_back(c.entry);
    }
    return manifest;
}

// Each case's entry (the manifest's entry at the case's place) is in the set it expects.
void ExpectEachInItsSet(const CEntrySets& sets, const CManifest& manifest, const std::vector<ClassifyCase>& cases) {
    // Entries are looked up by address. The manifest passed in must be the same object the check
    // was given, with its entry list untouched since then; an equal copy would make every case
    // come out as none.
    const auto where = SetOfEveryEntry(sets);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto it = where.find(&manifest.entries[i]);
        EXPECT_EQ(it == where.end() ? std::string("none") : it->second, cases[i].expected) << cases[i].name;
    }
}

TEST_F(ArchiveSetTest, PreparationSortsEveryEntryIntoItsSet) {
    const std::string kept = Content("kept");
    const std::string keptStored = Content("stored");
    // Old and new text have the same length, 489 bytes, so a stale archive entry cannot be told by
    // its uncompressed size and the checksums have to decide.
    const std::string oldText = Content("old");
    const std::string newText = Content("new");
    // Archive 0 is the base: matching files, stale ones, one that the next archive deletes, one
    // the manifest no longer lists, and one it lists under another archive of the same mod.
    WriteArchive("mod", "res", 0,
                 {{"same_sc.txt", kept},
                  {"same_gz.txt", kept},
                  {"stale_sc.txt", oldText},
                  {"stale_gz.txt", oldText},
                  {"gone.txt", kept},
                  {"orphan.txt", "no longer listed"},
                  {"elsewhere.txt", "listed under another archive"}});
    // Archive 1 acts as a patch. It hides gone.txt and adds patched.txt. Its second marker names a
    // path that no archive holds, and the marker must not be reported as obsolete itself.
    WriteArchive("mod", "res", 1,
                 {{"deleted/gone.txt", "", CCompressedFile::kMethodStored},
                  {"deleted/orphan_deleted.txt", "", CCompressedFile::kMethodStored},
                  {"patched.txt", newText}});
    WriteLoose("loose_same.txt", kept);
    // Same size as the manifest says but other content, so only reading the whole file can show
    // the difference.
    WriteLoose("loose_changed.txt", std::string(kept.size(), 'x'));
    WriteLoose("updater.bin", "whatever");

    CManifestEntry sizeDiffers = Entry("", "", "loose_size.txt", "five!", false);
    // The file's content is what the digest names, but the size says otherwise: size decides.
    WriteLoose("loose_size.txt", "five!");
    // The file has 5 bytes and the entry now asks for 6. The size mismatch settles the matter
    // before any content is read, so these bytes do not appear in the digest count below.
    sizeDiffers.uncompressedSize = 6;

    CManifestEntry updater = Entry("", "", "updater.bin", "another", false);
    // The file on disk differs from this entry, so it would come out as changed if the flag did
    // not keep it out of all sets.
    updater.flags = CManifestEntry::kUpdater;

    const std::vector<ClassifyCase> cases = {
        {"archived, directory agrees (sc given)", Entry("mod", "res", "same_sc.txt", kept, true), "unchanged"},
        {"archived, gzip form agrees (no sc)", Entry("mod", "res", "same_gz.txt", kept, false), "unchanged"},
        {"archived, directory differs (sc given)", Entry("mod", "res", "stale_sc.txt", newText, true), "changed"},
        {"archived, gzip form differs (no sc)", Entry("mod", "res", "stale_gz.txt", newText, false), "changed"},
        {"archived, newest copy in the patch", Entry("mod", "res", "patched.txt", newText, true), "unchanged"},
        {"archived, deleted by a marker", Entry("mod", "res", "gone.txt", kept, true), "missing"},
        {"archived, never there", Entry("mod", "res", "new.txt", newText, false), "missing"},
        {"archived, group without archives", Entry("mod", "absent", "a.txt", newText, true), "missing"},
        {"archived, other archive of the mod lists it", Entry("mod", "other", "elsewhere.txt", kept, true),
         "missing"},
        {"loose, same content", Entry("", "", "loose_same.txt", kept, false), "unchanged"},
        {"loose, same size other content", Entry("", "", "loose_changed.txt", kept, false), "changed"},
        {"loose, other size", sizeDiffers, "changed"},
        {"loose, absent", Entry("", "", "loose_absent.txt", kept, false), "missing"},
        {"updater's own file", updater, "none"},
        {"path leaves the game folder", Entry("", "", "../outside.txt", kept, false), "refused"},
    };
    // The sets hold pointers into this manifest, so it has to outlive the check's results and must
    // not be modified while they are in use.
    const CManifest manifest = ManifestOf(cases);
    CFileCheck check(*owner_, *archives_);
    check.BeginPrepare(manifest);
    // The argument is a deadline on the check's clock. The largest value is never reached, so a
    // single call runs the pass to its end.
    ASSERT_TRUE(check.PrepareSome(UINT64_MAX));
    // Only the two loose files of the manifest's size were read whole.
    EXPECT_EQ(check.GetDigestedBytes(), 2 * kept.size());
    ExpectEachInItsSet(check.GetSets(), manifest, cases);

    // Obsolete: what the opened groups hold and the manifest does not list under the mod.
    std::map<std::string, const CManifestEntry*> obsolete;
    // The key joins mod, archive and path. The file elsewhere.txt is absent from the result
    // although its entry is missing from the archive the manifest names: a path counts as listed
    // when the manifest has it anywhere under the same mod.
    for (const CManifestEntry* entry : check.GetSets().obsolete) {
        obsolete[entry->mod + ":" + entry->archive + ":" + entry->path] = entry;
    }
    ASSERT_EQ(obsolete.size(), 1u);
    const auto orphan = obsolete.find("mod:res:orphan.txt");
    ASSERT_NE(orphan, obsolete.end());
    // An obsolete file has no manifest entry, so the check makes one up from what the archive
    // knows. Its sizes and CRC-32 are compared with the archive's content and not with a manifest.
    const std::string orphanText = "no longer listed";
    EXPECT_EQ(orphan->second->uncompressedSize, orphanText.size());
    EXPECT_EQ(orphan->second->sc, Crc32Of(orphanText));
    uint32_t size = 0;
    uint32_t gzipSize = 0;
    CHash32 crc;
    ASSERT_TRUE(archives_->GetEntryInfo("mod", "res", "orphan.txt", size, gzipSize, crc));
    EXPECT_EQ(orphan->second->size, gzipSize);
}

// The writer installs an archived entry in the form its flags ask for: stored when it is
// kept uncompressed, deflated otherwise; a download that came in the other form is
// converted, and the manifest's gzip form then no longer describes the entry. Such an
// entry is judged by its content (the directory's CRC-32 when the manifest gives sc, the
// digest otherwise), an entry in a form the writer never makes is changed.
TEST_F(ArchiveSetTest, PreparationJudgesEntriesInTheFormTheirFlagsAsk) {
    const std::string text = Content("forms");
    // Both seeds have five letters, so both texts are 569 bytes long. The assertion below guards
    // this, since with different sizes the stale cases would be decided without looking at the
    // content.
    const std::string other = Content("sform");
    ASSERT_EQ(other.size(), text.size());
    WriteArchive("mod", "res", 0,
                 {{"kept.raw", text, CCompressedFile::kMethodStored},
                  {"stale.raw", other, CCompressedFile::kMethodStored},
                  {"converted.txt", text, CCompressedFile::kMethodDeflate, CCompressedFile::kLevelFastest},
                  {"stale.txt", other, CCompressedFile::kMethodDeflate, CCompressedFile::kLevelFastest},
                  {"unasked.txt", text, CCompressedFile::kMethodStored}});
    // The manifest entry of a download the host sends stored (method byte 0).
    const auto cameStored = [&](CManifestEntry entry) {
        // Only the two gzip fields are replaced, because the content stays the same and with it
        // the digest and sc. The function always measures the outer text, so it suits only entries
        // that describe that text.
        const CCompressedFile gzip(CCompressedFile::kMethodStored, ArchiveBufferOf(text), CCompressedFile::kLevelNone,
                                   CCompressedFile::kModeGzip);
        entry.size = gzip.GetFileSize();
        entry.checksum = gzip.GetFileCRC32();
        return entry;
    };
    const auto uncompressed = [](CManifestEntry entry) {
        // This flag asks for the entry to be kept uncompressed in the archive. It is assigned, not
        // added, so other flags would be lost.
        entry.flags = CManifestEntry::kDecompress;
        return entry;
    };
    // Both rounds expect the same results by different routes: with sc the CRC-32 in the archive
    // directory decides, without it the digest of the content does.
    for (const bool withSc : {true, false}) {
        SCOPED_TRACE(withSc ? "with sc" : "without sc");
        // The last case has the right content and is changed all the same, because it is stored
        // while its flags ask for a deflated entry. The form is part of the verdict, not only the
        // content.
        const std::vector<ClassifyCase> cases = {
            {"stored as asked, came deflated", uncompressed(Entry("mod", "res", "kept.raw", text, withSc)),
             "unchanged"},
            {"stored as asked, other content", uncompressed(Entry("mod", "res", "stale.raw", text, withSc)),
             "changed"},
            {"deflated as asked, came stored", cameStored(Entry("mod", "res", "converted.txt", text, withSc)),
             "unchanged"},
            {"deflated as asked, came stored, other content",
             cameStored(Entry("mod", "res", "stale.txt", text, withSc)), "changed"},
            {"stored unasked, came deflated", Entry("mod", "res", "unasked.txt", text, withSc), "changed"},
        };
        const CManifest manifest = ManifestOf(cases);
        CFileCheck check(*owner_, *archives_);
        check.BeginPrepare(manifest);
        ASSERT_TRUE(check.PrepareSome(UINT64_MAX));
        ExpectEachInItsSet(check.GetSets(), manifest, cases);
    }
}

TEST_F(ArchiveSetTest, ObsoleteEntriesComeOnlyFromGroupsTheManifestOpened) {
    WriteArchive("mod", "res", 0, {{"listed.txt", "L"}, {"extra.txt", "E"}});
    // The manifest names nothing in this archive, so preparation has no cause to open it, and its
    // file is not reported even though no entry lists it.
    WriteArchive("mod", "unused", 0, {{"never.txt", "N"}});
    CManifest manifest;
    manifest.entries.push_back(Entry("mod", "res", "listed.txt", "L", true));
    // The same path under another mod does not keep this mod's copy alive.
    manifest.entries.push_back(Entry("othermod", "res", "extra.txt", "E", true));
    CFileCheck check(*owner_, *archives_);
    check.BeginPrepare(manifest);
    ASSERT_TRUE(check.PrepareSome(UINT64_MAX));
    ASSERT_EQ(check.GetSets().obsolete.size(), 1u);
    const CManifestEntry& extra = *check.GetSets().obsolete.front();
    EXPECT_EQ(extra.path, "extra.txt");
    EXPECT_EQ(extra.mod, "mod");
    EXPECT_EQ(extra.archive, "res");
}

// Runs the same check object twice over one manifest. If the second start did not empty the sets,
// each count would be 2 in the second round.
TEST_F(ArchiveSetTest, PreparingAgainStartsFromEmptySets) {
    WriteArchive("mod", "res", 0, {{"a", "A"}, {"orphan", "O"}});
    CManifest manifest;
    manifest.entries.push_back(Entry("mod", "res", "a", "A", true));
    manifest.entries.push_back(Entry("mod", "res", "b", "B", true));
    CFileCheck check(*owner_, *archives_);
    for (int round = 0; round < 2; ++round) {
        check.BeginPrepare(manifest);
        ASSERT_TRUE(check.PrepareSome(UINT64_MAX));
        EXPECT_EQ(check.GetSets().unchanged.size(), 1u);
        EXPECT_EQ(check.GetSets().missing.size(), 1u);
        EXPECT_EQ(check.GetSets().obsolete.size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------
// The checking pass

TEST_F(ArchiveSetTest, CheckingPassComparesSizeChecksumAndDigest) {
    const std::string text = Content("check");
    const std::string archivePath = ArchivePath("mod", "res", 0);
    WriteArchive("mod", "res", 0,
                 {{"deflated.txt", text},
                  {"stored.txt", text, CCompressedFile::kMethodStored},
                  {"recompressed.txt", text, CCompressedFile::kMethodDeflate, CCompressedFile::kLevelFastest},
                  {"damaged.txt", text},
                  {"wrong.txt", Content("wrong")},
                  {"short.txt", text.substr(1)}});
    // The archive is damaged before the check opens it, so the check reads the altered byte from
    // the file.
    DamageEntryData(archivePath, "damaged.txt");
    WriteLoose("loose.txt", text);
    WriteLoose("loose_other.txt", std::string(text.size(), '#'));
    WriteLoose("loose_short.txt", text + "!");

    // The manifest's size and checksum describe a gzip file of deflated data, which stored bytes
    // cannot match. The pass therefore has to compute the digest of the content to accept this
    // entry.
    CManifestEntry stored = Entry("mod", "res", "stored.txt", text, true);
    stored.flags = CManifestEntry::kDecompress;
    CManifestEntry looseBadCrc = Entry("", "", "loose.txt", text, true);
    // Flipping the lowest bit gives a CRC-32 that is certain to be wrong while the digest stays
    // right, which shows that sc is compared for loose files too and can turn an intact file into
    // a changed one.
    looseBadCrc.sc = CHash32(looseBadCrc.sc.GetValue() ^ 1);

    struct Case {
        const char* name;
        CManifestEntry entry;
        State expected;
        // Archived entries are logged by group, so the archive name carries no number, and the
        // line begins with a slash. Loose files are logged by their plain path.
        const char* logLine;
        bool digested;  // whether the content's SHA-1 had to be computed
    };
    // The last column shows where the pass stops. A size mismatch or an absent file ends it at
    // once, and stored bytes that match the gzip checksum prove the entry without inflating it.
    // Everything else costs a digest over all 569 bytes, including the damaged entry, whose
    // checksum no longer matches.
    const std::vector<Case> cases = {
        {"deflated as downloaded", Entry("mod", "res", "deflated.txt", text, true), State::kUnchanged,
         "Checking /mod/res.q5z/deflated.txt", false},
        {"stored (decompress flag)", stored, State::kUnchanged, "Checking /mod/res.q5z/stored.txt", true},
        {"deflated differently, same content", Entry("mod", "res", "recompressed.txt", text, true),
         State::kUnchanged, "Checking /mod/res.q5z/recompressed.txt", true},
        {"data damaged under an intact directory", Entry("mod", "res", "damaged.txt", text, true),
         State::kChanged, "Checking /mod/res.q5z/damaged.txt", true},
        {"other content", Entry("mod", "res", "wrong.txt", text, true), State::kChanged,
         "Checking /mod/res.q5z/wrong.txt", true},
        {"other size", Entry("mod", "res", "short.txt", text, true), State::kChanged,
         "Checking /mod/res.q5z/short.txt", false},
        {"not in the archive", Entry("mod", "res", "absent.txt", text, true), State::kMissing,
         "Checking /mod/res.q5z/absent.txt", false},
        {"loose intact", Entry("", "", "loose.txt", text, false), State::kUnchanged, "Checking loose.txt", true},
        {"loose with a CRC-32 that disagrees", looseBadCrc, State::kChanged, "Checking loose.txt", true},
        {"loose other content", Entry("", "", "loose_other.txt", text, false), State::kChanged,
         "Checking loose_other.txt", true},
        {"loose other size", Entry("", "", "loose_short.txt", text, false), State::kChanged,
         "Checking loose_short.txt", false},
        {"loose absent", Entry("", "", "nothing.txt", text, false), State::kMissing, "Checking nothing.txt", false},
    };
    CFileCheck check(*owner_, *archives_);
    for (const Case& c : cases) {
        owner_->logs.clear();
        // One check serves all cases and its byte counter only grows, so the cost of a case is the
        // difference between two readings.
        const uint64_t before = check.GetDigestedBytes();
        EXPECT_EQ(check.CheckEntry(c.entry), c.expected) << c.name;
        EXPECT_EQ(owner_->CountLogsStartingWith(c.logLine), 1u) << c.name;
        EXPECT_EQ(check.GetDigestedBytes() - before, c.digested ? text.size() : 0u) << c.name;
    }
}

TEST_F(ArchiveSetTest, DamageFoundByTheCheckingPassMakesTheEntryChanged) {
    const std::string text = Content("damage");
    WriteArchive("mod", "res", 0, {{"damaged.txt", text}, {"fine.txt", text}});
    DamageEntryData(ArchivePath("mod", "res", 0), "damaged.txt");
    CManifest manifest;
    manifest.entries.push_back(Entry("mod", "res", "damaged.txt", text, true));
    manifest.entries.push_back(Entry("mod", "res", "fine.txt", text, true));

    // The directory alone cannot see the damage.
    CFileCheck quick(*owner_, *archives_);
    quick.BeginPrepare(manifest);
    ASSERT_TRUE(quick.PrepareSome(UINT64_MAX));
    EXPECT_EQ(quick.GetSets().unchanged.size(), 2u);

    CFileCheck repair(*owner_, *archives_);
    // The checking pass has to run before preparation on the same object, because preparation
    // picks up the states it left. The other check skipped this pass and called both entries
    // unchanged.
    repair.BeginCheck(manifest);
    ASSERT_TRUE(repair.CheckSome(UINT64_MAX));
    repair.BeginPrepare(manifest);
    ASSERT_TRUE(repair.PrepareSome(UINT64_MAX));
    ASSERT_EQ(repair.GetSets().changed.size(), 1u);
    // Comparing addresses shows that the set refers to the manifest's own entry and not to a copy
    // with equal fields.
    EXPECT_EQ(repair.GetSets().changed.front(), &manifest.entries[0]);
    ASSERT_EQ(repair.GetSets().unchanged.size(), 1u);
    EXPECT_EQ(repair.GetSets().unchanged.front(), &manifest.entries[1]);
}

// Entries larger than one read of the check: every piece of the stored bytes must count,
// wherever the entry begins in its archive.
TEST_F(ArchiveSetTest, CheckingPassSumsLargeEntriesPieceByPiece) {
    // Bytes deflate cannot shrink, so that the stored form spans several reads: three and
    // a little more (3 MiB at full size), the damage halfway, in the second.
    const size_t size = 3 * update_size::kCheckReadChunk + 777;
    std::string noise(size, '\0');
    // The start value is fixed, so each run produces the same noise and a failure can be repeated.
    uint32_t state = 0x9E3779B9u;
    for (char& byte : noise) {
        state = state * 1664525u + 1013904223u;
        // In a generator that works modulo a power of two, the low bits repeat after short
        // periods. Taking the top eight bits gives bytes that deflate finds no pattern in.
        byte = static_cast<char>(state >> 24);
    }
    const std::string archivePath = ArchivePath("mod", "big", 0);
    // The small entry in front shifts the start of the first large one, and the second large one
    // begins somewhere else again, so a check that read from a fixed position or from even
    // multiples of its chunk would go wrong.
    WriteArchive("mod", "big", 0,
                 {{"small.txt", Content("lead-in")}, {"intact.bin", noise}, {"damaged.bin", noise}});
    // Half of a little over three chunks is a little over one and a half, so the altered byte
    // falls into the second piece read.
    DamageEntryData(archivePath, "damaged.bin");
    {
        // Guards the premise of the test: had deflate shrunk the noise, the entry could fit into
        // fewer reads and the result would prove nothing about the pieces.
        CZipReader reader(CPath(archivePath, CPath::kSystem), true);
        ASSERT_TRUE(reader.IsOpen());
        ASSERT_GT(reader.GetEntries().at("intact.bin").compressedSize, 3 * update_size::kCheckReadChunk);
    }

    CFileCheck check(*owner_, *archives_);
    EXPECT_EQ(check.CheckEntry(Entry("mod", "big", "intact.bin", noise, true)), State::kUnchanged);
    // Recognised from its stored bytes alone: no inflating.
    EXPECT_EQ(check.GetDigestedBytes(), 0u);
    // The damage lies past the first piece read.
    EXPECT_EQ(check.CheckEntry(Entry("mod", "big", "damaged.bin", noise, true)), State::kChanged);
    // The checksum over the stored bytes fails, so the pass falls back on the digest and goes
    // through the whole content once before it reports the change.
    EXPECT_EQ(check.GetDigestedBytes(), noise.size());
}

// ---------------------------------------------------------------------------------------
// Paths that leave the game folder

TEST_F(ArchiveSetTest, EntriesThatLeaveTheGameFolderAreRefusedBeforeAnythingIsRead) {
    const std::string text = Content("outside");
    // Real files at the places the bad names point to: were they read, the entries
    // would come out unchanged.
    WriteRaw(base_ + "/outside.txt", text);
    WriteZip(base_ + "/escape0.q5z", {{"a.txt", text}});
    // This path resolves to a place directly in the game folder. The case with the archive name
    // ../escape aims at it and expects a refusal, so a dot-dot in the archive name is refused even
    // when the result would still lie inside the folder.
    WriteZip(game_ + "/mod/../escape0.q5z", {{"a.txt", text}});
    struct Case {
        const char* name;
        CManifestEntry entry;
    };
    // The names with a NUL byte are built with an explicit length, 13 and 4, since construction
    // from a plain literal would stop at the NUL and drop it. System calls stop there as well, so
    // such a name could be checked as one path and opened as another.
    const std::vector<Case> cases = {
        {"dot-dot path", Entry("", "", "../outside.txt", text, false)},
        {"dot-dot inside the path", Entry("", "", "sub/../../outside.txt", text, false)},
        {"absolute path", Entry("", "", base_ + "/outside.txt", text, false)},
        {"backslash", Entry("", "", "..\\outside.txt", text, false)},
        {"NUL byte", Entry("", "", std::string("outside.txt\0x", 13), text, false)},
        {"dot-dot mod", Entry("..", "escape", "a.txt", text, true)},
        {"absolute archive", Entry("mod", base_ + "/escape", "a.txt", text, true)},
        {"dot-dot archive", Entry("mod", "../escape", "a.txt", text, true)},
        {"archive with a NUL", Entry("mod", std::string("res\0", 4), "a.txt", text, true)},
    };
    CManifest manifest;
    for (const Case& c : cases) {
        manifest.entries.push_back(c.entry);
    }
    CFileCheck check(*owner_, *archives_);
    check.BeginCheck(manifest);
    ASSERT_TRUE(check.CheckSome(UINT64_MAX));
    for (size_t i = 0; i < cases.size(); ++i) {
        // States are kept by position, so state i belongs to entry i of the manifest that
        // BeginCheck() was given.
        EXPECT_EQ(check.GetCheckStates()[i], State::kRefused) << cases[i].name;
    }
    check.BeginPrepare(manifest);
    ASSERT_TRUE(check.PrepareSome(UINT64_MAX));
    EXPECT_EQ(check.GetSets().refused.size(), cases.size());
    EXPECT_TRUE(check.GetSets().missing.empty());
    EXPECT_TRUE(check.GetSets().changed.empty());
    EXPECT_TRUE(check.GetSets().unchanged.empty());
    EXPECT_TRUE(check.GetSets().obsolete.empty());
    // No archive was opened for them, and no "Checking" line names them.
    EXPECT_TRUE(archives_->GetGroups().empty());
    EXPECT_EQ(owner_->CountLogsStartingWith("Checking"), 0u);
    // Each refusal is logged once, though both passes visited the entry.
    EXPECT_EQ(owner_->CountLogsStartingWith("Refusing manifest entry outside the game folder"), cases.size());
    // Two of the refused entries contain a NUL in their path or archive name, so the message has
    // to render it some other way.
    for (const std::string& line : owner_->logs) {
        EXPECT_EQ(line.find('\0'), std::string::npos) << "log lines carry no NUL";
    }
}

// The archive exists at the place the first two names and the third, absolute one lead to, so a
// null result can only come from the refusal. Each of the three look-ups logs its own line, in
// contrast to a missing group, which is reported as not existing.
TEST_F(ArchiveSetTest, GroupLookUpsRefuseNamesThatLeaveTheGameFolder) {
    WriteZip(base_ + "/escape0.q5z", {{"a.txt", "A"}});
    EXPECT_EQ(archives_->GetGroup("..", "escape"), nullptr);
    EXPECT_EQ(archives_->GetGroup("mod", "../../escape"), nullptr);
    EXPECT_EQ(archives_->GetGroup("", base_ + "/escape"), nullptr);
    EXPECT_EQ(owner_->CountLogsStartingWith("Refusing archive outside the game folder"), 3u);
}

// ---------------------------------------------------------------------------------------
// Budgeted stepping

// A clock that moves one microsecond each time it is read.
struct TickingClock {
    uint64_t now = 1000;
    // The returned function refers to this object, so the clock has to outlive the check that uses
    // it and must not be moved. The first reading is 1001, because the value is raised before it
    // is returned.
    CFileCheck::Clock Get() {
        return [this] { return ++now; };
    }
};

TEST_F(ArchiveSetTest, LargeManifestsAreCheckedInFewBudgetedSteps) {
    constexpr size_t kEntries = 3000;
    std::vector<ZipItem> items;
    CManifest manifest;
    for (size_t i = 0; i < kEntries; ++i) {
        const std::string path = "f" + std::to_string(i);
        const std::string content = "content of " + path;
        items.push_back({path, content});
        // Every second entry carries sc, so one pass goes through both ways of comparing.
        manifest.entries.push_back(Entry("mod", "res", path, content, i % 2 == 0));
    }
    WriteArchive("mod", "res", 0, items);

    TickingClock clock;
    CFileCheck check(*owner_, *archives_, clock.Get());
    struct Pass {
        const char* name;
        // The three functions hide which pass is running, so one loop can drive both. They capture
        // the check and the manifest by reference and are valid only inside this test.
        std::function<void()> begin;
        std::function<bool(uint64_t)> step;
        std::function<size_t()> done;
    };
    // Both rows use the same check object, and checking comes first, so preparation works from the
    // states of a finished checking pass.
    const std::vector<Pass> passes = {
        {"checking", [&] { check.BeginCheck(manifest); }, [&](uint64_t d) { return check.CheckSome(d); },
         [&] { return check.GetCheckedCount(); }},
        {"preparation", [&] { check.BeginPrepare(manifest); }, [&](uint64_t d) { return check.PrepareSome(d); },
         [&] { return check.GetPreparedCount(); }},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        constexpr uint64_t kBudget = 500;
        pass.begin();
        size_t calls = 0;
        size_t before = 0;
        bool finished = false;
        // The second condition keeps a pass that never finishes from hanging the test; the
        // expectation after the loop then reports it.
        while (!finished && calls < kEntries) {
            // The deadline is a point on the clock and not a duration, so it is worked out anew
            // for each step from the current reading.
            finished = pass.step(clock.now + kBudget);
            ++calls;
            const size_t after = pass.done();
            EXPECT_GT(after, before) << "every step moves on";
            // The clock is read once per entry: a step stops at its deadline.
            EXPECT_LE(after - before, kBudget + 1);
            before = after;
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(pass.done(), kEntries);
        // With 3000 entries and a budget of 500 this allows 3000 / 500 + 2 = 8 calls. A pass that
        // did much less than its budget in a step would exceed that.
        EXPECT_LE(calls, kEntries / kBudget + 2);
        EXPECT_TRUE(pass.step(clock.now)) << "a finished pass stays finished";
    }
    EXPECT_EQ(check.GetSets().unchanged.size(), kEntries);
    EXPECT_FLOAT_EQ(check.GetCheckProgress(), 1.0f);
}

TEST_F(ArchiveSetTest, StepsPastTheirDeadlineStillMoveOneEntry) {
    WriteLoose("a", "A");
    CManifest manifest;
    // The same path is listed four times. Each occurrence counts as an entry of its own in both
    // passes, and all four end up in the unchanged set.
    for (int i = 0; i < 4; ++i) {
        manifest.entries.push_back(Entry("", "", "a", "A", false));
    }
    TickingClock clock;
    CFileCheck check(*owner_, *archives_, clock.Get());
    check.BeginCheck(manifest);
    for (size_t i = 1; i <= manifest.entries.size(); ++i) {
        // The clock starts at 1000, so a deadline of 0 has already passed. The step handles one
        // entry all the same, because a caller with a tiny budget would otherwise never get to the
        // end. Progress goes 0.25, 0.5, 0.75, 1, and only the fourth call reports the end.
        const bool finished = check.CheckSome(0);
        EXPECT_EQ(check.GetCheckedCount(), i);
        EXPECT_FLOAT_EQ(check.GetCheckProgress(), static_cast<float>(i) / 4.0f);
        EXPECT_EQ(finished, i == manifest.entries.size());
    }
    check.BeginPrepare(manifest);
    size_t calls = 0;
    // The call that finishes the pass returns true and is not counted in the loop, so four entries
    // give a count of 3 and the comparison below adds one.
    while (!check.PrepareSome(0)) {
        ++calls;
        ASSERT_LT(calls, 10u);
    }
    EXPECT_EQ(calls + 1, manifest.entries.size());
    EXPECT_EQ(check.GetSets().unchanged.size(), manifest.entries.size());
}

TEST_F(ArchiveSetTest, ManifestWithoutEntriesEndsBothPassesAtOnce) {
    WriteArchive("mod", "res", 0, {{"a", "A"}});
    const CManifest empty;
    CFileCheck check(*owner_, *archives_);
    check.BeginCheck(empty);
    // With nothing to do, the first step reports the end even though its deadline has passed.
    EXPECT_TRUE(check.CheckSome(0));
    check.BeginPrepare(empty);
    EXPECT_TRUE(check.PrepareSome(0));
    EXPECT_TRUE(check.IsPrepareDone());
    // No group was opened, so nothing counts as obsolete.
    EXPECT_TRUE(check.GetSets().obsolete.empty());
}

// ---------------------------------------------------------------------------------------
// Extraction of kept files

TEST_F(ArchiveSetTest, KeptFilesAreExtractedOrFailTheUpdate) {
    const std::string text = Content("extract");
    // Archived files in each form, right and wrong. The two wrong ones take different routes to
    // the same failure: one is stored with other content, the other is deflated but two bytes
    // short.
    WriteArchive("mod", "res", 0,
                 {{"deflated.txt", text},
                  {"stored.txt", text, CCompressedFile::kMethodStored},
                  {"recompressed.txt", text, CCompressedFile::kMethodDeflate, CCompressedFile::kLevelFastest},
                  {"stored_wrong.txt", Content("other"), CCompressedFile::kMethodStored},
                  {"deflated_wrong.txt", text.substr(2)}});
    WriteLoose("loose.txt", text);
    WriteLoose("loose_wrong.txt", Content("else"));
    WriteLoose("empty.txt", "");

    struct Case {
        const char* name;
        CManifestEntry entry;
        std::optional<std::string> failure;  // none: the content arrives
        std::string content = {};            // what arrives
    };
    const std::string hashIncorrect = "Existing file's hash is incorrect";
    const std::string notFound = "Existing file not found";
    // An absent loose file is left out on purpose of this table, since it is tried several times
    // while each row here must be settled by a single step. Files missing from an archive, groups
    // without archives and refused paths fail at the first step.
    const std::vector<Case> cases = {
        {"deflated, taken as it is", Entry("mod", "res", "deflated.txt", text, true), std::nullopt, text},
        {"stored, digest checked", Entry("mod", "res", "stored.txt", text, true), std::nullopt, text},
        {"deflated differently, digest checked", Entry("mod", "res", "recompressed.txt", text, true),
         std::nullopt, text},
        {"stored with other content", Entry("mod", "res", "stored_wrong.txt", text, true), hashIncorrect},
        {"deflated of another size", Entry("mod", "res", "deflated_wrong.txt", text, true), hashIncorrect},
        {"loose, compressed for the archive", Entry("", "", "loose.txt", text, false), std::nullopt, text},
        {"loose and empty", Entry("", "", "empty.txt", "", false), std::nullopt, ""},
        {"loose with other content", Entry("", "", "loose_wrong.txt", text, false), hashIncorrect},
        {"archived nowhere", Entry("mod", "res", "absent.txt", text, true), notFound},
        {"group without archives", Entry("mod", "none", "a.txt", text, true), notFound},
        {"path outside the game folder", Entry("", "", "../loose.txt", text, false), notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner_->ready.clear();
        owner_->failures.clear();
        owner_->logs.clear();
        // The queue is given a pointer, so the entry must stay alive until its step has run; here
        // the table holds it.
        archives_->QueueExtract(&c.entry);
        archives_->ExtractStep();
        EXPECT_TRUE(archives_->IsExtractQueueEmpty());
        EXPECT_EQ(owner_->CountLogsStartingWith("Extracting " + c.entry.hash.ToHex()), 1u);
        if (c.failure) {
            EXPECT_TRUE(owner_->ready.empty());
            ASSERT_EQ(owner_->failures.size(), 1u);
            EXPECT_EQ(owner_->failures.front(), *c.failure);
            EXPECT_TRUE(owner_->failedFromExtraction);
        } else {
            EXPECT_TRUE(owner_->failures.empty());
            ASSERT_EQ(owner_->ready.size(), 1u);
            EXPECT_EQ(owner_->ready.front().first, c.entry.hash);
            // Loose files arrive as compressed files too, so the result is compared after
            // decompression and the form it was delivered in does not matter.
            EXPECT_EQ(ContentOf(*owner_->ready.front().second), c.content);
        }
    }
}

TEST_F(ArchiveSetTest, UnreadableLooseFileIsRetriedThenFailsTheUpdate) {
    const CManifestEntry entry = Entry("", "", "later.txt", "L", false);
    archives_->QueueExtract(&entry);
    // The loop covers every attempt but the last. With a limit of n, the entry stays queued and
    // silent for n - 1 steps, and step n, after the loop, removes it and fails the update.
    for (uint32_t attempt = 1; attempt < CArchiveSet::kMaxOpenAttempts; ++attempt) {
        archives_->ExtractStep();
        EXPECT_EQ(archives_->GetExtractQueueSize(), 1u) << "kept for another try";
        EXPECT_TRUE(owner_->failures.empty());
    }
    archives_->ExtractStep();
    EXPECT_TRUE(archives_->IsExtractQueueEmpty());
    ASSERT_EQ(owner_->failures.size(), 1u);
    EXPECT_EQ(owner_->failures.front(), "Existing file not found");

    // A file that appears between tries is taken.
    owner_->failures.clear();
    // Queueing the entry again starts a new count of attempts. Its first try fails without a
    // report, and the second finds the file that was written in between.
    archives_->QueueExtract(&entry);
    archives_->ExtractStep();
    WriteLoose("later.txt", "L");
    archives_->ExtractStep();
    EXPECT_TRUE(archives_->IsExtractQueueEmpty());
    EXPECT_TRUE(owner_->failures.empty());
    ASSERT_EQ(owner_->ready.size(), 1u);
    EXPECT_EQ(ContentOf(*owner_->ready.front().second), "L");
}

TEST_F(ArchiveSetTest, FailureThatClearsTheSetDuringAStepIsSafe) {
    const CManifestEntry missing = Entry("mod", "res", "absent.txt", "A", true);
    const CManifestEntry next = Entry("mod", "res", "other.txt", "B", true);
    // As the update does: failing cancels, and cancelling clears the archive set.
    owner_->onFail = [this] { archives_->Clear(); };
    // The hook set above runs while the step is still handling the first entry and empties the
    // queue that entry came from, so the step must not touch the queue or its front once it has
    // reported the failure.
    archives_->QueueExtract(&missing);
    archives_->QueueExtract(&next);
    archives_->ExtractStep();
    EXPECT_TRUE(archives_->IsExtractQueueEmpty());
    EXPECT_EQ(owner_->failures.size(), 1u);
    // The second entry went with the cleared queue, so this step finds nothing to do and the
    // number of failures stays at one.
    archives_->ExtractStep();
    EXPECT_EQ(owner_->failures.size(), 1u);
}

}  // namespace
