#include "launcher/update/c_updatecontroller.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/c_core.h"
#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/fault_point.h"
#include "foundation/files/file_system.h"
#include "foundation/hashes/c_filedigest.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "launcher/c_appcore.h"
#include "launcher/c_crashreporter.h"
#include "launcher/c_updater.h"
#include "launcher/update/c_swapjournal.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/manifest_fetch.h"
#include "launcher/update/update_sizes.h"
#include "system/c_system.h"

namespace {

constexpr const char* kUpdateControllerCanceledText = "Update canceled.";
constexpr const char* kGameRunningText =
    "All instances of Vellmark must be closed before the update can finish. Close any running instance of "
    "Vellmark and click Retry to continue.";
constexpr const char* kGameClientName = "vellmark.exe";
constexpr const char* kOldProgramSuffix = ".bak.exe";
constexpr const char* kUpdateControllerResumeFolder = "updater_resume_data";
constexpr uint32_t kGameCloseWaitMilliseconds = 1000;
constexpr const char* kArchiveCloseError = "Error finishing archive";

void AddUnique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) {
        list.push_back(name);
    }
}

bool FileHasDigest(const std::string& systemPath, const CHash160& digest) {
    CFileDigest file;
    return file.Compute(systemPath, CFileDigest::kSHA1) && file.GetSHA1() == digest;
}

