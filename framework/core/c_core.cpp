#include "core/c_core.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "console/archive_commands.h"
#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "console/console_text.h"
#include "core/console_commands.h"
#include "foundation/documents/c_phpvalue.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/manifest_processors.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_filestream.h"
#include "foundation/files/c_path.h"
#include "foundation/files/file_system.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/c_luadatabase.h"
#include "lua/c_luafile.h"
#include "lua/c_luamanager.h"
#include "lua/c_luascript.h"
#include "lua/console_lua_functions.h"
#include "lua/lua_file_functions.h"
#include "lua/lua_functions.h"
#include "lua/lua_hash_functions.h"
#include "lua/lua_process_functions.h"
#include "net/c_datareport.h"
#include "net/c_httpmanager.h"
#include "net/c_masterrequestmanager.h"
#include "net/c_playerloginevent.h"
#include "net/c_smtprequest.h"
#include "net/c_srpclient.h"
#include "net/c_srpserver.h"
#include "platform/c_waitset.h"
#include "system/c_keynametable.h"
#include "system/c_network.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/window_commands.h"

CCvarBool core_sleep("core_sleep", true);
CCvarBool core_sleepBackground("core_sleepBackground", true);
CCvarFloat core_fps("core_fps", 0.0f);
CCvarString server_dataReportServerIp("server_dataReportServerIp", "127.0.0.1");
CCvarInt server_dataReportServerPort("server_dataReportServerPort", 6480);
CCvarString server_dataReportStandbyServerIp("server_dataReportStandbyServerIp", "127.0.0.1");
CCvarInt server_dataReportStandbyServerPort("server_dataReportStandbyServerPort", 6481);
CCvarBool php_printDebugInfo("php_printDebugInfo", false);

namespace {

// Where the user configuration lives, as a framework path.
constexpr const char* kConfigPath = "~/config.gcl";
constexpr const char* kMainScriptPath = "/main.lua";
// The configuration holds the input histories: readable by its owner only.
constexpr uint32_t kConfigFileMode = 0600;

// A framework singleton: built in place at most once and never destroyed, so that
// whatever runs after the program's entry function returns still finds it.
template <class T>
class CStaticInstance {
public:
    constexpr CStaticInstance() = default;

    template <class... Args>
    T& Construct(Args&&... args) {
        if (instance_ == nullptr) {
            instance_ = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
        }
        return *instance_;
    }
    T* Get() const { return instance_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)]{};
    T* instance_ = nullptr;
};

// Constant-initialised: code that runs before this file's dynamic initialisers must
// not find a built instance forgotten again afterwards.
constinit CStaticInstance<CCore> g_coreStorage;
constinit CStaticInstance<CSystem> g_system;
constinit CStaticInstance<CFrameTaskList> g_frameTasks;
constinit CStaticInstance<CNetwork> g_network;
constinit CCore* g_currentCore = nullptr;

// Runs the slot when it is filled, else the built-in service (when there is one).
template <class Fallback>
void Run(const SCoreServices::Action& action, Fallback fallback) {
    if (action) {
        action();
    } else {
        fallback();
    }
}

// The built-in Lua manager, when it has been built.
template <class Use>
void WithLua(Use use) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        use(*lua);
    }
}

// ---- Data-reporter test commands (added by StartDataReport only) ----

void PrintDataReportFirstConnectResultHandler(CConsoleContext&) {
    CCore* core = CCore::GetInstance();
    if (core == nullptr) {
        return;
    }
    if (core->services.dataReportFirstConnectResult) {
        LOG_LINE << core->services.dataReportFirstConnectResult() << kEndLine;
    } else {
        LOG_LINE << FirstConnectResultToString(GetDataReport().GetFirstConnectResult()) << kEndLine;
    }
}

// One made-up player login, as the reporter's load test posts it.
void PostTestPlayerLoginEvent() {
    CPlayerLoginEvent event;
    event.SetRegion("test_region");
    event.SetQxUid(0);
    event.SetNickName("test_nick_name");
    event.SetUniqueId("9527");
    event.SetIdentId(9527);
    event.SetIsLogin(true);
    event.SetIpAddress("127.0.0.1");
    event.SetMid("test_mid_1234567890");
    event.Post();
}

