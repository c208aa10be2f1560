#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/files/c_filehandle.h"
#include "platform/c_terminalkeydecoder.h"
#include "system/c_consoleinputeditor.h"
#include "system/c_shell.h"

class ITextStream;

// The developer console on the controlling terminal: shows the console's output lines in
// their colours, carries the console title, copies the output to standard output while
// the console-present flag is set, and keeps an input line on the terminal's last row
// with a selection, history and completion for each stacked shell. The terminal is in
// raw mode while the console is open; its keys are decoded to the framework's key codes.
class CSystemConsole : public CConsoleInputEditor {
public:
    // Text attributes: the low nibble is the colour of the text (8 = bright), the high
    // nibble that of the background.
    static constexpr uint16_t kDefaultAttribute = 7;
    static constexpr uint16_t kSelectedAttribute = 0x70;
    static constexpr uint16_t kBrightBlue = 9;
    static constexpr uint16_t kBrightGreen = 10;
    static constexpr uint16_t kBrightRed = 12;
    static constexpr uint16_t kBrightYellow = 14;
    static constexpr uint16_t kBrightWhite = 15;
    // Bytes read from the terminal per frame; more wait for the next frame.
    static constexpr int32_t kMaxInputBytesPerFrame = 4096;

    // A piece of an output text in one attribute, colour codes removed.
    struct TextRun {
        uint16_t attribute = kDefaultAttribute;
        std::u16string text;
        bool operator==(const TextRun&) const = default;
    };

    // One key press or typed character taken from the terminal, waiting for the frame.
    struct SInputEvent {
        bool isChar = false;
        int32_t code = 0;  // keys: the framework key code; characters: the UTF-16 unit
        int32_t modifiers = 0;  // 1 ctrl, 2 alt, 4 shift, 8 the system layer's input flag
    };

    // The program's one text console, built in static storage on the first call and
    // never destroyed.
    static CSystemConsole& Instance();

    CSystemConsole() = default;
    CSystemConsole(const CSystemConsole&) = delete;
    CSystemConsole& operator=(const CSystemConsole&) = delete;
    ~CSystemConsole() override;

    // Opens the console on the controlling terminal; without one no output goes to a
    // terminal. While open or present, the title becomes `title` and is shown.
    void Open(const std::string& title);
    // Opens the console and, when it got a terminal and no shell is stacked yet, stacks
    // shell, so that lines typed into a console opened late go somewhere too.
    void OpenWithShell(const std::string& title, CShell& shell);
    // The same on a terminal (or any writable descriptor) that the caller opened.
    void OpenOn(CFileHandle terminal, const std::string& title);
    // Lets the terminal go with its settings restored; the title text, the present flag
    // and the shells stay.
    void Close();

    // Stacks the console's own shell in console-text mode and makes it current. The
    // console lives above this layer, so whoever owns it hands its shell in.
    void PushConsoleShell(CShell& consoleShell) { PushShell(&consoleShell); }

    // Takes what was typed on the terminal (the message pump calls it every frame).
    void ReadInput();
    // Handles the typed keys and characters, then shows the input line anew where it
    // changed.
    void Frame();
    // Queues one key press (framework key code) or character as if typed.
    void QueueKey(int32_t code, int32_t modifiers);
    void QueueChar(char16_t unit);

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
    void SetDefaultTitle(const std::string& title) { defaultTitle_ = title; }
    const std::string& GetDefaultTitle() const { return defaultTitle_; }
    bool IsOpen() const { return terminal_.IsValid() || consolePresent_; }
    bool HasTerminal() const { return terminal_.IsValid(); }

    // Set when the program runs inside a console it did not open: the console then
    // works and copies its output to standard output even without a terminal.
    void SetConsolePresent(bool present) { consolePresent_ = present; }
    bool IsConsolePresent() const { return consolePresent_; }

    // Where the present console's copy of the output goes (standard output by default;
    // the descriptor is borrowed).
    void SetStandardOutput(int fd) { standardOutput_ = fd; }
    // The console's output stream, which F2 writes to (owned by the console).
    void SetConsoleOutput(ITextStream* stream) { consoleOutput_ = stream; }
    // Opens the console bitmap in a window of its own (ctrl+e); set by the window layer.
    void SetConsoleWindowOpener(std::function<void()> opener) { consoleWindowOpener_ = std::move(opener); }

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

    // The columns a terminal gives a UTF-16 unit: 2 for wide East Asian characters, 0 for
    // the second half of a surrogate pair, else 1.
    static int32_t GetColumnWidth(char16_t unit);

private:
    void HandleKey(const SInputEvent& event);
    void HandleChar(char16_t unit);
    void DrawInputLine();
    void EraseInputLine();
    void WriteTerminal(const std::string& bytes);
    void WriteStandardOutput(const std::string& bytes);
    void ShowTitle();

    std::string title_;
    std::string defaultTitle_;
    CFileHandle terminal_;
    bool rawMode_ = false;
    // Continued after a stop: the input line is drawn whole again.
    bool resumed_ = false;
    int standardOutput_ = 1;
    bool consolePresent_ = false;
    uint16_t currentAttribute_ = kDefaultAttribute;
    ITextStream* consoleOutput_ = nullptr;
    std::function<void()> consoleWindowOpener_;

    CTerminalKeyDecoder decoder_;
    std::vector<STerminalInput> decoded_;
    std::vector<SInputEvent> events_;

    // What the terminal shows of the input line, for redrawing only what changed.
    std::u16string drawnText_;
    std::vector<uint16_t> drawnAttributes_;
    int32_t drawnStamp_ = -1;
    int32_t drawnCursorColumn_ = -1;
};
