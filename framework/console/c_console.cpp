/*
 * Keeps the console's registry of named elements, runs texts against it, and holds the output
 * lines and input histories. Execute hands a text to a CConsoleParser through ExecuteText;
 * RunCommand looks up a statement's first word and executes that element, with limits on nesting,
 * statements and held bytes shared by the nested texts. Output goes through Write to AppendOutput,
 * and NewLine closes the open line and passes it to the system console. Log lines from other
 * threads wait in a locked queue until the thread that called MakeCurrent takes them in, so that
 * thread must keep calling Frame or logging.
 */
#include "console/c_console.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "console/c_consolecontext.h"
#include "console/c_consoleelement.h"
#include "console/c_consoleparser.h"
#include "console/c_consoleprocedure.h"
#include "console/c_cvar.h"
#include "console/console_text.h"
#include "foundation/files/c_filestream.h"
#include "foundation/files/c_path.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "platform/proc_info.h"
#include "system/c_systemconsole.h"

// These are read directly where they are needed, so a new value counts from the next use;
// RegisterConsoleCvars makes them reachable by name.
CCvarUInt con_maxInputHistory("con_maxInputHistory", 64);
CCvarBool con_debugIntermediate("con_debugIntermediate", false);
CCvarInt con_maxOutputHistory("con_maxOutputHistory", 5000);
CCvarBool con_addLogHeader("con_addLogHeader", true);

namespace {

// Atomic because logging threads load it while MakeCurrent or the destructor may store it.
std::atomic<CConsole*> g_currentConsole{nullptr};
// The thread that made the console current: the only one that touches its history.
std::atomic<uint32_t> g_consoleThread{0};

// Log lines written on other threads wait here for the console's thread.
std::mutex g_queuedLinesMutex;
// This queue and the drop count below are touched only under g_queuedLinesMutex.
std::deque<std::string> g_queuedLines;
uint64_t g_droppedLines = 0;
// A thread that logs faster than the console's thread takes its lines in loses the excess.
constexpr size_t kMaxQueuedLines = 65536;

// Called for log output from whichever thread logs. Only the console's own thread writes straight
// through; others queue a copy, because the output history has no lock.
void WriteLogToConsole(const std::string& text) {
    CConsole* console = g_currentConsole.load();
    if (console == nullptr) {
        return;
    }
    if (GetCurrentThreadId() != g_consoleThread.load()) {
        std::lock_guard<std::mutex> lock(g_queuedLinesMutex);
        // With 65536 lines waiting, the next one is not stored and only raises the count that
        // TakeQueuedLogLines reports.
        if (g_queuedLines.size() < kMaxQueuedLines) {
            g_queuedLines.push_back(text);
        } else {
            ++g_droppedLines;
        }
        return;
    }
    // Lines other threads wrote before this one come first.
    console->TakeQueuedLogLines();
    *console << text;
}

bool LogHeaderWanted() {
    return con_addLogHeader.value;
}

const LogOutput g_consoleLogOutput{&WriteLogToConsole, &LogHeaderWanted};

// Static elements stay owned by their declarers: the registry's pointer to them never
// deletes anything.
std::shared_ptr<CConsoleElement> Borrow(CConsoleElement* element) {
    return std::shared_ptr<CConsoleElement>(element, [](CConsoleElement*) {});
}

// ASCII only: the bytes of a longer UTF-8 character are not identifier bytes, so a name next to
// one still counts as standing alone.
bool IsIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A listing pattern without wildcards takes every key that holds it.
bool MatchesListPattern(const std::string& key, const std::string& loweredPattern) {
    // Registry keys are in lower case, so the pattern has to be lowered by the caller. "con_max"
    // takes both "con_maxinputhistory" and "con_maxoutputhistory"; an empty pattern takes
    // everything.
    if (loweredPattern.empty()) {
        return true;
    }
    if (loweredPattern.find_first_of("?*") == std::string::npos) {
        return key.find(loweredPattern) != std::string::npos;
    }
    return WildcardMatch(loweredPattern, key);
}

// The length of text without a UTF-8 sequence cut off at its end.
size_t CompleteUTF8Length(const std::string& text) {
    // Counts the continuation bytes at the end, then compares them with what the lead byte
    // promises. For "a" followed by E2 82, trailing is 1 and expected is 3, so 3 > 2 and the
    // result is 1, just the "a". A text of nothing but continuation bytes is kept whole.
    size_t trailing = 0;
    while (trailing < text.size() && trailing < 6 &&
           (static_cast<unsigned char>(text[text.size() - 1 - trailing]) & 0xC0) == 0x80) {
        ++trailing;
    }
    if (trailing == text.size()) {
        return trailing == 0 ? 0 : text.size();
    }
    const size_t leadAt = text.size() - 1 - trailing;
    const auto lead = static_cast<unsigned char>(text[leadAt]);
    size_t expected = 1;
    if (lead >= 0xC0) {
        for (unsigned char bit = 0x40; (lead & bit) != 0 && expected < 6; bit >>= 1) {
            ++expected;
        }
    }
    return expected > trailing + 1 ? leadAt : text.size();
}

// Keeps the nesting count right however a nested text is left.
class CNestingGuard {
public:
    explicit CNestingGuard(int32_t& nesting, bool& aborting) : nesting_(nesting), aborting_(aborting) { ++nesting_; }
    ~CNestingGuard() {
        // The flag has to survive the inner levels: clearing it earlier would let an outer text
        // carry on after a stop.
        if (--nesting_ == 0) {
            aborting_ = false;  // the outermost text is done unwinding
        }
    }
    CNestingGuard(const CNestingGuard&) = delete;
    CNestingGuard& operator=(const CNestingGuard&) = delete;

private:
    int32_t& nesting_;
    bool& aborting_;
};

}  // namespace