uint64_t FrameworkMilliseconds() {
    if (const CSystem* system = CCore::GetSystem()) {
        return system->GetMilliseconds();
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

CUpdateController::CUpdateController(const CVersionInfo& installed, const CPath& gameFolder, int32_t mode,
                                     Clock clock)
    : gameFolder_(gameFolder),
      installed_(installed),
      downloader_(*this),
      archives_(*this),
      fileCheck_(*this, archives_, [this]() { return Now() * 1000; }),
      mode_(mode),
      writer_(*this),
      clock_(clock ? std::move(clock) : Clock(FrameworkMilliseconds)) {
    CFileManager& files = CFileManager::Get();
    const CPath resumeFolder = gameFolder_ + "/updater_resume_data";
    if (!files.DirectoryExists(resumeFolder)) {
        files.CreateDirectory(resumeFolder);
    }
}

// The members free themselves; a runtime installer that still runs is ended by its CProcess.
// The checking pass's workers read the manifest and the archive set's archives, which go
// before the check does: they are stopped first.
CUpdateController::~CUpdateController() {
    fileCheck_.StopCheck();
}

uint64_t CUpdateController::Now() const {
    return clock_();
}

CPath CUpdateController::GetLogPath() const {
    return gameFolder_ + "/" + installed_.product + "_update.log";
}

// ---- Start and the manifest ---------------------------------------------------------

void CUpdateController::Start(const CHash160& manifestDigest, uint32_t& containerChecksum) {
    if (state_ != kStateUnknown) {
        return;
    }
    // A new update starts a new log: the previous one is replaced.
    updateLog_.Open(GetLogPath(), IFile::WRITE | IFile::TRUNCATE | IFile::TEXT);
    // A crash report carries the log of the update that was running.
    CCrashReporter::GetInstance().SetLogPath(GetLogPath().GetSystemPathString());
    state_ = kStateRetrievingManifest;
    manifestDigest_ = manifestDigest;
    if (!selfUpdateDisabled_) {
        ownFiles_.Start(COwnFileDigests::ProgramFiles(GetProgramPath()));
    }

    CHash32 checksum;
    checksum.SetValue(containerChecksum);
    CBuffer text;
    if (LoadCachedManifest(GetManifestCachePath(gameFolder_, manifestDigest), manifestDigest, checksum, text)) {
        TakeManifest(text);
        return;
    }
    // The manifest travels like every other file; it is not encrypted and its size is
    // not known beforehand.
    downloader_.AddFile(manifestDigest, containerChecksum, 0, false);
}

void CUpdateController::AddDownloadHost(const std::string& base) {
    downloader_.AddHost(base);
}

void CUpdateController::OnManifestDownloaded(const CHash160& digest, std::unique_ptr<CCompressedFile> file) {
    CBuffer text;
    std::string error;
    if (file == nullptr || !InflateManifest(*file, digest, text, error)) {
        Fail(file == nullptr ? std::string("Manifest hash does not match") : error, false);
        return;
    }
    // Kept for a later run; nothing reads it back yet.
    if (!file->WriteToFile(GetManifestStorePath(gameFolder_, digest))) {
        LOG_LINE << "Failed to store the manifest " << digest.ToHex() << kEndLine;
    }
    TakeManifest(text);
}

void CUpdateController::TakeManifest(const CBuffer& text) {
    ReadManifestText(text, manifest_);
    // Sizes travel in 32 bits all the way (downloads, gzip trailers, archive records): a
    // larger file can never arrive whole, and the update must not start on it.
    if (!manifest_.refusedEntries.empty()) {
        Fail("Manifest entry too large: " + PrintablePathText(manifest_.refusedEntries.front()) +
                 "; a file of an update can have at most 4294967295 bytes",
             false);
        return;
    }
    // An empty list would leave nothing to check, prepare or install: the manifest did
    // not parse or names no file, and the update cannot go on.
    if (manifest_.entries.empty()) {
        Fail("Manifest has no entries", false);
        return;
    }
    // The manifest comes from the network: no entry may name a place outside the game
    // folder, and nothing is touched before this holds for all of them.
    std::string unsafe;
    if (FindUnsafeManifestPath(manifest_, unsafe)) {
        Fail("Manifest has an unsafe path: " + unsafe, false);
        return;
    }
    // The version names temporary files beside the game's own: it must be a plain name.
    if (!CSwapJournal::IsSafeVersionText(manifest_.version)) {
        Fail("Manifest has an unsafe version: " + PrintablePathText(manifest_.version), false);
        return;
    }
    if (swap_.Recover(manifest_.version, GetProgramRelativePath())) {
        // The interrupted swap was a self-update that put a new program in place: the
        // new program does the rest, as after a self-update that went through at once.
        selfUpdated_ = true;
        BuildRestartList();
        Log("Updater updated.");
        state_ = kStateComplete;
        return;
    }
    ApplyPreUpdateCommands();
    if (mode_ != kModeUpdate) {
        BeginRepair();
    } else {
        BeginInstall();
    }
}

void CUpdateController::ApplyPreUpdateCommands() {
    const uint32_t installedVersion = ParseCommandVersion(installed_.version);
    for (const CManifest::Command& command : manifest_.preUpdateCommands) {
        const auto version = command.find("version");
        if (version != command.end() && ParseCommandVersion(version->second) >= installedVersion) {
            ApplyCommand(command);
        }
    }
}

void CUpdateController::ApplyCommand(const CManifest::Command& command) {
    const auto found = command.find("command");
    if (found == command.end()) {
        return;
    }
    const std::string& name = found->second;
    if (name == "forcecompaction") {
        forceCompaction_ = true;
    } else if (name == "forcerepair") {
        if (mode_ == kModeUpdate) {
            mode_ = kModeQuickRepair;
        }
    } else if (name == "installvcredist") {
        installRuntime_ = true;
    }
}

// ---- Phases ---------------------------------------------------------------------------

bool CUpdateController::StartUpdaterFilesFirst() {
    downloader_.ResetCounters();
    writer_.ResetCounters();
    return CheckUpdaterFiles();
}

void CUpdateController::BeginRepair() {
    if (StartUpdaterFilesFirst()) {
        return;
    }
    state_ = kStateCheckingFiles;
    fileCheck_.BeginCheck(manifest_);
}

void CUpdateController::BeginInstall() {
    if (StartUpdaterFilesFirst()) {
        return;
    }
    if (installRuntime_) {
        state_ = kStateRunningRuntimeInstaller;
        const CPath installer = gameFolder_ + "/vcredist_x86.exe";
        CProcess::StartInfo info;
        info.arguments = {installer.GetSystemPathString(), "/install", "/quiet"};
        runtimeInstaller_ = std::make_unique<CProcess>();
        // A failed start is logged by the process; the update goes on without it.
        runtimeInstaller_->Start(info);
    }
    // The update does not wait for the runtime installer.
    state_ = kStatePreparing;
    fileCheck_.BeginPrepare(manifest_);
}

bool CUpdateController::HasIntactTemporaryFile(const CManifestEntry& entry) const {
    const std::string path = writer_.GetTemporaryFilePath(entry.path).GetSystemPathString();
    if (path.empty() || !CSystem::FileExists(path) || GetFileSizeOnDisk(path) != entry.uncompressedSize ||
        !FileHasDigest(path, entry.hash)) {
        return false;
    }
    if (entry.HasFlag(CManifestEntry::kExec)) {
        CSystem::SetExecutable(path);
    }
    return true;
}

bool CUpdateController::CheckUpdaterFiles() {
    if (selfUpdateDisabled_) {
        selfUpdated_ = false;
        return false;
    }
    bool queued = false;
    std::set<CHash160> fetching;
    for (const CManifestEntry& entry : manifest_.entries) {
        if (!entry.HasFlag(CManifestEntry::kUpdater) || !entry.HasSafePaths()) {
            continue;
        }
        const std::string path = SystemPathOf(entry.path);
        const bool exists = CSystem::FileExists(path);
        CHash160 read;
        if (exists && (ownFiles_.Find(path, read) ? read == entry.hash : FileHasDigest(path, entry.hash))) {
            continue;
        }
        // A temporary file of this build that an interrupted run finished is used as it is.
        if (!HasIntactTemporaryFile(entry)) {
            // One transfer per content: the writer writes it for every entry that waits.
            if (fetching.insert(entry.hash).second) {
                uint32_t checksum = entry.checksum.GetValue();
                downloader_.AddFile(entry.hash, checksum, entry.size, entry.HasFlag(CManifestEntry::kEncrypted));
            }
            writer_.AddPending(entry.hash, &entry);
        }
        AddUnique(installList_, entry.path);
        if (exists) {
            AddUnique(backupList_, entry.path);
        }
        queued = true;
    }
    if (queued) {
        state_ = kStateUpdatingUpdater;
    }
    selfUpdated_ = queued;
    return queued;
}

void CUpdateController::InstallFiles() {
    state_ = kStateInstalling;
    plans_.clear();
    const CEntrySets& sets = fileCheck_.GetSets();
    auto keyOf = [](const CManifestEntry& entry) { return entry.mod + ":" + entry.archive + ":" + entry.path; };
    auto skipped = [](const CManifestEntry* entry) { return entry->HasFlag(CManifestEntry::kUpdater); };
    std::map<std::string, const CManifestEntry*> writePlan;
    std::map<std::string, const CManifestEntry*> downloadPlan;

    for (const auto* list : {&sets.missing, &sets.changed}) {
        const bool changed = list == &sets.changed;
        for (const CManifestEntry* entry : *list) {
            if (skipped(entry)) {
                continue;
            }
            writePlan[keyOf(*entry)] = entry;
            downloadPlan[keyOf(*entry)] = entry;
            if (entry->archive.empty()) {
                AddUnique(installList_, entry->path);
                if (changed) {
                    AddUnique(backupList_, entry->path);
                }
            } else {
                plans_[{entry->mod, entry->archive}].added += entry->size;
            }
        }
    }
    for (const CManifestEntry* entry : sets.obsolete) {
        if (skipped(entry)) {
            continue;
        }
        if (entry->archive.empty()) {
            AddUnique(backupList_, entry->path);
        } else {
            plans_[{entry->mod, entry->archive}].obsolete += entry->size;
        }
    }
    for (const CManifestEntry* entry : sets.unchanged) {
        if (!skipped(entry) && !entry->archive.empty()) {
            plans_[{entry->mod, entry->archive}].kept += entry->size;
        }
    }
    for (auto& [pair, plan] : plans_) {
        PlanArchive(pair, plan, writePlan);
    }

    // Each rebuilt archive is allocated once at about its final size.
    for (const auto& [key, entry] : writePlan) {
        if (entry->archive.empty()) {
            continue;
        }
        uint64_t bytes = CZipWriter::GetEntryOverhead(entry->path);
        const uint64_t framing = CCompressedFile::kGzipOverhead + (entry->HasFlag(CManifestEntry::kEncrypted) ? 16 : 0);
        bytes += entry->size > framing ? entry->size - framing : 0;
        writer_.AddEstimate(CUpdateWriter::ArchiveKey(entry->mod, entry->archive), bytes);
    }

    // An interrupted run of this build left temporary archives: what they hold is
    // neither fetched nor written again.
    for (const auto& [pair, plan] : plans_) {
        if (!plan.rebuildBase && !plan.patchRebuilt) {
            continue;
        }
        if (writer_.ResumeArchive(pair.first, pair.second, plan.rebuildBase) == nullptr) {
            continue;
        }
        for (auto it = writePlan.begin(); it != writePlan.end();) {
            const CManifestEntry* entry = it->second;
            if (entry->mod == pair.first && entry->archive == pair.second && writer_.HoldsEntry(*entry)) {
                downloadPlan.erase(it->first);
                it = writePlan.erase(it);
            } else {
                ++it;
            }
        }
    }
    // So are the finished temporary loose files it left.
    for (auto it = downloadPlan.begin(); it != downloadPlan.end();) {
        if (it->second->archive.empty() && HasIntactTemporaryFile(*it->second)) {
            writePlan.erase(it->first);
            it = downloadPlan.erase(it);
        } else {
            ++it;
        }
    }

    std::set<CHash160> fetching;
    for (const auto& [key, entry] : downloadPlan) {
        // One transfer per content: the writer writes it for every entry that waits.
        if (fetching.insert(entry->hash).second) {
            uint32_t checksum = entry->checksum.GetValue();
            downloader_.AddFile(entry->hash, checksum, entry->size, entry->HasFlag(CManifestEntry::kEncrypted));
        }
        writer_.AddPending(entry->hash, entry);
        writePlan.erase(key);
    }
    std::set<CHash160> extracting;
    for (const auto& [key, entry] : writePlan) {
        if (extracting.insert(entry->hash).second && fetching.count(entry->hash) == 0) {
            archives_.QueueExtract(entry);
        }
        writer_.AddPending(entry->hash, entry);
    }

    for (const auto& [pair, plan] : plans_) {
        if (!plan.rebuildBase && !plan.patchRebuilt) {
            continue;
        }
        if (writer_.GetArchive(pair.first, pair.second, plan.rebuildBase) == nullptr) {
            Fail("Unable to get archive", false);
            return;
        }
        for (const std::string& path : plan.deletionMarkers) {
            if (!writer_.AddDeletionMarker(pair.first, pair.second, path)) {
                Fail("Error adding file to archive", false);
                return;
            }
        }
    }
    Log("Installing: " + std::to_string(downloadPlan.size()) + " files to fetch, " +
        std::to_string(writePlan.size()) + " kept files to copy, " + std::to_string(plans_.size()) + " archives");
}

void CUpdateController::PlanArchive(const std::pair<std::string, std::string>& pair, SArchivePlan& plan,
                                    std::map<std::string, const CManifestEntry*>& writePlan) {
    const std::string& mod = pair.first;
    const std::string& archive = pair.second;
    const std::string base = mod + "/" + archive + "0" + CArchiveSet::kArchiveExtension;
    const std::string patch = mod + "/" + archive + "1" + CArchiveSet::kArchiveExtension;
    const CEntrySets& sets = fileCheck_.GetSets();
    auto inPair = [&](const CManifestEntry* entry) {
        return entry->mod == mod && entry->archive == archive && !entry->HasFlag(CManifestEntry::kUpdater);
    };
    auto keyOf = [](const CManifestEntry& entry) { return entry.mod + ":" + entry.archive + ":" + entry.path; };

    if (plan.added == 0 && plan.obsolete == 0) {
        return;
    }
    if (plan.added == 0 && plan.kept == 0) {
        // Only removals and nothing kept: both archives go.
        AddUnique(backupList_, base);
        AddUnique(backupList_, patch);
        plan.rebuildBase = false;
        return;
    }
    const CPath patchPath = CArchiveSet::GetArchivePath(gameFolder_, mod, archive, 1);
    const uint64_t patchSize = CFileManager::Get().GetFileSize(patchPath);
    if (!forceCompaction_ && !writer_.NeedsCompaction(mod, archive) &&
        patchSize + plan.added + plan.obsolete <= update_size::kCompactionThreshold) {
        plan.rebuildBase = false;
        plan.patchRebuilt = true;
        AddUnique(backupList_, patch);
        AddUnique(installList_, patch);
        std::set<std::string> removed;
        std::set<std::string> live;
        const CZipReader reader(patchPath, true);
        if (reader.IsOpen()) {
            std::vector<std::string> names;
            reader.GetFileNames(names);
            const std::string prefix = CArchiveSet::kDeletedPrefix;
            for (const std::string& name : names) {
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    removed.insert(name.substr(prefix.size()));
                } else {
                    live.insert(name);
                }
            }
        }
        // A path that comes back loses its marker.
        for (const auto* list : {&sets.missing, &sets.changed}) {
            for (const CManifestEntry* entry : *list) {
                if (inPair(entry)) {
                    removed.erase(entry->path);
                }
            }
        }
        plan.deletionMarkers.assign(removed.begin(), removed.end());
        for (const CManifestEntry* entry : sets.obsolete) {
            if (inPair(entry)) {
                plan.deletionMarkers.push_back(entry->path);
                live.erase(entry->path);
            }
        }
        // The kept files of the old patch archive move into the new one.
        for (const CManifestEntry* entry : sets.unchanged) {
            if (inPair(entry) && live.count(entry->path) != 0) {
                writePlan[keyOf(*entry)] = entry;
            }
        }
        return;
    }
    // Compaction: one new base archive with everything, and no patch archive.
    plan.rebuildBase = true;
    AddUnique(backupList_, base);
    AddUnique(installList_, base);
    AddUnique(backupList_, patch);
    for (const CManifestEntry* entry : sets.unchanged) {
        if (inPair(entry)) {
            writePlan[keyOf(*entry)] = entry;
        }
    }
}

// ---- The end of a phase: swapping the files in ------------------------------------------

std::string CUpdateController::SystemPathOf(const std::string& name) const {
    return (gameFolder_ + "/" + name).GetSystemPathString();
}

std::string CUpdateController::GetProgramPath() const {
    return programPath_.empty() ? CSystem::GetProgramPath() : programPath_;
}

std::string CUpdateController::GetProgramRelativePath() const {
    const std::string program = GetProgramPath();
    std::string folder = gameFolder_.GetSystemPathString();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    if (folder.empty() || program.size() <= folder.size() + 1 || program.compare(0, folder.size(), folder) != 0 ||
        program[folder.size()] != '/') {
        return std::string();
    }
    return program.substr(folder.size() + 1);
}

std::string CUpdateController::GetOldProgramCopyPath() const {
    return GetProgramPath() + kOldProgramSuffix;
}

std::string CUpdateController::GetGameClientPath() const {
    const std::string program = GetProgramPath();
    const size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/" + kGameClientName;
}

CPath CUpdateController::GetSwapJournalPath() const {
    return CSwapJournal::GetPath(gameFolder_);
}

bool CUpdateController::WaitForGameClients(bool& waited) {
    const std::string client = GetGameClientPath();
    waited = false;
    for (;;) {
        if (CSystem::FindProcessesByProgram(client).empty()) {
            return true;
        }
        waited = true;
        if (CSystem::ShowMessageBox("", kGameRunningText, CSystem::kMessageBoxRetryCancel)) {
            Fail(kUpdateControllerCanceledText, false);
            return false;
        }
    }
}

void CUpdateController::Finish() {
    // Every archive is complete and closed before anything moves.
    const bool closed = writer_.CloseAll();
    archives_.CloseAll();
    if (!closed) {
        Fail(kArchiveCloseError, false);
        return;
    }
    if (state_ == kStateUpdatingUpdater) {
        FinishSelfUpdate();
    } else {
        FinishGameFiles();
    }
}

void CUpdateController::FinishSelfUpdate() {
    const std::string oldCopy = GetOldProgramCopyPath();
    if (PathExists(oldCopy) && !CSystem::DeleteFile(oldCopy)) {
        Fail("Failed to delete " + oldCopy + ": " + CSystem::GetLastErrorText(), false);
        return;
    }
    std::vector<std::string> moved;
    if (!swap_.Swap(manifest_.version, backupList_, installList_, moved)) {
        return;
    }
    swap_.DeleteBackups(moved, GetProgramRelativePath(), oldCopy);
    BuildRestartList();
    Log("Updater updated.");
    state_ = kStateComplete;
}

void CUpdateController::FinishGameFiles() {
    bool waited = false;
    if (!WaitForGameClients(waited)) {
        return;
    }
    // A game client that was just closed may still be letting go of its files; when
    // none ran there is nothing to wait for.
    if (waited) {
        CSystem::Sleep(kGameCloseWaitMilliseconds);
    }
    std::vector<std::string> moved;
    if (!swap_.Swap(manifest_.version, backupList_, installList_, moved)) {
        return;
    }
    swap_.DeleteBackups(moved, std::string(), std::string());
    // The resume data goes before the version file says the update is done: once it
    // does, no later run would clear it. A crash in between costs one download of the
    // manifest.
    CFileManager::Get().DeleteDirectory(gameFolder_ + "/" + kUpdateControllerResumeFolder);

    const CPath manifestPath = gameFolder_ + "/" + installed_.product + ".manifest";
    if (!manifest_.SaveToFile(manifestPath)) {
        Fail("Failed to save " + manifestPath.GetSystemPathString(), false);
        return;
    }
    VM_FAULT_POINT("finish.manifest_saved");
    const CPath versionPath = gameFolder_ + "/" + installed_.product + ".version";
    if (!manifest_.WriteVersionXML(versionPath)) {
        Fail("Failed to save " + versionPath.GetSystemPathString(), false);
        return;
    }
    VM_FAULT_POINT("finish.version_saved");
    Log("Update complete.");
    state_ = kStateComplete;
}

void CUpdateController::BuildRestartList() {
    const SAccountOptions& account = GetAccountOptions();
    CUpdater* updater = CUpdater::GetInstance();
    std::vector<std::string> list = {
        GetProgramPath(),
        "-noupdate",
        "-noconfig",
        "-accountID",
        account.accountID,
        "-sessionKey",
        account.sessionKey,
        "-authService",
        account.authService,
        "-authClientType",
        account.authClientType,
        "-lang",
        updater != nullptr ? updater->GetLanguage() : std::string(),
        "-resume",
        mode_ == kModeUpdate ? "update" : "quickrepair",
        manifest_.version,
        BuildArgumentString(updater != nullptr ? updater->GetLaunchList() : std::vector<std::string>()),
    };
    // The new updater must ask the same version service as this one: the settings this
    // run was started with go along.
    if (const CCore* core = CCore::GetInstance(); core != nullptr && !core->autoExec.empty()) {
        list.push_back("-autoexec");
        list.push_back(core->autoExec);
    }
    restartList_ = list;
    if (updater != nullptr) {
        updater->SetLaunchList(list);
    }
}

// ---- Frame ------------------------------------------------------------------------------

bool CUpdateController::IsTransferWorkDone() const {
    return decryptionQueue_.IsEmpty() && downloader_.IsIdle() && writer_.IsQueueEmpty() &&
           archives_.IsExtractQueueEmpty();
}

void CUpdateController::StateStep(uint64_t deadlineMilliseconds) {
    // The passes over the manifest work until the frame's budget is spent, so that a
    // manifest of many entries does not need as many frames.
    const uint64_t deadlineMicros = deadlineMilliseconds * 1000;
    switch (state_) {
        case kStateCheckingFiles:
            if (fileCheck_.CheckSome(deadlineMicros)) {
                BeginInstall();
            }
            break;
        case kStateUpdatingUpdater:
        case kStateInstalling:
            if (IsTransferWorkDone()) {
                Finish();
            }
            break;
        case kStatePreparing:
            if (fileCheck_.PrepareSome(deadlineMicros)) {
                InstallFiles();
            }
            break;
        default:
            break;
    }
}

void CUpdateController::Frame() {
    if (state_ < kStateRetrievingManifest || state_ > kStateInstalling) {
        return;
    }
    if (state_ == kStateRunningRuntimeInstaller) {
        // Only reached if the update is made to wait for the runtime installer.
        if (runtimeInstaller_ == nullptr || runtimeInstaller_->HasExited()) {
            if (runtimeInstaller_ != nullptr && runtimeInstaller_->GetExitCode() != 0) {
                Fail("Failed to install vcredist", false);
                return;
            }
            state_ = kStateInstalling;
            runtimeInstaller_.reset();
        }
        return;
    }
    const uint64_t start = Now();
    while (IsBusy()) {
        // Ended transfers are settled and new ones started on every pass: the transfer
        // thread never waits for the rest of the frame's work.
        downloader_.Frame();
        if (!IsBusy()) {
            break;
        }
        decryptionQueue_.DecryptStep(*this);
        if (!IsBusy()) {
            break;
        }
        archives_.ExtractStep();
        if (!IsBusy()) {
            break;
        }
        writer_.WriteStep();
        if (!IsBusy()) {
            break;
        }
        StateStep(start + kFrameBudgetMilliseconds);
        if (Now() - start >= kFrameBudgetMilliseconds) {
            break;
        }
        // Work that is waiting goes on while the budget lasts; downloads move on between frames.
        if (state_ == kStatePreparing || state_ == kStateCheckingFiles || !archives_.IsExtractQueueEmpty() ||
            writer_.HasReadyWork() || !decryptionQueue_.IsEmpty()) {
            continue;
        }
        break;
    }
}

// ---- Status ---------------------------------------------------------------------------

std::string CUpdateController::GetStatusText() const {
    switch (state_) {
        case kStateRetrievingManifest: return "retrieving_manifest";
        case kStateCheckingFiles: return "checking_files";
        case kStateUpdatingUpdater: return "updating_updater";
        case kStateRunningRuntimeInstaller: return "running vcredist";
        case kStatePreparing: return "retrieving_manifest";
        case kStateInstalling:
            if (!downloader_.IsIdle()) {
                return "downloading_files";
            }
            return decryptionQueue_.IsEmpty() ? "installing_files" : "decrypting_files";
        case kStateComplete: return "update_complete";
        case kStateCanceled: return "update_canceled";
        case kStateFailed: return "update_error";
        default: return "unknown";
    }
}

float CUpdateController::GetProgress() const {
    if (state_ == kStateCheckingFiles) {
        return fileCheck_.GetCheckProgress();
    }
    if (!downloader_.IsIdle()) {
        const uint64_t expected = downloader_.GetBytesExpected();
        return expected == 0 ? 0.0f
                             : static_cast<float>(static_cast<double>(downloader_.GetBytesReceived()) /
                                                  static_cast<double>(expected));
    }
    const uint64_t toWrite = writer_.GetBytesToWrite();
    return toWrite == 0 ? 0.0f
                        : static_cast<float>(static_cast<double>(writer_.GetBytesWritten()) /
                                             static_cast<double>(toWrite));
}

// ---- Files from the workers -------------------------------------------------------------

void CUpdateController::QueueDecrypt(const CHash160& digest, std::unique_ptr<IBuffer> data) {
    decryptionQueue_.Push(digest, std::move(data));
    if (!IsBusy()) {
        // Nothing decrypts it any more: it waits as an ".aes" file for the next run.
        decryptionQueue_.SaveEncryptedDownloads(gameFolder_);
    }
}

void CUpdateController::QueueDecryptStored(const CHash160& digest, const CPath& path) {
    decryptionQueue_.PushStored(digest, path);
}

void CUpdateController::OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) {
    // Only the manifest's own digest is the manifest: a file that an earlier run fetched
    // whole is handed over at once, while the manifest is still being read.
    if (state_ == kStateRetrievingManifest && digest == manifestDigest_) {
        OnManifestDownloaded(digest, std::move(file));
        return;
    }
    if (file == nullptr) {
        return;
    }
    if (!IsBusy()) {
        KeepDownload(digest, *file);
        return;
    }
    writer_.Queue(digest, std::move(file), false);
}