void TestDataReportHandler(CConsoleContext&) {
    CCore* core = CCore::GetInstance();
    CSystem* system = CCore::GetSystem();
    if (core == nullptr || system == nullptr) {
        return;
    }
    const uint64_t start = system->GetMilliseconds();
    LOG_LINE << "start time:" << start << kEndLine;
    for (int32_t i = 0; i < 1000; ++i) {
        Run(core->services.dataReportPostTestEvent, PostTestPlayerLoginEvent);
    }
    const uint64_t end = system->GetMilliseconds();
    LOG_LINE << "end time:" << end << kEndLine;
    LOG_LINE << "elapse time:" << (end - start) << kEndLine;
}

CConsoleCommand g_testDataReport("TestDataReport", TestDataReportHandler, 0);
CConsoleCommand g_printDataReportFirstConnectResult("PrintDataReportFirstConnectResult",
                                                    PrintDataReportFirstConnectResultHandler, 0);

// A command-line argument or console text as it may be logged: the arguments of
// commands that carry a password are hidden.
std::string Redacted(const std::string& text) {
    const CConsole* console = CConsole::GetInstance();
    return console != nullptr ? console->RedactSensitiveInput(text) : text;
}

}  // namespace

// ---- CFrameTaskList ---------------------------------------------------------------------

CFrameTaskList* CFrameTaskList::GetInstance() {
    return g_frameTasks.Get();
}

void CFrameTaskList::Add(std::unique_ptr<IFrameTask> task) {
    if (task) {
        tasks_.push_back(std::move(task));
    }
}

void CFrameTaskList::Frame() {
    if (inFrame_) {
        return;
    }
    inFrame_ = true;
    // Tasks appended while the walk runs wait for the next frame.
    const size_t count = tasks_.size();
    auto it = tasks_.begin();
    for (size_t i = 0; i < count && it != tasks_.end(); ++i) {
        if ((*it)->Run()) {
            ++it;
        } else {
            it = tasks_.erase(it);
        }
    }
    inFrame_ = false;
}

void CFrameTaskList::Clear() {
    // Moved out first: a task's destructor may add or clear tasks.
    std::list<std::unique_ptr<IFrameTask>> doomed;
    doomed.swap(tasks_);
    doomed.clear();
}

// ---- Build date and time ------------------------------------------------------------------

const char* GetBuildDate() {
    return __DATE__;
}

const char* GetBuildTime() {
    return __TIME__;
}

// ---- Construction and instances -------------------------------------------------------

CCore::CCore() = default;

CCore::~CCore() {
    if (g_currentCore == this) {
        g_currentCore = nullptr;
    }
}

CCore* CCore::CreateInstance() {
    const bool first = g_coreStorage.Get() == nullptr;
    CCore& core = g_coreStorage.Construct();
    if (first) {
        g_currentCore = &core;
    }
    return &core;
}

CCore* CCore::GetInstance() {
    return g_currentCore;
}

CSystem* CCore::GetSystem() {
    return g_system.Get();
}

// ---- Start-up -----------------------------------------------------------------------------

