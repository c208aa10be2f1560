#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CDirectoryWatch;
class CMessagePump;
class CWaitSet;

// The framework's layer over the operating system: quit flag and exit code, launch list,
// root and user folders, clocks, key translation, the main thread's message pump,
// directory watching, and the file, process, memory and dialog services.
class CSystem {
public:
    using ChangeCallback = std::function<void(const std::string& path)>;
    using PumpHook = std::function<void()>;
    // Told the new root folder whenever SetRootDirectory changes it (the script layer adds
    // it to its module search path).
    using RootChangedHandler = std::function<void(const std::string& rootDirectory)>;

    struct SPoint {
        int32_t x = 0;
        int32_t y = 0;
    };

    // Message-box button sets of ShowMessageBox.
    static constexpr int32_t kMessageBoxOk = 0;
    static constexpr int32_t kMessageBoxYesNo = 1;
    static constexpr int32_t kMessageBoxRetryCancel = 2;

    // Dumps need at least this many free bytes on the current volume.
    static constexpr uint64_t kMinimumDumpFreeSpace = 100000000;

    // rootWord is the core's root-folder word ("process", "bin", "bin2" or a folder);
    // userFolder the core's user-folder text ("Rathen\Updater"), made relative to the
    // user's documents folder. Construct on the main thread: its pump becomes the main pump.
    CSystem(const std::string& rootWord, const std::string& userFolder);
    ~CSystem();
    CSystem(const CSystem&) = delete;
    // The system layer constructed last and still alive; null when there is none. The
    // window layer reads the stored pointer position and the key table through it.
    static CSystem* GetInstance();
    CSystem& operator=(const CSystem&) = delete;

    // ---- Quit flag, exit code, launch list --------------------------------------------

    bool IsQuitting() const { return quit_; }
    void SetQuit(bool quit, int32_t exitCode);
    int32_t GetExitCode() const { return exitCode_; }
    std::vector<std::string>& GetLaunchList() { return launchList_; }
    const std::vector<std::string>& GetLaunchList() const { return launchList_; }

    // ---- Folders and paths -------------------------------------------------------------

    // "process": the current directory; "bin": the program's folder; "bin2": its parent;
    // empty: the core's root word again; anything else: that folder (relative texts
    // against the current directory, '~' against the user folder). Word comparison is
    // exact. The folder need not exist. When remember is set, the word is kept for the
    // configuration (an empty word clears it).
    void SetRootDirectory(const std::string& rootWord, bool remember);
    const std::string& GetRootDirectory() const { return rootDirectory_; }
    const std::string& GetUserDirectory() const { return userDirectory_; }
    const std::string& GetRememberedRootWord() const { return rememberedRootWord_; }
    void SetRootChangedHandler(RootChangedHandler handler);
    // The folder text a root word stands for, before normalisation, for a program file at
    // programPath and the current directory workingDirectory.
    static std::string ResolveRootWord(const std::string& word, const std::string& programPath,
                                       const std::string& workingDirectory);

    // The absolute form of a system path: '\' becomes '/', '~' stands for the user folder,
    // a relative path is taken against the current directory, runs of '/' collapse (except
    // the "//" of a URL scheme), "." and ".." segments go. Nothing is looked up on disk.
    std::string NormalizePath(const std::string& path) const;

    // ---- Clocks -----------------------------------------------------------------------

    // Time since construction on the monotonic clock.
    uint64_t GetMilliseconds() const;
    uint64_t GetMicroseconds() const;
    // The monotonic clock in nanoseconds, and its ticks per second.
    static uint64_t GetPerformanceCounter();
    static uint64_t GetPerformanceFrequency();
    static void Sleep(uint32_t milliseconds);

    // ---- Keys and errors --------------------------------------------------------------

    // The framework key code of a virtual key, -1 when it has none. The input-method key
    // (229) is replaced by the key of the scan code in bits 16 to 23 of lParam.
    int32_t TranslateKey(uint32_t virtualKey, uint32_t lParam) const;
    // The key table alone: the framework key code of a virtual key, -1 above 255.
    static int32_t KeyCodeOfVirtualKey(uint32_t virtualKey);
    // The system's text for an error number; "Unknown error." for numbers it does not know.
    static std::string FormatErrorText(uint32_t code);
    // FormatErrorText of the calling thread's last error (errno).
    static std::string GetLastErrorText();

    // ---- Message pump and directory watch --------------------------------------------

    // One pass of the main thread's pump, never waiting: the directory watch is drained,
    // then the display's events, posted messages, timers and pump hooks run. A quit taken
    // from the queue sets the quit flag with exit code 0.
    void PumpMessages();
    // Adds what wakes the main thread's pump and the directory watch to set (see
    // CMessagePump::AddToWait); true when work waits already.
    bool AddToWait(CWaitSet& set) const;
    // The main thread's pump (posting, timers, the display's event source).
    CMessagePump& GetMessagePump() { return *pump_; }
    uint32_t GetMainThreadId() const;
    // Hooks run on every pass of the main pump and in modal loops; the id removes one.
    uint32_t AddPumpHook(PumpHook hook);
    bool RemovePumpHook(uint32_t hookId);

    // Watches the root folder's tree; its changes are collected by PumpMessages.
    bool StartDirectoryWatch();
    // Hands the collected changed paths to every change callback, when delivery is on.
    void DispatchDirectoryChanges();
    void AddChangedPath(const std::string& text);
    void AddChangeCallback(ChangeCallback callback);
    void SetDeliverChanges(bool deliver) { deliverChanges_ = deliver; }
    const std::set<std::string>& GetChangedPaths() const { return changedPaths_; }
    // Ends the directory watch (shutdown).
    void CloseHandles();

