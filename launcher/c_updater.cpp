/*
 * Runs the update from the version check to the hand-over of the launch list. CheckForUpdate reads
 * the installed version, RequestManifest asks the version service, and OnManifestReply checks the
 * answer and either hands over at once or has CreateController start a CUpdateController. Frame
 * has to be called again and again: it polls the waiting requests, steps the controller and, once
 * that has ended, deletes it and chooses between hand-over, retry deadline and ending the run.
 * Status word and progress outlive the controller in the ended values. A completed update also
 * converts the game's configuration from UTF-16 to UTF-8.
 */
#include "launcher/c_updater.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "core/c_core.h"
#include "foundation/documents/c_jsonvalue.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "launcher/analytics_session.h"
#include "launcher/c_appcore.h"
#include "launcher/channel_settings.h"
#include "launcher/update/c_decryptionqueue.h"
#include "launcher/update/c_updatecontroller.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "net/c_masterrequest.h"
#include "system/c_system.h"
#include "system/c_windowlist.h"

// The program's own version service; a test or staging service is chosen with
// "Set launcher_versionServiceAddress host:port" (for instance through -autoexec).
CCvarString launcher_versionServiceAddress("launcher_versionServiceAddress", "versions.vellmark.invalid");
// Read when a request is submitted, so a change counts from the next version request on.
CCvarBool launcher_versionServiceSecure("launcher_versionServiceSecure", true);

