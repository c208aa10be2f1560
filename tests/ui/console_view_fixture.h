#pragma once

// A console view on a grid of round numbers (cells 10 pixels wide and high), a shell
// that records what reaches it, a clipboard that stays in memory, and a console that the
// view mirrors: the model of the graphical console views without a display.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/c_console.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/string_utils.h"
#include "platform/desktop_services.h"
#include "system/c_shell.h"
#include "system/key_codes.h"
#include "ui/c_consoleview.h"
#include "ui/c_inputevent.h"

namespace console_view_test {

constexpr int32_t kCell = 10;

// A shell that keeps its own history, answers a fixed prompt per mode, and records the
// lines and ctrl+d that reach it.
class RecordingShell : public CShell {
public:
    RecordingShell() : CShell("Recording") {}

    void Execute(int32_t mode, const std::string& text, const void* source) override {
        executed.emplace_back(mode, text);
        lastSource = source;
        std::deque<std::string>& list = history[mode == kModeLua ? 1 : 0];
        if (list.empty() || list.front() != text) {
            list.push_front(text);
        }
    }
    std::deque<std::string>& GetHistory(int32_t mode) override { return history[mode == kModeLua ? 1 : 0]; }
    std::string& GetPrompt(std::string& out, int32_t mode) override { return out = mode == kModeLua ? "Lua> " : ">"; }
    int32_t GetChangeCount(int32_t) override { return 0; }
    void OnCtrlD() override { ++ctrlD; }
    // Completes "he" to "help " as the console completes element names.
    bool CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo) override {
        completionEcho = echo;
        if (line != u"he") {
            return false;
        }
        line = u"help ";
        cursor = 5;
        return true;
    }
    std::u16string GetEchoText(const std::u16string& line) override {
        std::u16string echo;
        for (const char16_t c : line) {
            echo.push_back(c);
            if (c == u'^') {
                echo.push_back(c);
            }
        }
        return echo;
    }

    std::deque<std::string> history[2];
    std::vector<std::pair<int32_t, std::string>> executed;
    const void* lastSource = nullptr;
    std::u16string completionEcho;
    int ctrlD = 0;
};

// The clipboard of another program, in memory.
class MemoryDesktop : public IDesktopServices {
public:
    std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string&, const std::string&,
                                                    EMessageBoxButtons) override {
        return std::nullopt;
    }
    bool GetClipboardText(std::string& text) override {
        text = clipboard;
        return true;
    }
    bool SetClipboardText(const std::string& text) override {
        clipboard = text;
        ++writes;
        return true;
    }
    bool GetCursorPosition(int32_t&, int32_t&) override { return false; }

    std::string clipboard;
    int writes = 0;
};

// Every character 10 pixels wide, every row 10 pixels high, the text origin at the left
// edge; row 0 is the lowest.
class GridConsoleView : public CConsoleView {
public:
    GridConsoleView(int32_t columns, int32_t rows) { SetGrid(columns, rows); }

    void SetGrid(int32_t columns, int32_t rows) {
        const bool rewrap = columns != columns_;
        columns_ = columns;
        rowCount_ = rows;
        if (rewrap) {
            RewrapOutputLines();
        }
        ResizeRows(rows);
    }
    // One frame as the views run it.
    void Frame() {
        DropExcessOutputLines();
        SyncOutputLines();
        LayoutRows();
    }
    int32_t Height() const { return rowCount_ * kCell; }
    // The centre of a cell (column from the left, row from the bottom).
    float X(int32_t column) const { return static_cast<float>(column * kCell + kCell / 2); }
    float Y(int32_t row) const { return static_cast<float>(Height() - row * kCell - kCell / 2); }

    // The text a row shows.
    std::u16string RowText(int32_t row) const {
        const ConsoleDisplayRow& shown = GetRows()[static_cast<size_t>(row)];
        if (shown.IsFiller()) {
            return u"";
        }
        return GetRowText(shown).substr(static_cast<size_t>(shown.start), static_cast<size_t>(shown.length));
    }

