#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/text/c_datetime.h"

class CConsole;
class CPath;
class CSystem;
class ITextStream;

// One piece of per-frame work handed to the core; Run does one frame's share of it.
class IFrameTask {
public:
    virtual ~IFrameTask() = default;
    // True to stay in the list for the next frame; false to be taken out and deleted.
    virtual bool Run() = 0;
};

// The frame tasks of the program, run in the order they were added at the end of
// every frame the core opens.
class CFrameTaskList {
public:
    // The program's one list; null until the core's start-up has built it.
    static CFrameTaskList* GetInstance();

    CFrameTaskList() = default;
    CFrameTaskList(const CFrameTaskList&) = delete;
    CFrameTaskList& operator=(const CFrameTaskList&) = delete;

    // Appends a task; a null task is ignored.
    void Add(std::unique_ptr<IFrameTask> task);
    // Runs every task in list order; a task that answers false is deleted at once and
    // the walk goes on with the next one. Tasks added during the walk first run in the
    // next frame.
    void Frame();
    // Deletes every task.
    void Clear();
    size_t GetCount() const { return tasks_.size(); }

private:
    std::list<std::unique_ptr<IFrameTask>> tasks_;
    bool inFrame_ = false;
};

// The hooks through which the core drives the framework services that live in other
// areas (scripting, HTTP, the master-server pool, the data reporter, the window layer).
// An area fills its slots before CCore::Init. An empty slot falls back to the service
// that the framework links in itself (the Lua manager, HTTP, SMTP, the pool, the data
// reporter), and is skipped where there is none, so a program without that service
// still starts, runs frames and shuts down.
// The core calls the slots at fixed places and in a fixed order (see c_core.cpp).
struct SCoreServices {
    using Action = std::function<void()>;

    // ---- Start-up: construction, in Init's order ----
    Action httpCreate;      // the HTTP manager and its libcurl multi handle
    Action masterCreate;    // the master-server request pool
    Action luaCreate;       // the Lua manager and its state (default: the Lua manager)
    Action graphicsCreate;  // the drawing layer's initialised flag

    // ---- Start-up: console elements, in RegisterConsoleElements' order ----
    Action registerLuaCommands;      // the Lua manager's console commands (default: them)
    Action registerWindowCommands;   // CreateWindow, CreateConsoleWindow
    Action registerHttpElements;     // NumHTTPRequests and the HTTP cvars
    Action registerMasterElements;   // the pool's elements and masterrequest_replyFormat
    Action registerSmtpCvars;        // the SMTP cvars

    // ---- Start-up: Lua functions, in RegisterLuaFunctions' order ----
    Action registerLuaLibrary;  // the global function library and the hash functions
    // (the Console functions, Console.GetCvar and Cvar.GetString come here, built in)
    Action registerLuaClasses;  // File, HTTP, SMTP, Master, Database, SRP, Process

    // ---- Scripts ----
    // Runs a Lua file, not as a coroutine script and without arguments; logs
    // "File not found." itself when the file does not open.
    std::function<void(const CPath& path)> luaRunFile;
    // Told the root directory after each change of root made after start-up.
    std::function<void(const std::string& rootDirectory)> luaAddScriptDirectory;

    // ---- Per frame, in BeginFrame's order ----
    Action luaFrame;
    Action httpFrame;
    Action masterFrame;

    // ---- End of frame ----
    // Stands in for EndFrame's sleep: waits at most the given time and may return sooner
    // (the updater's downloader returns as soon as one of its transfers has data). Unlike
    // the other slots, a service sets it and clears it again while frames run.
    std::function<void(uint32_t milliseconds)> frameWait;
    // True while the program's own frame work is under way (an update that polls its
    // worker threads each frame): frames then keep the short wait. Empty: never busy.
    std::function<bool()> frameBusy;

    // ---- Shutdown, in Shutdown's order ----
    Action masterReleaseAll;  // requests may hold Lua references: released while Lua lives
    Action luaClose;          // finalisers may still use libcurl handles
    Action curlCleanup;       // the multi handle, then curl_global_cleanup
    Action dataReportStop;    // sets the worker's stop flag and joins it

    // ---- Data reporter ----
    // Sets the primary and standby servers (both enabled) and starts the worker.
    std::function<void(const std::string& host, int32_t port, const std::string& standbyHost,
                       int32_t standbyPort)>
        dataReportStart;
    // Builds and posts one test player-login event.
    Action dataReportPostTestEvent;
    // The name of the reporter's first-connect result.
    std::function<std::string()> dataReportFirstConnectResult;
};

// The framework's core object: starts the framework up, takes its command-line options,
// runs and writes the user configuration, opens and closes every frame of the main
// loop, and takes the framework down again. One for the whole program.
class CCore {
public:
    // Option bits of `flags`.
    static constexpr uint32_t kFlagNoConfigRead = 1u;
    static constexpr uint32_t kFlagNoConfigWrite = 2u;
    static constexpr uint32_t kFlagLogFileWrites = 4u;

    // The frame wait while work is in flight, and the longest one while nothing is under
    // way: long enough to leave the processor alone, short enough that pump hooks (which
    // have no due time of their own) still run many times a second.
    static constexpr uint32_t kBusyFrameWait = 1;
    static constexpr uint32_t kIdleFrameWait = 50;

    // The longest text GetRandomHex hands out; longer requests are cut to it.
    static constexpr uint32_t kMaxRandomHexLength = 1u << 20;

    using Clock = std::function<uint64_t()>;  // microseconds since the system layer's start
    using SleepFunction = std::function<void(uint32_t milliseconds)>;
    using RandomSource = std::function<bool(uint32_t& value)>;  // false: no value could be drawn
    using ConfigWriter = std::function<void(ITextStream& stream)>;

