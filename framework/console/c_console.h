#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/c_consoleshell.h"
#include "console/c_consolevalue.h"
#include "console/c_cvar.h"
#include "foundation/text/i_textstream.h"

class CConsoleContext;
class CConsoleElement;
class CPath;

// One line of the console's output history, as the console views read it.
struct ConsoleLine {
    int32_t lineNumber = 0;  // the line counter when the line was opened
    int32_t charOffset = 0;  // the character counter when the line was opened
    std::u16string text;  // without its line break
};

// The framework's one console: the registry of console elements, the interpreter of
// console text, the runner of console script files, and the text stream whose output is
// kept as the history of lines that the console views display.
class CConsole : public ITextStream {
public:
    // Bracketed sub-commands, procedure calls and evaluated texts nest at most this deep;
    // deeper text is refused with a log line and the whole text stops.
    static constexpr int32_t kMaxNesting = 200;
    // The words that the running texts hold at once (every statement being collected, so
    // also the arguments of every call in progress) total at most this many bytes; a
    // word that would pass it is refused with a log line and the whole text stops.
    static constexpr uint64_t kMaxHeldValueBytes = 16777216;
    // One text runs at most this many statements, those of everything it calls included;
    // past it the whole text stops with a log line.
    static constexpr uint64_t kMaxStatementsPerText = 1000000;

    CConsole();
    ~CConsole() override;
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    // Builds the program's console in static storage (once) and makes it current.
    static CConsole& CreateInstance();
    // The current console, or null before there is one.
    static CConsole* GetInstance();
    // From now on log lines, CConsoleElement::Register and the free cvar functions use
    // this console. A current console that is destroyed hands log lines back to stderr.
    void MakeCurrent();

    // ---- Registry (names are case-insensitive: keys are lower-cased A to Z) ----
    // Adds an element owned by its declarer; a taken name keeps the old element.
    void AddElement(CConsoleElement* element);
    bool TryAddElement(CConsoleElement* element);
    // As TryAddElement, for an element that the console keeps alive from now on.
    bool TryAddOwnedElement(std::shared_ptr<CConsoleElement> element);
    CConsoleElement* FindElement(const std::string& name) const;
    CCvar* FindCvar(const std::string& name) const;
    // A string cvar kept by the console; null when the name is taken.
    CCvarString* CreateStringCvar(const std::string& name, const std::string& text);
    // Puts a Lua console command (kind 3), made by the Lua side, under its name. A name
    // held by another kind of element is left alone (false). A command that is replaced
    // while it runs stays alive until it returns.
    bool AddLuaCommand(std::shared_ptr<CConsoleElement> command);
    // Defines (or replaces) a procedure; false when the name belongs to another kind.
    bool DefineProcedure(const std::string& name, std::vector<std::string> parameters, std::string body);
    // Log lines of the cvars, or names of the other elements, whose key holds the pattern
    // (or matches it, when it has '?' or '*'); an empty pattern lists all.
    void ListCvars(const std::string& pattern);
    void ListCommands(const std::string& pattern);

    // ---- Execution ----
    // Runs console text in the context; the results of the last command stay there.
    void Execute(CConsoleContext& context, const char* text, size_t length);
    void Execute(CConsoleContext& context, const std::string& text);
    // Runs one statement; words[0] names the command, the rest become its arguments.
    void RunCommand(CConsoleContext& context, std::vector<CConsoleValue>& words);
    // Runs a file of console text; false (and a log line) when it does not open.
    bool ExecuteFile(const CPath& path);
    // Runs text from start; with nested set a ']' at brace depth 0 ends it. Returns the
    // position after where it stopped. Used by the parser for bracketed sub-commands.
    size_t ExecuteText(CConsoleContext& context, const char* text, size_t length, size_t start, bool nested);
    // True while a nesting overflow unwinds every text that is running.
    bool IsAborting() const { return aborting_; }
    // Counts bytes that a word of a running text takes on. False (and the whole text
    // stops) when that would pass kMaxHeldValueBytes; the bytes are not counted then.
    bool HoldValueBytes(uint64_t bytes);
    // Gives back bytes counted by HoldValueBytes once their words are gone.
    void ReleaseValueBytes(uint64_t bytes);
    uint64_t GetHeldValueBytes() const { return heldValueBytes_; }