bool CCore::Init(const std::string& productName_, const std::string& consoleTitle_, const std::string& rootWord_,
                 const std::string& userFolder_, const std::string& version_, bool openSystemConsole,
                 bool consolePresent, bool logBanner, bool logFileWrites, bool startDataReport_) {
    g_currentCore = this;
    productName = productName_;
    consoleTitle = consoleTitle_;
    rootWord = rootWord_;
    userFolder = userFolder_;
    version = version_;
    startDataReport = startDataReport_;
    if (logFileWrites) {
        flags |= kFlagLogFileWrites;
    }
    CFileStream::SetWriteLogging((flags & kFlagLogFileWrites) != 0);

    SeedRandom();

    CSystem& system = g_system.Construct(rootWord, userFolder);
    CSystemConsole& systemConsole = CSystemConsole::Instance();
    systemConsole.SetDefaultTitle(consoleTitle);
    if (openSystemConsole) {
        systemConsole.Open(consoleTitle);
    }
    if (consolePresent) {
        systemConsole.SetConsolePresent(true);
    }

    microseconds = ReadClock();
    milliseconds = microseconds / 1000;
    seconds = static_cast<uint32_t>(milliseconds / 1000);
    startDate = CDateTime::Now();

    CConsole& console = CConsole::CreateInstance();
    systemConsole.SetConsoleOutput(&console);
    // Lines typed into a text console that this process opened go to the console.
    if (openSystemConsole) {
        systemConsole.PushConsoleShell(console.GetShell());
    }

    if (logBanner) {
        const std::string title = productName + " v" + version;
        LOG_LINE << title << kEndLine;
        LOG_LINE << std::string(title.size(), '=') << kEndLine;
        LOG_LINE << "Build date: " << GetBuildDate() << " " << GetBuildTime() << kEndLine;
        LOG_LINE << startDate.FormatDate(0, u'/') << " " << startDate.FormatTime() << kEndLine;
    }

    g_frameTasks.Construct();
    CKeyNameTable::Instance();
    Run(services.httpCreate, [this] {
        // Requests time out on the frame clock, like everything else that waits.
        CHTTPManager::CreateInstance(productName, version).SetTimeSource([] {
            const CCore* core = CCore::GetInstance();
            return core != nullptr ? core->GetMilliseconds() : 0;
        });
    });
    Run(services.masterCreate, [] {
        CMasterRequestManager::CreateInstance();
        CMasterRequestManager::GetTimeSource() = [] {
            const CCore* core = CCore::GetInstance();
            return core != nullptr ? core->GetMilliseconds() : 0;
        };
    });
    g_network.Construct();
    CFileManager::CreateInstance();
    CXMLManager::Get();
    CWindowList::Instance();
    Run(services.luaCreate, [&system] {
        CLuaManager& lua = CLuaManager::CreateInstance(system.GetRootDirectory());
        // Scripts wake on the frame clock, which stands still within a frame.
        lua.SetClock([] {
            const CCore* core = CCore::GetInstance();
            return core != nullptr ? core->GetMilliseconds() : 0;
        });
    });
    Run(services.graphicsCreate, [this] { InitWindowLayer(productName); });

    // Only changes of root made from now on reach the scripts' search path: during the
    // start-up above there was no script state to tell.
    system.SetRootChangedHandler([](const std::string& rootDirectory) {
        const CCore* core = CCore::GetInstance();
        if (core != nullptr && core->services.luaAddScriptDirectory) {
            core->services.luaAddScriptDirectory(rootDirectory);
        } else {
            WithLua([&rootDirectory](CLuaManager& lua) { lua.AddScriptDirectory(rootDirectory); });
        }
    });

    RegisterConsoleElements();
    RegisterLuaFunctions();
    RegisterXMLProcessors();
    return true;
}

void CCore::RegisterConsoleElements() {
    CConsole* console = CConsole::GetInstance();
    if (console == nullptr) {
        return;
    }
    console->AddElement(&core_sleep);
    console->AddElement(&core_sleepBackground);
    console->AddElement(&core_fps);
    console->AddElement(&server_dataReportServerIp);
    console->AddElement(&server_dataReportServerPort);
    console->AddElement(&server_dataReportStandbyServerIp);
    console->AddElement(&server_dataReportStandbyServerPort);
    RegisterConsoleCvars();
    RegisterConsoleCommands();
    Run(services.registerLuaCommands, [] { WithLua([](CLuaManager& lua) { lua.RegisterConsoleCommands(); }); });
    Run(services.registerWindowCommands, [] { RegisterWindowCommands(); });
    Run(services.registerHttpElements, [] { RegisterHTTPConsoleElements(); });
    Run(services.registerMasterElements, [console] { RegisterMasterRequestConsoleElements(*console); });
    Run(services.registerSmtpCvars, [] { RegisterSMTPRequestCvars(); });
    console->AddElement(&php_printDebugInfo);
    CPHPValue::BindPrintDebugInfo(&php_printDebugInfo.value);
    RegisterArchiveCommands();
}