namespace {

constexpr const char* kVersionClientType = "windows/";
constexpr const char* kVersionService = "versions";
constexpr int32_t kVersionRequestRetries = 3;
// The product used by CheckForUpdate and Repair when they get no argument, and by ForceUpdate in
// every case.
constexpr const char* kUpdaterDefaultProduct = "vellmark";

// Bounds on the reply's texts: the version parts are numbers, the host one address.
constexpr size_t kMaxVersionPartLength = 16;
constexpr size_t kMaxHostLength = 2048;

// The instance is built in this static storage with placement new, so the language runs no
// destructor for it at program exit.
alignas(CUpdater) unsigned char g_updaterStorage[sizeof(CUpdater)];
CUpdater* g_updater = nullptr;

// Empty text passes, so callers test for it themselves. The cast is needed because isxdigit is
// undefined for negative char values.
bool IsHexText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

// One version part as text: a JSON number, or a string of an optional sign and digits.
bool ReadVersionPart(const CJSONValue& manifest, const char* name, std::string& out, std::string& error) {
    out.clear();
    const CJSONValue* value = manifest.FindMember(name);
    // A missing part is no error: out stays empty and the caller joins it as it is.
    if (value == nullptr || value->IsNull()) {
        return true;
    }
    if (value->GetType() == CJSONValue::TYPE_INT) {
        out = value->AsString();
        return true;
    }
    if (value->GetType() == CJSONValue::TYPE_STRING) {
        const std::string text = value->AsString();
        // Index of the first digit: 1 for "-12", 0 for "12". A lone sign or an empty text fails
        // the size test below, and the length limit counts the sign too.
        const size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        if (text.size() > digits && text.size() <= kMaxVersionPartLength &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            out = text;
            return true;
        }
    }
    error = std::string("\"") + name + "\" is not a version number";
    return false;
}

// A string member; missing or null gives the empty text.
bool ReadStringMember(const CJSONValue& manifest, const char* name, std::string& out, std::string& error) {
    out.clear();
    const CJSONValue* value = manifest.FindMember(name);
    if (value == nullptr || value->IsNull()) {
        return true;
    }
    if (value->GetType() != CJSONValue::TYPE_STRING) {
        error = std::string("\"") + name + "\" is not a text";
        return false;
    }
    out = value->AsString();
    return true;
}

// The launcher hands the game nothing but a copy of the launch list; a failed version
// request must not leave the game running on old files, so it ends the run (error box).
void FailVersionRequest(CUpdater& updater, const std::string& reason, int32_t code, bool start, int32_t mode,
                        const CVersionInfo& info) {
    // RequestManifest does not look for a running update, so a controller can exist when a request
    // fails; that update fails with it. Its Fail already reaches OnUpdateFailed, and the call
    // below then only sets the same values again.
    if (CUpdateController* controller = updater.GetController()) {
        controller->Fail("Error requesting manifest: " + reason, false);
    }
    LOG_LINE << "Error requesting manifest: " << reason << kEndLine;
    if (start) {
        updater.OnUpdateFailed(mode, info);
    }
    GetCheckLog();
    // The code tells the cases of OnManifestReply apart: 0 for a failed request, 1 for a reply
    // without a body, 2 for a manifest that is missing or does not read.
    ShowUpdateError(code);
}

// The folder is the second argument, taken as a system path; without it the framework's root
// folder is used.
CPath FolderFromArgument(const CConsoleContext& context) {
    if (context.GetArgCount() >= 2) {
        return CPath(context.GetArg(1), CPath::kSystem);
    }
    return CPath("/");
}

void CheckForUpdateCommand(CConsoleContext& context, int32_t mode) {
    CUpdater* updater = CUpdater::GetInstance();
    if (updater == nullptr) {
        return;
    }
    const std::string product = context.GetArgCount() >= 1 ? context.GetArg(0) : std::string(kUpdaterDefaultProduct);
    updater->CheckForUpdate(product, FolderFromArgument(context), std::string(), mode);
}

void CheckForUpdateHandler(CConsoleContext& context) {
    CheckForUpdateCommand(context, CUpdater::kModeUpdate);
}

void RepairHandler(CConsoleContext& context) {
    CheckForUpdateCommand(context, CUpdater::kModeQuickRepair);
}

void ForceUpdateHandler(CConsoleContext& context) {
    if (CUpdater* updater = CUpdater::GetInstance()) {
        updater->CheckForUpdate(kUpdaterDefaultProduct, CPath("/"), context.GetArg(0), CUpdater::kModeUpdate);
    }
}

void CancelUpdateHandler(CConsoleContext&) {
    if (CUpdater* updater = CUpdater::GetInstance()) {
        updater->CancelUpdate();
    }
}

void RequestManifestHandler(CConsoleContext& context) {
    if (CUpdater* updater = CUpdater::GetInstance()) {
        const CVersionInfo info(context.GetArg(0), context.GetArg(1), context.GetArg(2), context.GetArg(3),
                                context.GetArg(4), context.GetArg(5));
        // With start false the reply is only checked and reported on failure: OnManifestReply
        // returns before it compares versions, which is why an empty folder is enough here.
        updater->RequestManifest(info, CPath(), false, CUpdater::kModeUpdate);
    }
}

void RestartClientHandler(CConsoleContext&) {
    if (CUpdater* updater = CUpdater::GetInstance()) {
        // Skips the update and hands over directly; with an empty launch list this does nothing.
        updater->HandOverLaunchList();
    }
}

// The last number agrees with the arguments a handler reads without checking the count:
// ForceUpdate reads one, RequestManifest six, while CheckForUpdate and Repair test GetArgCount
// first. Keep both in step when a handler changes.
CConsoleCommand g_checkForUpdate("CheckForUpdate", CheckForUpdateHandler, 0);
CConsoleCommand g_repair("Repair", RepairHandler, 0);
CConsoleCommand g_forceUpdate("ForceUpdate", ForceUpdateHandler, 1);
CConsoleCommand g_cancelUpdate("CancelUpdate", CancelUpdateHandler, 0);
CConsoleCommand g_requestManifest("RequestManifest", RequestManifestHandler, 6);
CConsoleCommand g_restartClient("RestartClient", RestartClientHandler, 0);

}  // namespace

// ---- Instance -------------------------------------------------------------------------