    // ---- Output (the text-stream side) ----
    // Decodes UTF-8 and adds it to the output history.
    uint32_t Write(const void* src, uint32_t len) override;
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Peek(void*, uint32_t) override { return 0; }
    int64_t TellRead() const override { return 0; }
    bool SeekRead(int64_t, int32_t) override { return false; }
    int64_t TellWrite() const override { return 0; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    void AppendOutput(const std::u16string& text);
    // Closes the open line (shows it on the text console) and opens the next one.
    void NewLine();
    // Empties the history; the line numbering goes on where it was.
    void Clear();
    // Trims the history to con_maxOutputHistory lines; once per frame.
    void Frame();
    // Appends the log lines that other threads wrote since the last call. Log lines reach
    // the history only on the thread that made the console current: lines from other
    // threads wait (up to 65,536 of them) until that thread's next log line or frame.
    void TakeQueuedLogLines();
    const std::deque<ConsoleLine>& GetOutput() const { return output_; }
    int32_t GetLineCounter() const { return lineCounter_; }
    int32_t GetCharCounter() const { return charCounter_; }

    // ---- Input side ----
    CConsoleShell& GetShell() { return shell_; }
    // Runs input, joining lines until a statement is complete; true when something ran.
    bool ExecuteInput(CConsoleContext& context, const std::string& text);
    static bool IsCompleteStatement(const std::string& text);
    bool IsInputComplete() const { return inputComplete_; }
    const std::string& GetPendingInput() const { return pendingInput_; }
    // The history of a mode (1 Lua, anything else console text), newest first.
    std::deque<std::string>& GetInputHistory(int32_t mode);
    // Records text as the newest entry unless it is empty, repeats the newest, or names
    // a sensitive element. Drops at most one oldest entry per addition.
    void AddInputHistory(int32_t mode, const std::string& text);
    // Removes the newest entry equal to text; true when there was one.
    bool RemoveInputHistoryEntry(int32_t mode, const std::string& text);
    // Both histories, oldest first, as ConsoleHistoryAppend(Lua) "..." lines.
    bool WriteHistory(ITextStream& stream);
    // Completes the element name at the cursor; echo is the prompt and the line as typed.
    bool CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo);
    const std::string& GetLuaChunkName() const { return luaChunkName_; }

    // ---- Secrets ----
    // True when the text names a sensitive element anywhere (any case, as a whole word).
    bool IsSensitiveText(const std::string& text) const;
    // The text cut after the first sensitive name, with its arguments hidden; the text
    // unchanged when it names none. Views echo typed lines through it.
    std::string RedactSensitiveInput(const std::string& text) const;
    std::u16string RedactSensitiveInputWide(const std::u16string& text) const;
    // Counts sensitive elements that ran; the shell compares it around an input line.
    uint32_t GetSensitiveRunCount() const { return sensitiveRuns_; }
    void NoteSensitiveRun() { ++sensitiveRuns_; }

private:
    using ElementMap = std::map<std::string, std::shared_ptr<CConsoleElement>>;

    bool Insert(std::shared_ptr<CConsoleElement> element);
    std::shared_ptr<CConsoleElement> FindShared(const std::string& name) const;
    bool ReplaceOwned(std::shared_ptr<CConsoleElement> element, int32_t kind);
    void DropOldestLines(bool atLeast);
    // Position and length of the first sensitive name in lower-cased text.
    bool FindSensitiveName(const std::string& lowered, size_t& at, size_t& length) const;
    // Stops every running text: logs why (once) and unwinds them all.
    void StopRunningTexts(const std::string& reason);

    CConsoleShell shell_;
    int32_t lineCounter_ = 0;
    int32_t charCounter_ = 0;
    std::deque<std::string> consoleHistory_;
    std::deque<std::string> luaHistory_;
    std::string luaChunkName_ = "=console";
    ElementMap elements_;
    std::deque<ConsoleLine> output_;
    std::string pendingInput_;
    bool inputComplete_ = true;
    bool busy_ = false;

    int32_t nesting_ = 0;
    bool aborting_ = false;
    uint64_t heldValueBytes_ = 0;
    // Statements run since the outermost running text began.
    uint64_t statementsRun_ = 0;
    uint32_t sensitiveRuns_ = 0;
};

// The console's variables; added by RegisterConsoleCvars.
extern CCvarUInt con_maxInputHistory;  // most entries kept per input history
extern CCvarBool con_debugIntermediate;  // nothing reads it
extern CCvarInt con_maxOutputHistory;  // most output lines kept; compared unsigned, so < 0 means no limit
extern CCvarBool con_addLogHeader;  // log lines carry their header

// Adds the console's variables to the current console.
void RegisterConsoleCvars();
