#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "launcher/c_stringtable.h"
#include "launcher/update/c_versioninfo.h"
#include "net/c_masterrequestmanager.h"

class CCvarBool;
class CCvarString;
class CJSONValue;
class CMasterRequest;
class CUpdateController;

// What a version reply's "manifest" object says about the newest build.
struct SVersionReply {
    std::string version;  // "major.minor.micro.hotfix" as the reply gave the parts
    CHash160 manifestHash;
    CHash32 containerChecksum;
    std::string downloadHost;  // the base text of the download host, empty when not given
};

// The launcher's updater: reads the local version file, asks the channel's version service
// whether a newer build exists, starts the update when one is due, and hands its launch
// list to the system layer when nothing is left to do.
class CUpdater {
public:
    static constexpr int32_t kModeUpdate = 0;
    static constexpr int32_t kModeQuickRepair = 1;
    static constexpr int32_t kModeRepair = 2;
    static constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

    // Builds the updater in static storage the first time; later calls return it.
    static CUpdater& CreateInstance();
    static CUpdater* GetInstance();

    CUpdater();
    ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Reads "<folder>/<product>.version" (and notes an override file), then asks the version
    // service. Does nothing while an update runs. The branch does not reach the request,
    // which carries the channel.
    void CheckForUpdate(const std::string& product, const CPath& folder, const std::string& branch, int32_t mode);
    // Sends the version request; with start false the reply is only checked for errors.
    void RequestManifest(const CVersionInfo& info, const CPath& folder, bool start, int32_t mode);
    // The version request's completion.
    void OnManifestReply(CMasterRequest* request, const CVersionInfo& info, const CPath& folder, bool start,
                         int32_t mode);
    // Starts the update of the build the reply named.
    void CreateController(const CVersionInfo& info, const CPath& folder, const CHash160& manifestHash,
                          const CHash32& containerChecksum, const std::vector<std::string>& hosts, int32_t mode);
    // Per-frame step: finished requests, the update, the retry deadline.
    void Frame();
    // Gives a non-empty launch list to the system layer and ends the loop with exit code 0.
    void HandOverLaunchList();
    // Makes the following requests and replies log in detail.
    void OnUpdateFailed(int32_t mode, const CVersionInfo& info);
    void CancelUpdate();
    // Deletes the update; one still at work stops in order first (what was downloaded
    // stays for the next run).
    void DeleteController();
    bool HasController() const { return controller_ != nullptr; }
    // The running update, or null.
    CUpdateController* GetController() const { return controller_.get(); }
    // The update's progress fraction; 0 before any update, and where the last one stood
    // once it was canceled or failed.
    float GetProgress() const;
    // The update's status word; "unknown" before any update, the last one's final word
    // ("update_canceled", "update_error") once it was canceled or failed, and
    // "update_error" from the moment the update error box shows.
    std::string GetStatusWord() const;
    // The update error box is about to show: the status reads "update_error" from now on
    // (the box ends the run).
    void OnUpdateErrorShown();
    // After a failed update: the launch list is started anyway once the retry delay has
    // passed (no deadline without a retry delay).
    void StartRetryDeadline();
    // After a failed update without a retry delay: the launcher window stays until the user
    // closes it, but with no window open nobody can, so the run ends with
    // kUpdateFailedExitCode and nothing is started.
    void EndRunWithoutWindow();

    std::vector<std::string>& GetLaunchList() { return launchList_; }
    void SetLaunchList(const std::vector<std::string>& list) { launchList_ = list; }
    int32_t GetRetryDelay() const { return retryDelay_; }
    void SetRetryDelay(int32_t seconds) { retryDelay_ = seconds; }
    uint32_t GetDeadline() const { return deadline_; }
    const std::string& GetLanguage() const { return language_; }
    // Reads base + "_" + language + ".str" as the display texts; when it holds no entry,
    // the "en" table instead. The language becomes that of the table that loaded (empty
    // when none did).
    void LoadStringTable(const std::string& language, const std::string& base);
    const CStringTable& GetStringTable() const { return stringTable_; }
    void SetLanguage(const std::string& language) { language_ = language; }
    int32_t GetOverrideFlag() const { return overrideFlag_; }
    CMasterRequestManager::RequestList& GetWaitList() { return waitList_; }
    // The tag of the version requests in the wait list.
    const void* GetVersionRequestTag() const { return &versionRequestTag_; }

private:
    // Reacts to the update's state: drives it while busy, deletes it once it has ended.
    void FrameController();

    CMasterRequestManager::RequestList waitList_;
    std::unique_ptr<CUpdateController> controller_;
    // What the status line shows once the controller is gone: the launcher window stays
    // until the user closes it and must tell how the update ended.
    std::string endedStatusWord_;
    float endedProgress_ = 0.0f;
    float lastProgress_ = 0.0f;  // the running update's progress at its last frame
    bool errorShown_ = false;
    std::vector<std::string> launchList_;
    int32_t retryDelay_ = -1;
    uint32_t deadline_ = kNoDeadline;
    std::string language_;
    CStringTable stringTable_;
    int32_t overrideFlag_ = 0;
    char versionRequestTag_ = 0;
};

// Reads a version reply's "manifest" object. The reply comes from outside: every member
// must have the expected type and form (numbers for the version parts, 40 hex digits for
// the hash, up to 8 hex digits for the checksum, an http or https address for the download
// host). False with the reason in error otherwise. Missing members stay empty.
bool ReadVersionReply(const CJSONValue& manifest, SVersionReply& out, std::string& error);
// "?branch=" + the channel.
std::string BuildVersionQuery();
// The game's user folder beside the updater's ("<documents>/Rathen/game/"), empty when the
// user folder is not the updater's.
std::string GetGameUserFolder();
// The game user folder of an updater user folder.
std::string GameUserFolderOf(const std::string& updaterUserFolder);
// After a finished update: a UTF-16 "startup.cfg" becomes UTF-8 with LF line ends and the
// game's caches "filecache" and "luadata" go.
void ConvertGameConfig();
// The same in the given folder (ends with '/').
void ConvertGameConfigIn(const std::string& folder);
// Adds CheckForUpdate, Repair, ForceUpdate, CancelUpdate, RequestManifest and
// RestartClient to the console.
void RegisterUpdaterCommands();
// Adds the version service's address cvars to the console.
void RegisterUpdaterCvars();

// The version service's address ("host[:port]") and whether it is reached over HTTPS.
extern CCvarString launcher_versionServiceAddress;
extern CCvarBool launcher_versionServiceSecure;