// ---- Construction and the current console ----------------------------------------

CConsole::CConsole() : shell_(*this) {
    // output_ is never left empty: its last entry is the open line that new text is added to.
    // AppendOutput and NewLine use back() without a check.
    output_.push_back(ConsoleLine{});
}

CConsole::~CConsole() {
    // A console that is no longer the current one leaves its successor's log output in place.
    if (g_currentConsole == this) {
        g_currentConsole = nullptr;
        SetLogOutput(nullptr);
    }
}

CConsole& CConsole::CreateInstance() {
    // Lives in static storage and is never destroyed: log lines may come from static
    // destructors after the program's entry function has returned.
    alignas(CConsole) static unsigned char storage[sizeof(CConsole)];
    static CConsole* instance = nullptr;
    // Only the first call builds the console and makes it current; later calls return it without
    // changing which console or thread is current.
    if (instance == nullptr) {
        instance = ::new (static_cast<void*>(storage)) CConsole();
        instance->MakeCurrent();
    }
    return *instance;
}

CConsole* CConsole::GetInstance() {
    return g_currentConsole;
}

void CConsole::MakeCurrent() {
    // Thread and console are stored before the log output is installed, so the first line that
    // arrives finds both. Calling this from another thread hands the output history to that
    // thread.
    g_consoleThread = GetCurrentThreadId();
    g_currentConsole = this;
    SetLogOutput(&g_consoleLogOutput);
}

// ---- Registry ------------------------------------------------------------------------

bool CConsole::Insert(std::shared_ptr<CConsoleElement> element) {
    if (!element) {
        return false;
    }
    // The lowered name is the key, so "Foo" and "foo" clash; the element already there stays and
    // the result is false. std::move is only a cast here, so GetName still reads a live pointer
    // whichever argument is evaluated first.
    return elements_.emplace(ToLowerCopy(element->GetName()), std::move(element)).second;
}

void CConsole::AddElement(CConsoleElement* element) {
    // A name that is already taken is passed over silently; TryAddElement is the form that tells
    // the caller.
    if (element != nullptr) {
        Insert(Borrow(element));
    }
}

bool CConsole::TryAddElement(CConsoleElement* element) {
    return element != nullptr && Insert(Borrow(element));
}

bool CConsole::TryAddOwnedElement(std::shared_ptr<CConsoleElement> element) {
    // Unlike the borrowed elements, this one is kept alive by the registry's own reference.
    return Insert(std::move(element));
}

