#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/documents/c_manifest.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/hashes/c_hash160.h"
#include "launcher/update/c_archiveset.h"
#include "launcher/update/c_decryptionqueue.h"
#include "launcher/update/c_filecheck.h"
#include "launcher/update/c_swapjournal.h"
#include "launcher/update/c_updatedownloader.h"
#include "launcher/update/c_updatewriter.h"
#include "launcher/update/c_versioninfo.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/own_file_digests.h"
#include "system/c_process.h"

class CBuffer;
class CCompressedFile;

// Carries one update of the game folder from the version check's decision to the new
// build, a failure or a cancellation, in steps that share a time budget per frame.
class CUpdateController : public IUpdateOwner {
public:
    enum EState : int32_t {
        kStateUnknown = 0,
        kStateRetrievingManifest = 1,
        kStateCheckingFiles = 2,
        kStateUpdatingUpdater = 3,
        kStateRunningRuntimeInstaller = 4,
        kStatePreparing = 5,
        kStateInstalling = 6,
        kStateComplete = 7,
        kStateCanceled = 8,
        kStateFailed = 9,
    };

    static constexpr int32_t kModeUpdate = 0;
    static constexpr int32_t kModeQuickRepair = 1;
    static constexpr int32_t kModeRepair = 2;

    // How long the work steps of one frame may run, in milliseconds.
    static constexpr uint64_t kFrameBudgetMilliseconds = 30;

    // Milliseconds of a monotonic clock; the frame budget is measured with it.
    using Clock = std::function<uint64_t()>;

    // Without a clock the framework's millisecond clock is used.
    CUpdateController(const CVersionInfo& installed, const CPath& gameFolder, int32_t mode, Clock clock = Clock());
    ~CUpdateController() override;
    CUpdateController(const CUpdateController&) = delete;
    CUpdateController& operator=(const CUpdateController&) = delete;

    // When set, the update leaves the updater's own files alone (a branch override is in use).
    void SetSelfUpdateDisabled(bool disabled) { selfUpdateDisabled_ = disabled; }

    // Opens the update log and takes the manifest from the cache or queues its download.
    void Start(const CHash160& manifestDigest, uint32_t& containerChecksum);
    // Appends a download host; transfers begin in the next Frame.
    void AddDownloadHost(const std::string& base);
    // Runs the update's steps for up to the frame budget.
    void Frame();

    std::string GetStatusText() const;
    float GetProgress() const;

    // Stops the update (nothing in a final state); with notify the updater object is told.
    void Cancel(bool notify);

    bool IsBusy() const { return state_ < kStateComplete; }
    bool IsComplete() const { return state_ == kStateComplete; }
    bool IsCanceled() const { return state_ == kStateCanceled; }
    bool IsFailed() const { return state_ == kStateFailed; }

    int32_t GetState() const { return state_; }
    int32_t GetMode() const { return mode_; }
    const std::string& GetErrorText() const { return errorText_; }
    const std::string& GetManifestVersion() const { return manifest_.version; }
    const CManifest& GetManifest() const { return manifest_; }
    bool IsForceCompaction() const { return forceCompaction_; }
    bool IsInstallRuntime() const { return installRuntime_; }
    bool IsSelfUpdated() const { return selfUpdated_; }
    bool IsSelfUpdateDisabled() const { return selfUpdateDisabled_; }
    // The update log's path (game folder + "/" + product + "_update.log").
    CPath GetLogPath() const;

    // Applies every pre-update command meant for the installed build or a later one.
    void ApplyPreUpdateCommands();
    // Applies one pre-update command: "forcecompaction", "forcerepair" or "installvcredist".
    void ApplyCommand(const CManifest::Command& command);

