// Installing an update into the game folder: the archive plan (patch rebuild or
// compaction), whole updates against a download host, the self-update with its restart
// list, the restore after a failed swap, the wait for a running game client, and the
// completion or undoing of a swap that an earlier run left half-done.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/c_appcore.h"
#include "launcher/c_updater.h"
#include "launcher/update/c_decryptionqueue.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/c_versioninfo.h"
#include "launcher/update/manifest_fetch.h"
#include "launcher/update/update_sizes.h"
#include "launcher/update/update_test_support.h"
#include "foundation/archives/archive_test_support.h"
#include "support/case_in_child.h"
#include "support/directory_zip_reader.h"
#include "support/stand_in_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using update_test::CTestController;
using test_support::StandInHTTPServer;
using update_test::SServedFile;

constexpr uint64_t kMiB = 1048576;
// The files whose sizes are about the engine's own sizes are sized from them (or scaled as
// they are, update_size::Scaled), so that in every build they cross what they cross at full
// size. A MiB of content at full size, as the inflater's window.
constexpr size_t kWindow = update_size::kInflatePiece;
constexpr const char* kNewVersion = "1.3.0.0";
constexpr const char* kInstalledVersion = "1.2.0.0";
constexpr const char* kAnswerVariable = "UPDATER_MESSAGEBOX_ANSWER";


// One file of the build being installed. Archived when archive is set.
struct BuildFile {
    std::string path;
    std::string content;
    std::string mod{};
    std::string archive{};
    // Further attributes of the manifest element, e.g. R"( exec="true")".
    std::string flags{};
    // When set, what the download host sends in place of content (under content's digest).
    std::string served{};
    // The host sends the stored gzip form (method byte 0) rather than the deflated one.
    bool servedStored = false;
    // The manifest gives no CRC-32 of the content (sc 0): the gzip form's checksum and the
    // digest are all it has to go by.
    bool withoutSc = false;
    // The gzip form the host sends carries this name field in its header.
    // Optional fields of the served gzip header (none: the shortest header): an extra
    // field's bytes, a name and a comment (without their terminators).
    std::string gzipExtra{};
    std::string gzipName{};
    std::string gzipComment{};
};

// One entry of an archive fixture.
struct InstallZipItem {
    std::string name;
    std::string content;
    int32_t method = CCompressedFile::kMethodDeflate;
};

// A deletion marker as a patch archive holds it.
InstallZipItem Marker(const std::string& path) {
    return {"deleted/" + path, "", CCompressedFile::kMethodStored};
}

CBuffer InstallBufferOf(const std::string& bytes) {
    CBuffer buffer;
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

uint32_t ReadLe32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

void WriteLe32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Every entry of an archive with its inflated content, read as the game reads it (each
// entry's data found from its directory record's lengths alone); the archive must read
// whole that way, and, unless it is a fixture with a hole of its own (written, not
// installed), with no byte that belongs to no entry. Empty when the archive is absent.
std::map<std::string, std::string> ArchiveContents(const std::string& path, bool coveredWhole = true) {
    std::map<std::string, std::string> contents;
    if (!fs::exists(path)) {
        return contents;
    }
    directory_zip::SArchive archive = directory_zip::ReadFile(path);
    if (!coveredWhole) {
        std::erase_if(archive.problems,
                      [](const std::string& problem) { return problem.ends_with("belong to no entry"); });
    }
    EXPECT_TRUE(archive.IsSound()) << path << "\n" << archive.Problems();
    for (const auto& [name, entry] : archive.entries) {
        contents[name] = entry.content;
    }
    // Our own reader agrees on every entry.
    const CZipReader reader(CPath(path, CPath::kSystem), true);
    EXPECT_TRUE(reader.IsOpen()) << path;
    EXPECT_EQ(reader.GetEntries().size(), contents.size()) << path;
    for (const auto& [name, entry] : reader.GetEntries()) {
        CCompressedFile file;
        EXPECT_TRUE(reader.GetCompressedFile(name, file)) << name;
        EXPECT_TRUE(update_test::Inflate(file) == contents[name]) << name;
    }
    return contents;
}

// The archive's entries follow one another from its first byte to its directory, with
// no bytes between them that no entry owns, and read as the game reads them.
void ExpectNoGaps(const std::string& path) {
    const directory_zip::SArchive archive = directory_zip::ReadFile(path);
    EXPECT_TRUE(archive.open) << path;
    EXPECT_TRUE(archive.IsSound()) << path << "\n" << archive.Problems();
}

bool IsExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// What a file is: its inode, size and modification time, and its bytes when small.
struct FileState {
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    std::string content;
    bool operator==(const FileState&) const = default;
};

// Runs a copy of a program until the object goes.
class CRunningProgram {
public:
    bool Start(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        std::vector<std::string> copy = arguments;
        for (std::string& argument : copy) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        return ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    ~CRunningProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = 0;
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.IsValid());
        game_ = temp_.Path() + "game/";
        hosted_ = temp_.Path() + "archives/";
        scratch_ = temp_.Path() + "scratch/";
        for (const std::string& folder : {game_, hosted_, scratch_, temp_.Path() + "user/"}) {
            fs::create_directories(folder);
        }
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
        ::unsetenv(kAnswerVariable);
    }

    void TearDown() override { ::unsetenv(kAnswerVariable); }

    std::string ArchivePath(const std::string& mod, const std::string& archive, int number) const {
        return game_ + mod + "/" + archive + std::to_string(number) + ".q5z";
    }

    void WriteLoose(const std::string& path, const std::string& content) { update_test::WriteFile(game_ + path, content); }
    std::string ReadLoose(const std::string& path) const { return update_test::ReadFile(game_ + path); }

    // Writes an archive; with a size above its natural one, a hole in front of the
    // directory brings the file to that size without writing the bytes.
    void WriteArchive(const std::string& path, const std::vector<InstallZipItem>& items, uint64_t size = 0) {
        fs::create_directories(fs::path(path).parent_path());
        {
            CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
            ASSERT_TRUE(writer.IsOpen()) << path;
            for (const InstallZipItem& item : items) {
                const CCompressedFile file(item.method, InstallBufferOf(item.content), CCompressedFile::kLevelBest,
                                           CCompressedFile::kModeBare);
                ASSERT_TRUE(writer.AddFile(item.name, file)) << item.name;
            }
            ASSERT_TRUE(writer.Finish());
        }
        std::string bytes = update_test::ReadFile(path);
        if (size <= bytes.size()) {
            return;
        }
        const size_t endRecord = bytes.size() - CZipReader::kEndRecordSize;
        ASSERT_EQ(ReadLe32(bytes, endRecord), CZipReader::kEndRecordSignature);
        const uint32_t directory = ReadLe32(bytes, endRecord + 16);
        const uint64_t gap = size - bytes.size();
        WriteLe32(bytes, endRecord + 16, static_cast<uint32_t>(directory + gap));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), directory);
        out.seekp(static_cast<std::streamoff>(directory + gap));
        out.write(bytes.data() + directory, static_cast<std::streamsize>(bytes.size() - directory));
        out.close();
        ASSERT_TRUE(out.good());
        ASSERT_EQ(fs::file_size(path), size);
    }

    // The manifest of the new build; every file is put where the download host serves it.
    std::string ManifestOf(const std::vector<BuildFile>& files, const std::string& extra = std::string()) {
        std::string text = std::string(R"(<manifest product="vellmark" branch="main" buildType="client" os="windows")") +
                           R"( arch="x86" version=")" + kNewVersion + R"(">)";
        for (const BuildFile& file : files) {
            const bool encrypted = file.flags.find(R"(encrypted="true")") != std::string::npos;
            const SServedFile& real = Served(file.content, encrypted, file.servedStored);
            const SServedFile& sent = file.served.empty() ? real : Served(file.served, encrypted, file.servedStored);
            // What the host sends, under the real content's digest: sent's bytes, copied only
            // where the gzip header gets optional fields.
            SServedFile served;
            served.digest = real.digest;
            served.encrypted = sent.encrypted;
            served.size = sent.size;
            served.checksum = sent.checksum;
            const std::string* bytes = &sent.bytes;
            if (!file.gzipExtra.empty() || !file.gzipName.empty() || !file.gzipComment.empty()) {
                served.bytes = sent.bytes;
                EXPECT_EQ(served.bytes[3], 0) << "a header with fields already";
                EXPECT_LE(file.gzipExtra.size(), 65535u);
                std::string fields;
                uint8_t flags = 0;
                if (!file.gzipExtra.empty()) {
                    flags |= 4;
                    fields += static_cast<char>(file.gzipExtra.size() & 0xFF);
                    fields += static_cast<char>(file.gzipExtra.size() >> 8);
                    fields += file.gzipExtra;
                }
                if (!file.gzipName.empty()) {
                    flags |= 8;
                    fields += file.gzipName + std::string(1, '\0');
                }
                if (!file.gzipComment.empty()) {
                    flags |= 16;
                    fields += file.gzipComment + std::string(1, '\0');
                }
                served.bytes[3] = static_cast<char>(flags);
                served.bytes.insert(10, fields);
                served.size = static_cast<uint32_t>(served.bytes.size());
                CHash32 whole;
                whole.ComputeCRC32(served.bytes.data(), served.size);
                served.checksum = whole.GetValue();
                bytes = &served.bytes;
            }
            update_test::WriteFile(hosted_ + served.RelativePath(), *bytes);
            CHash32 checksum;
            checksum.SetValue(served.checksum);
            CHash32 crc;
            crc.ComputeCRC32(file.content.data(), static_cast<uint32_t>(file.content.size()));
            text += R"(<file path=")" + file.path + R"(" size=")" + std::to_string(served.size) +
                    R"(" uncompressedSize=")" + std::to_string(file.content.size()) + R"(" checksum=")" +
                    checksum.ToHex() + R"(" hash=")" + real.digest.ToHex() + "\"";
            if (!file.withoutSc) {
                text += R"( sc=")" + crc.ToHex() + "\"";
            }
            if (!file.archive.empty()) {
                text += R"( mod=")" + file.mod + R"(" archive=")" + file.archive + "\"";
            }
            text += file.flags + "/>";
        }
        return text + extra + "</manifest>";
    }

    // A file as the host serves it. Making the gzip (and encrypted) form of a large file
    // takes a while, and the same ones come back from test to test: each is made once.
    // Made once per content and form, and kept for the whole program: large files are
    // neither made nor copied again.
    const SServedFile& Served(const std::string& content, bool encrypted, bool stored = false) {
        static std::map<std::string, SServedFile> made;
        CHash160 digest;
        digest.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
        const std::string key = (encrypted ? "aes:" : "gz:") + std::string(stored ? "stored:" : "") + digest.ToHex();
        auto found = made.find(key);
        if (found == made.end()) {
            found = made.emplace(key, update_test::MakeServedFile(content, scratch_, encrypted,
                                                                  CDecryptionQueue::kKeyText,
                                                                  stored ? CCompressedFile::kMethodStored
                                                                         : CCompressedFile::kMethodDeflate))
                        .first;
        }
        return found->second;
    }

    // Puts the manifest text where the controller finds a cached manifest.
    void Cache(const std::string& text) {
        digest_.ComputeSHA1(text.data(), static_cast<uint32_t>(text.size()));
        const std::string gzip = update_test::GzipOf(text, scratch_ + "manifest.gz");
        CHash32 crc;
        crc.ComputeCRC32(gzip.data(), static_cast<uint32_t>(gzip.size()));
        checksum_ = crc.GetValue();
        update_test::WriteFile(game_ + "updater/" + digest_.ToHex(), gzip);
    }

    // faults: the download host's JSON object of file faults.
    void StartHost(const std::string& faults = "{}") {
        const std::string script = "{\"archives\": \"" + hosted_ + "\", \"faults\": " + faults + "}";
        ASSERT_TRUE(host_.Start(script, std::string(), std::string(), "download_host.py")) << host_.ErrorOutput();
    }

    // A controller on the game folder whose program is bin/updater in it. Each reading
    // of its clock spends the frame's budget: a frame takes one step of the update.
    std::unique_ptr<CTestController> Make(int32_t mode, bool selfUpdateDisabled = true) {
        auto controller = std::make_unique<CTestController>(
            CVersionInfo("vellmark", "main", "client", "windows", "x86", kInstalledVersion), CPath("/"), mode,
            [this] { return now_ += 100; });
        controller->SetProgramPath(game_ + "bin/updater");
        controller->SetSelfUpdateDisabled(selfUpdateDisabled);
        if (host_.Port() > 0) {
            controller->AddDownloadHost("http://127.0.0.1:" + std::to_string(host_.Port()) + "/archives/");
        }
        return controller;
    }

    // A controller started on the cached manifest of files.
    std::unique_ptr<CTestController> StartUpdate(const std::vector<BuildFile>& files, int32_t mode,
                                                 bool selfUpdateDisabled = true,
                                                 const std::string& extra = std::string()) {
        Cache(ManifestOf(files, extra));
        auto controller = Make(mode, selfUpdateDisabled);
        controller->Start(digest_, checksum_);
        return controller;
    }

    static bool RunUntilState(CTestController& controller, int32_t state) {
        return update_test::RunUntil([&] { controller.Frame(); },
                                     [&] { return controller.GetState() >= state || !controller.IsBusy(); },
                                     std::chrono::seconds(60));
    }
    static bool RunToEnd(CTestController& controller) {
        return update_test::RunUntil([&] { controller.Frame(); }, [&] { return !controller.IsBusy(); },
                                     std::chrono::seconds(60));
    }

    std::string UpdateLog() const { return update_test::ReadFile(game_ + "vellmark_update.log"); }

    // Runs the update to its end, which must be a complete one.
    void RunToCompletion(CTestController& controller) {
        ASSERT_TRUE(RunToEnd(controller)) << UpdateLog();
        ASSERT_EQ(controller.GetState(), CUpdateController::kStateComplete)
            << controller.GetErrorText() << UpdateLog();
    }

    // The loose files of the build and those of one archive.
    static std::vector<BuildFile> ArchivedIn(const std::vector<BuildFile>& build, const std::string& archive) {
        std::vector<BuildFile> files;
        for (const BuildFile& file : build) {
            if (file.archive.empty() || file.archive == archive) {
                files.push_back(file);
            }
        }
        return files;
    }

    // Each file installed with its content: a loose one in its place, an archived one in
    // data/res0.q5z, whose entry checkEntry looks at as well.
    void ExpectInstalled(const std::vector<BuildFile>& files,
                         const std::function<void(const BuildFile&, const CCompressedFile&)>& checkEntry) {
        const std::map<std::string, std::string> archived = ArchiveContents(game_ + "data/res0.q5z");
        for (const BuildFile& file : files) {
            if (file.archive.empty()) {
                EXPECT_TRUE(ReadLoose(file.path) == file.content) << file.path;
                continue;
            }
            ASSERT_EQ(archived.count(file.path), 1u) << file.path;
            EXPECT_TRUE(archived.at(file.path) == file.content) << file.path;
            const CZipReader reader(CPath(game_ + "data/res0.q5z", CPath::kSystem), true);
            CCompressedFile entry;
            ASSERT_TRUE(reader.GetCompressedFile(file.path, entry)) << file.path;
            checkEntry(file, entry);
        }
    }

    // The files that make the installed game: everything but temporary files, the
    // update's own folders and its log.
    std::map<std::string, FileState> InstalledFiles() const {
        std::map<std::string, FileState> files;
        for (const auto& item : fs::recursive_directory_iterator(game_)) {
            if (!item.is_regular_file()) {
                continue;
            }
            const std::string relative = item.path().string().substr(game_.size());
            if (relative.ends_with(".tmp") || relative.starts_with("updater_resume_data/") ||
                relative.starts_with("updater/") || relative == "vellmark_update.log") {
                continue;
            }
            struct stat info {};
            EXPECT_EQ(::stat(item.path().c_str(), &info), 0);
            FileState state{static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                            std::string()};
            if (info.st_size < static_cast<off_t>(kMiB)) {
                state.content = update_test::ReadFile(item.path().string());
            }
            files[relative] = state;
        }
        return files;
    }

    // Names below the game folder that an ended update must not leave.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(game_)) {
            const std::string name = item.path().string();
            if (name.ends_with(".tmp") || name.ends_with(".bak") || name.ends_with(".del")) {
                found.push_back(name.substr(game_.size()));
            }
        }
        return found;
    }

    test_support::TempDirectory temp_;
    std::string game_;
    std::string hosted_;
    std::string scratch_;
    StandInHTTPServer host_;
    CHash160 digest_;
    uint32_t checksum_ = 0;
    uint64_t now_ = 1000;
};