std::shared_ptr<CConsoleElement> CConsole::FindShared(const std::string& name) const {
    const auto it = elements_.find(ToLowerCopy(name));
    return it != elements_.end() ? it->second : nullptr;
}

CConsoleElement* CConsole::FindElement(const std::string& name) const {
    const auto it = elements_.find(ToLowerCopy(name));
    // The bare pointer holds no reference: it may dangle once ReplaceOwned puts another element
    // under the name. FindShared is for callers that must outlast that.
    return it != elements_.end() ? it->second.get() : nullptr;
}

CCvar* CConsole::FindCvar(const std::string& name) const {
    CConsoleElement* element = FindElement(name);
    // The kind tag is what makes the static_cast below valid, so an element may report kKindCvar
    // only if it derives from CCvar.
    if (element == nullptr || element->GetKind() != CConsoleElement::kKindCvar) {
        return nullptr;
    }
    return static_cast<CCvar*>(element);
}

CCvarString* CConsole::CreateStringCvar(const std::string& name, const std::string& text) {
    auto cvar = std::make_shared<CCvarString>(name, text);
    CCvarString* raw = cvar.get();
    // When the name is taken, the new variable is released with its last reference, so raw must
    // not be returned.
    return Insert(std::move(cvar)) ? raw : nullptr;
}

// Adds an element or replaces one of the same kind. A name held by another kind is refused, so a
// procedure cannot take the place of a variable. The element must not be null.
bool CConsole::ReplaceOwned(std::shared_ptr<CConsoleElement> element, int32_t kind) {
    const std::string key = ToLowerCopy(element->GetName());
    const auto it = elements_.find(key);
    if (it == elements_.end()) {
        elements_.emplace(key, std::move(element));
        return true;
    }
    if (it->second->GetKind() != kind) {
        return false;
    }
    // A running element keeps itself alive through the reference RunCommand holds.
    it->second = std::move(element);
    return true;
}

bool CConsole::AddLuaCommand(std::shared_ptr<CConsoleElement> command) {
    if (!command || command->GetKind() != CConsoleElement::kKindLuaCommand) {
        return false;
    }
    return ReplaceOwned(std::move(command), CConsoleElement::kKindLuaCommand);
}

bool CConsole::DefineProcedure(const std::string& name, std::vector<std::string> parameters, std::string body) {
    return ReplaceOwned(std::make_shared<CConsoleProcedure>(name, std::move(parameters), std::move(body)),
                        CConsoleElement::kKindProcedure);
}

void CConsole::ListCvars(const std::string& pattern) {
    const std::string lowered = ToLowerCopy(pattern);
    std::vector<std::shared_ptr<CConsoleElement>> matches;
    // The matches are gathered first, with references held, so nothing is printed while the
    // registry is being walked.
    for (const auto& [key, element] : elements_) {
        if (element->GetKind() == CConsoleElement::kKindCvar && MatchesListPattern(key, lowered)) {
            matches.push_back(element);
        }
    }
    for (const auto& element : matches) {
        static_cast<const CCvar&>(*element).Print();
    }
}

void CConsole::ListCommands(const std::string& pattern) {
    const std::string lowered = ToLowerCopy(pattern);
    std::vector<std::string> names;
    for (const auto& [key, element] : elements_) {
        // Everything that is not a variable is listed here, so procedures and Lua commands appear
        // as well.
        if (element->GetKind() != CConsoleElement::kKindCvar && MatchesListPattern(key, lowered)) {
            names.push_back(element->GetName());
        }
    }
    for (const std::string& name : names) {
        *this << name << kEndLine;
    }
}

// ---- Execution -----------------------------------------------------------------------

void CConsole::Execute(CConsoleContext& context, const char* text, size_t length) {
    if (text == nullptr) {
        return;
    }
    ExecuteText(context, text, length, 0, false);
}

void CConsole::Execute(CConsoleContext& context, const std::string& text) {
    ExecuteText(context, text.data(), text.size(), 0, false);
}