CUpdater& CUpdater::CreateInstance() {
    // Further calls return the same object. Until the first one GetInstance gives null, which the
    // command handlers test for.
    if (g_updater == nullptr) {
        g_updater = ::new (static_cast<void*>(g_updaterStorage)) CUpdater();
    }
    return *g_updater;
}

CUpdater::CUpdater() = default;

CUpdater::~CUpdater() = default;

CUpdater* CUpdater::GetInstance() {
    return g_updater;
}

// ---- Version check ------------------------------------------------------------------

void CUpdater::CheckForUpdate(const std::string& product, const CPath& folder, const std::string& branch,
                              int32_t mode) {
    static_cast<void>(branch);
    // A second check must not disturb an update that has its controller. CreateController tests
    // again, since two requests can be under way before either reply has made a controller.
    if (HasController()) {
        return;
    }
    CVersionInfo info;
    const CPath versionPath = folder + "/" + product + ".version";
    if (CFileManager::Get().FileExists(versionPath)) {
        CVersionInfo* target = &info;
        CXMLManager::Get().ProcessFile(versionPath, "version", &target, nullptr);
        PostUpdaterEvent("update_begin");
    } else {
        // Without a version file nothing is known about the game folder: check all of it.
        info = CVersionInfo::MakeDefault();
        PostUpdaterEvent("all_update_begin");
        // Any mode but kModeUpdate also makes OnManifestReply start a controller without regard to
        // the version numbers, and the controller then checks the files before it prepares the
        // installation.
        mode = kModeQuickRepair;
    }

    const CPath overridePath = folder + "/" + product + ".override";
    if (CFileManager::Get().FileExists(overridePath)) {
        CVersionInfo ignored;
        CVersionInfo* target = &ignored;
        CXMLManager::Get().ProcessFile(overridePath, "version", &target, nullptr);
        // Only the presence of the file counts: its values go into a record that is dropped. The
        // flag makes CreateController switch the self-update off.
        overrideFlag_ = 1;
    }

    RequestManifest(info, folder, true, mode);
}

void CUpdater::RequestManifest(const CVersionInfo& info, const CPath& folder, bool start, int32_t mode) {
    CMasterRequestManager* pool = CMasterRequestManager::GetInstance();
    CMasterRequest* request = pool != nullptr ? pool->SpawnRequest(0) : nullptr;
    if (request == nullptr) {
        LOG_LINE << "Failed to spawn HTTP request" << kEndLine;
        return;
    }
    request->SetTag(GetVersionRequestTag());
    request->SetServerAddress(launcher_versionServiceAddress.value);
    request->SetRequestClientType(kVersionClientType);
    request->SetRequestService(kVersionService);
    request->SetMethod(CMasterRequest::kMethodGet);
    request->SetResource(BuildVersionQuery());
    request->SetRetries(kVersionRequestRetries);
    // The reply comes after this call has returned, so info and folder are captured as copies. The
    // updater itself is captured as a bare pointer and must outlive its requests.
    request->SetFirstCompletionCallback([this, info, folder, start, mode](CMasterRequest* finished) {
        OnManifestReply(finished, info, folder, start, mode);
    });
    pool->SubmitRequest(request, waitList_, launcher_versionServiceSecure.value);
    // At start-up the launcher window is made next: the connection (and its secure
    // handshake) is under way meanwhile.
    if (CHTTPManager* http = CHTTPManager::GetInstance()) {
        http->PerformTransfers();
    }
}