    // IUpdateOwner.
    CPath GetGameFolder() const override { return gameFolder_; }
    void QueueDecrypt(const CHash160& digest, std::unique_ptr<IBuffer> data) override;
    // A large encrypted download is decrypted from its file, a piece per step.
    void QueueDecryptStored(const CHash160& digest, const CPath& path) override;
    // In state 1 the file is the manifest; in every other state it waits to be written. A
    // download that arrives after the update stopped stays for the next run (KeepDownload).
    void OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) override;
    // A large download waits to be written from its file; in state 1 it is read as the manifest.
    void OnFileStored(const CHash160& digest, const CPath& path) override;
    // Outside state 1 a large loose file is written while it arrives (decrypted on the way
    // when it comes encrypted).
    std::shared_ptr<CPartProgress> FollowPart(const CHash160& digest, const CPath& path, bool encrypted) override;
    // What the decryption queue and the writer hold of files that wait for them or are
    // being written.
    uint64_t GetBytesAwaitingWrite() const override {
        return decryptionQueue_.GetBytesHeld() + writer_.GetBytesHeld();
    }
    const CDecryptionQueue& GetDecryptionQueue() const { return decryptionQueue_; }
    // A kept file read back from the old archives or the game folder waits to be written.
    void OnKeptFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) override;
    // Ends the update: posts the failure event, logs, cancels, keeps the text, and tells
    // the updater object (not for an extraction failure during a plain update).
    void Fail(const std::string& text, bool fromExtraction) override;
    // One line of the update log, also a console log line.
    void Log(const std::string& text) override;

    CUpdateDownloader& GetDownloader() { return downloader_; }
    CUpdateWriter& GetWriter() { return writer_; }
    const std::vector<std::string>& GetBackupList() const { return backupList_; }
    const std::vector<std::string>& GetInstallList() const { return installList_; }
    // The program's own file; the framework's program path unless a test sets another.
    void SetProgramPath(const std::string& path) { programPath_ = path; }
    std::string GetProgramPath() const;
    // The program's path relative to the game folder ("bin/updater"); empty when the
    // program lies outside it.
    std::string GetProgramRelativePath() const;
    // The program path + ".bak.exe": where the replaced program is kept after a self-update.
    std::string GetOldProgramCopyPath() const;
    // The program's folder + "/vellmark.exe".
    std::string GetGameClientPath() const;
    // The command line that starts the new updater after a self-update.
    const std::vector<std::string>& GetRestartList() const { return restartList_; }
    // The record of a swap in progress: game folder + "/updater_resume_data/swap.journal".
    CPath GetSwapJournalPath() const;

    // Archive plan of one (mod, archive) pair: the byte counts that decide how it is rebuilt.
    struct SArchivePlan {
        uint64_t added = 0;
        uint64_t obsolete = 0;
        uint64_t kept = 0;
        bool rebuildBase = false;
        // Set when the patch archive is rebuilt.
        bool patchRebuilt = false;
        std::vector<std::string> deletionMarkers;
    };
    using ArchivePlanMap = std::map<std::pair<std::string, std::string>, SArchivePlan>;
    const ArchivePlanMap& GetArchivePlans() const { return plans_; }
    const CFileCheck& GetFileCheck() const { return fileCheck_; }

protected:
    // Tells the updater object that the update failed or was cancelled.
    virtual void NotifyUpdateFailed();

private:
    // The downloaded manifest: checked, stored for resumption, read, and the next phase chosen.
    void OnManifestDownloaded(const CHash160& digest, std::unique_ptr<CCompressedFile> file);
    // Reads a checked manifest text and chooses the next phase.
    void TakeManifest(const CBuffer& text);
    // Repairs check the game folder first.
    // Resets the counters and, when updater files changed, starts writing them before
    // anything else (true).
    bool StartUpdaterFilesFirst();
    void BeginRepair();
    // Plans the installation; with the runtime installer started on the way when asked.
    void BeginInstall();
    // Queues the updater's own files when they differ from the manifest; true when some do.
    bool CheckUpdaterFiles();
    // Turns the classified entries into downloads and archive rewrites.
    void InstallFiles();
    // Decides one archive's plan; fills the backup and install lists and the write plan.
    void PlanArchive(const std::pair<std::string, std::string>& pair, SArchivePlan& plan,
                     std::map<std::string, const CManifestEntry*>& writePlan);
    // A leftover temporary loose file of this version with the entry's content: it is
    // installed as it is instead of being fetched again.
    bool HasIntactTemporaryFile(const CManifestEntry& entry) const;
    // Ends a phase whose files are all written: swaps them into place.
    void Finish();
    void FinishSelfUpdate();
    void FinishGameFiles();
    // Blocks, with the Retry/Cancel box, while a game client runs; false on Cancel.
    // waited tells whether one was running.
    bool WaitForGameClients(bool& waited);
    void BuildRestartList();
    // game folder + "/" + name as a system path.
    std::string SystemPathOf(const std::string& name) const;
    // The work of one pass through the frame loop, by state.
    void StateStep(uint64_t deadlineMilliseconds);
    // What stopping does with the files that wait for the writer.
    enum class EWaitingWrites { kWrite, kDrop };
    // Cancels the workers and empties the lists, without telling anybody.
    void StopWork(EWaitingWrites waitingWrites);
    // Stores a whole download that came too late for this run as its finished ".part"
    // file, which the next run takes up without a transfer. Only the bytes as the hosts
    // serve them are kept (their CRC-32 is a manifest checksum of the digest).
    void KeepDownload(const CHash160& digest, const CCompressedFile& file);
    bool IsTransferWorkDone() const;
    uint64_t Now() const;

    // First: the workers below ask for the game folder while they are built, and may
    // log until they are gone.
    CPath gameFolder_;
    CVersionInfo installed_;
    CTextFile updateLog_;
    CDecryptionQueue decryptionQueue_;
    CUpdateDownloader downloader_;
    CArchiveSet archives_;
    CFileCheck fileCheck_;
    CManifest manifest_;
    CHash160 manifestDigest_;
    std::vector<std::string> backupList_;
    std::vector<std::string> installList_;
    int32_t state_ = kStateUnknown;
    std::string errorText_;
    int32_t mode_;
    bool forceCompaction_ = false;
    bool installRuntime_ = false;
    std::unique_ptr<CProcess> runtimeInstaller_;
    bool selfUpdateDisabled_ = false;
    bool selfUpdated_ = false;
    // Set while StopWork runs.
    bool stopping_ = false;
    CUpdateWriter writer_;
    ArchivePlanMap plans_;
    std::string programPath_;
    // The updater's own files, read while the manifest comes.
    COwnFileDigests ownFiles_;
    std::vector<std::string> restartList_;
    Clock clock_;
    // The swap of finished files into the game folder and its journal.
    CSwapJournal swap_{*this};
};