size_t CConsole::ExecuteText(CConsoleContext& context, const char* text, size_t length, size_t start, bool nested) {
    // Brackets and procedures that call themselves would otherwise recurse until the
    // stack runs out.
    if (nesting_ >= kMaxNesting) {
        StopRunningTexts("Console text nested deeper than " + std::to_string(kMaxNesting) +
                         " levels; the text was stopped.");
        // Returning length reports the whole text as consumed, so the caller finds nothing left to
        // go on with.
        return length;
    }
    // Has to come before the guard raises nesting_. Only an outermost text resets the count; the
    // texts it nests draw on the same allowance.
    if (nesting_ == 0) {
        statementsRun_ = 0;
    }
    CNestingGuard guard(nesting_, aborting_);
    CConsoleParser parser(*this, context, text, length, nested);
    return parser.Run(start);
}

void CConsole::StopRunningTexts(const std::string& reason) {
    // Outside a running text there is nothing to stop (and nothing would clear the flag).
    if (aborting_ || nesting_ == 0) {
        return;
    }
    // Nothing is unwound here: the flag stays up until the outermost CNestingGuard ends. Later
    // calls return above, so only the first reason is logged.
    aborting_ = true;
    LOG_LINE << reason << kEndLine;
}

bool CConsole::HoldValueBytes(uint64_t bytes) {
    // A text that doubles a value at every call would otherwise take all memory long
    // before it nests too deep.
    if (bytes > kMaxHeldValueBytes - heldValueBytes_) {
        StopRunningTexts("Console text held more than " + std::to_string(kMaxHeldValueBytes) +
                         " bytes of values; the text was stopped.");
        return false;
    }
    heldValueBytes_ += bytes;
    return true;
}

void CConsole::ReleaseValueBytes(uint64_t bytes) {
    // Clamped so that the unsigned count cannot wrap: releasing 15 with 10 held leaves 0.
    heldValueBytes_ -= std::min(bytes, heldValueBytes_);
}

// Runs one statement whose first word names the element. It takes the words over: the vector is
// empty on return whichever way the run ends. The context is cleared first, so a statement that
// fails shows no results of the one before.
void CConsole::RunCommand(CConsoleContext& context, std::vector<CConsoleValue>& words) {
    context.args.clear();
    context.results.clear();
    context.returned = false;
    if (words.empty()) {
        return;
    }
    // Procedures that call each other several times each multiply the statements a short
    // text runs without nesting deeply.
    if (nesting_ > 0 && ++statementsRun_ > kMaxStatementsPerText) {
        StopRunningTexts("Console text ran more than " + std::to_string(kMaxStatementsPerText) +
                         " statements; the text was stopped.");
        words.clear();
        return;
    }
    const std::string name = words.front().ToString();
    // Held for the whole run, so that a procedure or Lua command that replaces itself
    // is not freed under its own feet.
    const std::shared_ptr<CConsoleElement> element = FindShared(name);
    if (!element) {
        *this << "Invalid command name: " << SingleQuote(EscapeCarets(name)) << kEndLine;
        words.clear();
        return;
    }
    // The name was copied out above, so the remaining words can be moved rather than copied.
    context.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    words.clear();

    const int32_t code = element->GetMinArgs();
    // Filled in before the count is checked: an element with this code, called without arguments,
    // gets one empty value.
    if (code == CConsoleElement::kSupplyEmptyArg && context.args.empty()) {
        context.args.emplace_back();
    }
    const int32_t minimum = MinArgsRequired(code);
    if (context.GetArgCount() < minimum) {
        *this << "Insufficient number of arguments to command " << SingleQuote(element->GetName()) << ", have "
              << context.GetArgCount() << " expected at least " << minimum << kEndLine;
        return;
    }
    if (element->IsSensitive()) {
        NoteSensitiveRun();
    }
    element->Execute(context);
}