void CUpdater::OnManifestReply(CMasterRequest* request, const CVersionInfo& info, const CPath& folder, bool start,
                               int32_t mode) {
    if (request == nullptr || request->HasError()) {
        FailVersionRequest(*this, request != nullptr ? request->GetError() : std::string("No request"), 0, start,
                           mode, info);
        return;
    }
    const CJSONValue* body = request->GetBody();
    if (body == nullptr || body->IsNull()) {
        FailVersionRequest(*this, "No body", 1, start, mode, info);
        return;
    }
    // FindMember is asked only of an object; a body of another type counts as one without a
    // manifest.
    const CJSONValue* manifest = body->GetType() == CJSONValue::TYPE_OBJECT ? body->FindMember("manifest") : nullptr;
    if (manifest == nullptr) {
        FailVersionRequest(*this, "manifest missing in reply", 2, start, mode, info);
        return;
    }
    SVersionReply reply;
    std::string error;
    if (!ReadVersionReply(*manifest, reply, error)) {
        FailVersionRequest(*this, "bad manifest in reply: " + error, 2, start, mode, info);
        return;
    }
    // The reply has passed all checks by now; a request that was not meant to start an update ends
    // here.
    if (!start) {
        return;
    }

    const int64_t remote = ParseVersionNumber(reply.version);
    const int64_t local = ParseVersionNumber(info.version);
    // An equal or older remote version leaves the installation alone in update mode. A repair goes
    // on even then, because it is about the state of the files and not about their version.
    if (remote > local || mode != kModeUpdate) {
        std::vector<std::string> hosts;
        // Without a host the list stays empty, and CreateController turns that into a failed
        // update.
        if (!reply.downloadHost.empty()) {
            hosts.push_back(reply.downloadHost + "/archives/");
        }
        CreateController(info, folder, reply.manifestHash, reply.containerChecksum, hosts, mode);
        return;
    }
    LOG_LINE << "There are no updates for " << info.product << kEndLine;
    PostUpdaterEvent("update_success");
    // No controller was made, so FrameController will not do the hand-over; it has to happen here.
    HandOverLaunchList();
}

void CUpdater::CreateController(const CVersionInfo& info, const CPath& folder, const CHash160& manifestHash,
                                const CHash32& containerChecksum, const std::vector<std::string>& hosts,
                                int32_t mode) {
    // The first reply wins: a later one must not replace an update that is already running.
    if (HasController()) {
        return;
    }
    LOG_LINE << "CreateController: update of " << info.product << " " << info.version << " (mode " << mode
             << ", manifest " << manifestHash.ToHex() << ", container " << containerChecksum.ToHex() << ", "
             << static_cast<uint32_t>(hosts.size()) << " host(s))" << kEndLine;
    controller_ = std::make_unique<CUpdateController>(info, folder, mode);
    // A completed update sets no ended word of its own. Without this reset, the word of an earlier
    // failed update would show again after this one has succeeded.
    endedStatusWord_.clear();
    endedProgress_ = 0.0f;
    lastProgress_ = 0.0f;
    // Has to come before Start: with a cached manifest, Start goes straight on to the step that
    // looks at the updater's own files.
    controller_->SetSelfUpdateDisabled(overrideFlag_ != 0);
    // Start takes the checksum by non-const reference, so it gets a local copy.
    uint32_t checksum = containerChecksum.GetValue();
    controller_->Start(manifestHash, checksum);
    for (const std::string& host : hosts) {
        controller_->AddDownloadHost(host);
    }
    // Every file of an update, the manifest included, is named by its host: without one
    // the update cannot fetch anything.
    if (hosts.empty()) {
        // Fail stops the work and sets the state but leaves the controller in place; the next
        // FrameController takes over the status word and deletes it.
        controller_->Fail("No download hosts", false);
    }
}

void CUpdater::Frame() {
    if (CMasterRequestManager* pool = CMasterRequestManager::GetInstance()) {
        // Polled before the controller is stepped, so a controller made by a reply during this
        // call gets its first step in the same frame.
        pool->PollRequests(waitList_);
    }
    FrameController();
    const CCore* core = CCore::GetInstance();
    if (deadline_ != kNoDeadline && core != nullptr && core->seconds > deadline_) {
        // Cleared first, so the deadline acts once and not in every later frame. The comparison is
        // strict: a deadline of 100 does not act at 100 seconds, only after it.
        deadline_ = kNoDeadline;
        PostEvent(IsFirstRun() ? "updater/first_run_update_fail" : "updater/update_fail", "invalid_time");
        HandOverLaunchList();
    }
}