    // ---- Files and directories (system paths) ---------------------------------------

    // Creates every missing directory up to the last '/' (a path must end in '/' for its
    // last directory to be made).
    static bool MakeDirectory(const std::string& path);
    static bool CopyFile(const std::string& from, const std::string& to);
    // Copies only when size or last-write time differ; false when a needed copy failed.
    static bool SyncFile(const std::string& from, const std::string& to);
    // Sets an existing file's length (cutting or extending it).
    static bool TruncateFile(const std::string& path, uint64_t size);
    // As TruncateFile, creating a missing file; extending reserves the disk blocks.
    static bool ResizeFile(const std::string& path, uint64_t size);
    static uint64_t GetFileSize(const std::string& path);
    static bool DirectoryExists(const std::string& path);
    static bool FileExists(const std::string& path);
    static bool DeleteFile(const std::string& path);
    // Adds the execute permission wherever the file may be read.
    static bool SetExecutable(const std::string& path);
    // Append the normalised paths of the subdirectories / matching files, sorted by name
    // within each directory; hidden entries are skipped.
    void GetDirectoryList(std::vector<std::string>& list, const std::string& directory, bool recursive) const;
    void GetFileList(std::vector<std::string>& list, const std::string& directory, const std::string& pattern,
                     bool recursive) const;

    // ---- Clipboard, dialogs, program, processes ---------------------------------------

    // Empty / nothing when no display offers a clipboard.
    static std::string GetClipboardText();
    static void SetClipboardText(const std::string& text);
    // kind: kMessageBoxYesNo, kMessageBoxRetryCancel, anything else OK. True when the box
    // was answered No or Cancel.
    static bool ShowMessageBox(const std::string& caption, const std::string& text, int32_t kind);
    static std::string GetProgramPath();
    // The program's folder without a trailing '/'.
    static std::string GetProgramDirectory();
    // The processes running the program at path (a framework or system path); a path
    // through a linked folder finds the program by its real file.
    std::set<uint32_t> FindProcessesByPath(const std::string& path) const;
    // The same for a path that is already a full system path.
    static std::set<uint32_t> FindProcessesByProgram(const std::string& systemPath);
    static uint32_t GetProcessId();
    static uint32_t GetEffectiveUserId();
    // The user's desktop folder without a trailing '/'; empty when no home folder is known.
    static std::string GetDesktopDirectory();
    // Starts a program that then runs on its own, in a session of its own, so that it
    // outlives this process; arguments[0] is the program (looked up on PATH when it holds
    // no '/'). Never goes through a shell.
    static bool StartProcess(const std::vector<std::string>& arguments);
    // The same for a command line, split into arguments at unquoted blanks.
    static bool StartProcess(const std::string& commandLine);
    // Starts program with the arguments of argumentText, split by the command-line rule
    // of StartProcess; the program path is taken whole, whatever characters it holds.
    static bool StartProgram(const std::string& program, const std::string& argumentText);
    static SPoint GetCursorPosition();
    void UpdateCursorPosition();
    const SPoint& GetStoredCursorPosition() const { return cursorPosition_; }
    // Set by nothing in the program; the input state reports it as modifier 8.
    bool GetInputFlag() const { return inputFlag_; }
    void SetInputFlag(bool set) { inputFlag_ = set; }
    void SetStoredCursorPosition(const SPoint& position) { cursorPosition_ = position; }
    // One value of the kernel's secure generator; false (and a log line) when none could
    // be drawn.
    static bool GetRandom(uint32_t& value);
    static uint64_t GetDiskFreeSpace(const std::string& path);
    // Writes "dump_<version>_<NNNN>.dmp" in the user folder through the dump tool.
    void WriteMiniDump(bool full, const std::string& version) const;

    // ---- Memory figures -----------------------------------------------------------------

    uint64_t GetTotalVirtualMemory() const { return totalVirtualMemory_; }
    static uint64_t GetPagefileUsage();
    static uint64_t GetWorkingSetSize();
    static uint64_t GetAvailablePageFile();
    static uint64_t GetTotalPageFile();
    static uint64_t GetAvailableVirtualMemory();
    static uint64_t GetTotalVirtualMemoryNow();
    static uint64_t GetAvailablePhysicalMemory();
    static uint64_t GetTotalPhysicalMemory();
    uint32_t GetAllocationGranularity() const { return allocationGranularity_; }

private:
    void OnDirectoryChanges();

    bool quit_ = false;
    int32_t exitCode_ = 0;
    std::vector<std::string> launchList_;
    std::string rootDirectory_;
    std::string userDirectory_;
    uint64_t startCounter_ = 0;
    uint32_t allocationGranularity_ = 0;
    uint64_t totalVirtualMemory_ = 0;
    std::string rememberedRootWord_;
    SPoint cursorPosition_;
    bool inputFlag_ = false;
    std::vector<ChangeCallback> changeCallbacks_;
    bool deliverChanges_ = false;
    std::set<std::string> changedPaths_;
    std::unique_ptr<CDirectoryWatch> watch_;

    std::string coreRootWord_;
    RootChangedHandler rootChanged_;
    std::shared_ptr<CMessagePump> pump_;
};