// ---------------------------------------------------------------------------------------
// The archive plan: patch rebuild or compaction, and what the rebuilt archive holds

struct PlanCase {
    const char* name;
    // The archives data/res0.q5z and data/res1.q5z before the update (absent when empty),
    // each brought to its size (0: as written).
    std::vector<InstallZipItem> base;
    uint64_t baseSize;
    std::vector<InstallZipItem> patch;
    uint64_t patchSize;
    std::map<std::string, std::string> loose;
    std::vector<BuildFile> manifest;
    std::string commands;
    int32_t mode;
    // The plan of data:res.
    bool planned;
    bool rebuildBase;
    bool patchRebuilt;
    std::vector<std::string> markers;
    std::vector<std::string> backup;
    std::vector<std::string> install;
    // What each archive holds afterwards (empty: the archive is gone).
    std::map<std::string, std::string> baseAfter;
    std::map<std::string, std::string> patchAfter;
};

class PlanTest : public InstallTest, public ::testing::WithParamInterface<PlanCase> {};

// New files of the plans, 5 and 3 MiB at full size: in every build held in memory, above
// the whole-inflate limit and below the sink's second thread, so inflated a window at a
// time, inline. What they add counts against the plan's limit, which is the same in every
// build: the patch of BigPatchIsCompactedIntoTheBase is short of it by half of kBig3.
constexpr size_t kBig5Size = update_size::Scaled(5 * kMiB);
constexpr size_t kBig3Size = update_size::Scaled(3 * kMiB);
static_assert(kBig5Size <= update_size::kStreamAbove && kBig3Size > update_size::kWholeInflateLimit &&
                  kBig5Size < update_size::kThreadedSinkFrom,
              "held in memory, inflated a window at a time, inline");
constexpr uint64_t kPatchJustShortOfTheLimit = update_size::kCompactionThreshold - kBig3Size / 2;
static_assert(10 * kMiB + kBig5Size <= update_size::kCompactionThreshold, "the small change stays within the limit");
static_assert(kPatchJustShortOfTheLimit + kBig3Size > update_size::kCompactionThreshold, "kBig3 takes it past");
const std::string kBig5 = update_test::PatternContent(kBig5Size, 5);
const std::string kBig3 = update_test::PatternContent(kBig3Size, 3);