void CUpdater::FrameController() {
    if (controller_ == nullptr) {
        return;
    }
    // One branch runs per call. An update that ends inside its Frame is therefore handled by the
    // next call, when IsBusy no longer holds.
    if (controller_->IsBusy()) {
        controller_->Frame();
        lastProgress_ = controller_->GetProgress();
    } else if (controller_->IsComplete()) {
        // Has to be read before DeleteController destroys the object that knows it.
        const bool selfUpdated = controller_->IsSelfUpdated();
        DeleteController();
        // Runs before the hand-over, which asks the system to quit.
        ConvertGameConfig();
        PostUpdaterEvent(selfUpdated ? "update_self_success" : "update_success");
        HandOverLaunchList();
    } else if (controller_->IsFailed()) {
        // Saved before the controller goes, because GetStatusWord and GetProgress answer from
        // these values afterwards.
        endedStatusWord_ = controller_->GetStatusText();
        endedProgress_ = lastProgress_;
        DeleteController();
        // The two calls complement each other: with a retry delay the first sets a deadline and
        // the second returns at once, while with a delay of -1 only the second can act.
        StartRetryDeadline();
        EndRunWithoutWindow();
    } else if (controller_->IsCanceled()) {
        // A canceled update keeps its word and progress for display, but sets no deadline and does
        // not end the run.
        endedStatusWord_ = controller_->GetStatusText();
        endedProgress_ = lastProgress_;
        DeleteController();
    }
}

void CUpdater::StartRetryDeadline() {
    const CCore* core = CCore::GetInstance();
    // A delay of -1 means no deadline. Otherwise a delay of 30 at second 100 gives 130, and Frame
    // hands over the launch list once the clock is past that.
    if (retryDelay_ != -1 && core != nullptr) {
        deadline_ = core->seconds + static_cast<uint32_t>(retryDelay_);
    }
}

void CUpdater::EndRunWithoutWindow() {
    CSystem* system = CCore::GetSystem();
    // The error box of a failed download has ended the run already.
    if (retryDelay_ != -1 || !CWindowList::Instance().IsEmpty() || system == nullptr || system->IsQuitting()) {
        return;
    }
    LOG_LINE << "The update failed and no window is open: the run ends" << kEndLine;
    system->SetQuit(true, kUpdateFailedExitCode);
}

void CUpdater::HandOverLaunchList() {
    CSystem* system = CCore::GetSystem();
    // With nothing to launch the program keeps running, so callers cannot count on a quit after
    // this call.
    if (launchList_.empty() || system == nullptr) {
        return;
    }
    // The list has to be in the system's hands before the quit is asked for. Exit code 0 sets this
    // end apart from the one in EndRunWithoutWindow.
    system->GetLaunchList() = launchList_;
    system->SetQuit(true, 0);
}

void CUpdater::OnUpdateFailed(int32_t mode, const CVersionInfo& info) {
    static_cast<void>(mode);
    static_cast<void>(info);
    // Raises the debug output for the requests that follow a failure. The controller calls this
    // too, through its NotifyUpdateFailed, so it must stay harmless when it runs twice for one
    // failure.
    http_printDebugInfo.value = 2;
    php_printDebugInfo.value = true;
}

void CUpdater::CancelUpdate() {
    if (controller_ != nullptr) {
        // With true the controller also reports to OnUpdateFailed. It stays in place until the
        // next FrameController has saved its status word. A version request still waiting for its
        // reply has no controller and is not affected.
        controller_->Cancel(true);
    }
}

void CUpdater::DeleteController() {
    // Canceling runs the controller's StopWork, which saves the encrypted downloads in the game
    // folder; its destructor does not call that. False keeps OnUpdateFailed out of it.
    if (controller_ != nullptr && controller_->IsBusy()) {
        controller_->Cancel(false);
    }
    controller_.reset();
}

