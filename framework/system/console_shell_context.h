#pragma once

#include <cstdint>
#include <string>

#include "system/c_shell.h"

// The input line of one shell mode in a console view.
struct ConsoleInputState {
    std::u16string line;  // the text being edited, without the prompt
    int32_t cursor = 0;  // 0 to the length of line
    std::u16string savedLine;  // the line as it was before history browsing began
    int32_t savedCursor = 0;
    int32_t historyIndex = -1;  // -1 while not browsing, else an index into the history (0 newest)
    bool operator==(const ConsoleInputState&) const = default;
};

// One shell stacked on a console view: the shell (not owned), the mode it reads lines in
// (CShell::kModeConsole or kModeLua), and an input line per mode.
struct ConsoleShellContext {
    CShell* shell = nullptr;
    int32_t mode = CShell::kModeConsole;
    ConsoleInputState input[2];
    bool operator==(const ConsoleShellContext&) const = default;
};
