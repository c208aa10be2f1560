#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "console/c_consolevalue.h"

class CConsole;
class ITextStream;

// One execution of console text or of one command: arguments in, results out, and the
// stream that the command's messages go to.
class CConsoleContext {
public:
    // source is whoever submitted the text (the view, for typed input); null otherwise.
    CConsoleContext(CConsole& console, ITextStream& output, const void* source = nullptr);

    int32_t GetArgCount() const { return static_cast<int32_t>(args.size()); }
    // Argument i as text; the empty text (or def) when there is no such argument.
    std::string GetArg(int32_t i) const;
    std::string GetArg(int32_t i, const std::string& def) const;
    std::u16string GetArgW(int32_t i) const;
    std::u16string GetArgW(int32_t i, const std::u16string& def) const;

    void AddResult(const std::string& text);
    void AddResultWide(const std::u16string& text);
    // Moves every result of other, in order, in front of this context's results.
    void TakeResults(CConsoleContext& other);
    // Appends copies of other's arguments from the second on (Help passes them on this way).
    void CopyArgsAfterFirst(const CConsoleContext& other);

    // All argument texts joined by single blanks; a blank goes in only once the text
    // built so far is not empty.
    std::string JoinArgs() const;
    // Argument 1 split at every single blank (empty pieces kept) when there are at least
    // two arguments; nothing otherwise. Procedures take their parameter names this way.
    std::vector<std::string> GetArgList() const;

    CConsole* console;  // never null
    ITextStream* output;  // never null
    std::vector<CConsoleValue> args;  // the command name not included
    std::vector<CConsoleValue> results;
    const void* source;
    // Set by Return: the console stops parsing the text that runs in this context.
    bool returned = false;
    // A procedure's parameters by exact name, read by '$' substitution.
    std::map<std::string, CConsoleValue> locals;
};
