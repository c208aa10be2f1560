/*
 * Gives the program its POSIX system layer: root and user folders, clocks, key codes, the frame's
 * message pump, a directory watch, file helpers, processes and memory figures. Most methods are
 * thin, turning an empty path into a plain failure before handing the work to platform functions,
 * while path handling, key translation and command-line splitting are done here. The constructor
 * fixes the user folder, then the root, because NormalizePath expands '~' from the first and most
 * path methods go through it. Changed files travel in two steps: PumpMessages only collects
 * normalized names in changedPaths_, and DispatchDirectoryChanges hands them to the callbacks.
 */
#include "system/c_system.h"

#include <time.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/files/c_path.h"
#include "foundation/files/file_system.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "platform/c_childprocess.h"
#include "platform/c_directorywatch.h"
#include "platform/c_messagepump.h"
#include "platform/c_waitset.h"
#include "platform/core_dump.h"
#include "platform/desktop_services.h"
#include "platform/file_ops_posix.h"
#include "platform/proc_info.h"
#include "system/c_systemconsole.h"

namespace {

constexpr uint32_t kProcessKey = 229;  // the key the input method took

// Framework key code by virtual-key code; -1 where a virtual key has none.
constexpr std::array<int32_t, 256> BuildKeyTable() {
    std::array<int32_t, 256> table{};
    // A virtual key without a code must answer -1, not the 0 that value initialisation gives, so
    // the whole table is filled before any entry is set.
    for (int32_t& entry : table) {
        entry = -1;
    }
    // A run of consecutive virtual keys that map to consecutive key codes.
    auto run = [&table](uint32_t firstKey, uint32_t lastKey, int32_t firstCode) {
        // Both ends are included. With run(0x41, 0x5C, 44) the letter C, 0x43, gets 44 + 2 = 46,
        // and the last key, 0x5C, gets 71, just below the 72 where the numeric pad starts.
        for (uint32_t key = firstKey; key <= lastKey; ++key) {
            table[key] = firstCode + static_cast<int32_t>(key - firstKey);
        }
    };
    table[0x03] = 7;    // cancel
    run(0x08, 0x09, 8);  // back, tab
    run(0x0C, 0x0D, 10); // clear, return
    run(0x10, 0x12, 12); // shift, control, menu
    run(0x13, 0x14, 16); // pause, caps lock
    table[0x1B] = 18;    // escape
    run(0x20, 0x29, 19); // space, page up/down, end, home, arrows, select
    // Print screen and execute stand in the opposite order in the key codes, so a run cannot cover
    // them; the same holds for ] and backslash further down.
    table[0x2C] = 29;    // print screen
    table[0x2B] = 30;    // execute
    run(0x2D, 0x39, 31); // insert, delete, help, digits
    run(0x41, 0x5C, 44); // letters, left and right logo keys
    run(0x60, 0x87, 72); // numeric pad, F1 to F24
    run(0x90, 0x91, 112); // num lock, scroll lock
    run(0xA0, 0xA5, 114); // left/right shift, control, menu
    run(0xBA, 0xC0, 120); // ; = , - . / `
    table[0xDB] = 127;   // [
    table[0xDD] = 128;   // ]
    table[0xDC] = 129;   // backslash
    table[0xDE] = 130;   // '
    return table;
}

constexpr std::array<int32_t, 256> kKeyTable = BuildKeyTable();

// Virtual key by keyboard scan code (set 1, US layout, left-hand keys for the modifiers
// and the navigation keys for the numeric pad), as the layout reports a key that the
// input method took; 0 for scan codes without a key.
constexpr std::array<uint8_t, 128> BuildScanCodeTable() {
    // Scan codes left out of the rows, such as 0x54, keep the 0 from this initialisation. Virtual
    // key 0 has no entry in the key table, so such a key ends as -1.
    std::array<uint8_t, 128> table{};
    const uint8_t rows[][2] = {
        {0x01, 0x1B}, {0x02, '1'},  {0x03, '2'},  {0x04, '3'},  {0x05, '4'},  {0x06, '5'},
        {0x07, '6'},  {0x08, '7'},  {0x09, '8'},  {0x0A, '9'},  {0x0B, '0'},  {0x0C, 0xBD},
        {0x0D, 0xBB}, {0x0E, 0x08}, {0x0F, 0x09}, {0x10, 'Q'},  {0x11, 'W'},  {0x12, 'E'},
        {0x13, 'R'},  {0x14, 'T'},  {0x15, 'Y'},  {0x16, 'U'},  {0x17, 'I'},  {0x18, 'O'},
        {0x19, 'P'},  {0x1A, 0xDB}, {0x1B, 0xDD}, {0x1C, 0x0D}, {0x1D, 0xA2}, {0x1E, 'A'},
        {0x1F, 'S'},  {0x20, 'D'},  {0x21, 'F'},  {0x22, 'G'},  {0x23, 'H'},  {0x24, 'J'},
        {0x25, 'K'},  {0x26, 'L'},  {0x27, 0xBA}, {0x28, 0xDE}, {0x29, 0xC0}, {0x2A, 0xA0},
        {0x2B, 0xDC}, {0x2C, 'Z'},  {0x2D, 'X'},  {0x2E, 'C'},  {0x2F, 'V'},  {0x30, 'B'},
        {0x31, 'N'},  {0x32, 'M'},  {0x33, 0xBC}, {0x34, 0xBE}, {0x35, 0xBF}, {0x36, 0xA1},
        {0x37, 0x6A}, {0x38, 0xA4}, {0x39, 0x20}, {0x3A, 0x14}, {0x3B, 0x70}, {0x3C, 0x71},
        {0x3D, 0x72}, {0x3E, 0x73}, {0x3F, 0x74}, {0x40, 0x75}, {0x41, 0x76}, {0x42, 0x77},
        {0x43, 0x78}, {0x44, 0x79}, {0x45, 0x90}, {0x46, 0x91}, {0x47, 0x24}, {0x48, 0x26},
        {0x49, 0x21}, {0x4A, 0x6D}, {0x4B, 0x25}, {0x4C, 0x0C}, {0x4D, 0x27}, {0x4E, 0x6B},
        {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D}, {0x53, 0x2E}, {0x56, 0xE2},
        {0x57, 0x7A}, {0x58, 0x7B},
    };
    // Each row is a scan code and its virtual key. Scan codes index the table directly and must
    // stay below 128; as the table is built at compile time, a larger one would fail to compile.
    for (const auto& row : rows) {
        table[row[0]] = row[1];
    }
    return table;
}

constexpr std::array<uint8_t, 128> kScanCodeTable = BuildScanCodeTable();

// Splits a command line the way programs started from one have always split theirs:
// blanks separate arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote toggles quoting, 2n+1 give n and a literal quote; other
// backslashes are literal; "" inside quotes is one literal quote. The program name ends
// at its closing quote or first blank, with no escapes.
std::vector<std::string> SplitProgramCommandLine(const std::string& line) {
    std::vector<std::string> arguments;
    size_t pos = 0;
    const size_t size = line.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (pos < size && isBlank(line[pos])) {
        ++pos;
    }
    // A line that is empty or all blanks gives no arguments at all, not even a program name;
    // StartProcess turns that into EINVAL.
    if (pos == size) {
        return arguments;
    }
    std::string program;
    // The closing quote ends the name even when no blank follows: "app"x gives the program app and
    // a first argument x. If the quote is never closed, the name runs to the end of the line.
    if (line[pos] == '"') {
        ++pos;
        while (pos < size && line[pos] != '"') {
            program += line[pos++];
        }
        if (pos < size) {
            ++pos;
        }
    } else {
        while (pos < size && !isBlank(line[pos])) {
            program += line[pos++];
        }
    }
    arguments.push_back(program);

    for (;;) {
        while (pos < size && isBlank(line[pos])) {
            ++pos;
        }
        if (pos == size) {
            break;
        }
        std::string argument;
        bool quoted = false;
        // Quotes only switch how blanks are treated and do not end the argument, so "a b"c becomes
        // the single argument a bc. A pair of quotes standing alone gives an empty argument, which
        // is still pushed. An open quote takes everything up to the end of the line.
        while (pos < size && (quoted || !isBlank(line[pos]))) {
            // The backslashes are counted before any is written, since their meaning depends on
            // whether a quote follows. Three of them and a quote give 3 / 2 = 1 backslash and, as
            // the count is odd, a literal quote.
            size_t slashes = 0;
            while (pos < size && line[pos] == '\\') {
                ++slashes;
                ++pos;
            }
            if (pos < size && line[pos] == '"') {
                argument.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    argument += '"';
                    ++pos;
                } else if (quoted && pos + 1 < size && line[pos + 1] == '"') {
                    // Both quotes are consumed and quoted stays true, so blanks after the literal
                    // quote still belong to the argument.
                    argument += '"';
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
            } else {
                argument.append(slashes, '\\');
                if (pos < size && (quoted || !isBlank(line[pos]))) {
                    argument += line[pos++];
                }
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// A version text becomes part of a file name: it must not lead out of the user folder.
bool IsSafeFileNamePart(const std::string& text) {
    // The explicit length of 3 keeps the NUL in the searched set; without it the string would end
    // before the NUL, and a version text with an embedded NUL would pass.
    return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

namespace {
CSystem* g_systemInstance = nullptr;
}  // namespace

CSystem* CSystem::GetInstance() {
    return g_systemInstance;
}

// The start counter is taken first, so GetMilliseconds and GetMicroseconds include the time
// construction takes. The instance pointer is set last: code called from here that asks
// GetInstance does not get this object yet.
CSystem::CSystem(const std::string& rootWord, const std::string& userFolder)
    : coreRootWord_(rootWord), pump_(CMessagePump::ForCurrentThread()) {
    startCounter_ = GetPerformanceCounter();

    // The user folder comes first: a root word may be relative to it.
    std::string folder = userFolder;
    // Backslashes are turned here too because userDirectory_ is stored and used as a prefix in its
    // own right, not only through NormalizePath.
    for (char& c : folder) {
        if (c == '\\') {
            c = '/';
        }
    }
    userDirectory_ = GetDocumentsDirectory() + "/" + folder + "/";
    const std::string userPath = NormalizePath(userDirectory_);
    MakeDirectory(userPath);
    SetPathUserFolder(userPath);

    SetRootDirectory(rootWord, false);

    allocationGranularity_ = GetPageSize();
    totalVirtualMemory_ = GetAddressSpaceSize();
    g_systemInstance = this;
}

CSystem::~CSystem() {
    // A later instance replaces the pointer, so an older one that is destroyed afterwards must
    // leave it alone.
    if (g_systemInstance == this) {
        g_systemInstance = nullptr;
    }
}

void CSystem::SetQuit(bool quit, int32_t exitCode) {
    quit_ = quit;
    exitCode_ = exitCode;
}

// ---- Folders and paths --------------------------------------------------------------------

std::string CSystem::ResolveRootWord(const std::string& word, const std::string& programPath,
                                     const std::string& workingDirectory) {
    if (word.empty() || word == "process") {
        // An empty root word of the core would otherwise send an empty word round forever.
        return workingDirectory + kPathSeparator;
    }
    if (word != "bin" && word != "bin2") {
        return word + kPathSeparator;
    }
    const size_t last = programPath.rfind(kPathSeparator);
    if (word == "bin") {
        return last == std::string::npos ? std::string() : programPath.substr(0, last + 1);
    }
    // The test for last == 0 keeps last - 1 from wrapping round to the largest size_t, which would
    // make rfind search the whole text again.
    const size_t previous =
        (last == std::string::npos || last == 0) ? std::string::npos : programPath.rfind(kPathSeparator, last - 1);
    // A program directly in the file system's root has no parent folder: its root is the
    // file system's root.
    return previous == std::string::npos ? std::string(1, kPathSeparator) : programPath.substr(0, previous + 1);
}

// An empty word falls back to the core's root word. The program path and the working directory are
// fetched only for the words that use them. The path layer learns the new root before the handler
// runs, so a handler that opens files already finds them under it. A running directory watch stays
// on its old folder.
void CSystem::SetRootDirectory(const std::string& rootWord, bool remember) {
    const std::string& word = rootWord.empty() ? coreRootWord_ : rootWord;
    const bool needsProgram = word == "bin" || word == "bin2";
    const std::string text = ResolveRootWord(word, needsProgram ? GetProgramPath() : std::string(),
                                             word.empty() || word == "process" ? GetWorkingDirectory() : std::string());
    rootDirectory_ = NormalizePath(text);
    // Names are appended to the root without a separator, as in AddChangedPath, so a root that is
    // not empty must end in one. An empty root stays empty, since a lone separator would mean the
    // file system's root.
    if (!rootDirectory_.empty() && rootDirectory_.back() != kPathSeparator) {
        rootDirectory_ += kPathSeparator;
    }
    SetPathRootFolder(rootDirectory_);

    if (rootChanged_) {
        rootChanged_(rootDirectory_);
    }
    if (remember) {
        // The word is kept as it was passed, so an empty one is remembered as empty and not as the
        // core's word it stood for.
        rememberedRootWord_ = rootWord;
    }
}

// The handler is not called for the root already in force, only for later changes. It replaces the
// previous handler.
void CSystem::SetRootChangedHandler(RootChangedHandler handler) {
    rootChanged_ = std::move(handler);
}

// Works on the text alone: the file need not exist and symbolic links are not followed. The order
// of the steps matters. Repeated slashes and "/./" must be gone before "/../" is handled, because
// that step removes whatever stands between the two slashes before it; in /a/./../b it would
// otherwise take the "." and leave /a/b instead of /b. A trailing slash is kept, which callers
// rely on when they append names.
std::string CSystem::NormalizePath(const std::string& input) const {
    if (input.empty()) {
        return std::string();
    }
    std::string path = input;
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }

    if (path[0] == '~') {
        if (path.size() == 1 || path[1] == '/') {
            // userDirectory_ ends in a slash, so "~/maps" briefly holds two in a row; the folding
            // of slash runs below makes them one.
            path = userDirectory_ + path.substr(1);
        } else {
            path = userDirectory_ + "/" + path.substr(1);
        }
    } else if (path[0] != '/') {
        path = GetWorkingDirectory() + "/" + path;
    }

    // Runs of '/' become one, except the "//" after a URL scheme's ':'.
    size_t pos = path.find("//");
    while (pos != std::string::npos) {
        if (pos > 0 && path[pos - 1] == ':') {
            // The search goes on one character later, not two, so a third slash after the colon is
            // still found and folded: ":///" becomes "://".
            pos = path.find("//", pos + 1);
            continue;
        }
        size_t end = pos;
        while (end < path.size() && path[end] == '/') {
            ++end;
        }
        path.replace(pos, end - pos, "/");
        pos = path.find("//", pos);
    }

    while (path.compare(0, 2, "./") == 0) {
        path.erase(0, 2);
    }
    // Each search starts from the beginning because a replacement can form a new match with what
    // follows: /a/././b becomes /a/./b and then /a/b.
    for (pos = path.find("/./"); pos != std::string::npos; pos = path.find("/./")) {
        path.replace(pos, 3, "/");
    }
    if (path.size() > 1 && path.compare(path.size() - 2, 2, "/.") == 0) {
        // "/." is the file system's root, which must not vanish altogether.
        path.erase(path.size() == 2 ? 1 : path.size() - 2);
    }
    while (path.compare(0, 3, "../") == 0) {
        path.erase(0, 3);
    }
    for (pos = path.find("/../"); pos != std::string::npos; pos = path.find("/../")) {
        // There is nothing above the file system's root, so /../x simply becomes /x.
        if (pos == 0) {
            path.erase(0, 3);
            continue;
        }
        const size_t previous = path.rfind('/', pos - 1);
        const size_t from = previous == std::string::npos ? 0 : previous;
        // Removes the preceding folder together with the "/.." and keeps the slash after it. In
        // /a/b/../c, pos is 4 and from is 2, so 5 characters go and /a/c remains.
        path.erase(from, pos + 3 - from);
    }
    if (path.size() > 2 && path.compare(path.size() - 3, 3, "/..") == 0) {
        path.erase(path.size() - 3);
    }
    return path;
}

// ---- Clocks -----------------------------------------------------------------------------

uint64_t CSystem::GetPerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t CSystem::GetPerformanceFrequency() {
    return 1000000000ull;
}

// Whole milliseconds since construction, rounded down. The divisor is 1000000000 / 1000 = 1000000,
// so 2500000 ns give 2 here and 2500 in GetMicroseconds.
uint64_t CSystem::GetMilliseconds() const {
    return (GetPerformanceCounter() - startCounter_) / (GetPerformanceFrequency() / 1000);
}

uint64_t CSystem::GetMicroseconds() const {
    return (GetPerformanceCounter() - startCounter_) / (GetPerformanceFrequency() / 1000000);
}

void CSystem::Sleep(uint32_t milliseconds) {
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // nanosleep rejects a nanosecond part of a full second or more, so the time is split: 1500 ms
    // become 1 s and 500000000 ns.
    wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    timespec left{};
    // A signal ends nanosleep early. The wait then continues with the time that was left, so the
    // full duration passes; any other error ends it.
    while (nanosleep(&wait, &left) != 0 && errno == EINTR) {
        wait = left;
    }
}

// ---- Keys and errors --------------------------------------------------------------------

int32_t CSystem::TranslateKey(uint32_t virtualKey, uint32_t lParam) const {
    if (virtualKey == kProcessKey) {
        const uint32_t scanCode = (lParam >> 16) & 0xFF;
        virtualKey = scanCode < kScanCodeTable.size() ? kScanCodeTable[scanCode] : 0;
    }
    return KeyCodeOfVirtualKey(virtualKey);
}

int32_t CSystem::KeyCodeOfVirtualKey(uint32_t virtualKey) {
    if (virtualKey > 255) {
        return -1;
    }
    return kKeyTable[virtualKey];
}

std::string CSystem::FormatErrorText(uint32_t code) {
    static const char kUnknown[] = "Unknown error.";
    // The cast to int below needs a value an int can hold.
    if (code > static_cast<uint32_t>(INT_MAX)) {
        return kUnknown;
    }
    char buffer[1024];
    // This form of strerror_r returns the text and may leave buffer untouched, so the returned
    // pointer must be used and not buffer. The text is copied into the result string before buffer
    // goes out of scope.
    const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
    // The system's own text for an unknown code carries the number; comparing the first 13
    // characters lets each such code give the same fixed text.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return kUnknown;
    }
    return text;
}

// Ask straight after the failing call, since other library calls may overwrite errno.
std::string CSystem::GetLastErrorText() {
    return FormatErrorText(static_cast<uint32_t>(errno));
}

// ---- Message pump and directory watch ---------------------------------------------------

void CSystem::PumpMessages() {
    OnDirectoryChanges();
    CSystemConsole::Instance().ReadInput();
    const CMessagePump::SPumpResult result = pump_->Pump();
    if (result.quit) {
        SetQuit(true, 0);
    }
}

// Adds what PumpMessages would have to serve, so that a file change ends the wait as well as a
// message. A watch closed after a failure is left out.
bool CSystem::AddToWait(CWaitSet& set) const {
    if (watch_ && watch_->IsOpen()) {
        set.AddReadable(watch_->GetDescriptor());
    }
    return pump_->AddToWait(set);
}

uint32_t CSystem::GetMainThreadId() const {
    return pump_->GetThreadId();
}

uint32_t CSystem::AddPumpHook(PumpHook hook) {
    return pump_->AddHook(std::move(hook));
}

bool CSystem::RemovePumpHook(uint32_t hookId) {
    return pump_->RemoveHook(hookId);
}

// Watches the root directory in force at this moment. On failure the watch object is dropped, so
// the other methods see no watch and a later call starts with a new one.
bool CSystem::StartDirectoryWatch() {
    if (!watch_) {
        watch_ = std::make_unique<CDirectoryWatch>();
    }
    if (!watch_->Open(rootDirectory_)) {
        LOG_LINE << "Cannot watch " << SingleQuote(rootDirectory_) << ": " << GetLastErrorText() << kEndLine;
        watch_.reset();
        return false;
    }
    return true;
}

void CSystem::OnDirectoryChanges() {
    if (!watch_ || !watch_->IsOpen()) {
        return;
    }
    // Changed names are relative to the watched folder, which stays the same when the
    // root directory moves later.
    const std::string& base = watch_->GetDirectory();
    const CDirectoryWatch::EDrainResult result = watch_->Drain(
        [this, &base](const std::string& relative) { changedPaths_.insert(NormalizePath(base + relative)); });
    // After an overflow the watch stays open and only the lost names are missing; after a failure
    // it is closed, so later frames return at the top and do not log the same error again.
    if (result == CDirectoryWatch::EDrainResult::Overflow) {
        LOG_LINE << "Directory watch overflowed; some changes were lost" << kEndLine;
    } else if (result == CDirectoryWatch::EDrainResult::Failed) {
        LOG_LINE << "ReadDirectoryChangesW: " << GetLastErrorText() << kEndLine;
        watch_->Close();
    }
}

void CSystem::DispatchDirectoryChanges() {
    // While delivery is off, the collected paths are kept and wait for the first dispatch after it
    // is turned on.
    if (!deliverChanges_) {
        return;
    }
    // The paths are copied and the collection emptied before any callback runs, so a callback may
    // call AddChangedPath without disturbing the loop; its path is delivered next time. Each
    // callback gets the full list before the next one starts. Paths dispatched while no callback
    // is registered are dropped.
    const std::vector<std::string> paths(changedPaths_.begin(), changedPaths_.end());
    changedPaths_.clear();
    // A callback may add callbacks; those wait for the next dispatch.
    const std::vector<ChangeCallback> callbacks = changeCallbacks_;
    for (const ChangeCallback& callback : callbacks) {
        for (const std::string& path : paths) {
            if (callback) {
                callback(path);
            }
        }
    }
}

// Reports a change by hand, with a name relative to the current root. It joins the paths from the
// watch and is delivered in the same way.
void CSystem::AddChangedPath(const std::string& text) {
    changedPaths_.insert(NormalizePath(rootDirectory_ + text));
}

void CSystem::AddChangeCallback(ChangeCallback callback) {
    changeCallbacks_.push_back(std::move(callback));
}

void CSystem::CloseHandles() {
    watch_.reset();
}

// ---- Files and directories ------------------------------------------------------------------

bool CSystem::MakeDirectory(const std::string& path) {
    return MakeDirectoryPath(path);
}

bool CSystem::CopyFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return false;
    }
    return CopyFileReplacing(from, to);
}

bool CSystem::SyncFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return false;
    }
    return SyncFileCopy(from, to);
}

