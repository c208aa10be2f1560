/*
 * Carries the updater from its first event to its exit code. RunApplication opens analytics,
 * brings up the core, waits for other copies to end, asks for the version check by channel, runs
 * frames until the quit flag is set, then starts the launch list and tears everything down. The
 * first-run flag ties the parts together: it is taken off the arguments before the first event,
 * doubles or redirects events, and is passed on to a restarted program. Failures before the frame
 * loop leave through EndWithInitError; a failed update leaves through the quit flag and its exit
 * code.
 */
#include "launcher/c_appcore.h"


#include <cstdlib>
#include <map>
#include <set>

#include "console/c_consoleelement.h"
#include "core/c_core.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "launcher/analytics_session.h"
#include "launcher/c_launcherbitmap.h"
#include "launcher/c_updater.h"
#include "launcher/channel_settings.h"
#include "launcher/update/c_versioninfo.h"
#include "system/build_command_line.h"
#include "system/c_system.h"
#include "system/c_windowlist.h"

namespace {

constexpr const char* kProductName = "Vellmark Updater";
constexpr const char* kRootWord = "bin2";
constexpr const char* kUserFolder = "Rathen\\Updater";
constexpr const char* kVersion = "0.2.0.0";
constexpr const char* kFirstRunMarker = "first_run";
constexpr const char* kGameClientSuffix = "vellmark.exe";
constexpr const char* kDefaultProduct = "vellmark";

// A pause follows each failed look, the last one included, so the box comes after about 6 x 500 =
// 3000 ms.
constexpr int32_t kInstanceTries = 6;
constexpr uint32_t kInstanceRetryMilliseconds = 500;

// Changes the user and group ids before the game starts; part of every Debian system.
constexpr const char* kIdChangeTool = "/usr/bin/setpriv";

const std::map<int32_t, std::string> kUpdateErrorTexts = {
    {0, "request mainifest fail"}, {1, "request mainifest fail"}, {2, "request mainifest fail"},
    {3, "download file fail"},     {4, "download file fail"},     {5, "download file fail"},
};
const std::u16string kUpdateErrorBoxText = u"下载文件失败，关闭重启";
const std::u16string kSecondInstanceText = u"另一个Quarrow升级程序正在运行。请关闭重复开启的升级程序，然后重试。";

bool g_firstRun = false;
// Null until CAppCore::CreateInstance runs, so GetInstance can be asked without building the core.
CAppCore* g_appCore = nullptr;

// The core and every launcher object stay up on this path: nothing of the framework is
// shut down when the run fails to start.
int32_t EndWithInitError() {
    // Posted before the close, because closing stops the library that sends it.
    PostRunEvent("init_error");
    CloseAnalyticsSession();
    return 1;
}

// A decimal user or group id of the sudo environment; 0 (root) and junk count as none.
bool ReadId(const std::string& text, uint32_t& id) {
    // Ten digits are enough for any 32-bit id and keep strtoull far from overflow. The digits-only
    // test also refuses signs and leading spaces, which strtoull would accept.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // 4294967294 is the highest id taken. 4294967295 fits the ten digits but is refused: as a
    // 32-bit id it is -1, which the system's id calls read as "leave unchanged".
    if (value == 0 || value > 0xFFFFFFFEull) {
        return false;
    }
    id = static_cast<uint32_t>(value);
    return true;
}

std::string EnvironmentText(const char* name) {
    // getenv gives null for an unset name, and a std::string must not be built from null. Unset
    // and empty look the same to the caller, and ReadId refuses both.
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

// ---- CAppCore -----------------------------------------------------------------------

CAppCore& CAppCore::CreateInstance() {
    static CAppCore instance;
    g_appCore = &instance;
    return instance;
}

CAppCore* CAppCore::GetInstance() {
    return g_appCore;
}

void CAppCore::Frame() {
    if (CLudoraAccount* account = CLudoraAccount::GetInstance()) {
        account->Frame();
    }
    if (CUpdater* updater = CUpdater::GetInstance()) {
        updater->Frame();
    }
}

// ---- First run and events ---------------------------------------------------------

bool IsFirstRun() {
    return g_firstRun;
}

void SetFirstRun(bool firstRun) {
    g_firstRun = firstRun;
}

void PostRunEvent(const std::string& src) {
    // Under a first run the source "run" gives two event paths, "updater/first_run/run" and then
    // "updater/run", so the plain path covers first runs too.
    if (g_firstRun) {
        PostEvent("updater/first_run", src);
    }
    PostEvent("updater", src);
}

void PostUpdaterEvent(const std::string& src) {
    // Unlike PostRunEvent, a first run is missing from the plain "updater" path here.
    PostEvent(g_firstRun ? "updater/first_run" : "updater", src);
}

// ---- The run ------------------------------------------------------------------------

bool TakeFirstRunMarker(std::vector<std::string>& arguments) {
    // The marker needs at least two arguments before it: {"-update", "game", "first_run"} loses
    // its last word, while {"-lang", "first_run"} stays whole and gives false.
    if (arguments.size() > 2 && arguments.back() == kFirstRunMarker) {
        arguments.pop_back();
        return true;
    }
    return false;
}

std::vector<std::string> DetectFirstRun(const std::vector<std::string>& arguments) {
    // The session has to be open before the "run" event below, and the flag has to be set before
    // it too, or the first-run event would not be posted.
    OpenAnalyticsSession("click");
    std::vector<std::string> remaining = arguments;
    if (TakeFirstRunMarker(remaining)) {
        g_firstRun = true;
    }
    PostRunEvent("run");
    return remaining;
}

int32_t RunApplication(const std::vector<std::string>& commandLine) {
    // Done before the core exists, so that a failing Init can still post "init_error". From here
    // on only the list without the marker is used.
    const std::vector<std::string> arguments = DetectFirstRun(commandLine);

    CCore* core = CCore::CreateInstance();
    CAppCore::CreateInstance();
    // An update checks, decrypts and writes on worker threads whose progress its frames
    // poll: while one runs, frames keep the short wait.
    core->services.frameBusy = [] {
        // Looked up on each call, because this function is set before WaitForSingleInstance
        // creates the updater.
        const CUpdater* updater = CUpdater::GetInstance();
        return updater != nullptr && updater->HasController();
    };
    if (!core->Init(kProductName, kProductName, kRootWord, kUserFolder, kVersion, false, false, true, true, false)) {
        return EndWithInitError();
    }
    HookAnalyticsTimers();
    // Besides waiting, this creates the account and updater objects and registers commands and
    // cvars, so it stays ahead of the command line, the autoexec and the config below.
    if (!WaitForSingleInstance()) {
        return EndWithInitError();
    }

    // The channel comes before StartUpdater, which chooses by it how the arguments are read.
    ReadChannel();
    core->ProcessCommandLine(arguments, false);
    core->ExecuteAutoExec();
    StartUpdater(arguments);
    core->LoadConfig(true);

    int32_t exitCode = RunFrameLoop();

    CSystem* system = CCore::GetSystem();
    // An empty list means that nothing is started and the frame loop's exit code stands. Otherwise
    // StartProgram's 0 or 1 replaces it.
    std::vector<std::string> launchList = system->GetLaunchList();
    AddFirstRunMarker(launchList, g_firstRun);
    if (!launchList.empty()) {
        // The launcher window goes before the program it hands over to starts: what
        // follows (the partner actions, the shutdown and the analytics library's wait for
        // its last reports, up to ten seconds when its hosts do not answer) happens out of
        // the player's sight.
        CWindowList::Instance().Clear();
        exitCode = StartProgram(launchList);
    }

    if (RunPartnerExitActions()) {
        CreateDesktopShortcut();
    }

    if (CUpdater* updater = CUpdater::GetInstance()) {
        // The controller goes while the core is still up; the shutdown follows.
        updater->DeleteController();
    }
    core->Shutdown();
    // The destructor is called by hand and no storage is freed here. The core must not be used
    // after this line.
    core->~CCore();
    CloseAnalyticsSession();
    return exitCode;
}

// Returns at the first look that finds no other process with this program's path. The objects and
// registrations stay in place even when the result is false.
bool WaitForSingleInstance() {
    CLudoraAccount::CreateInstance();
    CUpdater::CreateInstance();

    RegisterLudoraAccountConsoleElements();
    RegisterUpdaterCommands();
    RegisterUpdaterCvars();

    RegisterManifestProcessors();
    RegisterVersionXMLProcessor();

    CSystem* system = CCore::GetSystem();
    const std::string programPath = CSystem::GetProgramPath();
    const uint32_t self = CSystem::GetProcessId();
    for (int32_t attempt = 0; attempt < kInstanceTries; ++attempt) {
        std::set<uint32_t> others = system->FindProcessesByPath(programPath);
        // This process runs from the same path, so without the erase it would wait for itself.
        others.erase(self);
        if (others.empty()) {
            return true;
        }
        CSystem::Sleep(kInstanceRetryMilliseconds);
    }
    LOG_LINE << "Another copy of the updater is still running" << kEndLine;
    CSystem::ShowMessageBox("updater", WideToUTF8(kSecondInstanceText), CSystem::kMessageBoxOk);
    return false;
}

void StartUpdater(const std::vector<std::string>& arguments) {
    // Only this branch reads options and may start no check at all. The other one looks for
    // nothing but "first_start" and always asks for a check.
    if (IsVantuChannel()) {
        ParseCommandLine(arguments);
    } else {
        StartDefaultChannel(arguments);
    }
    CUpdater::CreateInstance().LoadStringTable("zh", "/updater/updater");
    CreateLauncherWindow();
}

void ParseCommandLine(const std::vector<std::string>& arguments) {
    CUpdater& updater = CUpdater::CreateInstance();
    SAccountOptions& account = CLudoraAccount::CreateInstance().GetOptions();
    const size_t count = arguments.size();
    // Takes the word after an option as its value and moves i onto it, so the loop does not read
    // it again. The value may itself begin with a dash: in "-lang -update x", "-update" is the
    // language and "x" is passed over. At the end of the list it gives false and changes nothing.
    auto next = [&](size_t& i, std::string& out) {
        if (i + 1 >= count) {
            return false;
        }
        out = arguments[++i];
        return true;
    };
    for (size_t i = 0; i < count; ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-') {
            continue;
        }
        const std::string name = argument.substr(1);
        std::string value;
        if (name == "accountID") {
            if (next(i, value)) account.accountID = value;
        } else if (name == "sessionKey") {
            if (next(i, value)) account.sessionKey = value;
        } else if (name == "authService") {
            if (next(i, value)) account.authService = value;
        } else if (name == "authClientType") {
            if (next(i, value)) account.authClientType = value;
        } else if (name == "resume") {
            // Three words must follow. With {"-resume", "repair", "b"}, 0 + 3 >= 3 holds, so the
            // option is dropped and the next words are looked at on their own.
            if (i + 3 >= count) {
                continue;
            }
            const std::string& word = arguments[i + 1];
            const std::string& branch = arguments[i + 2];
            const std::string& commandLine = arguments[i + 3];
            i += 3;
            // Any word other than the two repair words means a plain update.
            const int32_t mode = word == "quickrepair" ? CUpdater::kModeQuickRepair
                                 : word == "repair"    ? CUpdater::kModeRepair
                                                       : CUpdater::kModeUpdate;
            updater.SetLaunchList(SplitCommandLine(commandLine));
            // The launch list is set before the check is asked for. Only "-resume" names a branch,
            // and only it can ask for a full repair; the options below pass an empty branch.
            updater.CheckForUpdate(kDefaultProduct, CPath("/"), branch, mode);
        } else if (name == "update" || name == "quickrepair") {
            if (next(i, value)) {
                updater.SetLaunchList(SplitCommandLine(value));
                updater.CheckForUpdate(kDefaultProduct, CPath("/"), std::string(),
                                       name == "update" ? CUpdater::kModeUpdate : CUpdater::kModeQuickRepair);
            }
        } else if (name == "updateRetryOnFailureDelay") {
            if (next(i, value)) updater.SetRetryDelay(static_cast<int32_t>(StringToULong(value)));
        } else if (name == "lang") {
            // The value is read only to step over it, so that it is not taken for an option, and
            // is then dropped.
            next(i, value);
        }
        // "-noui" and every other option: no effect here.
    }
}

std::vector<std::string> BuildDefaultLaunchList(const std::string& gameClientPath,
                                                const std::vector<std::string>& arguments) {
    // "first_start" is a different word from the "first_run" marker and does not touch the
    // first-run flag. With it the second entry is "updater=1&first_run=1", added once however
    // often the word occurs.
    std::string marker = "updater=1";
    for (const std::string& argument : arguments) {
        if (argument == "first_start") {
            marker += "&first_run=1";
            break;
        }
    }
    return {gameClientPath, marker};
}

void StartDefaultChannel(const std::vector<std::string>& arguments) {
    CUpdater& updater = CUpdater::CreateInstance();
    updater.SetLaunchList(BuildDefaultLaunchList(GetGameClientPath(), arguments));
    updater.CheckForUpdate(kDefaultProduct, CPath("/"), std::string(), CUpdater::kModeUpdate);
}

int32_t RunFrameLoop() {
    CCore* core = CCore::GetInstance();
    CSystem* system = CCore::GetSystem();
    CAppCore* app = CAppCore::GetInstance();
    for (;;) {
        core->BeginFrame();
        if (app != nullptr) {
            app->Frame();
        }
        // Tested after the launcher's share of the frame, so a quit set there ends the loop at
        // once, without this frame's EndFrame.
        if (system->IsQuitting()) {
            return system->GetExitCode();
        }
        core->EndFrame();
    }
}

void AddFirstRunMarker(std::vector<std::string>& launchList, bool firstRun) {
    // The emptiness test must come before front(). The marker goes last because TakeFirstRunMarker
    // looks only at the last argument.
    if (firstRun && !launchList.empty() && !EndsWith(launchList.front(), kGameClientSuffix)) {
        launchList.push_back(kFirstRunMarker);
    }
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
    // For "a/vellmark.exe" it compares from 14 - 12 = 2. An empty suffix matches every text.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int32_t StartProgram(const std::vector<std::string>& launchList) {
    // Stands before front(), which needs a non-empty list.
    if (BuildCommandLine(launchList).empty()) {
        return 1;
    }
    const bool game = EndsWith(launchList.front(), kGameClientSuffix);
    int32_t result = 0;
    if (game) {
        result = CreateProcessMediumIntegrity(launchList) ? 0 : 1;
        // Follows the attempt whatever its result; other programs post no event here.
        PostRunEvent("start_game");
    } else if (!CSystem::StartProcess(launchList)) {
        result = 1;
    }
    return result;
}

bool BuildMediumIntegrityArguments(const std::vector<std::string>& launchList, uint32_t euid,
                                   const std::string& sudoUid, const std::string& sudoGid,
                                   const std::string& toolPath, std::vector<std::string>& out) {
    // The plain list is the answer unless this process is root and both sudo ids are usable; one
    // valid id alone is not enough.
    out = launchList;
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (euid != 0 || !ReadId(sudoUid, uid) || !ReadId(sudoGid, gid)) {
        return true;
    }
    // out already holds the plain list at this point, so a caller must heed false and not start
    // it.
    if (toolPath.empty() || !CSystem::FileExists(toolPath)) {
        // Starting the game as root instead would hand it rights it must not have.
        return false;
    }
    // For ids 1000 and 1000 this gives setpriv --reuid=1000 --regid=1000 --init-groups -- and then
    // the launch list. --init-groups replaces root's supplementary groups with the user's, and
    // "--" keeps the game's arguments from being read as the tool's options. out must not be the
    // same vector as launchList, since it is overwritten before launchList is appended.
    out = {toolPath, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--init-groups", "--"};
    out.insert(out.end(), launchList.begin(), launchList.end());
    return true;
}

bool CreateProcessMediumIntegrity(const std::vector<std::string>& launchList) {
    std::vector<std::string> arguments;
    // False comes back only for a missing tool, which is why the log line can name the cause.
    if (!BuildMediumIntegrityArguments(launchList, CSystem::GetEffectiveUserId(), EnvironmentText("SUDO_UID"),
                                       EnvironmentText("SUDO_GID"), kIdChangeTool, arguments)) {
        LOG_LINE << "Cannot start the game with the invoking user's rights: " << kIdChangeTool << " is missing"
                 << kEndLine;
        return false;
    }
    return CSystem::StartProcess(arguments);
}

const SAccountOptions& GetAccountOptions() {
    return CLudoraAccount::CreateInstance().GetOptions();
}

// ---- Update error box and check log -------------------------------------------------

std::string GetUpdateErrorText(int32_t code) {
    const auto found = kUpdateErrorTexts.find(code);
    return found != kUpdateErrorTexts.end() ? found->second : std::string();
}

std::string GetUpdateErrorBoxText(int32_t code) {
    return WideToUTF8(kUpdateErrorBoxText) + " ( " + std::to_string(code) + " ) ";
}

void ShowUpdateError(int32_t code) {
    const std::string number = std::to_string(code);
    // The number is the source, so code 4 gives the path "updater/update_error/4", the same under
    // a first run.
    PostEvent("updater/update_error", number);
    // Code 4 writes "download file fail ( 4 ) ". An unknown code such as 9 has no text but still
    // leaves its number, " ( 9 ) ".
    WriteCheckLogLine(GetUpdateErrorText(code) + " ( " + number + " ) ");
    // The box holds the frames up until it is closed: the launcher window behind it shows
    // that the update failed before it comes.
    if (CUpdater* updater = CUpdater::GetInstance()) {
        updater->OnUpdateErrorShown();
    }
    CWindowList::Instance().Frame();
    CSystem::ShowMessageBox("error", GetUpdateErrorBoxText(code), CSystem::kMessageBoxOk);
    if (CSystem* system = CCore::GetSystem()) {
        // Comes after the box is closed. This only sets the flag and the code: the caller runs on
        // until RunFrameLoop makes its next quit test.
        system->SetQuit(true, kUpdateFailedExitCode);
    }
}

CTextFile& GetCheckLog() {
    static CTextFile checkLog;
    // Tested on each call, so a failed open is tried again with the next line. APPEND keeps what
    // earlier runs wrote.
    if (!checkLog.IsOpen()) {
        checkLog.Open(CPath("../check.log"), IFile::WRITE | IFile::APPEND | IFile::TEXT);
    }
    return checkLog;
}

void WriteCheckLogLine(const std::string& text) {
    CTextFile& log = GetCheckLog();
    log << text << kEndLine;
    // Puts the line in the file at once, so it can be read while the error box is still open.
    log.Flush();
}