void CUpdateController::KeepDownload(const CHash160& digest, const CCompressedFile& file) {
    const CBufferView image = file.GetGzipImage();
    if (image.GetSize() == 0) {
        return;
    }
    CHash32 crc;
    crc.ComputeCRC32(image.GetData(), image.GetSize());
    const bool served = std::any_of(manifest_.entries.begin(), manifest_.entries.end(), [&](const CManifestEntry& e) {
        return e.hash == digest && e.checksum == crc && (e.size == 0 || e.size == image.GetSize());
    });
    if (!served) {
        return;
    }
    const CPath path = CUpdateDownloader::GetResumeBase(gameFolder_, digest) + ".part";
    // A torn file would be taken up as the start of the download: it is written whole or not at all.
    if (!CFileManager::Get().WriteFileAtomically(path, image.GetData(), image.GetSize())) {
        LOG_LINE << "CUpdateController - could not keep " << path.GetSystemPathString() << kEndLine;
    }
}

void CUpdateController::OnFileStored(const CHash160& digest, const CPath& path) {
    if (state_ == kStateRetrievingManifest && digest == manifestDigest_) {
        IUpdateOwner::OnFileStored(digest, path);
        return;
    }
    // A decrypted download is a copy: its encrypted file is what a next run takes up.
    const bool copy = path.GetSystemPathString() !=
                      (CUpdateDownloader::GetResumeBase(gameFolder_, digest) + ".part").GetSystemPathString();
    if (!IsBusy()) {
        if (copy) {
            CFileManager::Get().DeleteFile(path);
        }
        return;
    }
    writer_.QueueStored(digest, path, copy);
}