bool CSystem::TruncateFile(const std::string& path, uint64_t size) {
    return !path.empty() && SetFileLength(path, size, false);
}

bool CSystem::ResizeFile(const std::string& path, uint64_t size) {
    return !path.empty() && SetFileLength(path, size, true);
}

// An empty path answers 0, the same as an empty file, so use FileExists where the difference
// matters.
uint64_t CSystem::GetFileSize(const std::string& path) {
    return path.empty() ? 0 : GetFileLength(path);
}

bool CSystem::DirectoryExists(const std::string& path) {
    return !path.empty() && IsDirectoryPath(path);
}

bool CSystem::FileExists(const std::string& path) {
    return !path.empty() && PathExists(path);
}

bool CSystem::DeleteFile(const std::string& path) {
    return !path.empty() && RemoveFile(path);
}

bool CSystem::SetExecutable(const std::string& path) {
    return !path.empty() && AddExecutePermission(path);
}

// Results are appended; what list already holds stays. They are gathered in a vector of their own
// first, so that only the new entries are normalized.
void CSystem::GetDirectoryList(std::vector<std::string>& list, const std::string& directory, bool recursive) const {
    const std::string base = NormalizePath(directory + "/");
    if (base.empty()) {
        return;
    }
    std::vector<std::string> found;
    ListDirectories(found, base, recursive);
    for (const std::string& path : found) {
        list.push_back(NormalizePath(path));
    }
}

