#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

// An input interpreter that the console views (the system console among them) hand their
// finished lines, prompt, history and completion requests to.
class CShell {
public:
    static constexpr int32_t kModeConsole = 0;
    static constexpr int32_t kModeLua = 1;

    explicit CShell(std::string name) : name(std::move(name)) {}
    CShell(const CShell&) = delete;
    CShell& operator=(const CShell&) = delete;
    virtual ~CShell() = default;

    // text is one entered line in UTF-8; source is the view that submitted it.
    virtual void Execute(int32_t mode, const std::string& text, const void* source) = 0;
    // The input history of a mode, newest entry first.
    virtual std::deque<std::string>& GetHistory(int32_t mode) = 0;
    // Replaces out with the prompt of a mode and returns it.
    virtual std::string& GetPrompt(std::string& out, int32_t mode) = 0;
    // Views redraw when this changes.
    virtual int32_t GetChangeCount(int32_t mode) = 0;
    // Ctrl+D while more than one input context is stacked.
    virtual void OnCtrlD() {}
    // Completes the word at the cursor of line (both changed in place); echo is the
    // prompt and the line as the view shows them. True when line and cursor changed.
    virtual bool CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo) = 0;
    // What a view writes to the output for an entered line: the part of it that may be
    // shown, with every caret doubled so that it prints as typed.
    virtual std::u16string GetEchoText(const std::u16string& line) = 0;

    std::string name;
};