// True means that the file was opened and its text run; commands that failed inside it do not
// change the result.
bool CConsole::ExecuteFile(const CPath& path) {
    CFileStream file;
    if (!file.Open(path, IFile::READ | IFile::TEXT)) {
        LOG_LINE << "File not found." << kEndLine;
        return false;
    }
    // Text mode drops the CR of every CR LF, so scripts with either line end run alike.
    std::string text;
    char chunk[16384];
    for (;;) {
        const uint32_t got = file.Read(chunk, sizeof(chunk));
        if (got == 0) {
            break;
        }
        text.append(chunk, got);
    }
    // Closed before the text runs, so the script's own commands do not find the file held open
    // here.
    file.Close();
    CConsoleContext context(*this, *this);
    Execute(context, text);
    return true;
}

// ---- Output --------------------------------------------------------------------------

uint32_t CConsole::Write(const void* src, uint32_t len) {
    if (src == nullptr || len == 0) {
        return 0;
    }
    // Decoded line by line: a malformed sequence ends the decoding of its own line only,
    // so the line breaks after it still end their lines.
    const char* bytes = static_cast<const char*>(src);
    uint32_t start = 0;
    // For "ab\ncd" the first round appends "ab" with its line feed and goes on at 3; the second
    // finds no line feed and leaves "cd" on the open line for a later write to continue.
    while (start < len) {
        const void* found = std::memchr(bytes + start, '\n', len - start);
        const uint32_t stop = found != nullptr ? static_cast<uint32_t>(static_cast<const char*>(found) - bytes) : len;
        std::u16string text = UTF8ToWide(bytes + start, stop - start);
        if (stop < len) {
            text.push_back(u'\n');
        }
        AppendOutput(text);
        start = stop + 1;
    }
    return len;
}

void CConsole::AppendOutput(const std::u16string& text) {
    size_t start = 0;
    for (;;) {
        const size_t lineFeed = text.find(u'\n', start);
        if (lineFeed == std::u16string::npos) {
            break;
        }
        if (lineFeed > start) {
            output_.back().text.append(text, start, lineFeed - start);
        }
        // The piece before the line feed is already on the open line at this point, since NewLine
        // prints and counts that line as it stands.
        NewLine();
        start = lineFeed + 1;
    }
    if (start < text.size()) {
        output_.back().text.append(text, start, std::u16string::npos);
    }
}

void CConsole::NewLine() {
    // If printing a line itself writes to this console, the inner call returns here; otherwise the
    // same open line would be printed again and again.
    if (busy_) {
        return;
    }
    busy_ = true;
    const ConsoleLine& open = output_.back();
    CSystemConsole& systemConsole = CSystemConsole::Instance();
    systemConsole.Print(open.text);
    systemConsole.NewLine();
    // The counters wrap rather than overflow in a very long run.
    lineCounter_ = static_cast<int32_t>(static_cast<uint32_t>(lineCounter_) + 1u);
    // The extra 1 stands for the line break, so closing "abc" moves the counter on by 4. The next
    // line records both counters as its starting point.
    charCounter_ = static_cast<int32_t>(static_cast<uint32_t>(charCounter_) +
                                        static_cast<uint32_t>(open.text.size()) + 1u);
    output_.push_back(ConsoleLine{lineCounter_, charCounter_, std::u16string()});
    DropOldestLines(true);
    busy_ = false;
}

// With a limit of 5000, atLeast trims down to 4999 lines, which leaves room after a new line;
// without it 5000 may stay. The size() > 1 test keeps the open line even when the limit is 0.
void CConsole::DropOldestLines(bool atLeast) {
    // Compared unsigned: a negative maximum keeps every line.
    const auto limit = static_cast<size_t>(static_cast<uint32_t>(con_maxOutputHistory.value));
    while (output_.size() > 1 && (atLeast ? output_.size() >= limit : output_.size() > limit)) {
        output_.pop_front();
    }
}

void CConsole::Frame() {
    // Without this, lines from other threads would wait until the console's own thread next logs.
    // The trim after it applies a lowered limit even when nothing is printed. Must run on the
    // console's thread.
    TakeQueuedLogLines();
    DropOldestLines(false);
}