void CSystem::GetFileList(std::vector<std::string>& list, const std::string& directory, const std::string& pattern,
                          bool recursive) const {
    const std::string base = NormalizePath(directory + "/");
    if (base.empty()) {
        return;
    }
    std::vector<std::string> found;
    ListFiles(found, base, pattern, recursive);
    for (const std::string& path : found) {
        list.push_back(NormalizePath(path));
    }
}

// ---- Clipboard, dialogs, program, processes ---------------------------------------------

std::string CSystem::GetClipboardText() {
    std::string text;
    if (!ReadClipboardText(text)) {
        // A failed read may have left part of the text behind; the caller gets either the whole
        // text or an empty one.
        text.clear();
    }
    return text;
}

void CSystem::SetClipboardText(const std::string& text) {
    WriteClipboardText(text);
}

// The answer is true when the user declined, with No or Cancel, and false for the other answers. A
// kind other than the two tested gets a single OK button.
bool CSystem::ShowMessageBox(const std::string& caption, const std::string& text, int32_t kind) {
    EMessageBoxButtons buttons = EMessageBoxButtons::Ok;
    if (kind == kMessageBoxYesNo) {
        buttons = EMessageBoxButtons::YesNo;
    } else if (kind == kMessageBoxRetryCancel) {
        buttons = EMessageBoxButtons::RetryCancel;
    }
    const EMessageBoxAnswer answer = RunMessageBox(caption, text, buttons);
    return answer == EMessageBoxAnswer::No || answer == EMessageBoxAnswer::Cancel;
}

