/*
 * Runs a text console on a POSIX terminal: it edits one input line for the current shell and
 * prints coloured text above it. ReadInput turns terminal bytes into queued events, and Frame
 * takes that queue, passes each event to HandleChar or HandleKey, and ends with DrawInputLine.
 * Output and the input line share the same row, so Print and NewLine erase the line first and a
 * later Frame paints it again. The drawn members record what the terminal shows, so a redraw sends
 * just the difference; a drawnCursorColumn_ of -1 means that no line is on the screen.
 */
#include "system/c_systemconsole.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/string_utils.h"
#include "platform/terminal_posix.h"
#include "system/c_system.h"
#include "system/key_codes.h"

namespace {

// Columns of an 80-column terminal, for a terminal that does not tell its width.
constexpr int32_t kFallbackColumns = 80;
// The carriage return must come first, because the erase sequence clears from the cursor to the
// end of the row.
constexpr char kEraseLine[] = "\r\x1b[K";

// Covers C0, DEL and C1, so both ESC (0x1B) and the single-unit sequence introducer 0x9B count as
// controls.
bool IsControlUnit(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A title is one line: every C0 and C1 control goes, tab and line feed included. The
// C1 controls are the two-byte sequences C2 80 to C2 9F in UTF-8.
std::string TitleText(const std::string& title) {
    std::string clean;
    clean.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        // The lead byte C2 also starts printable characters, so the second byte decides: C2 9B is
        // dropped as a pair, while C2 A9 is kept.
        if (byte == 0xC2 && i + 1 < title.size()) {
            const auto next = static_cast<unsigned char>(title[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        clean.push_back(static_cast<char>(byte));
    }
    return clean;
}

// An unknown code keeps the current colour; SplitColourCodes has consumed the code by then, so it
// is not printed either.
uint16_t AttributeOfCode(char16_t code, uint16_t current) {
    switch (code) {
        case u'r': return CSystemConsole::kBrightRed;
        case u'g': return CSystemConsole::kBrightGreen;
        case u'b': return CSystemConsole::kBrightBlue;
        case u'y': return CSystemConsole::kBrightYellow;
        case u'w': return CSystemConsole::kBrightWhite;
        case u'*': return CSystemConsole::kDefaultAttribute;
        default: return current;
    }
}

// Extends the last run while the attribute stays the same, so neighbouring units of one colour
// share a single run.
void AppendToRun(std::vector<CSystemConsole::TextRun>& runs, uint16_t attribute,
                 char16_t unit) {
    if (runs.empty() || runs.back().attribute != attribute) {
        runs.push_back(CSystemConsole::TextRun{attribute, std::u16string()});
    }
    runs.back().text.push_back(unit);
}

// Encodes in two passes: the call with a null output yields the byte count that sizes the string,
// and the second call fills it.
std::string EncodeUnits(const char16_t* units, size_t count) {
    const auto length = static_cast<int32_t>(count);
    std::string bytes(EncodeUTF8(units, length, nullptr), '\0');
    EncodeUTF8(units, length, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// Moves the terminal's cursor to a column of its row.
std::string CursorToColumn(int32_t column) {
    // A count of 0 in the cursor-forward sequence still moves one column, so column 0 needs the
    // carriage return alone. Column 5 gives a return and then a move by 5.
    return column > 0 ? "\r\x1b[" + std::to_string(column) + "C" : "\r";
}

// Sums the half-open range from `from` to `to`, cut off at the end of the text.
int32_t ColumnsOf(const std::u16string& text, size_t from, size_t to) {
    int32_t columns = 0;
    for (size_t i = from; i < to && i < text.size(); ++i) {
        columns += CSystemConsole::GetColumnWidth(text[i]);
    }
    return columns;
}

}  // namespace

// The object is placed in static storage and its destructor does not run at exit, so this instance
// leaves raw mode through Close, not through the destructor.
CSystemConsole& CSystemConsole::Instance() {
    alignas(CSystemConsole) static unsigned char storage[sizeof(CSystemConsole)];
    static CSystemConsole* const instance = ::new (storage) CSystemConsole();
    return *instance;
}

// Close clears rawMode_, so raw mode is not left a second time here.
CSystemConsole::~CSystemConsole() {
    if (rawMode_) {
        LeaveTerminalRawMode();
    }
}

void CSystemConsole::Open(const std::string& title) {
    OpenOn(OpenControllingTerminal(), title);
}

void CSystemConsole::OpenWithShell(const std::string& title, CShell& shell) {
    Open(title);
    // Close leaves the shell stack alone, so a console that is opened again keeps its contexts and
    // the shell is not stacked twice.
    if (HasTerminal() && GetCurrentContext() == nullptr) {
        PushShell(&shell);
    }
}

void CSystemConsole::OpenOn(CFileHandle terminal, const std::string& title) {
    // The old terminal is closed before its handle is replaced, since Close still has to write to
    // it and leave raw mode.
    if (terminal_.IsValid()) {
        Close();
    }
    terminal_ = std::move(terminal);
    currentAttribute_ = kDefaultAttribute;
    // Keys are read one by one, without the terminal's echo and line editing; a
    // descriptor that is no terminal only takes output.
    rawMode_ = terminal_.IsValid() && EnterTerminalRawMode(terminal_.Get());
    if (IsOpen()) {
        title_ = title;
        ShowTitle();
    }
}

void CSystemConsole::Close() {
    // Erasing the line and resetting the colours both write to the terminal, so they must come
    // before terminal_ is reset.
    EraseInputLine();
    if (terminal_.IsValid() && currentAttribute_ != kDefaultAttribute) {
        WriteTerminal(AttributeSequence(kDefaultAttribute));
    }
    if (rawMode_) {
        LeaveTerminalRawMode();
        rawMode_ = false;
    }
    terminal_.Reset();
    currentAttribute_ = kDefaultAttribute;
    // Drops events that are still queued. A batch that Frame has already taken is not affected.
    events_.clear();
    drawnText_.clear();
    drawnAttributes_.clear();
    drawnStamp_ = -1;
    drawnCursorColumn_ = -1;
}

// ---- Input ------------------------------------------------------------------------------

void CSystemConsole::QueueKey(int32_t code, int32_t modifiers) {
    // The input flag is sampled when the key is queued, not when Frame handles it, so a change in
    // between does not alter what happens to this key.
    if (const CSystem* system = CSystem::GetInstance(); system != nullptr && system->GetInputFlag()) {
        modifiers |= key_code::kModifierInput;
    }
    events_.push_back(SInputEvent{false, code, modifiers});
}

void CSystemConsole::QueueChar(char16_t unit) {
    // Characters share one queue with keys, which keeps text and editing keys in the order they
    // were queued.
    events_.push_back(SInputEvent{true, unit, 0});
}

void CSystemConsole::ReadInput() {
    if (!rawMode_ || !terminal_.IsValid()) {
        return;
    }
    // Taking the notice consumes it, so it is kept in resumed_ until DrawInputLine gets to
    // repaint.
    if (TakeTerminalResumed()) {
        resumed_ = true;
    }
    char buffer[kMaxInputBytesPerFrame];
    const int32_t got = ReadTerminalBytes(terminal_.Get(), buffer, kMaxInputBytesPerFrame);
    const uint64_t now = GetTickCountMs();
    decoded_.clear();
    if (got > 0) {
        decoder_.Feed(buffer, static_cast<size_t>(got), now, decoded_);
    }
    // Called even when no bytes arrived, so the decoder can also release input it holds back on
    // calls that read nothing.
    decoder_.Flush(now, decoded_);
    for (const STerminalInput& input : decoded_) {
        if (input.kind == STerminalInput::kKindChar) {
            QueueChar(input.unit);
            continue;
        }
        const int32_t code = CSystem::KeyCodeOfVirtualKey(input.virtualKey);
        // A negative code means the virtual key has no framework key code; such a key is dropped.
        if (code >= 0) {
            QueueKey(code, input.modifiers);
        }
    }
}

void CSystemConsole::Frame() {
    if (!IsOpen()) {
        return;
    }
    // Handlers may close the console or queue more: they work on what was taken.
    std::vector<SInputEvent> events;
    events.swap(events_);
    // If a handler closes the console, the rest of this batch still runs; DrawInputLine then
    // returns because the terminal is no longer valid.
    for (const SInputEvent& event : events) {
        if (event.isChar) {
            HandleChar(static_cast<char16_t>(event.code));
        } else if ((event.modifiers & key_code::kModifierInput) == 0) {
            HandleKey(event);
        }
    }
    DrawInputLine();
}

void CSystemConsole::HandleChar(char16_t unit) {
    if (GetCurrentShell() == nullptr) {
        return;
    }
    // A zero unit deletes the selection and inserts nothing. Units 1 to 31 are ignored here, as
    // Enter, Tab and the like act through HandleKey.
    if (unit == 0) {
        DeleteInputSelection();
    } else if (unit >= 32) {
        // Typed text replaces the selection, so the deletion must come before the insertion.
        DeleteInputSelection();
        InsertText(std::u16string(1, unit));
    }
}

void CSystemConsole::HandleKey(const SInputEvent& event) {
    using namespace key_code;
    CShell* shell = GetCurrentShell();
    if (shell == nullptr) {
        return;
    }
    const bool ctrl = (event.modifiers & kModifierCtrl) != 0;
    const bool alt = (event.modifiers & kModifierAlt) != 0;
    const bool shift = (event.modifiers & kModifierShift) != 0;
    ConsoleInputState& input = GetCurrentInput();
    // Cursor positions are int32_t, so the length is capped before it is narrowed.
    const auto length = static_cast<int32_t>(std::min<size_t>(input.line.size(), INT32_MAX));
    switch (event.code) {
        case kBackspace:
            if (HasInputSelection()) {
                DeleteInputSelection();
            } else {
                DeleteBeforeCursor();
            }
            break;
        case kTab:
            CompleteInputLine();
            break;
        case kEnter:
            SubmitInputLine(__FILE__, __LINE__);
            break;
        case kEscape:
            // With a selection, Escape drops just the selection and keeps the text; a further
            // Escape clears the line. History browsing stops in both cases.
            if (HasInputSelection()) {
                ClearInputSelection();
            } else {
                ClearLine();
            }
            StopHistoryBrowsing();
            break;
        case kEnd:
        case kHome: {
            const int32_t target = event.code == kHome ? 0 : length;
            // The selection is extended while the cursor still stands at its old position;
            // SetCursor moves it afterwards.
            if (shift) {
                ExtendInputSelection(target);
            } else {
                ClearInputSelection();
            }
            SetCursor(target);
            break;
        }
        case kLeft:
            StepCursor(false, ctrl, shift);
            break;
        case kRight:
            StepCursor(true, ctrl, shift);
            break;
        case kUp:
            ClearInputSelection();
            BrowseHistoryBack();
            break;
        case kDown:
            ClearInputSelection();
            BrowseHistoryForward();
            break;
        case kDelete:
            if (HasInputSelection()) {
                DeleteInputSelection();
            } else {
                DeleteAtCursor();
            }
            break;
        case kA:
            if (ctrl) {
                SelectWholeLine();
            }
            break;
        case kC:
            if (alt) {
                CopyInputText();
            }
            break;
        case kD:
            if (ctrl) {
                // With a single context on the stack the shell is not told, and Ctrl+D just
                // returns to console mode.
                if (GetContexts().size() > 1) {
                    shell->OnCtrlD();
                }
                SetShellMode(CShell::kModeConsole);
            }
            break;
        case kE:
            if (ctrl) {
                // The opener is optional; this console closes whether or not one is set.
                if (consoleWindowOpener_) {
                    consoleWindowOpener_();
                }
                Close();
            }
            break;
        case kL:
            if (ctrl) {
                SetShellMode(CShell::kModeLua);
            }
            break;
        case kQ:
            if (ctrl) {
                if (CSystem* system = CSystem::GetInstance()) {
                    system->SetQuit(true, 0);
                }
            }
            break;
        case kV:
            if (ctrl) {
                PasteClipboardText();
            }
            break;
        case kX:
            if (ctrl) {
                // The copy must come first, because the deletion removes the selected text.
                CopyInputText();
                if (HasInputSelection()) {
                    DeleteInputSelection();
                } else {
                    DeleteAtCursor();
                }
            }
            break;
        case kF2:
            if (consoleOutput_ != nullptr) {
                *consoleOutput_ << "Bang!" << kEndLine;
            }
            break;
        default:
            break;
    }
}

// ---- The input line on the terminal ----------------------------------------------------

int32_t CSystemConsole::GetColumnWidth(char16_t unit) {
    // The low half of a surrogate pair counts 0 because the high half already counts 2 for the
    // whole character: D83D DE00 sums to 2. Combining marks take no column of their own.
    if (IsLowSurrogate(unit) || (unit >= 0x0300 && unit <= 0x036F)) {
        return 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        return 2;  // characters beyond the first plane: mostly wide ideographs and emoji
    }
    // Ranges that take two columns, mainly East Asian scripts and full-width forms. U+4E2D gives
    // 2, while the half-width U+FF71 lies outside them and gives 1.
    const bool wide = (unit >= 0x1100 && unit <= 0x115F) || (unit >= 0x2E80 && unit <= 0x303E) ||
                      (unit >= 0x3041 && unit <= 0x33FF) || (unit >= 0x3400 && unit <= 0x4DBF) ||
                      (unit >= 0x4E00 && unit <= 0x9FFF) || (unit >= 0xA000 && unit <= 0xA4CF) ||
                      (unit >= 0xAC00 && unit <= 0xD7A3) || (unit >= 0xF900 && unit <= 0xFAFF) ||
                      (unit >= 0xFE30 && unit <= 0xFE4F) || (unit >= 0xFF00 && unit <= 0xFF60) ||
                      (unit >= 0xFFE0 && unit <= 0xFFE6);
    return wide ? 2 : 1;
}

// Does nothing when no line is drawn, so output methods can call it without checking. Afterwards
// the drawn state is empty and the next DrawInputLine paints the whole line.
void CSystemConsole::EraseInputLine() {
    if (drawnCursorColumn_ == -1 || !terminal_.IsValid()) {
        return;
    }
    WriteTerminal(kEraseLine);
    drawnText_.clear();
    drawnAttributes_.clear();
    drawnStamp_ = -1;
    drawnCursorColumn_ = -1;
}

void CSystemConsole::DrawInputLine() {
    if (!terminal_.IsValid() || GetCurrentContext() == nullptr) {
        return;
    }
    std::string bytes;
    if (std::exchange(resumed_, false)) {
        // Whatever ran while the process was stopped may have written over the line.
        bytes += kEraseLine;
        // With the drawn copy empty, the comparison further down finds no common start, so the
        // whole line is painted again.
        drawnText_.clear();
        drawnAttributes_.clear();
        drawnStamp_ = -1;
    }
    CShell* shell = GetCurrentShell();
    // The stamp adds the shell's change count for this mode to the view's own counter. While the
    // sum stays the same, a frame writes nothing to the terminal.
    const int32_t stamp = (shell != nullptr ? shell->GetChangeCount(GetMode()) : 0) + GetChangeCounter();
    if (stamp == drawnStamp_) {
        return;
    }

    const ConsoleInputState& input = GetCurrentInput();
    const std::u16string prompt = GetPrompt();
    std::u16string text = prompt + input.line;
    // Units are replaced one for one, not removed, so positions in the line still match positions
    // in the text after the prompt.
    for (char16_t& unit : text) {
        if (IsControlUnit(unit)) {
            unit = u' ';  // a pasted line break must not move the terminal's cursor
        }
    }
    int32_t width = GetTerminalColumns(terminal_.Get());
    if (width <= 0) {
        width = kFallbackColumns;
    }
    // At most width - 1 columns show, so the line never wraps: the text's end stays.
    int32_t columns = ColumnsOf(text, 0, text.size());
    size_t dropped = 0;
    // With a width of 80 and 100 narrow units, 21 are dropped and 79 remain. A low surrogate left
    // at the front goes too, so that no pair is shown by half.
    while (dropped < text.size() && (columns > width - 1 || IsLowSurrogate(text[dropped]))) {
        columns -= GetColumnWidth(text[dropped]);
        ++dropped;
    }
    const std::u16string shown = text.substr(dropped);

    // Both bounds stay -1 without a selection, which makes the test below false for every unit.
    // The anchor may lie after the end, hence min and max.
    int32_t lower = -1;
    int32_t upper = -1;
    if (HasInputSelection()) {
        lower = std::min(GetSelectionAnchor(), GetSelectionEnd());
        upper = std::max(GetSelectionAnchor(), GetSelectionEnd());
    }
    const auto promptLength = static_cast<int64_t>(prompt.size());
    std::vector<uint16_t> attributes(shown.size(), kDefaultAttribute);
    for (size_t i = 0; i < shown.size(); ++i) {
        // Converts an index in the shown text to one in the input line. Prompt units come out
        // negative: with a prompt of 2 units and nothing dropped, index 1 gives -1 and index 5
        // gives 3.
        const int64_t inLine = static_cast<int64_t>(dropped + i) - promptLength;
        if (inLine >= lower && inLine < upper) {
            attributes[i] = kSelectedAttribute;
        }
    }

    // Finds the first unit whose character or colour differs from what the terminal shows;
    // everything before it stays untouched.
    size_t first = 0;
    while (first < shown.size() && first < drawnText_.size() && shown[first] == drawnText_[first] &&
           attributes[first] == drawnAttributes_[first]) {
        ++first;
    }
    // When nothing differs, as after a plain cursor move, this block is skipped and just the
    // cursor sequence is sent.
    if (first < shown.size() || shown.size() != drawnText_.size()) {
        bytes += CursorToColumn(ColumnsOf(shown, 0, first));
        uint16_t current = kDefaultAttribute;
        size_t runStart = first;
        // The loop goes one past the end so that the last run is written too. If the first
        // repainted unit is selected, an empty run is written before the colour switch.
        for (size_t i = first; i <= shown.size(); ++i) {
            if (i == shown.size() || attributes[i] != current) {
                bytes += EncodeUnits(shown.data() + runStart, i - runStart);
                if (i < shown.size()) {
                    current = attributes[i];
                    bytes += current == kSelectedAttribute ? "\x1b[0;30;47m" : "\x1b[0m";
                    runStart = i;
                }
            }
        }
        // Ends the selection colours, so they do not carry over into what is written next.
        if (current != kDefaultAttribute) {
            bytes += "\x1b[0m";
        }
        // Clears leftovers when the new line is narrower. Going from "abc" to "ab" encodes no
        // text: the cursor moves to column 2 and this erase removes the "c". With no line drawn
        // before, the rest of the row is cleared as well.
        if (ColumnsOf(shown, 0, shown.size()) < ColumnsOf(drawnText_, 0, drawnText_.size()) ||
            drawnCursorColumn_ == -1) {
            bytes += "\x1b[K";
        }
    }
    drawnText_ = shown;
    drawnAttributes_ = std::move(attributes);
    drawnStamp_ = stamp;

    // The cursor may lie in the dropped part, and then it is shown at column 0. With a prompt of 2
    // and a cursor of 3 the index is 5; if 21 units were dropped, it is raised to 21.
    const int64_t cursorEnd = std::clamp<int64_t>(promptLength + input.cursor, static_cast<int64_t>(dropped),
                                                  static_cast<int64_t>(text.size()));
    drawnCursorColumn_ = ColumnsOf(text, dropped, static_cast<size_t>(cursorEnd));
    bytes += CursorToColumn(drawnCursorColumn_);
    WriteTerminal(bytes);
}

// ---- Output ------------------------------------------------------------------------------

void CSystemConsole::Print(const std::u16string& text) {
    if (!IsOpen()) {
        return;
    }
    // Must be read before EraseInputLine, which sets drawnCursorColumn_ to -1.
    const bool erased = drawnCursorColumn_ != -1 && terminal_.IsValid();
    EraseInputLine();
    // The input line leaves the terminal in the default colours.
    const uint16_t startAttribute = erased ? kDefaultAttribute : currentAttribute_;
    // The split advances currentAttribute_, so a colour left on at the end carries into the next
    // Print. That is why startAttribute is taken before it.
    const std::vector<TextRun> runs = SplitColourCodes(text, currentAttribute_);
    if (terminal_.IsValid()) {
        std::string bytes;
        // Follows the colour the terminal is in, so a sequence is sent just where the colour
        // changes.
        uint16_t shown = startAttribute;
        for (const TextRun& run : runs) {
            if (run.attribute != shown) {
                bytes += AttributeSequence(run.attribute);
                shown = run.attribute;
            }
            bytes += ToTerminalText(run.text);
        }
        // A code at the very end still switches the colour of what follows.
        if (currentAttribute_ != shown) {
            bytes += AttributeSequence(currentAttribute_);
        }
        WriteTerminal(bytes);
    }
    if (consolePresent_) {
        // Standard output gets the text of the runs without any colour sequences.
        std::u16string plain;
        for (const TextRun& run : runs) {
            plain += run.text;
        }
        WriteStandardOutput(ToTerminalText(plain));
    }
}

void CSystemConsole::NewLine() {
    if (!IsOpen()) {
        return;
    }
    EraseInputLine();
    if (terminal_.IsValid()) {
        std::string bytes;
        // The colour ends with the line, just as a line feed inside printed text resets it in
        // SplitColourCodes.
        if (currentAttribute_ != kDefaultAttribute) {
            bytes += AttributeSequence(kDefaultAttribute);
        }
        bytes += '\n';
        WriteTerminal(bytes);
    }
    currentAttribute_ = kDefaultAttribute;
    if (consolePresent_) {
        WriteStandardOutput("\n");
    }
}

void CSystemConsole::Clear() {
    if (!terminal_.IsValid()) {
        return;
    }
    // Blank the screen in the default colours, then the cursor to the top left; the
    // input line is drawn there again at the next frame.
    WriteTerminal(AttributeSequence(kDefaultAttribute) + "\x1b[2J\x1b[H");
    currentAttribute_ = kDefaultAttribute;
    // The screen is already blank, so the drawn state is reset without writing an erase sequence.
    drawnText_.clear();
    drawnAttributes_.clear();
    drawnStamp_ = -1;
    drawnCursorColumn_ = -1;
}

bool CSystemConsole::SetTitle(const std::string& title) {
    if (!IsOpen()) {
        return false;
    }
    title_ = title;
    ShowTitle();
    return true;
}

void CSystemConsole::ShowTitle() {
    // The sequence ends at the BEL byte; TitleText has removed controls, so the title cannot end
    // it early.
    const std::string sequence = "\x1b]0;" + TitleText(title_) + "\x07";
    // Without a terminal of its own, the console sends the title to standard output only if that
    // is a terminal, which keeps the sequence out of files and pipes.
    if (terminal_.IsValid()) {
        WriteTerminal(sequence);
    } else if (consolePresent_ && IsTerminal(standardOutput_)) {
        WriteStandardOutput(sequence);
    }
}

void CSystemConsole::WriteTerminal(const std::string& bytes) {
    // The console shows what it can; a terminal that went away loses the text.
    WriteAllBytes(terminal_.Get(), bytes);
}

void CSystemConsole::WriteStandardOutput(const std::string& bytes) {
    WriteAllBytes(standardOutput_, bytes);
}

std::vector<CSystemConsole::TextRun> CSystemConsole::SplitColourCodes(
    const std::u16string& text, uint16_t& current) {
    // "^rA^*B" gives a bright red run "A" and a default run "B". The codes themselves do not
    // appear in the runs.
    std::vector<TextRun> runs;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A caret as the last unit has no code after it and is kept as text; a doubled caret
        // prints one.
        if (unit == u'^' && i + 1 < text.size()) {
            const char16_t code = text[++i];
            if (code == u'^') {
                AppendToRun(runs, current, u'^');
            } else {
                current = AttributeOfCode(code, current);
            }
            continue;
        }
        // Reset before the append, so the line feed itself already belongs to a default run.
        if (unit == u'\n') {
            current = kDefaultAttribute;
        }
        AppendToRun(runs, current, unit);
    }
    return runs;
}

// Each sequence starts with 0, which clears earlier attributes, so any colour can follow any
// other. kSelectedAttribute has no case here, as DrawInputLine writes that sequence itself.
std::string CSystemConsole::AttributeSequence(uint16_t attribute) {
    switch (attribute) {
        case kBrightRed: return "\x1b[0;91m";
        case kBrightGreen: return "\x1b[0;92m";
        case kBrightBlue: return "\x1b[0;94m";
        case kBrightYellow: return "\x1b[0;93m";
        case kBrightWhite: return "\x1b[0;97m";
        default: return "\x1b[0m";
    }
}

// Keeps tab and line feed and drops other controls, so an ESC inside printed text starts no
// sequence and "a\r\n" becomes "a\n".
std::string CSystemConsole::ToTerminalText(const std::u16string& text) {
    std::u16string kept;
    kept.reserve(text.size());
    for (const char16_t unit : text) {
        if (!IsControlUnit(unit) || unit == u'\t' || unit == u'\n') {
            kept.push_back(unit);
        }
    }
    return EncodeUnits(kept.data(), kept.size());
}