    int layouts = 0;

protected:
    int32_t GetRowCount() const override { return rowCount_; }
    void WrapText(const std::u16string& text, const std::vector<int32_t>&,
                  std::vector<ConsoleLineSpan>& spans) const override {
        WordWrapMonospace(spans, kCell, text, static_cast<float>(columns_ * kCell));
    }
    float GetCharAdvance(const std::u16string&, const std::vector<int32_t>&, int32_t, float) const override {
        return static_cast<float>(kCell);
    }
    int32_t GetCaretX(const std::u16string&, const std::vector<int32_t>&, int32_t, int32_t count) const override {
        return count;
    }
    int32_t GetRowAtPoint(float y) const override {
        return static_cast<int32_t>(std::floor((static_cast<float>(Height()) - y) / kCell));
    }
    float GetTextOriginX() const override { return 0.0f; }
    float GetViewWidth() const override { return static_cast<float>(columns_ * kCell + 5); }
    void OnRowsLaidOut() override { ++layouts; }
    const char* GetEchoSourceFile() const override { return "grid_view"; }
    int32_t GetEchoSourceLine() const override { return 1; }
    bool CallsShellOnCtrlD() const override { return callsShellOnCtrlD; }
    bool SelectsFromEmptyInputLine() const override { return selectsFromEmptyLine; }

public:
    bool callsShellOnCtrlD = true;
    bool selectsFromEmptyLine = true;

private:
    int32_t columns_ = 0;
    int32_t rowCount_ = 0;
};

// Input events as a window makes them.
inline CInputEvent KeyEvent(int32_t code, int32_t modifiers = 0, bool down = true, bool changed = true,
                            float x = 0.0f, float y = 0.0f) {
    CInputEvent event;
    event.kind = CInputEvent::kKindKey;
    event.code = code;
    event.modifiers = modifiers;
    event.key.down = down ? 1 : 0;
    event.key.changed = changed ? 1 : 0;
    event.x = x;
    event.y = y;
    return event;
}

inline CInputEvent CharEvent(char16_t unit) {
    CInputEvent event;
    event.kind = CInputEvent::kKindChar;
    event.code = unit;
    return event;
}

inline CInputEvent PointerEvent(float x, float y) {
    CInputEvent event;
    event.kind = CInputEvent::kKindAxis;
    event.code = 0;
    event.x = x;
    event.y = y;
    return event;
}

// A console made current for the test, without log headers, a recording shell stacked
// on a view of 20 columns and 6 rows, and the memory clipboard installed.
class ConsoleViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        console.MakeCurrent();
        RegisterConsoleCvars();
        con_addLogHeader.value = false;
        SetDesktopServices(&desktop);
        view.SetClock([this] { return now; });
        view.PushShell(&shell);
    }
    void TearDown() override {
        SetDesktopServices(nullptr);
        con_addLogHeader.Reset();
        con_maxOutputHistory.Reset();
    }

    // Writes lines to the console as output.
    void Print(const std::string& text) { console << text << kEndLine; }
    void Type(const std::u16string& text) {
        for (const char16_t c : text) {
            view.OnChar(CharEvent(c));
        }
    }
    void Key(int32_t code, int32_t modifiers = 0, bool changed = true) {
        view.OnKey(KeyEvent(code, modifiers, true, changed));
    }
    void Press(float x, float y) { view.OnKey(KeyEvent(key_code::kMouseLeft, 0, true, true, x, y)); }
    void Release(float x, float y) { view.OnKey(KeyEvent(key_code::kMouseLeft, 0, false, true, x, y)); }
    void Click(float x, float y) {
        Press(x, y);
        Release(x, y);
    }
    const std::u16string& Line() { return view.GetCurrentInput().line; }
    int32_t Cursor() { return view.GetCurrentInput().cursor; }

    CConsole console;
    RecordingShell shell;
    MemoryDesktop desktop;
    uint64_t now = 1000;
    GridConsoleView view{20, 6};
};

}  // namespace console_view_test