std::shared_ptr<CPartProgress> CUpdateController::FollowPart(const CHash160& digest, const CPath& path,
                                                             bool encrypted) {
    if (state_ == kStateRetrievingManifest || !IsBusy()) {
        return nullptr;
    }
    return writer_.FollowPart(digest, path, encrypted ? &decryptionQueue_.GetKey() : nullptr);
}

void CUpdateController::OnKeptFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) {
    if (!IsBusy() || file == nullptr) {
        return;
    }
    writer_.Queue(digest, std::move(file), true);
}

// ---- Cancel, failure, log -----------------------------------------------------------------

void CUpdateController::StopWork(EWaitingWrites waitingWrites) {
    stopping_ = true;
    // The checking pass's workers read through the archive set's archives: they are
    // stopped and waited for before the archives are closed.
    fileCheck_.StopCheck();
    downloader_.Cancel();
    decryptionQueue_.SaveEncryptedDownloads(gameFolder_);
    archives_.Clear();
    // What is written stays in the temporary files for the next run. A cancelled update
    // writes the files that wait for the writer first, so the next run need not fetch
    // them again; a failed one drops them.
    if (waitingWrites == EWaitingWrites::kWrite) {
        writer_.Flush();
    } else {
        writer_.Clear();
    }
    backupList_.clear();
    installList_.clear();
    stopping_ = false;
}

