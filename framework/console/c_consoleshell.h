#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "system/c_shell.h"

class CConsole;

// The console's own shell: runs console text (mode 0) or Lua (mode 1) typed into a view.
class CConsoleShell : public CShell {
public:
    explicit CConsoleShell(CConsole& console);

    // Records the line in the mode's history, runs it and writes its results to the console.
    void Execute(int32_t mode, const std::string& text, const void* source) override;
    std::deque<std::string>& GetHistory(int32_t mode) override;
    // Mode 1: "Lua> ", or "Lua>> " inside an unfinished chunk; else ">" or ">>".
    std::string& GetPrompt(std::string& out, int32_t mode) override;
    int32_t GetChangeCount(int32_t) override { return 0; }
    // The console's completion of element names.
    bool CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo) override;
    // The line with the arguments of a sensitive command hidden and its carets doubled.
    std::u16string GetEchoText(const std::u16string& line) override;

private:
    CConsole& console_;
    // Lines of console input recorded while the statement they belong to was unfinished;
    // dropped from the history again when the joined statement turns out to hold a secret.
    std::vector<std::string> pendingLines_;
};