void CConsole::TakeQueuedLogLines() {
    std::deque<std::string> lines;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(g_queuedLinesMutex);
        if (g_queuedLines.empty() && g_droppedLines == 0) {
            return;
        }
        // The queue is swapped out under the lock and written after it is released. Writing can
        // log again, which leads back into this function, and the mutex cannot be locked twice by
        // one thread.
        lines.swap(g_queuedLines);
        std::swap(dropped, g_droppedLines);
    }
    for (const std::string& line : lines) {
        *this << line;
    }
    // Reported last because the lost lines came after the queue had filled with those just
    // written.
    if (dropped != 0) {
        *this << std::to_string(dropped) << " log lines of other threads were dropped\n";
    }
}

void CConsole::Clear() {
    output_.clear();
    // Restores the open line that AppendOutput and NewLine rely on.
    output_.push_back(ConsoleLine{lineCounter_, 0, std::u16string()});
    CSystemConsole::Instance().Clear();
}

// ---- Input side ----------------------------------------------------------------------

std::deque<std::string>& CConsole::GetInputHistory(int32_t mode) {
    // Modes other than kModeLua share the console history.
    return mode == CShell::kModeLua ? luaHistory_ : consoleHistory_;
}

// Collects input lines until they form a whole statement, then runs them as one text. True means
// something ran, false that more input is needed. Typing "echo {a" gives false and is kept; a
// following "b}" joins it with a line feed between, and both run together.
bool CConsole::ExecuteInput(CConsoleContext& context, const std::string& text) {
    if (inputComplete_) {
        if (IsCompleteStatement(text)) {
            Execute(context, text);
            return true;
        }
        pendingInput_ = text;
        inputComplete_ = false;
        return false;
    }
    pendingInput_ += '\n';
    pendingInput_ += text;
    if (!IsCompleteStatement(pendingInput_)) {
        return false;
    }
    // Reset before running, so that input the statement itself submits starts afresh.
    const std::string joined = std::move(pendingInput_);
    pendingInput_.clear();
    inputComplete_ = true;
    Execute(context, joined);
    return true;
}

// Scans for quotes, brackets, braces or an escape left open. Inside braces only braces count, so
// quotes, brackets and backslashes there change nothing. "echo {a" ends with depth 1 and is
// incomplete; "echo a{b" is complete, because a brace in the middle of a word is plain text.
bool CConsole::IsCompleteStatement(const std::string& text) {
    bool escape = false;
    bool wordStart = true;
    bool inQuotes = false;
    bool inName = false;
    bool bracketOpen = false;  // one flag: the first ']' closes any number of '['
    int64_t depth = 0;
    for (const char c : text) {
        if (escape) {
            escape = false;
            continue;
        }
        // Handles the name after a '$'. In "${a}" the first brace raises depth to 1 and the
        // closing one brings it back to 0 and ends the name; in "$a b" the space ends it.
        if (inName) {
            if (c == '{' && wordStart) {
                ++depth;
                wordStart = false;
                continue;
            }
            if (c == '}' && depth > 0) {
                inName = false;
                --depth;
                continue;
            }
            if (depth == 0 && !IsIdentifierByte(c)) {
                inName = false;
            }
        }
        switch (c) {
            case '\t':
            case ' ':
                if (!inQuotes && depth == 0) {
                    wordStart = true;
                }
                break;
            case '\n':
            case ';':
                break;
            case '"':
                if (depth == 0) {
                    if (inQuotes) {
                        inQuotes = false;
                    } else if (wordStart) {
                        inQuotes = true;
                    }
                }
                break;
            case '$':
                if (depth == 0) {
                    inName = true;
                    // Set so that a brace directly after the '$' is taken as opening a name, even
                    // in the middle of a word.
                    wordStart = true;
                }
                break;
            case '[':
                if (depth == 0) {
                    bracketOpen = true;
                }
                break;
            case ']':
                if (depth == 0) {
                    bracketOpen = false;
                }
                break;
            case '\\':
                if (depth == 0) {
                    // A backslash at the very end leaves this set, so the statement stays open;
                    // the line feed that ExecuteInput then adds is the character it escapes.
                    escape = true;
                }
                break;
            case '{':
                if (wordStart && !inQuotes && depth == 0) {
                    depth = 1;
                } else if (depth > 0) {
                    ++depth;
                }
                break;
            case '}':
                // A closing brace with nothing open is plain text; without the test depth would go
                // negative and the statement could never balance.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                wordStart = false;
                break;
        }
    }
    return !escape && !inQuotes && !bracketOpen && depth == 0;
}

