#pragma once

class CShell;

// A view of the developer console (the text console on the terminal, the console window,
// the console bitmap): shells are stacked on it, and typed lines go to the last one.
class IConsoleView {
public:
    virtual ~IConsoleView() = default;
    // Stacks a context for shell (console mode, empty input lines) and makes it current.
    virtual void PushShell(CShell* shell) = 0;
    // Removes the current context; the one below becomes current. Nothing on an empty stack.
    virtual void PopShell() = 0;
};