std::string CSystem::GetProgramPath() {
    // Read once: a program whose file is replaced while it runs (a self-update) still
    // answers the path it was started from, not the kernel's "(deleted)" name.
    static const std::string path = [] {
        std::string read = ReadProgramPath();
        const std::string deleted = " (deleted)";
        // The name must be longer than the suffix, so stripping it never leaves an empty path:
        // "/opt/app (deleted)" becomes "/opt/app".
        if (read.size() > deleted.size() && read.compare(read.size() - deleted.size(), deleted.size(), deleted) == 0) {
            read.resize(read.size() - deleted.size());
        }
        return read;
    }();
    return path;
}

// The folder comes without a trailing separator, unlike the root for "bin". A program directly in
// the file system's root gives an empty text.
std::string CSystem::GetProgramDirectory() {
    const std::string program = GetProgramPath();
    const size_t last = program.rfind(kPathSeparator);
    return last == std::string::npos ? program : program.substr(0, last);
}

std::set<uint32_t> CSystem::FindProcessesByPath(const std::string& path) const {
    return FindProcessesByProgram(NormalizePath(path));
}

std::set<uint32_t> CSystem::FindProcessesByProgram(const std::string& systemPath) {
    // The kernel names a process's program by its real path; a path through a linked
    // folder must still find the game that runs from it.
    const std::string real = ResolveRealPath(systemPath);
    // If no real path can be found, the search uses the path as it was given.
    return FindProcessIdsByExecutable(real.empty() ? systemPath : real);
}