void CUpdateController::Cancel(bool notify) {
    if (!IsBusy()) {
        return;
    }
    StopWork(EWaitingWrites::kWrite);
    // A waiting file that could not be written has failed the update (and told the
    // updater object so).
    if (state_ == kStateFailed) {
        return;
    }
    state_ = kStateCanceled;
    if (notify) {
        NotifyUpdateFailed();
    }
}

void CUpdateController::Fail(const std::string& text, bool fromExtraction) {
    PostEvent(IsFirstRun() ? "updater/first_run_update_fail" : "updater/update_fail", text);
    if (state_ == kStateFailed) {
        return;
    }
    Log("Updater Error: " + text);
    // A failure while the work stops (a waiting file that cannot be written) leaves the
    // rest of the stop to the stop under way.
    if (IsBusy() && !stopping_) {
        StopWork(EWaitingWrites::kDrop);
    }
    state_ = kStateFailed;
    errorText_ = text;
    if (mode_ != kModeUpdate || !fromExtraction) {
        NotifyUpdateFailed();
    }
}

void CUpdateController::NotifyUpdateFailed() {
    if (CUpdater* updater = CUpdater::GetInstance()) {
        updater->OnUpdateFailed(mode_, installed_);
    }
}

void CUpdateController::Log(const std::string& text) {
    if (updateLog_.IsOpen()) {
        updateLog_ << text << kEndLine;
        updateLog_.Flush();
    }
    LOG_LINE << text << kEndLine;
}
