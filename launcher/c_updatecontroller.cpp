#include "launcher/c_updatecontroller.h"

#include <chrono>

#include "core/c_core.h"
#include "core/c_system.h"
#include "foundation/c_buffer.h"
#include "foundation/c_compressedfile.h"
#include "foundation/c_filemanager.h"
#include "foundation/c_logline.h"
#include "launcher/c_appcore.h"
#include "launcher/c_updater.h"
#include "launcher/manifest_fetch.h"

namespace {

// The work that follows the preparation pass (installing into the archives, compaction)
// and the end of an update (self-update, saving the manifest and version files) is not in
// this build yet: an update that reaches it stops with this text instead of waiting forever.
constexpr const char* kInstallingNotBuilt = "installing is not built yet";
constexpr const char* kFinishingNotBuilt = "finishing an update is not built yet";

// Until installing exists, an update that gets that far ends the run with exit code 1
// instead of leaving a program without a window waiting for nothing.
void EndUnfinishedRun() {
    if (CSystem* system = CCore::GetSystem()) {
        system->SetQuit(true, 1);
    }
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
      clock_(clock ? std::move(clock) : Clock(FrameworkMilliseconds)) {
    CFileManager& files = CFileManager::Get();
    const CPath resumeFolder = gameFolder_ + "/updater_resume_data";
    if (!files.DirectoryExists(resumeFolder)) {
        files.CreateDirectory(resumeFolder);
    }
}

// The members free themselves; a runtime installer that still runs is ended by its CProcess.
CUpdateController::~CUpdateController() = default;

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
    state_ = kStateRetrievingManifest;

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
    bytesWritten_ = 0;
    bytesToWrite_ = 0;
    if (CheckUpdaterFiles()) {
        StartWriterPhase();
        return true;
    }
    return false;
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

bool CUpdateController::CheckUpdaterFiles() {
    // Not built yet: the self-update needs the writer. No updater file is queued, so the
    // update goes on to the preparation pass and stops where installing would begin.
    selfUpdated_ = false;
    return false;
}

void CUpdateController::StartWriterPhase() {
    state_ = kStateUpdatingUpdater;
    Fail(kInstallingNotBuilt, false);
    EndUnfinishedRun();
}

void CUpdateController::InstallFiles() {
    // Not built yet: the missing and changed entries would be queued for download here
    // and the archives that receive them planned (state 6).
    Fail(kInstallingNotBuilt, false);
    EndUnfinishedRun();
}

void CUpdateController::Finish() {
    // Not built yet: moving the new files into place and saving the manifest and version
    // files would happen here (state 7).
    Fail(kFinishingNotBuilt, false);
    EndUnfinishedRun();
}

void CUpdateController::WriteStep() {
    if (writeQueue_.empty()) {
        return;
    }
    // Not built yet: the writer takes the oldest ready file here.
    Fail(kInstallingNotBuilt, false);
    EndUnfinishedRun();
}

// ---- Frame ------------------------------------------------------------------------------

bool CUpdateController::IsTransferWorkDone() const {
    return decryptionQueue_.IsEmpty() && downloader_.IsIdle() && writeQueue_.empty() &&
           archives_.IsExtractQueueEmpty();
}

void CUpdateController::StateStep() {
    switch (state_) {
        case kStateCheckingFiles:
            // One entry per step, so the check shows its progress frame by frame.
            if (fileCheck_.CheckSome(0)) {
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
            if (fileCheck_.PrepareSome(0)) {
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
    downloader_.Frame();
    const uint64_t start = Now();
    while (IsBusy()) {
        decryptionQueue_.DecryptStep(*this);
        if (!IsBusy()) {
            break;
        }
        archives_.ExtractStep();
        if (!IsBusy()) {
            break;
        }
        WriteStep();
        if (!IsBusy()) {
            break;
        }
        StateStep();
        if (Now() - start >= kFrameBudgetMilliseconds) {
            break;
        }
        if (state_ == kStatePreparing || !archives_.IsExtractQueueEmpty()) {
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
    return bytesToWrite_ == 0
               ? 0.0f
               : static_cast<float>(static_cast<double>(bytesWritten_) / static_cast<double>(bytesToWrite_));
}

// ---- Files from the workers -------------------------------------------------------------

void CUpdateController::QueueDecrypt(const CHash160& digest, std::unique_ptr<IBuffer> data) {
    decryptionQueue_.Push(digest, std::move(data));
}

void CUpdateController::OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) {
    if (state_ == kStateRetrievingManifest) {
        OnManifestDownloaded(digest, std::move(file));
        return;
    }
    if (!IsBusy()) {
        return;
    }
    writeQueue_.emplace_back(digest, std::move(file));
}

// ---- Cancel, failure, log -----------------------------------------------------------------

void CUpdateController::StopWork() {
    downloader_.Cancel();
    decryptionQueue_.SaveEncryptedDownloads(gameFolder_);
    archives_.Clear();
    // Without the writer nothing of the write queue can be kept.
    writeQueue_.clear();
    backupList_.clear();
    installList_.clear();
}

void CUpdateController::Cancel(bool notify) {
    if (!IsBusy()) {
        return;
    }
    StopWork();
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
    if (IsBusy()) {
        StopWork();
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