void CCore::RegisterLuaFunctions() {
    Run(services.registerLuaLibrary, [this] {
        WithLua([this](CLuaManager&) {
            SLuaLibraryHost host;
            host.system = g_system.Get();
            host.random = &random;
            host.randomHex = [this](uint32_t length) { return GetRandomHex(length); };
            host.consoleTitle = [this] { return consoleTitle; };
            RegisterLuaFunctionLibrary(host);
            RegisterHashFunctions();
        });
    });
    if (CLuaManager::GetInstance() != nullptr) {
        RegisterConsoleLuaFunctions();
        RegisterCvarLuaFunctions();
    }
    Run(services.registerLuaClasses, [] {
        WithLua([](CLuaManager&) {
            RegisterFileFunctions();
            RegisterHTTPLuaFunctions();
            RegisterSMTPLuaFunctions();
            RegisterMasterLuaFunctions();
            RegisterDatabaseLuaFunctions();
            RegisterSRPClientLuaClass();
            RegisterSRPServerLuaFunctions();
            RegisterFileLuaFunctions();
            RegisterProcessLuaFunctions();
        });
    });
}

void CCore::RegisterXMLProcessors() {
    RegisterManifestProcessors();
}

void CCore::SeedRandom() {
    std::random_device device;
    std::vector<uint32_t> words(std::mt19937::state_size);
    for (uint32_t& word : words) {
        word = device();
    }
    std::seed_seq sequence(words.begin(), words.end());
    random.seed(sequence);
}

// ---- Command line, autoexec, configuration ----------------------------------------------

void CCore::ProcessCommandLine(const std::vector<std::string>& arguments, bool log) {
    if (log) {
        LOG_LINE << "Command line: { " << kEndLine;
        for (size_t i = 0; i < arguments.size(); ++i) {
            if (i > 0) {
                LOG_LINE << ", " << kEndLine;
            }
            LOG_LINE << "\"" << Redacted(arguments[i]) << "\"" << kEndLine;
        }
        LOG_LINE << " }" << kEndLine;
    }

    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-') {
            continue;
        }
        const std::string name = argument.substr(1);
        if (name == "script") {
            ++i;
            if (i < arguments.size()) {
                RunLuaFile(CPath(arguments[i], CPath::kSystem));
            }
        } else if (name == "autoexec") {
            ++i;
            if (i < arguments.size()) {
                autoExec = arguments[i];
            }
        } else if (name == "noconfig") {
            flags |= kFlagNoConfigRead | kFlagNoConfigWrite;
        } else if (name == "noconfigwrite") {
            flags |= kFlagNoConfigWrite;
        }
    }
}

void CCore::ExecuteAutoExec() {
    CConsole* console = CConsole::GetInstance();
    if (!autoExec.empty() && console != nullptr) {
        LOG_LINE << "AutoExec: " << Redacted(autoExec) << kEndLine;
        CConsoleContext context(*console, *console);
        console->Execute(context, autoExec);
    }
    if (startDataReport) {
        StartDataReport();
    }
}

void CCore::LoadConfig(bool log) {
    CSystem* system = GetSystem();
    CConsole* console = CConsole::GetInstance();
    if (system == nullptr || console == nullptr) {
        return;
    }
    CFileManager& files = CFileManager::Get();
    if (log) {
        LOG_LINE << "User directory: " << system->GetUserDirectory() << kEndLine;
    }
    if ((flags & kFlagNoConfigRead) == 0) {
        const CPath config(kConfigPath);
        if (files.FileExists(config)) {
            console->ExecuteFile(config);
        }
    }
    // Looked up only now: the configuration may have moved the root directory.
    if (log) {
        LOG_LINE << "Root directory: " << system->GetRootDirectory() << kEndLine;
    }
    const CPath mainScript(kMainScriptPath);
    if (files.FileExists(mainScript)) {
        RunLuaFile(mainScript);
    }
}