    CCore();
    ~CCore();
    CCore(const CCore&) = delete;
    CCore& operator=(const CCore&) = delete;

    // Builds the program's core in static storage the first time and makes it current.
    static CCore* CreateInstance();
    // The current core (the one built by CreateInstance, or the last one that ran Init);
    // null before there is one.
    static CCore* GetInstance();
    // The system layer; null until the first Init has built it.
    static CSystem* GetSystem();

    // Start-up: keeps the identity texts, builds the framework singletons and registers
    // the framework's console elements, Lua functions and XML processors. Always true.
    bool Init(const std::string& productName, const std::string& consoleTitle, const std::string& rootWord,
              const std::string& userFolder, const std::string& version, bool openSystemConsole,
              bool consolePresent, bool logBanner, bool logFileWrites, bool startDataReport);
    // Logs the arguments (without the program path) and applies -script, -autoexec,
    // -noconfig and -noconfigwrite.
    void ProcessCommandLine(const std::vector<std::string>& arguments, bool log);
    // Runs the -autoexec text, then starts the data reporter when Init was asked to.
    void ExecuteAutoExec();
    // Runs "~/config.gcl" (unless -noconfig) and then "/main.lua".
    void LoadConfig(bool log);
    // Writes "~/config.gcl": the remembered root directory, the input histories and
    // whatever the config writers add.
    void WriteConfig();

    // First half of a frame: clock, message pump and, unless the program is quitting,
    // the frame steps of every framework service.
    void BeginFrame();
    // Second half of a frame: while the average frame rate since start-up is above 8
    // frames per second, waits for the next frame (through services.frameWait when one
    // is set): at most GetFrameWaitLimit, and only until something brings work (a posted
    // message, a window event, a transfer's socket, a directory change, a timer).
    void EndFrame();
    // The longest the next frame wait may last: kBusyFrameWait while work is in flight
    // (frame tasks, a script due, a frame service the core cannot see into, the program
    // busy), else the idle wait (kIdleFrameWait), cut to the next script wake-up.
    uint32_t GetFrameWaitLimit() const;
    // Takes the framework down (the singletons themselves stay).
    void Shutdown();

    uint64_t GetMilliseconds() const { return milliseconds; }
    // `length` random lower-case hex digits from the system's secure generator (at most
    // kMaxRandomHexLength); the empty text when the generator fails.
    std::string GetRandomHex(uint32_t length);
    void SeedRandom();
    void UpdateFPS();
    void StartDataReport();

    void RegisterConsoleElements();
    void RegisterLuaFunctions();
    void RegisterXMLProcessors();

    // Runs a Lua file through the scripting service (not as a script, no arguments).
    void RunLuaFile(const CPath& path);
    // Microseconds since the system layer's start, from the frame clock's source.
    uint64_t ReadClock() const;

    // Test seams: the frame clock, the frame wait (a set sleep stands in for the whole
    // wait and is always asked for kBusyFrameWait) and the secure random source. An
    // empty function restores the system's own.
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    void SetSleep(SleepFunction sleep) { sleep_ = std::move(sleep); }
    void SetRandomSource(RandomSource source) { randomSource_ = std::move(source); }
    // The longest idle frame wait (kIdleFrameWait unless a test sets another).
    void SetIdleFrameWait(uint32_t milliseconds) { idleFrameWait_ = milliseconds; }

    // ---- Frame clock (written by BeginFrame and once by Init) ----
    uint32_t seconds = 0;
    uint64_t milliseconds = 0;
    uint64_t microseconds = 0;
    CDateTime startDate;  // local date and time of Init

    std::string autoExec;
    uint32_t flags = 0;

    // ---- Identity texts given to Init ----
    std::string productName;  // window titles, the HTTP user agent, the banner
    std::string consoleTitle;  // title of the text console
    std::string rootWord;  // default root-folder word of the system layer
    std::string userFolder;  // the user folder below the user's documents folder
    std::string version;  // banner, HTTP user agent, dump file names

    std::vector<ConfigWriter> configWriters;  // called by WriteConfig after the histories
    std::mt19937 random;  // the scripts' RandomInt, RandomFloat and RandomNormalDist

    // ---- Frame-rate counter ----
    uint32_t fpsFrames = 0;  // frames in the current one-second window
    uint32_t totalFrames = 0;  // frames since start-up
    float fps = 0.0f;  // frame rate of the last completed window
    uint64_t fpsWindowStart = 0;  // microseconds at which the current window began

    bool startDataReport = false;

    SCoreServices services;

private:
    void WaitForWork(uint32_t limit) const;

    Clock clock_;
    SleepFunction sleep_;
    RandomSource randomSource_;
    uint32_t idleFrameWait_ = kIdleFrameWait;
};

class CCvarBool;
class CCvarFloat;
class CCvarInt;
class CCvarString;

// Console variables of the core.
extern CCvarBool core_sleep;  // nothing reads it
extern CCvarBool core_sleepBackground;  // nothing reads it
extern CCvarFloat core_fps;  // the measured frame rate, written by UpdateFPS
extern CCvarString server_dataReportServerIp;
extern CCvarInt server_dataReportServerPort;
extern CCvarString server_dataReportStandbyServerIp;
extern CCvarInt server_dataReportStandbyServerPort;
// Prints the tree of every PHP-serialize text parsed while set.
extern CCvarBool php_printDebugInfo;

// The build's date and time as "Jan  3 2020" and "16:19:54".
const char* GetBuildDate();
const char* GetBuildTime();