uint32_t CSystem::GetProcessId() {
    return GetCurrentProcessId();
}

uint32_t CSystem::GetEffectiveUserId() {
    // The leading :: is needed: the plain name would find this method itself and recurse without
    // end.
    return ::GetEffectiveUserId();
}

std::string CSystem::GetDesktopDirectory() {
    return ::GetUserDirectory("XDG_DESKTOP_DIR", "Desktop");
}

bool CSystem::StartProcess(const std::vector<std::string>& arguments) {
    CChildProcess child;
    // The program outlives this one: in our session the terminal's hang-up would end it
    // together with us when we lead that session (a start from a terminal window).
    const int error = arguments.empty() || arguments[0].empty()
                          ? EINVAL
                          : child.Spawn(arguments, CChildProcess::ESession::kOwn);
    if (error != 0) {
        LOG_LINE << "Error while creating process" << kEndLine;
        return false;
    }
    // Nobody waits for it; the reaper collects it when it ends.
    child.Detach();
    return true;
}

// Only splits the line; no shell takes part, so wildcards, variables and redirections reach the
// program as plain text.
bool CSystem::StartProcess(const std::string& commandLine) {
    return StartProcess(SplitProgramCommandLine(commandLine));
}

bool CSystem::StartProgram(const std::string& program, const std::string& argumentText) {
    // A stand-in program word in front lets the one splitting rule cut the arguments.
    std::vector<std::string> arguments = SplitProgramCommandLine("program " + argumentText);
    // The first element exists even for an empty argumentText. Since program is put in after the
    // splitting, its path may contain blanks and quotes without being cut.
    arguments[0] = program;
    return StartProcess(arguments);
}