void CCore::WriteConfig() {
    CSystem* system = GetSystem();
    CConsole* console = CConsole::GetInstance();
    CStringStream text;
    if (system != nullptr && !system->GetRememberedRootWord().empty()) {
        text << "SetRootDirectory \"" << EscapeConsoleText(system->GetRememberedRootWord()) << "\"" << kEndLine;
    }
    if (console != nullptr) {
        console->WriteHistory(text);
    }
    for (const ConfigWriter& writer : configWriters) {
        if (writer) {
            writer(text);
        }
    }

    // Written beside the old file and renamed over it, so that a crash or a full disk
    // leaves the previous configuration rather than a cut one.
    const std::string path = CPath(kConfigPath).GetSystemPathString();
    const std::string& bytes = text.GetText();
    if (path.empty() || !WriteFileAtomically(path, bytes.data(), bytes.size(), kConfigFileMode)) {
        LOG_LINE << "Failed to open config file" << kEndLine;
        return;
    }
    // An older file passes its permission bits on to the new one; the histories in it
    // are for the user's eyes only, so looser bits are tightened.
    std::error_code error;
    const auto wanted = static_cast<std::filesystem::perms>(kConfigFileMode);
    if (std::filesystem::status(path, error).permissions() != wanted) {
        std::filesystem::permissions(path, wanted, std::filesystem::perm_options::replace, error);
    }
    if (CFileStream::IsWriteLogging()) {
        LOG_LINE << "Wrote " << SingleQuote(path) << kEndLine;
    }
}

// ---- Frames -------------------------------------------------------------------------------

uint64_t CCore::ReadClock() const {
    if (clock_) {
        return clock_();
    }
    const CSystem* system = GetSystem();
    return system != nullptr ? system->GetMicroseconds() : 0;
}

uint32_t CCore::GetFrameWaitLimit() const {
    // A frame service that fills its slot runs work the core cannot wait on, and frame
    // tasks have no due time: both poll, so frames keep coming quickly.
    if (services.luaFrame || services.httpFrame || services.masterFrame) {
        return kBusyFrameWait;
    }
    if (const CFrameTaskList* tasks = CFrameTaskList::GetInstance(); tasks != nullptr && tasks->GetCount() > 0) {
        return kBusyFrameWait;
    }
    if (services.frameBusy && services.frameBusy()) {
        return kBusyFrameWait;
    }
    uint32_t limit = idleFrameWait_;
    if (const CLuaManager* lua = CLuaManager::GetInstance()) {
        // Scripts sleep on the frame clock: the frame wakes when the first one is due.
        for (const auto& script : lua->GetScripts()) {
            const uint64_t wake = script->GetWakeTime();
            if (wake <= milliseconds) {
                return kBusyFrameWait;
            }
            limit = static_cast<uint32_t>(std::min<uint64_t>(limit, wake - milliseconds));
        }
    }
    return limit;
}

void CCore::WaitForWork(uint32_t limit) const {
    if (sleep_) {
        sleep_(kBusyFrameWait);
        return;
    }
    const CSystem* system = GetSystem();
    if (system == nullptr) {
        CSystem::Sleep(kBusyFrameWait);
        return;
    }
    CWaitSet set(static_cast<int32_t>(limit));
    if (system->AddToWait(set)) {
        return;
    }
    // Transfers of the HTTP manager wake the frame through their sockets, so a request
    // that waits on its server does not keep the frames spinning.
    if (CHTTPManager* http = CHTTPManager::GetInstance()) {
        http->Wait(set);
    } else {
        set.Wait();
    }
}

void CCore::BeginFrame() {
    microseconds = ReadClock();
    milliseconds = microseconds / 1000;
    seconds = static_cast<uint32_t>(milliseconds / 1000);

    CSystem* system = GetSystem();
    if (system == nullptr) {
        return;
    }
    system->PumpMessages();
    if (system->IsQuitting()) {
        return;
    }
    UpdateFPS();
    system->DispatchDirectoryChanges();
    CSystemConsole::Instance().Frame();
    CWindowList::Instance().Frame();
    system->UpdateCursorPosition();
    if (CConsole* console = CConsole::GetInstance()) {
        console->Frame();
    }
    Run(services.luaFrame, [] { WithLua([](CLuaManager& lua) { lua.Frame(); }); });
    Run(services.httpFrame, [] {
        if (CHTTPManager* http = CHTTPManager::GetInstance()) {
            http->Frame();
        }
    });
    Run(services.masterFrame, [] {
        if (CMasterRequestManager* pool = CMasterRequestManager::GetInstance()) {
            pool->Frame();
        }
    });
    if (CFrameTaskList* tasks = CFrameTaskList::GetInstance()) {
        tasks->Frame();
    }
}