void CConsole::AddInputHistory(int32_t mode, const std::string& text) {
    // Refused before it is stored, so a text that names a sensitive element cannot be recalled
    // from the history either.
    if (text.empty() || IsSensitiveText(text)) {
        return;
    }
    std::deque<std::string>& history = GetInputHistory(mode);
    // The newest entry is at the front, so only an immediate repeat is skipped; the same text
    // further back is stored again.
    if (!history.empty() && history.front() == text) {
        return;
    }
    history.push_front(text);
    // One entry at most goes per addition, so lowering the limit shrinks nothing at once.
    if (history.size() > con_maxInputHistory.value) {
        history.pop_back();
    }
}

bool CConsole::RemoveInputHistoryEntry(int32_t mode, const std::string& text) {
    std::deque<std::string>& history = GetInputHistory(mode);
    // Searches from the newest entry and removes one match, so older copies of the same text stay.
    const auto it = std::find(history.begin(), history.end(), text);
    if (it == history.end()) {
        return false;
    }
    history.erase(it);
    return true;
}

bool CConsole::WriteHistory(ITextStream& stream) {
    const auto writeAll = [&](const std::deque<std::string>& history, const char* command) {
        // Walked from the back because the newest entry is at the front: the commands come out
        // oldest first.
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            // Checked again although AddInputHistory did so, since an element registered after the
            // text was stored can make it sensitive.
            if (IsSensitiveText(*it)) {
                continue;  // a secret never reaches the configuration file
            }
            stream << command << " \"" << EscapeConsoleText(*it) << "\"" << kEndLine;
        }
    };
    writeAll(consoleHistory_, "ConsoleHistoryAppend");
    writeAll(luaHistory_, "ConsoleHistoryAppendLua");
    return true;
}

// Completes the word around the cursor, and returns false with the line unchanged if there is no
// word or no match. One match replaces the word; several are listed and the part they share is
// added.
bool CConsole::CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo) {
    if (line.empty()) {
        return false;
    }
    const size_t length = line.size();
    const size_t at = static_cast<size_t>(std::clamp<int64_t>(cursor, 0, static_cast<int64_t>(length)));
    size_t end = at;
    // Only spaces bound a word. In "ab cdef" a cursor of 2 gives "ab" and a cursor of 3 gives
    // "cdef"; between two spaces start equals end and there is nothing to complete.
    while (end < length && line[end] != u' ') {
        ++end;
    }
    size_t start = at;
    while (start > 0 && line[start - 1] != u' ') {
        --start;
    }
    if (start >= end) {
        return false;
    }
    const std::string word = ToLowerCopy(WideToUTF8(line.substr(start, end - start)));

    std::vector<std::shared_ptr<CConsoleElement>> candidates;
    // The keys are sorted, so those that begin with the word lie side by side and the walk can
    // stop at the first that does not.
    for (auto it = elements_.lower_bound(word); it != elements_.end() && it->first.starts_with(word); ++it) {
        candidates.push_back(it->second);
    }
    if (candidates.empty()) {
        return false;
    }

    const auto listCandidate = [&](const CConsoleElement& element) {
        *this << "  ";
        if (element.GetKind() == CConsoleElement::kKindCvar) {
            static_cast<const CCvar&>(element).Print();
        } else {
            *this << element.GetName() << kEndLine;
        }
    };

    if (candidates.size() == 1) {
        const CConsoleElement& element = *candidates.front();
        if (element.GetKind() == CConsoleElement::kKindCvar) {
            *this << WideToUTF8(RedactSensitiveInputWide(echo)) << kEndLine;
            listCandidate(element);
        }
        // The whole word is replaced, not just extended, so the registered spelling wins:
        // "CON_DEBUGI" becomes "con_debugIntermediate" with a space after it.
        const std::u16string completed = UTF8ToWide(element.GetName()) + u' ';
        line.replace(start, end - start, completed);
        cursor = static_cast<int32_t>(start + completed.size());
        return true;
    }

    *this << WideToUTF8(RedactSensitiveInputWide(echo)) << kEndLine;
    for (const auto& element : candidates) {
        listCandidate(*element);
    }
    // The bytes that every candidate's own name has in common after the typed part.
    std::string continuation;
    for (size_t pos = word.size();; ++pos) {
        const std::string& first = candidates.front()->GetName();
        if (first.size() <= pos) {
            break;
        }
        const char byte = first[pos];
        const bool shared = std::all_of(candidates.begin(), candidates.end(), [&](const auto& element) {
            const std::string& name = element->GetName();
            return name.size() > pos && name[pos] == byte;
        });
        if (!shared) {
            break;
        }
        continuation.push_back(byte);
    }
    // The comparison goes byte by byte and may stop inside a UTF-8 character that the names only
    // partly share; the cut piece has to go before the conversion.
    continuation.resize(CompleteUTF8Length(continuation));
    line += UTF8ToWide(continuation);
    cursor = static_cast<int32_t>(std::min<size_t>(line.size(), INT32_MAX));
    return true;
}