CSystem::SPoint CSystem::GetCursorPosition() {
    SPoint point;
    ReadCursorPosition(point.x, point.y);
    return point;
}

void CSystem::UpdateCursorPosition() {
    cursorPosition_ = GetCursorPosition();
}

// On failure value is set to 0, but 0 is also a possible draw, so only the returned flag tells the
// two apart.
bool CSystem::GetRandom(uint32_t& value) {
    if (!FillSecureRandom(&value, sizeof(value))) {
        LOG_LINE << "Secure random draw failed: " << GetLastErrorText() << kEndLine;
        value = 0;
        return false;
    }
    return true;
}

uint64_t CSystem::GetDiskFreeSpace(const std::string& path) {
    return path.empty() ? 0 : GetAvailableBytes(path);
}

void CSystem::WriteMiniDump(bool full, const std::string& version) const {
    if (GetAvailableBytes(".") < kMinimumDumpFreeSpace) {
        LOG_LINE << "^rCannot write dump, not enough disk space!" << kEndLine;
        return;
    }
    const std::string tool = FindExecutableOnPath(kCoreDumpTool);
    // Without the dump tool on the path nothing is written and nothing is logged.
    if (tool.empty()) {
        return;
    }
    if (!IsSafeFileNamePart(version)) {
        LOG_LINE << "Cannot write dump: the version text is no file name" << kEndLine;
        return;
    }
    // The next free four-digit number; when all are taken the last one is written over.
    const std::string base = NormalizePath(userDirectory_) + "dump_" + version + "_";
    std::string file;
    for (int32_t number = 0; number <= 9999; ++number) {
        // The name is formed before the test, so after a full pass file still holds number 9999.
        // With version 1.2 and the numbers 0000 and 0001 taken, the result is dump_1.2_0002.dmp.
        file = base + IntToStringFmt(number, FMT_ZERO_PAD, 4) + ".dmp";
        if (!PathExists(file)) {
            break;
        }
    }
    if (WriteProcessDump(tool, file, full)) {
        LOG_LINE << "Wrote '" << file << "'" << kEndLine;
    }
}

