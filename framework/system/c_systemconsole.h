#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/files/c_filehandle.h"
#include "system/c_shell.h"

// The program's text console on the controlling terminal: shows the console's output
// lines in their colours, carries the console title, copies the output to standard
// output while the console-present flag is set, and keeps the stack of shells that typed
// lines go to. Input editing and key reading belong to the full terminal console and are
// not here yet.
class CSystemConsole {
public:
    // Text attributes: the low nibble is the colour of the text (8 = bright).
    static constexpr uint16_t kDefaultAttribute = 7;
    static constexpr uint16_t kBrightBlue = 9;
    static constexpr uint16_t kBrightGreen = 10;
    static constexpr uint16_t kBrightRed = 12;
    static constexpr uint16_t kBrightYellow = 14;
    static constexpr uint16_t kBrightWhite = 15;

    // Where typed lines go: a shell (owned elsewhere, alive as long as it is stacked) and
    // the mode it reads them in (CShell::kModeConsole or CShell::kModeLua).
    struct InputContext {
        CShell* shell = nullptr;
        int32_t mode = CShell::kModeConsole;
        bool operator==(const InputContext&) const = default;
    };

    // A piece of an output text in one attribute, colour codes removed.
    struct TextRun {
        uint16_t attribute = kDefaultAttribute;
        std::u16string text;
        bool operator==(const TextRun&) const = default;
    };

    // The program's one text console, built in static storage on the first call and
    // never destroyed.
    static CSystemConsole& Instance();

    CSystemConsole() = default;
    CSystemConsole(const CSystemConsole&) = delete;
    CSystemConsole& operator=(const CSystemConsole&) = delete;
    ~CSystemConsole();

    // Opens the console on the controlling terminal; without one no output goes to a
    // terminal. While open or present, the title becomes `title` and is shown.
    void Open(const std::string& title);
    // The same on a terminal (or any writable descriptor) that the caller opened.
    void OpenOn(CFileHandle terminal, const std::string& title);
    // Lets the terminal go; the title text and the present flag stay.
    void Close();

    // Stacks the console's own shell in console-text mode and makes it the current input
    // context. The console lives above this layer, so whoever owns it hands its shell in.
    void PushConsoleShell(CShell& consoleShell);
    // The stacked input contexts, oldest first; the last one is current.
    const std::vector<InputContext>& GetInputContexts() const { return inputContexts_; }
    // The context typed lines go to; null while none is stacked.
    const InputContext* GetCurrentInputContext() const {
        return inputContexts_.empty() ? nullptr : &inputContexts_.back();
    }

    // Per-frame step and input reading of the full console; nothing to do yet.
    void Frame() {}
    void ReadInput() {}

    // One output line without its line break, with caret colour codes.
    void Print(const std::u16string& text);
    // Ends the output line.
    void NewLine();
    // Blanks the terminal and puts the cursor at the top.
    void Clear();

    // In use while a terminal is open or the console-present flag is set; only then do
    // the title commands act. Answers whether the title was taken.
    bool SetTitle(const std::string& title);
    const std::string& GetTitle() const { return title_; }
    bool IsOpen() const { return terminal_.IsValid() || consolePresent_; }
    bool HasTerminal() const { return terminal_.IsValid(); }

    // Set when the program runs inside a console it did not open: the console then
    // works and copies its output to standard output even without a terminal.
    void SetConsolePresent(bool present) { consolePresent_ = present; }
    bool IsConsolePresent() const { return consolePresent_; }

    // Where the present console's copy of the output goes (standard output by default;
    // the descriptor is borrowed).
    void SetStandardOutput(int fd) { standardOutput_ = fd; }

    uint16_t GetCurrentAttribute() const { return currentAttribute_; }

    // Splits text at its colour codes. A caret that is not the last character starts a
    // two-character code, which is removed: "^^" stands for one caret; r, g, b, y and w
    // switch to bright red, green, blue, yellow and white, '*' back to the default; any
    // other character leaves the attribute. A line feed returns to the default (the
    // feed itself is in the default). `current` is the attribute at the start and is
    // left at the one in force at the end.
    static std::vector<TextRun> SplitColourCodes(const std::u16string& text, uint16_t& current);

    // The bytes a terminal gets to switch to an attribute.
    static std::string AttributeSequence(uint16_t attribute);

    // UTF-8 of text with every control character but tab and line feed removed, so
    // that output cannot steer the terminal.
    static std::string ToTerminalText(const std::u16string& text);

private:
    void WriteTerminal(const std::string& bytes);
    void WriteStandardOutput(const std::string& bytes);
    void ShowTitle();

    std::string title_;
    CFileHandle terminal_;
    int standardOutput_ = 1;
    bool consolePresent_ = false;
    uint16_t currentAttribute_ = kDefaultAttribute;
    std::vector<InputContext> inputContexts_;
};