// ---- Secrets -------------------------------------------------------------------------

bool CConsole::FindSensitiveName(const std::string& lowered, size_t& at, size_t& length) const {
    bool found = false;
    for (const auto& [key, element] : elements_) {
        if (!element->IsSensitive() || key.empty()) {
            continue;
        }
        // For the key "pin" in "spin pin 1", the hit at 1 is rejected because an 's' comes before
        // it, and the search goes on to the one at 5.
        for (size_t pos = lowered.find(key); pos != std::string::npos; pos = lowered.find(key, pos + 1)) {
            const size_t after = pos + key.size();
            const bool wholeWord = (pos == 0 || !IsIdentifierByte(lowered[pos - 1])) &&
                                   (after == lowered.size() || !IsIdentifierByte(lowered[after]));
            if (wholeWord) {
                if (!found || pos < at) {
                    at = pos;
                    length = key.size();
                    found = true;
                }
                // Later hits of the same key lie further right and cannot be the leftmost.
                break;
            }
        }
    }
    return found;
}

bool CConsole::IsSensitiveText(const std::string& text) const {
    size_t at = 0;
    size_t length = 0;
    // A mention anywhere is enough, even as another command's argument: it is better to lose a
    // harmless line than to keep a secret.
    return FindSensitiveName(ToLowerCopy(text), at, length);
}

std::string CConsole::RedactSensitiveInput(const std::string& text) const {
    size_t at = 0;
    size_t length = 0;
    if (!FindSensitiveName(ToLowerCopy(text), at, length)) {
        return text;
    }
    // Everything after the name is hidden, later statements included: for a sensitive "pin", "pin
    // 1234" becomes "pin ********", with a fixed number of stars that does not show the length.
    // The offsets come from the lowered copy, so ToLowerCopy has to keep byte positions.
    std::string redacted = text.substr(0, at + length);
    if (at + length < text.size()) {
        redacted += " ********";
    }
    return redacted;
}

std::u16string CConsole::RedactSensitiveInputWide(const std::u16string& text) const {
    const std::string narrow = WideToUTF8(text);
    const std::string redacted = RedactSensitiveInput(narrow);
    // Text with nothing to hide is returned as it came, so a conversion to UTF-8 and back cannot
    // alter it.
    return redacted == narrow ? text : UTF8ToWide(redacted);
}

// ---- Registration --------------------------------------------------------------------

void RegisterConsoleCvars() {
    CConsole* console = CConsole::GetInstance();
    // A console has to be current by now; without one the variables keep their defaults but cannot
    // be found by name.
    if (console == nullptr) {
        return;
    }
    // Borrowed, not owned: the variables are static objects of this source, and adding them twice
    // to one console changes nothing.
    console->AddElement(&con_addLogHeader);
    console->AddElement(&con_maxInputHistory);
    console->AddElement(&con_debugIntermediate);
    console->AddElement(&con_maxOutputHistory);
}