// ---- Memory figures -----------------------------------------------------------------------

uint64_t CSystem::GetPagefileUsage() {
    SProcessMemory memory;
    ReadProcessMemory(memory);
    return memory.privateData;
}

uint64_t CSystem::GetWorkingSetSize() {
    SProcessMemory memory;
    ReadProcessMemory(memory);
    return memory.residentSize;
}

// The counterpart of a page file figure is physical memory and swap together, for the available
// amount here and for the total in GetTotalPageFile.
uint64_t CSystem::GetAvailablePageFile() {
    SSystemMemory memory;
    ReadSystemMemory(memory);
    return memory.availablePhysical + memory.freeSwap;
}

uint64_t CSystem::GetTotalPageFile() {
    SSystemMemory memory;
    ReadSystemMemory(memory);
    return memory.totalPhysical + memory.totalSwap;
}

uint64_t CSystem::GetAvailableVirtualMemory() {
    SProcessMemory memory;
    ReadProcessMemory(memory);
    const uint64_t total = GetAddressSpaceSize();
    // The values are unsigned: without the comparison, a process size above the total would wrap
    // round to a huge free amount.
    return memory.virtualSize < total ? total - memory.virtualSize : 0;
}

// Asks the platform again on each call, whereas totalVirtualMemory_ keeps the figure taken at
// construction.
uint64_t CSystem::GetTotalVirtualMemoryNow() {
    return GetAddressSpaceSize();
}

uint64_t CSystem::GetAvailablePhysicalMemory() {
    SSystemMemory memory;
    ReadSystemMemory(memory);
    return memory.availablePhysical;
}

uint64_t CSystem::GetTotalPhysicalMemory() {
    SSystemMemory memory;
    ReadSystemMemory(memory);
    return memory.totalPhysical;
}