void CUpdater::LoadStringTable(const std::string& language, const std::string& base) {
    // Base "strings" and language "de" give "strings_de.str". The old table is replaced even when
    // the new file has no entries.
    stringTable_ = CStringTable(CPath(base + "_" + language + ".str"));
    if (stringTable_.IsLoaded()) {
        language_ = language;
        return;
    }
    // The test ends the recursion: "en" is tried once at most. After a fallback language_ is "en",
    // not the language asked for; if that fails as well, the table stays empty, language_ keeps
    // its value and lookups return their fallback.
    if (language != "en") {
        LoadStringTable("en", base);
    }
}

float CUpdater::GetProgress() const {
    // Once the error has been shown, the frozen value counts even while a controller still exists.
    return controller_ != nullptr && !errorShown_ ? controller_->GetProgress() : endedProgress_;
}

std::string CUpdater::GetStatusWord() const {
    // The shown error comes first, then a live controller, then the word kept from the last one
    // that ended.
    if (errorShown_) {
        return "update_error";
    }
    if (controller_ != nullptr) {
        return controller_->GetStatusText();
    }
    return endedStatusWord_.empty() ? std::string("unknown") : endedStatusWord_;
}

void CUpdater::OnUpdateErrorShown() {
    // Set before the null test, so the error word also shows when the version request failed
    // before any controller was made.
    errorShown_ = true;
    if (controller_ == nullptr) {
        return;
    }
    // A stopped update reports no progress of its own any more; the bar stays where the
    // last frame left it.
    endedProgress_ = controller_->IsBusy() ? controller_->GetProgress() : lastProgress_;
}

// ---- Reply, query, folders ----------------------------------------------------------

bool ReadVersionReply(const CJSONValue& manifest, SVersionReply& out, std::string& error) {
    // Old values are cleared first. After a false result out may already hold the version, so it
    // is to be used only after true.
    out = SVersionReply();
    if (manifest.GetType() != CJSONValue::TYPE_OBJECT) {
        error = "\"manifest\" is not an object";
        return false;
    }
    std::string parts[4];
    const char* names[4] = {"major", "minor", "micro", "hotfix"};
    for (int i = 0; i < 4; ++i) {
        if (!ReadVersionPart(manifest, names[i], parts[i], error)) {
            return false;
        }
    }
    // The three dots are there whatever is missing: major 3 and minor 1 alone give "3.1..".
    out.version = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];

    std::string hash;
    std::string checksum;
    std::string host;
    if (!ReadStringMember(manifest, "manifestHash", hash, error) ||
        !ReadStringMember(manifest, "containerChecksum", checksum, error) ||
        !ReadStringMember(manifest, "downloadHosts", host, error)) {
        return false;
    }
    // A missing hash passes; one that is given needs its full length, two digits for each byte.
    if (!hash.empty() && (hash.size() != CHash160::kSize * 2 || !IsHexText(hash))) {
        error = "\"manifestHash\" is not 40 hex digits";
        return false;
    }
    // Eight hex digits fill the 32 bits of the checksum; shorter texts such as "1F" are accepted
    // too.
    if (!checksum.empty() && (checksum.size() > 8 || !IsHexText(checksum))) {
        error = "\"containerChecksum\" is not a hex checksum";
        return false;
    }
    if (!host.empty()) {
        const bool web = StartsWithNoCase(host, "http://") || StartsWithNoCase(host, "https://");
        // Refuses blanks, control characters and backslashes. Without the cast, bytes from 0x80 up
        // would be negative where char is signed and would be refused as well.
        const bool plain = std::none_of(host.begin(), host.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\';
        });
        if (!web || !plain || host.size() > kMaxHostLength) {
            error = "\"downloadHosts\" is not an http or https address";
            return false;
        }
    }
    // Converted only now, after every text has passed its check.
    out.manifestHash.FromHex(hash);
    out.containerChecksum.FromHex(checksum);
    out.downloadHost = host;
    return true;
}

