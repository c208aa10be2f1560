#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/console_shell_context.h"
#include "system/i_consoleview.h"

// The input side that every console view shares: the stack of shell contexts with an
// input line per mode, the selection in the current line, the change counter by which
// the views know to draw the line again, and the editing steps their key bindings are
// made of. A view without a current shell edits nothing.
class CConsoleInputEditor : public IConsoleView {
public:
    CConsoleInputEditor() = default;
    ~CConsoleInputEditor() override = default;
    CConsoleInputEditor(const CConsoleInputEditor&) = delete;
    CConsoleInputEditor& operator=(const CConsoleInputEditor&) = delete;

    void PushShell(CShell* shell) override;
    void PopShell() override;

    // The stacked contexts, oldest first; the last one is current.
    const std::vector<ConsoleShellContext>& GetContexts() const { return contexts_; }
    ConsoleShellContext* GetCurrentContext() { return contexts_.empty() ? nullptr : &contexts_.back(); }
    const ConsoleShellContext* GetCurrentContext() const { return contexts_.empty() ? nullptr : &contexts_.back(); }
    // The current context's shell; null without one.
    CShell* GetCurrentShell() const;
    int32_t GetMode() const;
    // The current context's line of its mode; a spare line while no context is stacked.
    ConsoleInputState& GetCurrentInput();
    const ConsoleInputState& GetCurrentInput() const;
    // Raised by every change of the line, its cursor, the selection and the mode.
    int32_t GetChangeCounter() const { return changeCounter_; }
    // The current shell's prompt for its mode (empty without a shell).
    std::u16string GetPrompt() const;

    // ---- Selection in the input line (both ends -1 when there is none) ----
    bool HasInputSelection() const { return selectionAnchor_ != -1 && selectionEnd_ != -1; }
    int32_t GetSelectionAnchor() const { return selectionAnchor_; }
    int32_t GetSelectionEnd() const { return selectionEnd_; }
    void SetInputSelection(int32_t anchor, int32_t end);
    void ClearInputSelection();
    // The selection grows from the cursor (when there is none yet) to position.
    void ExtendInputSelection(int32_t position);

    // ---- Editing (each step does nothing without a current shell) ----
    // Moves the cursor when position differs from it.
    virtual void SetCursor(int32_t position);
    // Removes the selected characters and puts the cursor where they began.
    virtual void DeleteInputSelection();
    // Inserts text at the cursor (line breaks included) and moves the cursor after it.
    void InsertText(const std::u16string& text);
    // Removes the character before the cursor (backspace).
    void DeleteBeforeCursor();
    // Removes the character at the cursor (delete).
    void DeleteAtCursor();
    // The start of the word before the cursor, and the start of the next word; words are
    // separated by line feeds, carriage returns, blanks and tabs.
    static int32_t FindWordStartBefore(const std::u16string& line, int32_t cursor);
    static int32_t FindNextWordStart(const std::u16string& line, int32_t cursor);
    // Left and right arrows: one character (shift selects it) or, with ctrl, one word.
    void StepCursor(bool forward, bool ctrl, bool shift);
    // One step back (up) and forward (down) in the shell's history of the current mode;
    // the line being edited is kept while browsing and comes back at the end.
    void BrowseHistoryBack();
    void BrowseHistoryForward();
    // Selects the whole line with the cursor at its end; an empty line only clears the
    // selection.
    void SelectWholeLine();
    // Empties the line (cursor 0) when it holds text.
    void ClearLine();
    void StopHistoryBrowsing() { GetCurrentInput().historyIndex = -1; }
    void SetShellMode(int32_t mode);
    // The selected text, or the whole line without a selection, as UTF-8 on the clipboard.
    void CopyInputText() const;
    // The clipboard's text inserted at the cursor in place of the selection.
    void PasteClipboardText();
    // Completion of the word at the cursor by the shell; true when the line changed.
    bool CompleteInputLine();
    // Echoes the line to the console as one log line from sourceFile(sourceLine), then
    // hands a non-empty line to the shell and empties it. False without a shell.
    bool SubmitInputLine(const char* sourceFile, int32_t sourceLine);

protected:
    void NoteInputChange() { ++changeCounter_; }
    // The view that the shell is told a line came from.
    virtual const void* GetSourceView() const { return static_cast<const IConsoleView*>(this); }

private:
    std::vector<ConsoleShellContext> contexts_;
    ConsoleInputState spare_;
    int32_t selectionAnchor_ = -1;
    int32_t selectionEnd_ = -1;
    int32_t changeCounter_ = 0;
};