TEST_P(PlanTest, PlansTheArchiveAndInstallsWhatItPlanned) {
    const PlanCase& c = GetParam();
    if (!c.base.empty()) {
        WriteArchive(ArchivePath("data", "res", 0), c.base, c.baseSize);
    }
    if (!c.patch.empty()) {
        WriteArchive(ArchivePath("data", "res", 1), c.patch, c.patchSize);
    }
    for (const auto& [path, content] : c.loose) {
        WriteLoose(path, content);
    }
    const std::map<std::string, FileState> before = InstalledFiles();
    StartHost();
    auto controller = StartUpdate(c.manifest, c.mode, true, c.commands);

    ASSERT_TRUE(RunUntilState(*controller, CUpdateController::kStateInstalling)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateInstalling) << controller->GetErrorText();
    const auto& plans = controller->GetArchivePlans();
    const auto plan = plans.find({"data", "res"});
    ASSERT_EQ(plan != plans.end(), c.planned);
    if (c.planned) {
        EXPECT_EQ(plan->second.rebuildBase, c.rebuildBase);
        EXPECT_EQ(plan->second.patchRebuilt, c.patchRebuilt);
        EXPECT_EQ(plan->second.deletionMarkers, c.markers);
    }
    EXPECT_EQ(controller->GetBackupList(), c.backup);
    EXPECT_EQ(controller->GetInstallList(), c.install);

    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    // A fixture archive with a hole of its own stays as it was when it is not rebuilt.
    EXPECT_EQ(ArchiveContents(ArchivePath("data", "res", 0), c.rebuildBase || c.baseSize == 0), c.baseAfter);
    EXPECT_EQ(ArchiveContents(ArchivePath("data", "res", 1), c.patchRebuilt || c.patchSize == 0), c.patchAfter);
    if (!c.rebuildBase && !c.base.empty() && !c.baseAfter.empty()) {
        // A kept base archive is not touched at all: same file, same bytes.
        const std::map<std::string, FileState> after = InstalledFiles();
        EXPECT_EQ(after.at("data/res0.q5z"), before.at("data/res0.q5z"));
    }
    for (const auto& [path, content] : c.loose) {
        for (const BuildFile& file : c.manifest) {
            if (file.path == path && file.archive.empty()) {
                EXPECT_EQ(ReadLoose(path), file.content) << path;
            }
        }
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    ::testing::Values(
        PlanCase{"NewPairBecomesABaseArchive",
                 {}, 0, {}, 0, {},
                 {{"a.txt", "A", "data", "res"}, {"b.txt", "B", "data", "res"}},
                 "", CUpdateController::kModeUpdate,
                 true, true, false, {},
                 {"data/res0.q5z", "data/res1.q5z"}, {"data/res0.q5z"},
                 {{"a.txt", "A"}, {"b.txt", "B"}}, {}},
        // 10 MiB + 5 MiB added stays within the limit; the base is big enough to keep.
        PlanCase{"SmallChangeRebuildsOnlyThePatch",
                 {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}}, 150 * kMiB,
                 {{"d.txt", "D"}, {"e.txt", "E old"}, {"f.txt", "F"}, Marker("c.txt")}, 10 * kMiB, {},
                 {{"a.txt", "A", "data", "res"}, {"b.txt", "B", "data", "res"}, {"d.txt", "D", "data", "res"},
                  {"e.txt", "E new", "data", "res"}, {"new.bin", kBig5, "data", "res"}},
                 "", CUpdateController::kModeUpdate,
                 true, false, true, {"c.txt", "f.txt"},
                 {"data/res1.q5z"}, {"data/res1.q5z"},
                 {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}},
                 {{"d.txt", "D"}, {"e.txt", "E new"}, {"new.bin", kBig5}, {"deleted/c.txt", ""},
                  {"deleted/f.txt", ""}}},
        // A patch just short of the limit, and the new file takes it past: everything goes
        // into one new base.
        PlanCase{"BigPatchIsCompactedIntoTheBase",
                 {{"a.txt", "A"}, {"b.txt", "B"}}, 150 * kMiB,
                 {{"d.txt", "D"}, Marker("b.txt")}, kPatchJustShortOfTheLimit, {},
                 {{"a.txt", "A", "data", "res"}, {"d.txt", "D", "data", "res"}, {"new.bin", kBig3, "data", "res"}},
                 "", CUpdateController::kModeUpdate,
                 true, true, false, {},
                 {"data/res0.q5z", "data/res1.q5z"}, {"data/res0.q5z"},
                 {{"a.txt", "A"}, {"d.txt", "D"}, {"new.bin", kBig3}}, {}},
        PlanCase{"ForceCompactionCompactsASmallChange",
                 {{"a.txt", "A"}, {"b.txt", "B"}}, 150 * kMiB,
                 {{"d.txt", "D"}}, 0, {},
                 {{"a.txt", "A", "data", "res"}, {"b.txt", "B", "data", "res"}, {"d.txt", "D", "data", "res"},
                  {"e.txt", "E", "data", "res"}},
                 R"(<preupdate command="forcecompaction" version="1.2.0.0"/>)", CUpdateController::kModeUpdate,
                 true, true, false, {},
                 {"data/res0.q5z", "data/res1.q5z"}, {"data/res0.q5z"},
                 {{"a.txt", "A"}, {"b.txt", "B"}, {"d.txt", "D"}, {"e.txt", "E"}}, {}},
        PlanCase{"ReturningPathLosesItsMarker",
                 {{"a.txt", "A"}, {"b.txt", "B old"}, {"c.txt", "C"}}, 150 * kMiB,
                 {{"d.txt", "D"}, Marker("b.txt"), Marker("c.txt")}, 0, {},
                 {{"a.txt", "A", "data", "res"}, {"b.txt", "B back", "data", "res"}, {"d.txt", "D", "data", "res"}},
                 "", CUpdateController::kModeUpdate,
                 true, false, true, {"c.txt"},
                 {"data/res1.q5z"}, {"data/res1.q5z"},
                 {{"a.txt", "A"}, {"b.txt", "B old"}, {"c.txt", "C"}},
                 {{"b.txt", "B back"}, {"d.txt", "D"}, {"deleted/c.txt", ""}}},
        // The archive is still named by the manifest (its only entry is the updater's,
        // which installing leaves alone), but all it holds is gone from the build.
        PlanCase{"OnlyRemovalsDropBothArchives",
                 {{"x.txt", "X"}, {"y.txt", "Y"}}, 0,
                 {{"z.txt", "Z"}}, 0, {{"readme.txt", "R"}},
                 {{"tool.cfg", "T", "data", "res", R"( updater="true")"}, {"readme.txt", "R"}},
                 "", CUpdateController::kModeQuickRepair,
                 true, false, false, {},
                 {"data/res0.q5z", "data/res1.q5z"}, {},
                 {}, {}},
        PlanCase{"NewLooseFileGetsNoBackupAChangedOneDoes",
                 {}, 0, {}, 0, {{"changed.txt", "old"}, {"same.txt", "same"}},
                 {{"changed.txt", "new"}, {"added.txt", "added"}, {"same.txt", "same"}},
                 "", CUpdateController::kModeUpdate,
                 false, false, false, {},
                 {"changed.txt"}, {"added.txt", "changed.txt"},
                 {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A whole update against the download host

class WholeUpdateTest : public InstallTest {
protected:
    void MakeInstalledGame() {
        WriteLoose("readme.txt", "old readme");
        WriteLoose("keep.txt", "same");
        WriteLoose("bin/tool", "old tool");
        WriteArchive(ArchivePath("data", "res", 0), {{"a.txt", "A"}, {"b.txt", "B old"}});
    }

    // The game as installed before, anew: for each case of a table.
    void ResetInstalledGame() {
        fs::remove_all(game_);
        fs::create_directories(game_);
        MakeInstalledGame();
    }

    // Random and highly compressible files, loose, archived and encrypted, at sizes where
    // the inflater's window fills just before the content ends (a MiB and a few bytes at
    // full size), all held in memory and handled inline.
    std::vector<BuildFile> NewBuild() const {
        return {
            {"readme.txt", "new readme"},
            {"keep.txt", "same"},
            {"bin/tool", "#!/bin/sh\necho tool\n", "", "", R"( exec="true")"},
            {"docs/new.txt", "a new document"},
            {"a.txt", "A", "data", "res"},
            {"b.txt", "B new", "data", "res"},
            {"c.txt", update_test::PatternContent(200000, 11), "data", "res"},
            {"m.ogg", update_test::PatternContent(100000, 12), "data", "music"},
            {"blank.bin", update_test::RepeatedContent(kWindow + 5), "", "", R"( decompress="true")"},
            {"docs/changes.txt", update_test::TextContent(kWindow + 3, 13)},
            {"docs/tiles.dat", update_test::RepeatedContent(3 * kWindow + 100, "tile")},
            {"secret/blank.dat", update_test::RepeatedContent(2 * kWindow + 1), "", "", R"( encrypted="true")"},
            {"silence.raw", update_test::RepeatedContent(kWindow + 100), "data", "music", R"( decompress="true")"},
            {"lines.txt", update_test::TextContent(64 * 1024 + 3, 14), "data", "res"},
        };
    }

    // Files too large to be held in memory: they come through their ".part" files, 17 MiB
    // at full size (update_test::LargeContent). Each crosses, in every build, the stream
    // threshold on the wire, several part blocks and receive buffers, several inflate
    // windows and reads, and the second thread of the inflation's sink; the loose ones the
    // write-back step of new files, the stored entry the archive's write-back step (to the
    // worker pool), the archived one the pieces of its room's copy, the encrypted one the
    // steps of decryption. Made once per program and never copied whole: each test copies
    // only the ones it installs.
    static const std::vector<BuildFile>& LargeFiles() {
        static const std::vector<BuildFile> files = MakeLargeFiles();
        return files;
    }
    static std::vector<BuildFile> MakeLargeFiles() {
        return {
            {"big/world.pak", update_test::LargeContent(31, 1), "", "", R"( exec="true")"},
            {"big.bin", update_test::LargeContent(32, 2), "data", "res"},
            // Stored uncompressed in its archive: its content is spooled, then copied in.
            {"big-stored.bin", update_test::LargeContent(33, 3), "data", "res", R"( decompress="true")"},
            // Decrypted from its file a piece at a time.
            {"big/secret.pak", update_test::LargeContent(34, 4), "", "", R"( encrypted="true")"},
        };
    }
};

TEST_F(WholeUpdateTest, InstallsEveryFileAndRecordsTheNewBuild) {
    MakeInstalledGame();
    StartHost();
    const std::vector<BuildFile> build = NewBuild();
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    EXPECT_FALSE(controller->IsSelfUpdated());
    EXPECT_EQ(controller->GetStatusText(), "update_complete");

    std::map<std::string, std::map<std::string, std::string>> archives;
    for (const BuildFile& file : build) {
        if (file.archive.empty()) {
            EXPECT_EQ(ReadLoose(file.path), file.content) << file.path;
            EXPECT_EQ(IsExecutable(game_ + file.path), file.path == "bin/tool") << file.path;
        } else {
            archives[file.mod + "/" + file.archive][file.path] = file.content;
        }
    }
    // Both archives were small: each is a single new base.
    for (const auto& [name, contents] : archives) {
        EXPECT_EQ(ArchiveContents(game_ + name + "0.q5z"), contents) << name;
        EXPECT_FALSE(fs::exists(game_ + name + "1.q5z")) << name;
    }

    // The saved manifest is the one installed, and the version file names the new build.
    CManifest saved;
    ReadManifestText(InstallBufferOf(ReadLoose("vellmark.manifest")), saved);
    EXPECT_EQ(saved.version, kNewVersion);
    EXPECT_EQ(saved.entries, controller->GetManifest().entries);
    const std::string version = ReadLoose("vellmark.version");
    EXPECT_NE(version.find(std::string("\"") + kNewVersion + "\""), std::string::npos) << version;

    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data"));
    EXPECT_TRUE(UpdateLog().ends_with("Update complete.\n")) << UpdateLog();
}

// Right after a good update, a second update of the same build and both repairs find
// every file as the update left it: they fetch nothing and rewrite nothing. Archived
// entries are installed in the form their flags ask (stored or deflated), which need not
// be the form the host sends; the manifest then describes a gzip form the archive does not
// hold, with or without the content's CRC-32 (sc).
struct SecondRunCase {
    const char* name;
    // Files added to the standard new build.
    std::vector<BuildFile> extra;
};

void PrintTo(const SecondRunCase& c, std::ostream* out) {
    *out << c.name;
}

class SecondRunTest : public WholeUpdateTest, public ::testing::WithParamInterface<SecondRunCase> {};

TEST_P(SecondRunTest, FetchesAndRewritesNothingAfterAGoodUpdate) {
    MakeInstalledGame();
    std::vector<BuildFile> build = NewBuild();
    const std::vector<BuildFile>& extra = GetParam().extra;
    build.insert(build.end(), extra.begin(), extra.end());
    StartHost();
    {
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    }
    std::map<std::string, std::map<std::string, std::string>> archives;
    for (const BuildFile& file : build) {
        if (!file.archive.empty()) {
            archives[file.mod + "/" + file.archive + "0.q5z"][file.path] = file.content;
        }
    }
    for (const auto& [name, contents] : archives) {
        ASSERT_TRUE(ArchiveContents(game_ + name) == contents) << name;
    }

    const std::map<std::string, FileState> installed = InstalledFiles();
    for (const int32_t mode :
         {CUpdateController::kModeUpdate, CUpdateController::kModeQuickRepair, CUpdateController::kModeRepair}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const size_t before = host_.Requests().size();
        auto controller = StartUpdate(build, mode);
        ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        EXPECT_EQ(controller->GetInstallList(), std::vector<std::string>());
        EXPECT_EQ(controller->GetBackupList(), std::vector<std::string>());
        std::vector<std::string> fetched;
        const std::vector<test_support::RecordedRequest> requests = host_.Requests();
        for (size_t i = before; i < requests.size(); ++i) {
            fetched.push_back(requests[i].path);
        }
        EXPECT_EQ(fetched, std::vector<std::string>());
        // Every file is the very one the update wrote; only the record of the installed
        // build is written anew at the end of each run, with the same content.
        const std::map<std::string, FileState> after = InstalledFiles();
        ASSERT_EQ(after.size(), installed.size());
        for (const auto& [path, state] : installed) {
            ASSERT_EQ(after.count(path), 1u) << path;
            if (path == "vellmark.manifest" || path == "vellmark.version") {
                EXPECT_EQ(after.at(path).content, state.content) << path;
            } else {
                EXPECT_TRUE(after.at(path) == state) << path;
            }
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondRunTest,
    ::testing::Values(
        // Its entries kept uncompressed (decompress) arrive deflated and are stored.
        SecondRunCase{"TheStandardBuild", {}},
        // Held in memory: deflated entries that arrive stored are deflated, entries kept
        // uncompressed that arrive stored stay as they came; and the same shapes again
        // in a manifest without the content's CRC-32.
        SecondRunCase{"SmallEntriesInAnotherFormThanServed",
                      {{.path = "click.wav", .content = update_test::PatternContent(150000, 51), .mod = "data",
                        .archive = "sfx", .servedStored = true},
                       {.path = "hum.raw", .content = update_test::TextContent(70000, 52), .mod = "data",
                        .archive = "sfx", .flags = R"( decompress="true")", .servedStored = true},
                       {.path = "quiet.raw", .content = update_test::RepeatedContent(kWindow + 7), .mod = "data",
                        .archive = "sfx", .flags = R"( decompress="true")", .withoutSc = true},
                       {.path = "pop.wav", .content = update_test::TextContent(90000, 53), .mod = "data",
                        .archive = "sfx", .servedStored = true, .withoutSc = true},
                       {.path = "beep.ogg", .content = update_test::PatternContent(80000, 54), .mod = "data",
                        .archive = "sfx", .withoutSc = true}}},
        // Followed while they arrive (each above the stream threshold on the wire, the
        // text served stored): spooled into a file of their content and copied in stored,
        // or taken as they came. Their checks in the repairs read them in several chunks.
        SecondRunCase{"LargeEntries",
                      {{.path = "big-stored.bin", .content = update_test::LargeContent(33, 3), .mod = "data",
                        .archive = "res", .flags = R"( decompress="true")"},
                       {.path = "big-plain.bin", .content = update_test::LargeContent(35, 5), .mod = "data",
                        .archive = "res", .flags = R"( decompress="true")", .withoutSc = true},
                       {.path = "big-raw.bin", .content = update_test::TextContent(update_test::kLargePatternSize, 36),
                        .mod = "data", .archive = "res", .servedStored = true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier version wrote a large entry's padding field into its local header only: the
// game, which finds an entry's data from the directory's lengths, reads that entry's data
// from the wrong place. The file check of every mode finds such an entry changed,
// whatever its directory record says, and the run writes it anew; the archives installed
// then read as the game reads them.
TEST_F(WholeUpdateTest, AnEntryWhoseLocalHeaderDisagreesWithItsDirectoryIsWrittenAgain) {
    std::vector<BuildFile> build = NewBuild();
    // The same shape without the content's CRC-32: the check then goes by the data.
    build.push_back({.path = "d.txt", .content = update_test::TextContent(90000, 15), .mod = "data", .archive = "res",
                     .withoutSc = true});
    std::string padding(4 + 17, '\0');
    padding[0] = 0x4D;
    padding[1] = 0x56;
    padding[2] = 17;
    for (const int32_t mode :
         {CUpdateController::kModeUpdate, CUpdateController::kModeQuickRepair, CUpdateController::kModeRepair}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ResetInstalledGame();
        StartHost();
        {
            auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        // The archive as that version left it: c.txt and d.txt with the field in their
        // local headers alone.
        std::vector<archive_test::RawEntry> entries;
        std::map<std::string, std::string> contents;
        for (const BuildFile& file : build) {
            if (file.archive != "res") {
                continue;
            }
            const bool misread = file.path == "c.txt" || file.path == "d.txt";
            entries.push_back({file.path, file.content, true, misread ? padding : "", ""});
            contents[file.path] = file.content;
        }
        update_test::WriteFile(ArchivePath("data", "res", 0), archive_test::ZipImage::Build(entries).bytes);
        const directory_zip::SArchive before = directory_zip::ReadFile(ArchivePath("data", "res", 0));
        ASSERT_FALSE(before.IsSound()) << "the game misreads the entries";

        const size_t requestsBefore = host_.Requests().size();
        {
            auto controller = StartUpdate(build, mode);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        // Those two are fetched again, and nothing else.
        std::set<std::string> fetched;
        const std::vector<test_support::RecordedRequest> requests = host_.Requests();
        for (size_t i = requestsBefore; i < requests.size(); ++i) {
            fetched.insert(requests[i].path);
        }
        EXPECT_EQ(fetched.size(), 2u);
        for (const BuildFile& file : build) {
            if (file.path == "c.txt" || file.path == "d.txt") {
                const std::string digest = Served(file.content, false).digest.ToHex();
                EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(),
                                        [&](const std::string& path) { return path.find(digest) != std::string::npos; }))
                    << file.path;
            }
        }
        // Every archive of the group reads whole as the game reads it, and the newest
        // holds the entries written anew.
        std::map<std::string, std::string> read;
        for (const int number : {0, 1}) {
            for (const auto& [name, content] : ArchiveContents(ArchivePath("data", "res", number))) {
                read[name] = content;
            }
        }
        EXPECT_EQ(read.size(), contents.size());
        for (const auto& [name, content] : contents) {
            EXPECT_TRUE(read.count(name) != 0 && read.at(name) == content) << name;
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

TEST_F(WholeUpdateTest, LargeFilesAreInstalledFromTheirPartFiles) {
    MakeInstalledGame();
    std::vector<BuildFile> build = NewBuild();
    for (const BuildFile& file : LargeFiles()) {
        build.push_back(file);
    }
    StartHost();
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    ExpectInstalled(LargeFiles(), [](const BuildFile& file, const CCompressedFile& entry) {
        EXPECT_EQ(entry.GetMethod(),
                  file.flags.empty() ? CCompressedFile::kMethodDeflate : CCompressedFile::kMethodStored)
            << file.path;
    });
    EXPECT_TRUE(IsExecutable(game_ + "big/world.pak"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data"));
}

// A large archived entry's data goes into room set aside for it in its archive while it
// arrives, and small entries of the same archive are written after that room meanwhile.
// The archive installed is laid out without gaps and reads as the game reads it: with a
// header of any length, and after attempts that stall or bring wrong bytes (the room is
// written again). Data shorter than its room by more than a padding field takes follows
// the entry's name, and the rest of the room is given back when the archive is finished.
//
// The entry is two room pieces and two part blocks long on the wire, and a little more
// (18 MiB at full size), and the host sends it a piece and a block at a time with a pause
// between: in every build the copy behind a header that a padding field makes up for
// goes in three pieces, two of them while the entry arrives. Behind a longer header the
// data is copied once the download is checked.
TEST_F(WholeUpdateTest, ALargeArchivedEntryIsWrittenIntoItsArchiveWhileItArrives) {
    const uint64_t slice = update_size::kRoomPiece + update_size::kPartBlock;
    static_assert(update_size::kRoomPiece % update_size::kPartBlock == 0, "a slice ends on a part block");
    BuildFile big = LargeFiles()[1];
    ASSERT_EQ(big.archive, "res");
    ASSERT_TRUE(big.flags.empty());
    big.content = update_test::PatternContent(2 * slice + update_size::kPartBlock / 16, 32) +
                  update_test::RepeatedContent(kWindow + 2);
    const SServedFile& plain = Served(big.content, false);
    ASSERT_GT(plain.size, 2 * slice);
    ASSERT_LT(plain.size, 3 * update_size::kRoomPiece);
    const std::string paced =
        R"("pace": 1, "pace_bytes": )" + std::to_string(slice) + R"(, "pace_seconds": 1)";
    const struct {
        const char* name;
        std::string gzipName;
        std::string faults;
        // Copied while it arrives; otherwise once it is checked.
        bool followed;
    } cases[] = {
        {"PlainHeader", "", "{\"" + plain.RelativePath() + "\": {" + paced + "}}", true},
        {"NameTheRoomTakes", std::string(1000, 'n'), "{\"" + plain.RelativePath() + "\": {" + paced + "}}", true},
        // With its terminator, the name leaves over the most a padding field takes, and one
        // byte more: that data follows the name, and the rest of its room is given back.
        {"NameThePaddingJustTakes", std::string(CZipWriter::kMaxReservedSlack - 1, 'n'),
         "{\"" + plain.RelativePath() + "\": {" + paced + "}}", true},
        {"NameOneByteLongerThanThePaddingTakes", std::string(CZipWriter::kMaxReservedSlack, 'n'), "{}", false},
        {"NameOf200000Bytes", std::string(200000, 'n'), "{}", false},
        {"AttemptsThatStallAndBringWrongBytes", "",
         "{\"" + plain.RelativePath() + R"(": {"stall": 1, "stall_seconds": 3, "corrupt": 1, )" + paced + "}}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInstalledGame();
        std::vector<BuildFile> build = NewBuild();
        BuildFile file = big;
        file.gzipName = c.gzipName;
        build.push_back(file);
        StartHost(c.faults);
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        // A second name for the host: a file may fail its checksum once per host.
        controller->AddDownloadHost("http://127.0.0.1:" + std::to_string(host_.Port()) + "/archives/");
        ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        controller.reset();
        ExpectInstalled(ArchivedIn(build, "res"), [](const BuildFile&, const CCompressedFile&) {});
        ExpectNoGaps(ArchivePath("data", "res", 0));
        // Its room came before the entries written while it arrived.
        const CZipReader reader(CPath(ArchivePath("data", "res", 0), CPath::kSystem), true);
        ASSERT_EQ(reader.GetEntries().count("b.txt"), 1u);
        EXPECT_LT(reader.GetEntries().at(big.path).localHeaderOffset,
                  reader.GetEntries().at("b.txt").localHeaderOffset);
        // How the copy went, as the log tells it.
        const std::string copied = "Copied " + big.path + " into its archive as it arrived, in ";
        const std::string log = UpdateLog();
        const size_t at = log.find(copied);
        if (c.followed) {
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.substr(at + copied.size(), log.find('\n', at) - at - copied.size()),
                      "3 pieces, 2 of them before the download was complete")
                << log;
        } else {
            EXPECT_EQ(at, std::string::npos) << log;
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// A cancel while the large entry arrives, after small entries of its archive were written
// behind its room: the next run takes the download up where it stopped, writes those
// entries again (the room is not carried on, empty) and installs an archive without gaps.
TEST_F(WholeUpdateTest, ACancelWhileALargeArchivedEntryArrivesLeavesNoGap) {
    MakeInstalledGame();
    const BuildFile& big = LargeFiles()[1];
    const SServedFile& served = Served(big.content, false);
    std::vector<BuildFile> build = NewBuild();
    build.push_back(big);
    StartHost("{\"" + served.RelativePath() + R"(": {"stall": 1, "stall_seconds": 40}})");
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_TRUE(update_test::RunUntil([&] { controller->Frame(); },
                                      [&] {
                                          return !controller->IsBusy() ||
                                                 (controller->GetDownloader().GetBytesReceived() >= served.size / 2 &&
                                                  UpdateLog().find("Writing b.txt\n") != std::string::npos);
                                      },
                                      std::chrono::seconds(60)))
        << UpdateLog();
    ASSERT_TRUE(controller->IsBusy()) << controller->GetErrorText() << UpdateLog();
    // Still the first attempt, which has gone quiet halfway.
    ASSERT_EQ(UpdateLog().find("Error downloading"), std::string::npos) << UpdateLog();
    ASSERT_LT(UpdateLog().find(served.RelativePath()), UpdateLog().find("Writing b.txt\n"))
        << "b.txt must be written behind the room";
    controller->Cancel(true);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCanceled) << controller->GetErrorText();
    controller.reset();

    StartHost();
    auto next = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*next));
    next.reset();
    std::vector<std::string> ranges;
    for (const test_support::RecordedRequest& request : host_.Requests()) {
        if (request.path.find(served.digest.ToHex()) != std::string::npos) {
            ranges.push_back(request.Header("Range"));
        }
    }
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(ranges[0].starts_with("bytes=") && !ranges[0].starts_with("bytes=0-")) << ranges[0] << UpdateLog();
    ExpectInstalled(ArchivedIn(build, "res"), [](const BuildFile&, const CCompressedFile&) {});
    ExpectNoGaps(ArchivePath("data", "res", 0));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// ---------------------------------------------------------------------------------------
// A large archived entry behind a gzip header longer than a padding field makes up for

// An extra field of a gzip header, of size bytes (4 to 65535): one subfield of varied bytes.
std::string GzipExtraField(size_t size) {
    std::string field = "VM";
    field += static_cast<char>((size - 4) & 0xFF);
    field += static_cast<char>((size - 4) >> 8);
    return field + update_test::PatternContent(size - 4, 61);
}

class LargeEntryTest : public WholeUpdateTest {
protected:
    // The large archived entry, in the archive named, its gzip header carrying the fields given.
    static BuildFile Large(const std::string& archive, const std::string& extra = std::string(),
                           const std::string& name = std::string(), const std::string& comment = std::string()) {
        BuildFile file = LargeFiles()[1];
        file.archive = archive;
        file.gzipExtra = extra;
        file.gzipName = name;
        file.gzipComment = comment;
        return file;
    }

    // A build of a loose file and the large entry alone in an archive of its own, over an
    // installed game of the loose file alone: the only entry the run writes into an archive.
    std::vector<BuildFile> SoloBuild(const BuildFile& large) {
        fs::remove_all(game_);
        fs::create_directories(game_);
        WriteLoose("readme.txt", "old readme");
        return {{"readme.txt", "new readme"}, large};
    }

    // The archive reads whole, as the game and our reader read it, holding exactly the
    // build's entries of that archive.
    void ExpectArchiveOf(const std::vector<BuildFile>& build, const std::string& archive) {
        std::map<std::string, std::string> expected;
        for (const BuildFile& file : build) {
            if (file.archive == archive) {
                expected[file.path] = file.content;
            }
        }
        EXPECT_TRUE(ArchiveContents(ArchivePath("data", archive, 0)) == expected) << archive << UpdateLog();
    }

    // The requests for the file of that content so far.
    size_t RequestsFor(const BuildFile& file) {
        CHash160 content;
        content.ComputeSHA1(file.content.data(), static_cast<uint32_t>(file.content.size()));
        const std::string digest = content.ToHex();
        size_t count = 0;
        for (const test_support::RecordedRequest& request : host_.Requests()) {
            count += request.path.find(digest) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Runs the update of the manifest cached last in a process of its own, with point set
    // ("UPDATER_FAILPOINT=name:n" or "UPDATER_FAILPOINT_ERROR=name:n"). Answers the wait
    // status; outcome gets what the run came to ("complete", or "failed: " and the error text),
    // empty when it never ended.
    int RunUpdateInChild(const std::string& point, std::string& outcome) {
        const std::string root = temp_.Path();
        fs::remove(root + "outcome");
        const int status = test_support::RunCaseInChild(
            "LargeEntryTest.DISABLED_RunsTheCachedUpdate",
            {point, std::string(kChildRootVariable) + "=" + root,
             "VM_INSTALL_CHILD_HOST=http://127.0.0.1:" + std::to_string(host_.Port()) + "/archives/",
             "VM_INSTALL_CHILD_MANIFEST=" + digest_.ToHex() + ":" + std::to_string(checksum_)},
            root + "child.out");
        outcome = fs::exists(root + "outcome") ? update_test::ReadFile(root + "outcome") : std::string();
        return status;
    }

    std::string ChildOutput() const { return update_test::ReadFile(temp_.Path() + "child.out"); }

    static constexpr const char* kChildRootVariable = "VM_INSTALL_CHILD_ROOT";
};

// The child's side of RunUpdateInChild: the parent's game folder, download host and cached manifest.
TEST_F(LargeEntryTest, DISABLED_RunsTheCachedUpdate) {
    const char* root = std::getenv(kChildRootVariable);
    const char* host = std::getenv("VM_INSTALL_CHILD_HOST");
    const char* manifest = std::getenv("VM_INSTALL_CHILD_MANIFEST");
    ASSERT_TRUE(root != nullptr && host != nullptr && manifest != nullptr);
    game_ = std::string(root) + "game/";
    SetPathRoots(game_, std::string(root) + "user/");
    CFileManager::CreateInstance();
    const std::string cached = manifest;
    digest_.FromHex(cached.substr(0, cached.find(':')));
    checksum_ = static_cast<uint32_t>(std::stoul(cached.substr(cached.find(':') + 1)));
    auto controller = Make(CUpdateController::kModeUpdate);
    controller->AddDownloadHost(host);
    controller->Start(digest_, checksum_);
    const bool ended = RunToEnd(*controller);
    update_test::WriteFile(std::string(root) + "outcome",
                           !ended ? "" : controller->GetState() == CUpdateController::kStateComplete
                                             ? "complete"
                                             : "failed: " + controller->GetErrorText());
}

// A gzip header longer than a padding field makes up for (a long name, comment or extra
// field, or all three) puts the entry's data right after its name, in the room set aside
// when its transfer started. Alone in its archive, nothing else is written there between
// the room and its fill; beside other entries, those are written behind the room meanwhile.
// The archive installed reads whole as the game reads it, every time.
TEST_F(LargeEntryTest, BehindAnyGzipHeaderItLandsWhole) {
    const struct {
        const char* name;
        BuildFile large;
    } cases[] = {
        {"LongNameAlone", Large("solo", "", std::string(CZipWriter::kMaxReservedSlack, 'n'))},
        {"LongCommentAlone", Large("solo", "", "", std::string(70000, 'c'))},
        {"LongExtraFieldAlone", Large("solo", GzipExtraField(65535))},
        {"AllThreeWithEntriesWrittenBehindTheRoom",
         Large("res", GzipExtraField(30000), std::string(20000, 'n'), std::string(20000, 'c'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInstalledGame();
        std::vector<BuildFile> build = NewBuild();
        build.push_back(c.large);
        StartHost();
        {
            auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        ExpectArchiveOf(build, c.large.archive);
        if (c.large.archive == "res") {
            const CZipReader reader(CPath(ArchivePath("data", "res", 0), CPath::kSystem), true);
            ASSERT_EQ(reader.GetEntries().count("b.txt"), 1u);
            EXPECT_LT(reader.GetEntries().at(c.large.path).localHeaderOffset,
                      reader.GetEntries().at("b.txt").localHeaderOffset)
                << "b.txt must be written behind the room";
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// A kill while such an entry is filled into its room (its data checked where it landed,
// before its header is written; and right after the header): the next run installs an
// archive that reads whole.
TEST_F(LargeEntryTest, AKillWhileItIsFilledIsRepairedByTheNextRun) {
    const BuildFile large = Large("solo", "", std::string(CZipWriter::kMaxReservedSlack, 'n'));
    for (const char* point : {"writer.archive_checked:1", "writer.archive_add:1"}) {
        SCOPED_TRACE(point);
        const std::vector<BuildFile> build = SoloBuild(large);
        StartHost();
        Cache(ManifestOf(build));
        std::string outcome;
        const int status = RunUpdateInChild(std::string("UPDATER_FAILPOINT=") + point, outcome);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << " " << outcome << ChildOutput();
        {
            auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        ExpectArchiveOf(build, "solo");
        EXPECT_EQ(ReadLoose("readme.txt"), "new readme");
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// A copy into an archive that does not read back as it was copied (a byte turned after
// the copy) fails the entry: the update fails rather than install it, and the next run
// fetches the file again and installs it whole. On both roads such a copy takes: into
// its room (here right after a long header's name; behind a padding field the room is
// checked the same way), and at the archive's end (an entry stored uncompressed, copied
// from its inflated content).
TEST_F(LargeEntryTest, ACopyThatDoesNotReadBackAsCopiedFailsTheEntry) {
    BuildFile stored = Large("solo");
    stored.flags = R"( decompress="true")";
    const struct {
        const char* name;
        BuildFile large;
    } cases[] = {
        {"IntoItsRoom", Large("solo", "", std::string(CZipWriter::kMaxReservedSlack, 'n'))},
        {"StoredAtTheEnd", stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BuildFile> build = SoloBuild(c.large);
        StartHost();
        Cache(ManifestOf(build));
        const std::map<std::string, FileState> before = InstalledFiles();
        std::string outcome;
        const int status = RunUpdateInChild("UPDATER_FAILPOINT_ERROR=writer.archive_copy_wrong:1", outcome);
        ASSERT_TRUE(WIFEXITED(status)) << status << ChildOutput();
        EXPECT_EQ(outcome, "failed: Error adding file to archive") << ChildOutput();
        EXPECT_NE(UpdateLog().find(c.large.path + ": the data copied into its archive does not read back as copied"),
                  std::string::npos)
            << UpdateLog();
        EXPECT_EQ(InstalledFiles(), before) << "nothing is installed";
        EXPECT_EQ(RequestsFor(c.large), 1u);

        {
            auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        EXPECT_EQ(RequestsFor(c.large), 2u) << "fetched again";
        ExpectArchiveOf(build, "solo");
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// A data byte of such an entry turned in the installed archive: quick repair and repair
// both find it, fetch the file again and install it whole.
TEST_F(LargeEntryTest, RepairsHealAnEntryBehindALongHeader) {
    const BuildFile large = Large("solo", "", std::string(CZipWriter::kMaxReservedSlack, 'n'));
    const std::vector<BuildFile> build = SoloBuild(large);
    StartHost();
    {
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    }
    ExpectArchiveOf(build, "solo");
    const std::string archive = ArchivePath("data", "solo", 0);
    for (const int32_t mode : {CUpdateController::kModeQuickRepair, CUpdateController::kModeRepair}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        {
            const CZipReader reader(CPath(archive, CPath::kSystem), true);
            ASSERT_EQ(reader.GetEntries().count(large.path), 1u);
            const ZipEntry& entry = reader.GetEntries().at(large.path);
            std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(entry.dataOffset + entry.compressedSize / 2));
            const char byte = static_cast<char>(file.get());
            file.seekp(static_cast<std::streamoff>(entry.dataOffset + entry.compressedSize / 2));
            file.put(static_cast<char>(byte ^ 0x10));
            ASSERT_TRUE(file.good());
        }
        const size_t requests = RequestsFor(large);
        {
            auto controller = StartUpdate(build, mode);
            ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
        }
        EXPECT_EQ(RequestsFor(large), requests + 1) << "fetched again";
        ExpectArchiveOf(build, "solo");
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// Files served in the stored gzip form (the data is the content itself) install on every
// road: held in memory up to the largest such file, and above it followed while they
// arrive, loose, archived and encrypted. Their gzip forms sit at and just above the
// stream threshold, and each ends in a run of zeros an inflate window long. An archived
// one is kept stored, so that its entry is the served file to the file check.
TEST_F(WholeUpdateTest, FilesServedStoredInstallOnEveryRoad) {
    MakeInstalledGame();
    const size_t limit = update_size::kStreamAbove;
    const size_t header = 18;  // the gzip form's header and trailer
    auto content = [](size_t size, uint32_t seed) {
        return update_test::PatternContent(size - kWindow, seed) + update_test::RepeatedContent(kWindow);
    };
    std::vector<BuildFile> build = NewBuild();
    const std::vector<BuildFile> stored = {
        {.path = "held.pak", .content = content(limit - header, 41), .flags = R"( decompress="true")",
         .servedStored = true},
        {.path = "big/followed.pak", .content = content(limit - header + 1, 43), .flags = R"( exec="true")",
         .servedStored = true},
        {.path = "followed.bin", .content = content(limit + 4093, 44), .mod = "data", .archive = "res",
         .flags = R"( decompress="true")", .servedStored = true},
        {.path = "followed-deflate.bin", .content = content(limit + 100, 45), .mod = "data", .archive = "res",
         .servedStored = true},
        {.path = "big/secret.pak", .content = content(limit + 5, 46), .flags = R"( encrypted="true")",
         .servedStored = true},
    };
    build.insert(build.end(), stored.begin(), stored.end());
    StartHost();
    {
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    }
    ExpectInstalled(stored, [this](const BuildFile& file, const CCompressedFile& entry) {
        const SServedFile& served = Served(file.content, false, true);
        EXPECT_EQ(entry.GetMethod(), CCompressedFile::kMethodStored) << file.path;
        EXPECT_EQ(entry.GetFileSize(), served.size) << file.path;
        EXPECT_EQ(entry.GetFileCRC32().GetValue(), served.checksum) << file.path;
    });
    EXPECT_TRUE(IsExecutable(game_ + "big/followed.pak"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data"));
}

// A large loose file is inflated into its temporary file while it arrives; attempts that
// fail halfway (a host that goes quiet) or bring wrong bytes (the checksum) leave nothing
// of themselves, and the good one installs.
TEST_F(WholeUpdateTest, ALargeLooseFileIsWrittenWhileItArrives) {
    MakeInstalledGame();
    std::vector<BuildFile> build = NewBuild();
    const BuildFile& big = LargeFiles().front();
    ASSERT_TRUE(big.archive.empty());
    build.push_back(big);
    CHash160 digest;
    digest.ComputeSHA1(big.content.data(), static_cast<uint32_t>(big.content.size()));
    const std::string digits = digest.ToHex();
    const std::string key = digits.substr(0, 2) + "/" + digits.substr(0, 4) + "/" + digits;
    StartHost("{\"" + key + R"(": {"stall": 1, "stall_seconds": 3, "corrupt": 1}})");
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    // A second name for the host: a file may fail its checksum once per host.
    controller->AddDownloadHost("http://127.0.0.1:" + std::to_string(host_.Port()) + "/archives/");
    const std::string temporary = game_ + big.path + "." + kNewVersion + ".tmp";
    // The first attempt sends half the file and waits: its content is on disk already.
    ASSERT_TRUE(update_test::RunUntil([&] { controller->Frame(); },
                                      [&] { return fs::exists(temporary) && fs::file_size(temporary) > 0; }))
        << UpdateLog();
    EXPECT_TRUE(controller->IsBusy());
    EXPECT_GT(controller->GetDownloader().GetRunningCount(), 0u);

    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*controller));
    EXPECT_TRUE(ReadLoose(big.path) == big.content);
    EXPECT_TRUE(IsExecutable(game_ + big.path));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data"));
    size_t attempts = 0;
    for (const test_support::RecordedRequest& request : host_.Requests()) {
        attempts += request.path.find(digits) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(attempts, 3u) << UpdateLog();
}

// The values the launcher window is given over an update whose large file was mostly
// fetched by an earlier run, and whose rest comes late: within the download phase and
// within the install phase they never go back, and neither the bar nor the count of
// written bytes is ever below what the large file's temporary file already holds.
TEST_F(WholeUpdateTest, ProgressNeverGoesBackAndCountsWhatIsWritten) {
    MakeInstalledGame();
    std::vector<BuildFile> build = NewBuild();
    const BuildFile& big = LargeFiles().front();
    ASSERT_TRUE(big.archive.empty());
    build.push_back(big);
    const SServedFile& served = Served(big.content, false);
    const std::string digits = served.digest.ToHex();
    const std::string key = digits.substr(0, 2) + "/" + digits.substr(0, 4) + "/" + digits;
    update_test::WriteFile(game_ + "updater_resume_data/" + digits + ".part",
                           served.bytes.substr(0, served.bytes.size() - 2 * update_size::kPartBlock));
    StartHost("{\"" + key + R"(": {"delay": 1, "delay_seconds": 5}})");
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    const std::string temporary = game_ + big.path + "." + kNewVersion + ".tmp";

    struct SSample {
        std::string word;
        float progress = 0;
        uint64_t onDisk = 0;  // measured first
        uint64_t written = 0;
    };
    std::vector<SSample> samples;
    ASSERT_TRUE(update_test::RunUntil(
        [&] {
            controller->Frame();
            if (controller->GetState() != CUpdateController::kStateInstalling) {
                return;
            }
            SSample sample;
            std::error_code error;
            const uint64_t size = fs::file_size(temporary, error);
            sample.onDisk = error ? 0 : size;
            sample.word = controller->GetStatusText();
            sample.progress = controller->GetProgress();
            sample.written = controller->GetWriter().GetBytesWritten();
            samples.push_back(sample);
        },
        [&] { return !controller->IsBusy(); }, std::chrono::seconds(60)))
        << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText() << UpdateLog();
    EXPECT_TRUE(ReadLoose(big.path) == big.content);

    const uint64_t toWrite = controller->GetWriter().GetBytesToWrite();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().word, "downloading_files");
    bool sawLargeFileWritten = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        const SSample& sample = samples[i];
        const bool downloading = sample.word == "downloading_files";
        sawLargeFileWritten = sawLargeFileWritten || sample.onDisk > 0;
        EXPECT_GE(sample.written, sample.onDisk) << "sample " << i << " (" << sample.word << ")";
        if (!downloading) {
            // The bar shows the written bytes: at least what the file holds.
            EXPECT_GE(static_cast<double>(sample.progress) * static_cast<double>(toWrite) + 64.0,
                      static_cast<double>(sample.onDisk))
                << "sample " << i << " (" << sample.word << ")";
        }
        if (i > 0) {
            const bool wasDownloading = samples[i - 1].word == "downloading_files";
            // Once the downloads are over they do not come back.
            EXPECT_FALSE(downloading && !wasDownloading) << "sample " << i;
            if (downloading == wasDownloading) {
                EXPECT_GE(sample.progress, samples[i - 1].progress)
                    << "sample " << i << " (" << sample.word << ") after " << samples[i - 1].word;
            }
        }
        EXPECT_LE(sample.progress, 1.0f) << "sample " << i;
    }
    // The large file was on its way into its temporary file while it was watched.
    EXPECT_TRUE(sawLargeFileWritten);
}

TEST_F(WholeUpdateTest, CancelledUpdateKeepsTheArrivedFilesForTheNextRun) {
    MakeInstalledGame();
    StartHost();
    const std::vector<BuildFile> build = NewBuild();
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_TRUE(RunUntilState(*controller, CUpdateController::kStateInstalling)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateInstalling) << UpdateLog();
    // Every download arrives and waits for the writer, which has not had a step yet.
    ASSERT_TRUE(update_test::RunUntil([&] { controller->GetDownloader().Frame(); },
                                      [&] { return controller->GetDownloader().IsIdle(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(controller->GetWriter().IsQueueEmpty());
    const size_t fetched = host_.Requests().size();
    ASSERT_GT(fetched, 0u);

    controller->Cancel(true);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateCanceled);
    EXPECT_EQ(controller->notified, 1);
    EXPECT_TRUE(controller->GetWriter().IsQueueEmpty());
    controller.reset();

    // The next run finds every file it needs in the temporary files: it fetches nothing.
    auto next = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*next));
    EXPECT_EQ(host_.Requests().size(), fetched) << UpdateLog();
    for (const BuildFile& file : build) {
        if (file.archive.empty()) {
            EXPECT_EQ(ReadLoose(file.path), file.content) << file.path;
        } else {
            EXPECT_EQ(ArchiveContents(ArchivePath(file.mod, file.archive, 0))[file.path], file.content) << file.path;
        }
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A cancel while a large entry is being copied into its archive answers at once: the
// half-copied entry is dropped, and the next run takes every large download up from the
// resume folder without fetching it again.
TEST_F(WholeUpdateTest, CancelWhileALargeEntryIsCopiedKeepsItsDownload) {
    MakeInstalledGame();
    std::vector<BuildFile> build = NewBuild();
    std::vector<BuildFile> large;
    for (const BuildFile& file : LargeFiles()) {
        // Stored uncompressed in its archive: its inflated content is copied in once the
        // download is checked, a piece per frame.
        if (file.path == "big-stored.bin" || file.path == "big/secret.pak") {
            large.push_back(file);
            build.push_back(file);
        }
    }
    StartHost();
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    // Each frame takes one step: the copy of a large entry takes several.
    ASSERT_TRUE(update_test::RunUntil([&] { controller->Frame(); },
                                      [&] {
                                          return !controller->IsBusy() ||
                                                 UpdateLog().find("Writing big-stored.bin\n") != std::string::npos;
                                      },
                                      std::chrono::seconds(60)))
        << UpdateLog();
    ASSERT_TRUE(controller->IsBusy()) << UpdateLog();
    controller->Frame();
    ASSERT_FALSE(controller->GetWriter().IsQueueEmpty());
    controller->Cancel(true);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateCanceled) << controller->GetErrorText();
    controller.reset();
    std::map<std::string, size_t> fetched;
    auto countFetches = [&] {
        fetched.clear();
        for (const BuildFile& file : large) {
            CHash160 digest;
            digest.ComputeSHA1(file.content.data(), static_cast<uint32_t>(file.content.size()));
            for (const test_support::RecordedRequest& request : host_.Requests()) {
                fetched[file.path] += request.path.find(digest.ToHex()) != std::string::npos ? 1 : 0;
            }
        }
    };
    countFetches();
    const std::map<std::string, size_t> before = fetched;

    auto next = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*next));
    countFetches();
    EXPECT_EQ(fetched, before);
    EXPECT_EQ(fetched.at("big-stored.bin"), 1u);
    const std::map<std::string, std::string> archived = ArchiveContents(game_ + "data/res0.q5z");
    for (const BuildFile& file : build) {
        if (file.archive.empty()) {
            EXPECT_TRUE(ReadLoose(file.path) == file.content) << file.path;
        } else if (file.archive == "res") {
            EXPECT_TRUE(archived.at(file.path) == file.content) << file.path;
        }
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// Where a cancel comes during the update of one large file.
enum class ECancelAt {
    kBeforeTransfer,  // planned, its transfer not started
    kMidTransfer,     // half the file received, the host gone quiet
    kAfterLastByte,   // every byte received, the transfer's end not settled yet
    kDelivered,       // the transfer settled, the file not written yet
    kDecrypted,       // an encrypted one decrypted into its gzip file, not written yet
    kWritten,         // written into its temporary file or archive
};

// One cancel: which of the large files is being updated, and when the cancel comes.
struct CancelMomentCase {
    const char* name;
    size_t file;  // in CancelMomentTest::Files()
    ECancelAt at;
};

void PrintTo(const CancelMomentCase& c, std::ostream* out) { *out << c.name; }

// A cancel at any moment of a large download keeps every byte received: the next run
// fetches only what had not arrived, and nothing of the stopped run is left unused. Each
// moment is a case of its own, so that the program's shards share them out.
class CancelMomentTest : public WholeUpdateTest, public ::testing::WithParamInterface<CancelMomentCase> {
public:
    // Plain, encrypted, archived, and archived and encrypted, of the large files' size
    // (update_test::LargeContent): streamed, so that half the file is on disk in whole part
    // blocks at the mid-transfer cancel, and decrypted in several steps. Made at the first use.
    static const std::vector<BuildFile>& Files() {
        static const std::vector<BuildFile> files = [] {
            return std::vector<BuildFile>{
                {"big/world.pak", update_test::LargeContent(31, 1), "", "", R"( exec="true")"},
                {"big/secret.pak", update_test::LargeContent(34, 4), "", "", R"( encrypted="true")"},
                {"big.bin", update_test::LargeContent(32, 2), "data", "res"},
                // Too large to be held in memory on the wire too: decrypted from its file into
                // a gzip file beside it, which the writer then copies into the archive.
                {"vault.bin", update_test::LargeContent(35, 5), "data", "res", R"( encrypted="true")"},
            };
        }();
        return files;
    }
};

TEST_P(CancelMomentTest, KeepsWhatWasReceived) {
    const CancelMomentCase& c = GetParam();
    // Arrives long after every cancel below: the update is still installing at each. The
    // next runs leave it out.
    const BuildFile slow{"docs/slow.txt", "arrives late"};
    const std::string slowFault =
        "\"" + Served(slow.content, false).RelativePath() + R"(": {"delay": -1, "delay_seconds": 40})";
    const BuildFile& file = CancelMomentTest::Files()[c.file];
    const std::vector<BuildFile> build = {slow, file};
    const bool encrypted = file.flags.find("encrypted") != std::string::npos;
    const SServedFile& served = Served(file.content, encrypted);
    const std::string digits = served.digest.ToHex();
    // A host of the case's own: its faults are counted per host, so the first request of a
    // file that is to stall comes to it.
    std::string faults = slowFault;
    if (c.at == ECancelAt::kMidTransfer) {
        faults += ", \"" + served.RelativePath() + R"(": {"stall": 1, "stall_seconds": 40})";
    }
    StartHost("{" + faults + "}");
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_TRUE(RunUntilState(*controller, CUpdateController::kStateInstalling)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateInstalling) << controller->GetErrorText();
    CUpdateDownloader& downloader = controller->GetDownloader();
    auto frames = [&](const std::function<bool()>& reached) {
        return update_test::RunUntil([&] { controller->Frame(); },
                                     [&] { return !controller->IsBusy() || reached(); },
                                     std::chrono::seconds(60));
    };
    // The bytes that arrived before the cancel, and what the next run must fetch.
    uint64_t received = 0;
    switch (c.at) {
    case ECancelAt::kBeforeTransfer:
        ASSERT_EQ(downloader.GetBytesReceived(), 0u);
        break;
    case ECancelAt::kMidTransfer:
        ASSERT_TRUE(frames([&] { return downloader.GetBytesReceived() >= served.size / 2; }));
        received = served.size / 2;
        break;
    case ECancelAt::kAfterLastByte:
    case ECancelAt::kDelivered:
        // The transfers start in the next frame; the rest comes without frames, so
        // that its end waits for the downloader.
        controller->Frame();
        ASSERT_TRUE(update_test::RunUntil([] {}, [&] { return downloader.GetBytesReceived() >= served.size; },
                                          std::chrono::seconds(60)));
        received = served.size;
        if (c.at == ECancelAt::kDelivered) {
            ASSERT_TRUE(update_test::RunUntil([&] { downloader.Frame(); },
                                              [&] { return downloader.GetRunningCount() == 1; },
                                              std::chrono::seconds(60)));
        }
        break;
    case ECancelAt::kDecrypted:
        ASSERT_TRUE(frames([&] {
            return UpdateLog().find("Decrypting " + digits) != std::string::npos &&
                   controller->GetDecryptionQueue().IsEmpty() && !controller->GetWriter().IsQueueEmpty();
        }));
        received = served.size;
        break;
    case ECancelAt::kWritten:
        ASSERT_TRUE(frames([&] {
            return UpdateLog().find("Writing " + file.path + "\n") != std::string::npos &&
                   controller->GetWriter().IsQueueEmpty();
        }));
        received = served.size;
        break;
    }
    ASSERT_TRUE(controller->IsBusy()) << controller->GetErrorText() << UpdateLog();
    ASSERT_EQ(downloader.GetBytesReceived(), received);
    controller->Cancel(true);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCanceled) << controller->GetErrorText();
    controller.reset();
    // The resume folder holds only what a next run takes up.
    for (const auto& item : fs::directory_iterator(game_ + "updater_resume_data")) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(name.ends_with(".part") || name.ends_with(".aes")) << name;
    }

    // The next run's build is the same but for the file that held this one up.
    const size_t before = host_.Requests().size();
    auto next = StartUpdate({file}, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*next));
    std::vector<std::string> fetched;
    const std::vector<test_support::RecordedRequest> requests = host_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
        if (requests[i].path.find(digits) != std::string::npos) {
            fetched.push_back(requests[i].Header("Range"));
        }
    }
    // Nothing more to fetch once every byte was in; otherwise one transfer from the
    // first byte that had not arrived.
    const std::vector<std::string> expected =
        received == served.size ? std::vector<std::string>()
        : received == 0         ? std::vector<std::string>{""}
                                : std::vector<std::string>{"bytes=" + std::to_string(received) + "-"};
    EXPECT_EQ(fetched, expected) << UpdateLog();
    if (file.archive.empty()) {
        EXPECT_TRUE(ReadLoose(file.path) == file.content);
    } else {
        EXPECT_TRUE(ArchiveContents(ArchivePath(file.mod, file.archive, 0))[file.path] == file.content);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    next.reset();
}

// Every moment for the plain loose file; for the others the moments where their road
// differs from it (decrypted on the way, copied into an archive, decrypted into a gzip
// file first).
INSTANTIATE_TEST_SUITE_P(
    Moments, CancelMomentTest,
    ::testing::Values(CancelMomentCase{"LooseBeforeTransfer", 0, ECancelAt::kBeforeTransfer},
                      CancelMomentCase{"LooseMidTransfer", 0, ECancelAt::kMidTransfer},
                      CancelMomentCase{"LooseAfterLastByte", 0, ECancelAt::kAfterLastByte},
                      CancelMomentCase{"LooseDelivered", 0, ECancelAt::kDelivered},
                      CancelMomentCase{"LooseWritten", 0, ECancelAt::kWritten},
                      CancelMomentCase{"EncryptedDelivered", 1, ECancelAt::kDelivered},
                      CancelMomentCase{"EncryptedWritten", 1, ECancelAt::kWritten},
                      CancelMomentCase{"ArchivedMidTransfer", 2, ECancelAt::kMidTransfer},
                      CancelMomentCase{"ArchivedDelivered", 2, ECancelAt::kDelivered},
                      CancelMomentCase{"ArchivedWritten", 2, ECancelAt::kWritten},
                      CancelMomentCase{"ArchivedEncryptedAfterLastByte", 3, ECancelAt::kAfterLastByte},
                      CancelMomentCase{"ArchivedEncryptedDecrypted", 3, ECancelAt::kDecrypted},
                      CancelMomentCase{"ArchivedEncryptedWritten", 3, ECancelAt::kWritten}),
    [](const ::testing::TestParamInfo<CancelMomentCase>& info) { return std::string(info.param.name); });

// Whole downloads that reach the controller after the update stopped are kept: a plain one
// as its finished ".part" file, an encrypted one as its ".aes" file. The next run installs
// both without fetching them again.
TEST_F(WholeUpdateTest, ADownloadThatArrivesAfterTheStopIsKeptForTheNextRun) {
    MakeInstalledGame();
    const std::vector<BuildFile> build = NewBuild();
    std::vector<SServedFile> late;
    std::string faults;
    for (const BuildFile& file : build) {
        if (file.path == "blank.bin" || file.path == "secret/blank.dat") {
            const bool encrypted = file.path == "secret/blank.dat";
            late.push_back(update_test::MakeServedFile(file.content, scratch_, encrypted, CDecryptionQueue::kKeyText));
            // This run's transfers of them cannot end before it stops.
            faults += std::string(faults.empty() ? "" : ", ") + "\"" + late.back().RelativePath() +
                      R"(": {"delay": 1, "delay_seconds": 5})";
        }
    }
    ASSERT_EQ(late.size(), 2u);
    StartHost("{" + faults + "}");
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_TRUE(RunUntilState(*controller, CUpdateController::kStateInstalling)) << UpdateLog();
    controller->Cancel(true);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCanceled);

    auto bytes = [](const std::string& text) {
        auto buffer = std::make_unique<CBuffer>();
        buffer->Write(text.data(), static_cast<uint32_t>(text.size()));
        return buffer;
    };
    controller->OnFileReady(late[0].digest, std::make_unique<CCompressedFile>(bytes(late[0].bytes)));
    controller->QueueDecrypt(late[1].digest, bytes(late[1].bytes));
    const std::string resume = game_ + "updater_resume_data/";
    EXPECT_TRUE(update_test::ReadFile(resume + late[0].digest.ToHex() + ".part") == late[0].bytes);
    EXPECT_TRUE(update_test::ReadFile(resume + late[1].digest.ToHex() + ".aes") == late[1].bytes);
    // Bytes that are not what the hosts serve for the digest are not taken for a download.
    const SServedFile other = update_test::MakeServedFile("something else", scratch_);
    controller->OnFileReady(late[0].digest, std::make_unique<CCompressedFile>(bytes(other.bytes)));
    EXPECT_TRUE(update_test::ReadFile(resume + late[0].digest.ToHex() + ".part") == late[0].bytes);
    controller.reset();

    const size_t before = host_.Requests().size();
    auto next = StartUpdate(build, CUpdateController::kModeUpdate);
    ASSERT_NO_FATAL_FAILURE(RunToCompletion(*next));
    const std::vector<test_support::RecordedRequest> requests = host_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
        for (const SServedFile& file : late) {
            EXPECT_EQ(requests[i].path.find(file.digest.ToHex()), std::string::npos) << requests[i].path;
        }
    }
    EXPECT_TRUE(ReadLoose("blank.bin") == late[0].content);
    EXPECT_TRUE(ReadLoose("secret/blank.dat") == late[1].content);
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(WholeUpdateTest, WrongContentWithARightChecksumIsNeverInstalled) {
    struct Case {
        const char* name;
        std::string path;
    };
    for (const Case& c : {Case{"loose file", "readme.txt"}, Case{"archived file", "b.txt"},
                          Case{"large loose file", "big/world.pak"}, Case{"large archived file", "big.bin"}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(game_);
        fs::remove_all(hosted_);
        host_.Stop();
        MakeInstalledGame();
        std::vector<BuildFile> build = NewBuild();
        for (const BuildFile& file : LargeFiles()) {
            if (file.path == c.path) {
                build.push_back(file);
            }
        }
        for (BuildFile& file : build) {
            if (file.path == c.path) {
                // Same length, one byte off: the transfer's CRC is of what is sent.
                file.served = file.content;
                file.served[0] = static_cast<char>(file.served[0] ^ 1);
            }
        }
        const std::map<std::string, FileState> before = InstalledFiles();
        StartHost();
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
        EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed);
        EXPECT_EQ(controller->GetErrorText(), "Downloaded file's hash is incorrect");
        EXPECT_EQ(controller->notified, 1);
        EXPECT_EQ(InstalledFiles(), before);
        EXPECT_FALSE(fs::exists(game_ + "vellmark.manifest"));
        EXPECT_FALSE(fs::exists(game_ + "vellmark.version"));
        // Neither the refused download nor anything made of it stays behind.
        EXPECT_FALSE(fs::exists(game_ + c.path + "." + kNewVersion + ".tmp"));
        std::string refused;
        for (const BuildFile& file : build) {
            if (file.path == c.path) {
                CHash160 digest;
                digest.ComputeSHA1(file.content.data(), static_cast<uint32_t>(file.content.size()));
                refused = digest.ToHex();
            }
        }
        EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/" + refused + ".part"));
    }
}

// A power cut during an earlier run of this build left its temporary archive without a
// directory, and one 4 KiB page in it as zeros while later pages survived. The update
// keeps the entries before the damage, fetches the damaged entry and every one after it
// again, and installs an archive whose every entry is whole.
TEST_F(WholeUpdateTest, ATornTemporaryArchiveIsResumedOnlyUpToItsDamage) {
    // In archive order. Each entry's data spans whole pages: text, incompressible, and
    // already compressed content.
    const std::vector<BuildFile> archived = {
        {"levels/intro.txt", update_test::TextContent(150000, 51), "data", "res"},
        {"textures/wall.raw", update_test::PatternContent(30000, 52), "data", "res"},
        {"sounds/theme.ogg", update_test::GzipOf(update_test::TextContent(400000, 53), scratch_ + "theme.gz"), "data", "res"},
        {"scripts/main.lua", update_test::TextContent(120000, 54), "data", "res"},
    };
    const std::string zeros = update_test::RepeatedContent(20000);
    ASSERT_FALSE(archived[2].content.empty());
    for (const size_t torn : {size_t{1}, size_t{2}, archived.size() - 1}) {
        SCOPED_TRACE("torn entry " + archived[torn].path);
        TearDown();
        fs::remove_all(game_);
        fs::remove_all(hosted_);
        host_.Stop();
        std::vector<BuildFile> build = archived;
        build.push_back({"readme.txt", "new readme"});
        build.push_back({"sounds/silence.raw", zeros, "data", "res"});

        // The temporary archive as the earlier run left it: the entries written, then the
        // zeros of the reservation where the directory would have come.
        const std::string temporary = ArchivePath("data", "res", 0) + "." + kNewVersion + ".tmp";
        fs::create_directories(fs::path(temporary).parent_path());
        std::vector<uint64_t> dataAt;
        std::vector<uint64_t> dataEnd;
        {
            CZipWriter writer(CPath(temporary, CPath::kSystem), 0, false);
            ASSERT_TRUE(writer.IsOpen());
            for (const BuildFile& file : archived) {
                const CCompressedFile packed(CCompressedFile::kMethodDeflate, InstallBufferOf(file.content),
                                             CCompressedFile::kLevelBest, CCompressedFile::kModeBare);
                dataAt.push_back(static_cast<uint64_t>(writer.TellWrite()) + CZipReader::kLocalHeaderSize +
                                 file.path.size());
                dataEnd.push_back(dataAt.back() + packed.GetCompressedSize());
                ASSERT_TRUE(writer.AddFile(file.path, packed)) << file.path;
            }
            ASSERT_TRUE(writer.Finish());
        }
        std::string bytes = update_test::ReadFile(temporary).substr(0, dataEnd.back()) + std::string(65536, '\0');
        const uint64_t page = (dataAt[torn] + 4095) / 4096 * 4096;
        ASSERT_LE(page + 4096, dataEnd[torn]);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page),
                  bytes.begin() + static_cast<std::ptrdiff_t>(page + 4096), '\0');
        update_test::WriteFile(temporary, bytes);

        StartHost();
        auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
        ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
        ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText()
                                                                             << UpdateLog();
        std::map<std::string, std::string> expected;
        for (const BuildFile& file : build) {
            if (!file.archive.empty()) {
                expected[file.path] = file.content;
            }
        }
        EXPECT_EQ(ArchiveContents(ArchivePath("data", "res", 0)), expected);
        const CZipReader installed(CPath(ArchivePath("data", "res", 0), CPath::kSystem), true);
        EXPECT_TRUE(installed.Verify()) << "every entry's data gives its CRC-32";
        EXPECT_EQ(ReadLoose("readme.txt"), "new readme");

        // Fetched: what the archive did not hold, from the damaged entry on, and nothing before it.
        std::vector<std::string> fetched;
        for (const BuildFile& file : build) {
            CHash160 digest;
            digest.ComputeSHA1(file.content.data(), static_cast<uint32_t>(file.content.size()));
            for (const test_support::RecordedRequest& request : host_.Requests()) {
                if (request.path.find(digest.ToHex()) != std::string::npos) {
                    fetched.push_back(file.path);
                    break;
                }
            }
        }
        std::vector<std::string> refetched;
        for (size_t i = torn; i < archived.size(); ++i) {
            refetched.push_back(archived[i].path);
        }
        refetched.push_back("readme.txt");
        refetched.push_back("sounds/silence.raw");
        EXPECT_EQ(fetched, refetched) << UpdateLog();
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
}

// ---------------------------------------------------------------------------------------
// Self-update

class SelfUpdateTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        WriteLoose("bin/updater", "old updater build");
        WriteLoose("readme.txt", "old readme");
        ParseCommandLine({"-accountID", "1234", "-sessionKey", "k3y", "-authService", "svc", "-authClientType",
                          "launcher"});
        CUpdater& updater = CUpdater::CreateInstance();
        updater.SetLanguage("en");
        updater.SetLaunchList({game_ + "bin/vellmark.exe", "updater=1", "-name", "Ann Lee"});
    }
    void TearDown() override {
        CUpdater::CreateInstance().SetLaunchList({});
        InstallTest::TearDown();
    }

    static std::vector<BuildFile> Build() {
        return {
            {"bin/updater", "new updater build", "", "", R"( updater="true" exec="true")"},
            {"bin/libqxdata_report_telvo.so", "analytics library", "", "", R"( updater="true")"},
            {"readme.txt", "new readme"},
        };
    }
};

TEST_F(SelfUpdateTest, ReplacesTheUpdaterFilesFirstAndRestartsWithTheAccountValues) {
    struct Case {
        int32_t mode;
        const char* word;
    };
    for (const Case& c : {Case{CUpdateController::kModeUpdate, "update"},
                          Case{CUpdateController::kModeQuickRepair, "quickrepair"},
                          Case{CUpdateController::kModeRepair, "quickrepair"}}) {
        SCOPED_TRACE(c.word + std::to_string(c.mode));
        TearDown();
        fs::remove_all(game_);
        fs::remove_all(hosted_);
        host_.Stop();
        SetUp();
        StartHost();
        auto controller = StartUpdate(Build(), c.mode, false);
        ASSERT_EQ(controller->GetState(), CUpdateController::kStateUpdatingUpdater);
        EXPECT_EQ(controller->GetStatusText(), "updating_updater");
        // Only the updater's files; the one that did not exist gets no backup.
        EXPECT_EQ(controller->GetBackupList(), std::vector<std::string>{"bin/updater"});
        EXPECT_EQ(controller->GetInstallList(),
                  (std::vector<std::string>{"bin/libqxdata_report_telvo.so", "bin/updater"}));

        ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
        ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
        EXPECT_TRUE(controller->IsSelfUpdated());
        EXPECT_EQ(ReadLoose("bin/updater"), "new updater build");
        EXPECT_TRUE(IsExecutable(game_ + "bin/updater"));
        EXPECT_EQ(ReadLoose("bin/libqxdata_report_telvo.so"), "analytics library");
        EXPECT_EQ(ReadLoose("bin/updater.bak.exe"), "old updater build");
        // The game's files wait for the restarted updater.
        EXPECT_EQ(ReadLoose("readme.txt"), "old readme");
        EXPECT_FALSE(fs::exists(game_ + "vellmark.manifest"));
        EXPECT_EQ(Leftovers(), std::vector<std::string>());

        const std::vector<std::string> expected = {
            game_ + "bin/updater", "-noupdate", "-noconfig", "-accountID", "1234", "-sessionKey", "k3y",
            "-authService", "svc", "-authClientType", "launcher", "-lang", "en", "-resume", c.word, kNewVersion,
            game_ + "bin/vellmark.exe updater=1 -name \"Ann Lee\""};
        EXPECT_EQ(controller->GetRestartList(), expected);
        // The restart list is what the updater starts when this run ends.
        EXPECT_EQ(CUpdater::CreateInstance().GetLaunchList(), expected);
        EXPECT_TRUE(UpdateLog().ends_with("Updater updated.\n")) << UpdateLog();
    }
}

// An earlier run fetched the new updater files whole: they are handed over while the
// manifest is still being read, and must be taken as the files they are, not as the manifest.
TEST_F(SelfUpdateTest, FilesFetchedWholeByAnEarlierRunNeedNoTransfer) {
    const std::vector<BuildFile> build = Build();
    Cache(ManifestOf(build));
    for (const BuildFile& file : build) {
        const SServedFile served = update_test::MakeServedFile(file.content, scratch_);
        const std::string part =
            CUpdateDownloader::GetResumeBase(CPath("/"), served.digest).GetSystemPathString() + ".part";
        update_test::WriteFile(part, served.bytes);
    }
    // No download host: nothing can be fetched.
    auto controller = Make(CUpdateController::kModeUpdate, false);
    controller->Start(digest_, checksum_);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateUpdatingUpdater) << controller->GetErrorText();
    ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
    EXPECT_TRUE(controller->IsSelfUpdated());
    EXPECT_EQ(ReadLoose("bin/updater"), "new updater build");
    EXPECT_EQ(ReadLoose("bin/libqxdata_report_telvo.so"), "analytics library");
}

TEST_F(SelfUpdateTest, WithSelfUpdateDisabledTheGamePhaseRunsInstead) {
    StartHost();
    auto controller = StartUpdate(Build(), CUpdateController::kModeUpdate, true);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStatePreparing);
    ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
    EXPECT_FALSE(controller->IsSelfUpdated());
    EXPECT_TRUE(controller->GetRestartList().empty());
    EXPECT_EQ(ReadLoose("bin/updater"), "old updater build");
    EXPECT_FALSE(fs::exists(game_ + "bin/libqxdata_report_telvo.so"));
    EXPECT_FALSE(fs::exists(game_ + "bin/updater.bak.exe"));
    EXPECT_EQ(ReadLoose("readme.txt"), "new readme");
    EXPECT_TRUE(fs::exists(game_ + "vellmark.manifest"));
}

// ---------------------------------------------------------------------------------------
// The end of the game phase: restore after a failed swap, a running game client

class FinishTest : public InstallTest {
protected:
    // Three changed loose files whose new versions an earlier run left complete, so
    // nothing needs fetching.
    std::unique_ptr<CTestController> StartWithTemporaryFiles() {
        std::vector<BuildFile> build;
        for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
            WriteLoose(name, std::string("old ") + name);
            WriteLoose(std::string(name) + "." + kNewVersion + ".tmp", std::string("new ") + name);
            build.push_back({name, std::string("new ") + name});
        }
        return StartUpdate(build, CUpdateController::kModeUpdate);
    }
};

// How the swap of the second of three files fails, and what the update ends with.
struct SwapFailureCase {
    const char* name;
    // Applied to "three.txt" (the second to move in, sorted by path) before the swap.
    void (*breakSwap)(const std::string& game, const std::string& version);
    // The update's error text begins with this (the game folder stands for "{game}").
    std::string error;
};

class SwapFailureTest : public FinishTest, public ::testing::WithParamInterface<SwapFailureCase> {};

TEST_P(SwapFailureTest, PutsTheOldFilesBackAndKeepsTheNewOnesForLater) {
    const SwapFailureCase& c = GetParam();
    ::setenv(kAnswerVariable, "cancel", 1);
    auto controller = StartWithTemporaryFiles();
    ASSERT_TRUE(RunUntilState(*controller, CUpdateController::kStateInstalling));
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateInstalling) << controller->GetErrorText();
    ASSERT_EQ(controller->GetInstallList(), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
    EXPECT_EQ(controller->GetDownloader().GetPendingCount(), 0u);
    c.breakSwap(game_, kNewVersion);

    ASSERT_TRUE(RunToEnd(*controller));
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed);
    std::string error = c.error;
    for (size_t at = error.find("{game}"); at != std::string::npos; at = error.find("{game}")) {
        error.replace(at, 6, game_);
    }
    EXPECT_EQ(controller->GetErrorText().substr(0, error.size()), error) << controller->GetErrorText();
    for (const char* name : {"one.txt", "two.txt"}) {
        EXPECT_EQ(ReadLoose(name), std::string("old ") + name) << name;
    }
    // The new files that were moved in are back under their temporary names.
    EXPECT_EQ(ReadLoose(std::string("one.txt.") + kNewVersion + ".tmp"), "new one.txt");
    EXPECT_EQ(ReadLoose(std::string("two.txt.") + kNewVersion + ".tmp"), "new two.txt");
    for (const char* name : {"one.txt.bak", "two.txt.bak", "three.txt.bak"}) {
        EXPECT_FALSE(fs::exists(game_ + name)) << name;
    }
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/swap.journal"));
    EXPECT_FALSE(fs::exists(game_ + "vellmark.manifest"));
    EXPECT_NE(UpdateLog().find("Restoring original files"), std::string::npos) << UpdateLog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapFailureTest,
    ::testing::Values(
        // The new file is gone: trying again cannot help, the update fails at once
        // (no box) and the next run fetches it anew.
        SwapFailureCase{"TemporaryFileMissing",
                        [](const std::string& game, const std::string& version) {
                            ASSERT_TRUE(fs::remove(game + "three.txt." + version + ".tmp"));
                        },
                        "Error: Failed to rename {game}three.txt.1.3.0.0.tmp to {game}three.txt: "},
        // The old file cannot be given its ".bak" (a folder stands there): the box
        // offers Retry, and Cancel ends the update.
        SwapFailureCase{"BackupRefusedThenCancelled",
                        [](const std::string& game, const std::string&) {
                            ASSERT_TRUE(fs::remove(game + "three.txt"));
                            fs::create_directories(game + "three.txt/inside");
                        },
                        "Update canceled."}),
    [](const ::testing::TestParamInfo<SwapFailureCase>& info) { return std::string(info.param.name); });

TEST_F(FinishTest, RunningGameClientHoldsTheSwapUntilCancelled) {
    ::setenv(kAnswerVariable, "cancel", 1);
    fs::create_directories(game_ + "bin");
    fs::copy_file("/bin/sleep", game_ + "bin/vellmark.exe");
    fs::permissions(game_ + "bin/vellmark.exe", fs::perms::owner_all);
    CRunningProgram game;
    ASSERT_TRUE(game.Start({game_ + "bin/vellmark.exe", "60"}));

    WriteArchive(ArchivePath("data", "res", 0), {{"a.txt", "A"}});
    WriteLoose("readme.txt", "old readme");
    const std::map<std::string, FileState> before = InstalledFiles();
    StartHost();
    auto controller = StartUpdate({{"readme.txt", "new readme"}, {"a.txt", "A new", "data", "res"}},
                                  CUpdateController::kModeUpdate);
    ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed);
    EXPECT_EQ(controller->GetErrorText(), "Update canceled.");
    EXPECT_EQ(InstalledFiles(), before);
    EXPECT_EQ(UpdateLog().find("Renaming "), std::string::npos) << UpdateLog();
}

// ---------------------------------------------------------------------------------------
// The swap journal of an interrupted run

class SwapJournalTest : public InstallTest {
protected:
    void WriteJournal(const std::string& version, const std::vector<std::string>& backups,
                      const std::vector<std::string>& installs) {
        std::string text = "version " + version + "\n";
        for (const std::string& name : backups) {
            text += "backup " + name + "\n";
        }
        for (const std::string& name : installs) {
            text += "install " + name + "\n";
        }
        update_test::WriteFile(game_ + "updater_resume_data/swap.journal", text);
    }
    void Link(const std::string& from, const std::string& to) { fs::create_hard_link(game_ + from, game_ + to); }
};

TEST_F(SwapJournalTest, SameBuildCompletesTheSwapBeforeAnythingElse) {
    const std::string tmp = std::string(".") + kNewVersion + ".tmp";
    // The run was killed after one.txt took its new file; two.txt still waits for its
    // own, and the old patch archive, which a compaction drops, is still in place.
    WriteLoose("one.txt", "new one");
    WriteLoose("one.txt.bak", "old one");
    WriteLoose("two.txt", "old two");
    Link("two.txt", "two.txt.bak");
    WriteLoose("two.txt" + tmp, "new two");
    WriteArchive(ArchivePath("data", "res", 0), {{"a.txt", "A"}});
    WriteArchive(ArchivePath("data", "res", 1), {{"old.txt", "O"}});
    WriteJournal(kNewVersion, {"one.txt", "two.txt", "data/res1.q5z"}, {"one.txt", "two.txt"});

    const std::vector<BuildFile> build = {{"one.txt", "new one"}, {"two.txt", "new two"}, {"a.txt", "A", "data", "res"}};
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    // Taking the manifest completes the swap at once.
    EXPECT_EQ(ReadLoose("one.txt"), "new one");
    EXPECT_EQ(ReadLoose("two.txt"), "new two");
    EXPECT_FALSE(fs::exists(game_ + "data/res1.q5z"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/swap.journal"));
    EXPECT_NE(UpdateLog().find(std::string("Completing the interrupted installation of ") + kNewVersion),
              std::string::npos)
        << UpdateLog();

    // Nothing is left to fetch: the update ends with the build recorded.
    ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
    EXPECT_EQ(controller->GetDownloader().GetBytesExpected(), 0u);
    EXPECT_TRUE(fs::exists(game_ + "vellmark.manifest"));
}

TEST_F(SwapJournalTest, CompletedSelfUpdateSwapRestartsIntoTheNewProgram) {
    // A self-update was killed after the journal was written: the program still has its
    // old file, and the new one waits under its temporary name.
    WriteLoose("bin/updater", "old updater build");
    Link("bin/updater", "bin/updater.bak");
    WriteLoose(std::string("bin/updater.") + kNewVersion + ".tmp", "new updater build");
    WriteLoose("readme.txt", "old readme");
    WriteJournal(kNewVersion, {"bin/updater"}, {"bin/updater"});

    auto controller = StartUpdate({{"bin/updater", "new updater build", "", "", R"( updater="true")"},
                                   {"readme.txt", "new readme"}},
                                  CUpdateController::kModeUpdate, false);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
    EXPECT_TRUE(controller->IsSelfUpdated());
    EXPECT_EQ(ReadLoose("bin/updater"), "new updater build");
    ASSERT_FALSE(controller->GetRestartList().empty());
    EXPECT_EQ(controller->GetRestartList().front(), game_ + "bin/updater");
    // The game's files are left to the new program.
    EXPECT_EQ(ReadLoose("readme.txt"), "old readme");
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(SwapJournalTest, OtherBuildPutsTheMovedFilesBackAndTheCheckDoesTheRest) {
    // A swap of build 1.2.5.0 was killed: the patch archive had been moved aside and
    // readme.txt had taken that build's file.
    WriteArchive(ArchivePath("data", "res", 0), {{"a.txt", "A"}, {"b.txt", "B"}});
    WriteArchive(ArchivePath("data", "res", 1) + ".bak", {{"b.txt", "B patched"}});
    const std::string patch = update_test::ReadFile(ArchivePath("data", "res", 1) + ".bak");
    WriteLoose("readme.txt", "readme of 1.2.5.0");
    WriteLoose("readme.txt.bak", "old readme");
    WriteJournal("1.2.5.0", {"readme.txt", "data/res1.q5z"}, {"readme.txt"});

    StartHost();
    const std::vector<BuildFile> build = {{"readme.txt", "new readme"},
                                         {"a.txt", "A", "data", "res"},
                                         {"b.txt", "B patched", "data", "res"}};
    auto controller = StartUpdate(build, CUpdateController::kModeUpdate);
    EXPECT_EQ(update_test::ReadFile(ArchivePath("data", "res", 1)), patch);
    EXPECT_FALSE(fs::exists(ArchivePath("data", "res", 1) + ".bak"));
    EXPECT_FALSE(fs::exists(game_ + "readme.txt.bak"));
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/swap.journal"));
    EXPECT_NE(UpdateLog().find("Undoing the interrupted installation of 1.2.5.0"), std::string::npos) << UpdateLog();

    // With the patch back, b.txt reads as the manifest has it and only readme.txt is fetched.
    ASSERT_TRUE(RunToEnd(*controller)) << UpdateLog();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateComplete) << controller->GetErrorText();
    EXPECT_EQ(ReadLoose("readme.txt"), "new readme");
    EXPECT_EQ(update_test::ReadFile(ArchivePath("data", "res", 1)), patch);
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

}  // namespace