std::string BuildVersionQuery() {
    return "?branch=" + GetChannel();
}

std::string GameUserFolderOf(const std::string& updaterUserFolder) {
    // The match is case-sensitive and needs the forward slash. "D:/data/Rathen/Updater/live" gives
    // "D:/data/Rathen/game/": everything from the match on is replaced. A path without it gives
    // the empty text, which ConvertGameConfig takes as nothing to do.
    static const std::string kUpdaterFolder = "Rathen/Updater";
    const size_t at = updaterUserFolder.find(kUpdaterFolder);
    if (at == std::string::npos) {
        return std::string();
    }
    return updaterUserFolder.substr(0, at) + "Rathen/game/";
}

std::string GetGameUserFolder() {
    const CSystem* system = CCore::GetSystem();
    return system != nullptr ? GameUserFolderOf(system->GetUserDirectory()) : std::string();
}

void ConvertGameConfig() {
    const std::string folder = GetGameUserFolder();
    if (!folder.empty()) {
        ConvertGameConfigIn(folder);
    }
}

void ConvertGameConfigIn(const std::string& folder) {
    // The names are appended directly, so folder has to end with a slash, as GameUserFolderOf
    // returns it.
    const CPath config(folder + "startup.cfg", CPath::kSystem);
    CFileManager& files = CFileManager::Get();
    if (!files.FileExists(config)) {
        return;
    }
    // Read as bytes: a text-mode read would drop bytes of the UTF-16 text.
    CBuffer content;
    {
        // The inner block closes the file before it is replaced below; on Windows an open handle
        // can block that.
        CBinaryFile file(config, IFile::READ);
        if (!file.IsOpen()) {
            LOG_LINE << "Failed to open config file" << kEndLine;
            return;
        }
        file.ReadAll(content);
    }
    bool littleEndian = true;
    // A file without the mark is left alone, its cache folders included. UTF-8 text cannot begin
    // with a UTF-16 mark, so a converted file stops here on the next run.
    if (!DetectUTF16BOM(littleEndian, content.GetData(), content.GetSize())) {
        return;
    }
    // The units are read little-endian whichever mark was found, as the game writes them.
    const uint8_t* bytes = content.GetData() + 2;
    // The mark takes two bytes, so the subtraction cannot go below zero. An odd last byte is
    // dropped: 7 bytes give (7 - 2) / 2 = 2 units.
    const uint32_t unitCount = (content.GetSize() - 2) / 2;
    std::u16string units(unitCount, u'\0');
    for (uint32_t i = 0; i < unitCount; ++i) {
        // Low byte first: the bytes 0x41 0x00 give 0x0041, the letter A.
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    std::string text = WideToUTF8(units);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());

    // Replaced in one step, so a crash leaves the old or the new configuration.
    if (!files.WriteFileAtomically(config, text.data(), text.size())) {
        LOG_LINE << "Failed to open config file" << kEndLine;
        return;
    }
    // Deleted only once the new configuration is stored. After a failed write the old file keeps
    // its mark and both folders stay, so the next completed update tries the whole conversion
    // again.
    files.DeleteDirectory(CPath(folder + "filecache", CPath::kSystem));
    files.DeleteDirectory(CPath(folder + "luadata", CPath::kSystem));
}

// A new command needs its object above and a line here.
void RegisterUpdaterCommands() {
    g_checkForUpdate.Register();
    g_repair.Register();
    g_forceUpdate.Register();
    g_cancelUpdate.Register();
    g_requestManifest.Register();
    g_restartClient.Register();
}

void RegisterUpdaterCvars() {
    launcher_versionServiceAddress.Register();
    launcher_versionServiceSecure.Register();
    // This variable is defined outside this file, but is registered here together with the
    // updater's own two.
    updater_decryptionKey.Register();
}
