/*
 * Edits the console's input line on behalf of a stack of shells. The top context supplies the
 * shell, its mode and one input state (line, cursor, history position) per mode, so a pushed shell
 * starts with its own lines and popping it brings the former ones back. Editing goes through
 * GetCurrentInput, and changes are announced with NoteInputChange. The selection is held once for
 * the whole editor, apart from the lines, so its ends are clamped to the current line before they
 * index it. SubmitInputLine echoes the line to the log and hands it to the shell.
 */
#include "system/c_consoleinputeditor.h"

#include <algorithm>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/string_utils.h"
#include "system/c_system.h"

namespace {

bool IsWordSeparator(char16_t c) {
    return c == u'\n' || c == u'\r' || c == u' ' || c == u'\t';
}

// Positions are int32_t throughout, so a longer text counts as INT32_MAX instead of wrapping to a
// negative length.
int32_t LengthOf(const std::u16string& text) {
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

}  // namespace

void CConsoleInputEditor::PushShell(CShell* shell) {
    ConsoleShellContext context;
    context.shell = shell;
    contexts_.push_back(context);
    NoteInputChange();
}

void CConsoleInputEditor::PopShell() {
    if (contexts_.empty()) {
        return;
    }
    // Both input states of the context go with it, so references from GetCurrentInput must not be
    // kept across this call.
    contexts_.pop_back();
    NoteInputChange();
}

CShell* CConsoleInputEditor::GetCurrentShell() const {
    const ConsoleShellContext* context = GetCurrentContext();
    return context != nullptr ? context->shell : nullptr;
}

int32_t CConsoleInputEditor::GetMode() const {
    const ConsoleShellContext* context = GetCurrentContext();
    return context != nullptr ? context->mode : CShell::kModeConsole;
}

// Lua mode has slot 1, any other mode slot 0. With no shell pushed the answer is spare_, so
// callers can edit without checking for a context.
ConsoleInputState& CConsoleInputEditor::GetCurrentInput() {
    ConsoleShellContext* context = GetCurrentContext();
    return context != nullptr ? context->input[context->mode == CShell::kModeLua ? 1 : 0] : spare_;
}

const ConsoleInputState& CConsoleInputEditor::GetCurrentInput() const {
    const ConsoleShellContext* context = GetCurrentContext();
    return context != nullptr ? context->input[context->mode == CShell::kModeLua ? 1 : 0] : spare_;
}

std::u16string CConsoleInputEditor::GetPrompt() const {
    CShell* shell = GetCurrentShell();
    if (shell == nullptr) {
        return std::u16string();
    }
    std::string prompt;
    return UTF8ToWide(shell->GetPrompt(prompt, GetMode()));
}

void CConsoleInputEditor::SetInputSelection(int32_t anchor, int32_t end) {
    if (anchor != selectionAnchor_ || end != selectionEnd_) {
        selectionAnchor_ = anchor;
        selectionEnd_ = end;
        NoteInputChange();
    }
}

void CConsoleInputEditor::ClearInputSelection() {
    SetInputSelection(-1, -1);
}

// With no selection yet, the anchor is the cursor's present place, so this has to run before the
// cursor moves: from cursor 4, extending to 5 and then to 6 gives 4 to 5, then 4 to 6.
void CConsoleInputEditor::ExtendInputSelection(int32_t position) {
    SetInputSelection(HasInputSelection() ? selectionAnchor_ : GetCurrentInput().cursor, position);
}

void CConsoleInputEditor::SetCursor(int32_t position) {
    ConsoleInputState& input = GetCurrentInput();
    if (position != input.cursor) {
        // The limit is the length of the line as it is now, so code that replaces the line must do
        // so before placing the cursor: position 9 on a line of 5 becomes 5.
        input.cursor = std::clamp(position, 0, LengthOf(input.line));
        NoteInputChange();
    }
}

void CConsoleInputEditor::DeleteInputSelection() {
    if (!HasInputSelection()) {
        return;
    }
    ConsoleInputState& input = GetCurrentInput();
    const int32_t length = LengthOf(input.line);
    // The anchor may lie on either side of the end: anchor 5 and end 2 give lower 2 and upper 5,
    // so three units are erased and the cursor lands on 2.
    const int32_t lower = std::clamp(std::min(selectionAnchor_, selectionEnd_), 0, length);
    const int32_t upper = std::clamp(std::max(selectionAnchor_, selectionEnd_), 0, length);
    SetCursor(lower);
    input.line.erase(static_cast<size_t>(lower), static_cast<size_t>(upper - lower));
    input.cursor = lower;
    ClearInputSelection();
    NoteInputChange();
}

// Inserts at the cursor and leaves the cursor behind the new text: "ab" put into "xy" at 1 gives
// "xaby" with the cursor at 3. A selection is not replaced here; PasteClipboardText deletes it
// beforehand.
void CConsoleInputEditor::InsertText(const std::u16string& text) {
    if (text.empty()) {
        return;
    }
    ConsoleInputState& input = GetCurrentInput();
    const int32_t at = std::clamp(input.cursor, 0, LengthOf(input.line));
    input.line.insert(static_cast<size_t>(at), text);
    input.cursor = at + LengthOf(text);
    NoteInputChange();
}

void CConsoleInputEditor::DeleteBeforeCursor() {
    ConsoleInputState& input = GetCurrentInput();
    if (input.cursor <= 0 || input.line.empty()) {
        return;
    }
    SetCursor(input.cursor - 1);
    // SetCursor has already stepped back and clamped, so a cursor that lay beyond the end now
    // stands at the end, where there is nothing to erase.
    if (static_cast<size_t>(input.cursor) < input.line.size()) {
        input.line.erase(static_cast<size_t>(input.cursor), 1);
    }
    NoteInputChange();
}

void CConsoleInputEditor::DeleteAtCursor() {
    ConsoleInputState& input = GetCurrentInput();
    if (input.cursor < 0 || input.cursor >= LengthOf(input.line)) {
        return;
    }
    input.line.erase(static_cast<size_t>(input.cursor), 1);
    NoteInputChange();
}

void CConsoleInputEditor::StepCursor(bool forward, bool ctrl, bool shift) {
    const ConsoleInputState& input = GetCurrentInput();
    // A word step ignores shift and leaves the selection as it is; only single steps extend or
    // clear it.
    if (ctrl) {
        SetCursor(forward ? FindNextWordStart(input.line, input.cursor) : FindWordStartBefore(input.line, input.cursor));
        return;
    }
    const bool canMove = forward ? input.cursor < LengthOf(input.line) : input.cursor > 0;
    const int32_t target = input.cursor + (forward ? 1 : -1);
    if (!shift) {
        ClearInputSelection();
    } else if (canMove) {
        // The selection is extended while the cursor still has its old place, which becomes the
        // anchor of a new selection.
        ExtendInputSelection(target);
    }
    if (canMove) {
        SetCursor(target);
    }
}

// Skips separators to the left, then the word before them: in "foo bar  " with the cursor at 9 it
// passes the two spaces to 7 and stops at 4.
int32_t CConsoleInputEditor::FindWordStartBefore(const std::u16string& line, int32_t cursor) {
    int32_t position = std::clamp(cursor, 0, LengthOf(line));
    while (position > 0 && IsWordSeparator(line[static_cast<size_t>(position) - 1])) {
        --position;
    }
    while (position > 0 && !IsWordSeparator(line[static_cast<size_t>(position) - 1])) {
        --position;
    }
    return position;
}

// Leaves the current word first, then the separators after it: "foo  bar" from 1 goes to 3 and
// then 5. In the last word the result is the line's length.
int32_t CConsoleInputEditor::FindNextWordStart(const std::u16string& line, int32_t cursor) {
    const int32_t length = LengthOf(line);
    int32_t position = std::clamp(cursor, 0, length);
    while (position < length && !IsWordSeparator(line[static_cast<size_t>(position)])) {
        ++position;
    }
    while (position < length && IsWordSeparator(line[static_cast<size_t>(position)])) {
        ++position;
    }
    return position;
}

void CConsoleInputEditor::BrowseHistoryBack() {
    CShell* shell = GetCurrentShell();
    if (shell == nullptr) {
        return;
    }
    const std::deque<std::string>& history = shell->GetHistory(GetMode());
    ConsoleInputState& input = GetCurrentInput();
    // Compared as signed numbers, so that an empty history gives -1 and returns here, where an
    // unsigned size minus one would wrap to a huge value.
    if (static_cast<int64_t>(input.historyIndex) >= static_cast<int64_t>(history.size()) - 1) {
        return;
    }
    // A negative index means the user's own line is showing. It is saved on the first step back
    // only, so that later steps do not overwrite it with a history entry.
    if (input.historyIndex < 0) {
        input.savedLine = input.line;
        input.savedCursor = input.cursor;
        input.historyIndex = -1;
    }
    ++input.historyIndex;
    input.line = UTF8ToWide(history[static_cast<size_t>(input.historyIndex)]);
    input.cursor = LengthOf(input.line);
    NoteInputChange();
}

void CConsoleInputEditor::BrowseHistoryForward() {
    CShell* shell = GetCurrentShell();
    ConsoleInputState& input = GetCurrentInput();
    if (shell == nullptr || input.historyIndex < 0) {
        return;
    }
    // Stepping forward from entry 0 leaves the history and brings back the saved line and cursor.
    if (input.historyIndex == 0) {
        input.historyIndex = -1;
        input.line = input.savedLine;
        input.cursor = std::clamp(input.savedCursor, 0, LengthOf(input.line));
    } else {
        const std::deque<std::string>& history = shell->GetHistory(GetMode());
        // The history may have shrunk while it was browsed.
        const int64_t newest = static_cast<int64_t>(history.size()) - 1;
        // From index 5 with two entries left, the result is min(4, 1) = 1. With none left it is
        // -1, which ends browsing and restores the saved line.
        input.historyIndex = static_cast<int32_t>(std::min<int64_t>(input.historyIndex - 1, newest));
        if (input.historyIndex < 0) {
            input.historyIndex = -1;
            input.line = input.savedLine;
            input.cursor = std::clamp(input.savedCursor, 0, LengthOf(input.line));
        } else {
            input.line = UTF8ToWide(history[static_cast<size_t>(input.historyIndex)]);
            input.cursor = LengthOf(input.line);
        }
    }
    NoteInputChange();
}

void CConsoleInputEditor::SelectWholeLine() {
    ConsoleInputState& input = GetCurrentInput();
    if (input.line.empty()) {
        ClearInputSelection();
        SetCursor(0);
        return;
    }
    const int32_t length = LengthOf(input.line);
    SetCursor(length);
    SetInputSelection(0, length);
}

// Only the text and cursor are reset; the history position stays, so browsing goes on from the
// same entry.
void CConsoleInputEditor::ClearLine() {
    ConsoleInputState& input = GetCurrentInput();
    if (input.line.empty()) {
        return;
    }
    input.line.clear();
    NoteInputChange();
    SetCursor(0);
}

// Switching mode also switches to the input state GetCurrentInput picks for it; text typed in the
// other one stays there until the mode returns.
void CConsoleInputEditor::SetShellMode(int32_t mode) {
    if (ConsoleShellContext* context = GetCurrentContext()) {
        context->mode = mode;
        NoteInputChange();
    }
}

// Without a selection the whole line is copied.
void CConsoleInputEditor::CopyInputText() const {
    const ConsoleInputState& input = GetCurrentInput();
    if (!HasInputSelection()) {
        CSystem::SetClipboardText(WideToUTF8(input.line));
        return;
    }
    const int32_t length = LengthOf(input.line);
    const int32_t lower = std::clamp(std::min(selectionAnchor_, selectionEnd_), 0, length);
    const int32_t upper = std::clamp(std::max(selectionAnchor_, selectionEnd_), 0, length);
    CSystem::SetClipboardText(
        WideToUTF8(input.line.substr(static_cast<size_t>(lower), static_cast<size_t>(upper - lower))));
}

void CConsoleInputEditor::PasteClipboardText() {
    // The selection is removed even when the clipboard turns out empty, and its lower end becomes
    // the place of insertion.
    DeleteInputSelection();
    InsertText(UTF8ToWide(CSystem::GetClipboardText()));
}

bool CConsoleInputEditor::CompleteInputLine() {
    CShell* shell = GetCurrentShell();
    if (shell == nullptr) {
        return false;
    }
    ConsoleInputState& input = GetCurrentInput();
    // The shell works on copies, so a refused completion leaves the line and cursor untouched.
    std::u16string line = input.line;
    int32_t cursor = input.cursor;
    if (!shell->CompleteInput(line, cursor, GetPrompt() + input.line)) {
        return false;
    }
    input.line = std::move(line);
    NoteInputChange();
    SetCursor(std::clamp(cursor, 0, LengthOf(input.line)));
    return true;
}

// An empty line is echoed and ends history browsing too, but is not executed; the result is still
// true. False means only that there is no shell.
bool CConsoleInputEditor::SubmitInputLine(const char* sourceFile, int32_t sourceLine) {
    CShell* shell = GetCurrentShell();
    if (shell == nullptr) {
        return false;
    }
    ConsoleInputState& input = GetCurrentInput();
    // Copied, because input.line is cleared before the shell receives the text.
    const std::u16string line = input.line;
    CLogLine(sourceFile, sourceLine).GetStream() << WideToUTF8(GetPrompt() + shell->GetEchoText(line)) << kEndLine;
    input.savedLine.clear();
    input.savedCursor = 0;
    input.historyIndex = -1;
    if (!line.empty()) {
        const int32_t mode = GetMode();
        // The shell may push or pop contexts while it runs: the line is emptied first.
        input.line.clear();
        input.cursor = 0;
        NoteInputChange();
        // Must stay the last use of this context: input refers into it, and the shell may have
        // popped it by the time Execute returns.
        shell->Execute(mode, WideToUTF8(line), GetSourceView());
    }
    return true;
}