void CCore::UpdateFPS() {
    ++fpsFrames;
    ++totalFrames;
    if (microseconds < 1000000) {
        return;
    }
    if (fpsWindowStart >= microseconds - 1000000) {
        return;
    }
    fps = static_cast<float>(fpsFrames) / static_cast<float>(microseconds - fpsWindowStart) * 1000000.0f;
    core_fps.value = fps;
    fpsWindowStart = microseconds;
    fpsFrames = 0;
}

void CCore::EndFrame() {
    // The average since start-up, not the last window: a program that ran slowly for a
    // long time keeps a low average and does not sleep until it rises again.
    const double average = static_cast<double>(totalFrames) / static_cast<double>(microseconds) * 1000000.0;
    if (average > 8.0) {
        if (services.frameWait) {
            // A copy: the wait may clear its own slot.
            const auto wait = services.frameWait;
            wait(kBusyFrameWait);
        } else {
            WaitForWork(GetFrameWaitLimit());
        }
    }
}

// ---- Shutdown -----------------------------------------------------------------------------

void CCore::Shutdown() {
    if ((flags & kFlagNoConfigWrite) == 0) {
        WriteConfig();
    }
    if (CFrameTaskList* tasks = CFrameTaskList::GetInstance()) {
        tasks->Clear();
    }
    if (CNetwork* network = g_network.Get()) {
        network->Release();
    }
    // Pooled requests and Lua objects may still own libcurl handles or Lua references:
    // both go before the libcurl library itself is cleaned up.
    Run(services.masterReleaseAll, [] {
        if (CMasterRequestManager* pool = CMasterRequestManager::GetInstance()) {
            pool->ReleaseAll(pool->GetManagedWaitList());
        }
    });
    Run(services.luaClose, [] { WithLua([](CLuaManager& lua) { lua.Close(); }); });
    Run(services.curlCleanup, [] {
        if (CHTTPManager* http = CHTTPManager::GetInstance()) {
            http->Shutdown();
        }
    });
    if (CSystem* system = GetSystem()) {
        system->CloseHandles();
    }
    CWindowList::Instance().Clear();
    Run(services.dataReportStop, [] { GetDataReport().Stop(); });
    // The terminal gets its own settings back before the program's last words.
    CSystemConsole::Instance().Close();
}

// ---- Scripts, random texts, data reporter ---------------------------------------------------

void CCore::RunLuaFile(const CPath& path) {
    if (services.luaRunFile) {
        services.luaRunFile(path);
        return;
    }
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        LOG_LINE << "Cannot run " << SingleQuote(path.GetText()) << ": no script engine" << kEndLine;
        return;
    }
    lua->RunFile(path, false, {});
}

std::string CCore::GetRandomHex(uint32_t length) {
    static const char kDigits[] = "0123456789abcdef";
    if (length > kMaxRandomHexLength) {
        LOG_LINE << "Random hex text of " << length << " digits cut to " << kMaxRandomHexLength << kEndLine;
        length = kMaxRandomHexLength;
    }
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        uint32_t value = 0;
        const bool drawn = randomSource_ ? randomSource_(value) : CSystem::GetRandom(value);
        if (!drawn) {
            // Digits of a failed draw would look random without being so.
            LOG_LINE << "No random hex text: the secure random generator failed" << kEndLine;
            return std::string();
        }
        for (int32_t digit = 0; digit < 8 && text.size() < length; ++digit) {
            text.push_back(kDigits[value & 0xF]);
            value >>= 4;
        }
    }
    return text;
}

void CCore::StartDataReport() {
    if (CConsole* console = CConsole::GetInstance()) {
        console->AddElement(&g_testDataReport);
        console->AddElement(&g_printDataReportFirstConnectResult);
    }
    if (services.dataReportStart) {
        services.dataReportStart(server_dataReportServerIp.value, server_dataReportServerPort.value,
                                 server_dataReportStandbyServerIp.value, server_dataReportStandbyServerPort.value);
        return;
    }
    CDataReport& reporter = GetDataReport();
    reporter.SetServer(server_dataReportServerIp.value, server_dataReportServerPort.value);
    reporter.SetStandbyServer(server_dataReportStandbyServerIp.value, server_dataReportStandbyServerPort.value);
    reporter.StartWorker();
}
