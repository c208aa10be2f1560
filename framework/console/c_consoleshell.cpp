#include "console/c_consoleshell.h"

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/console_text.h"
#include "console/i_consolelua.h"
#include "foundation/text/c_logline.h"

CConsoleShell::CConsoleShell(CConsole& console) : CShell("Shell"), console_(console) {}

void CConsoleShell::Execute(int32_t mode, const std::string& text, const void* source) {
    // Recorded before anything runs, unfinished input included; lines that name a
    // sensitive command are refused here.
    const uint32_t sensitiveBefore = console_.GetSensitiveRunCount();
    console_.AddInputHistory(mode, text);

    if (mode == kModeLua) {
        IConsoleLua* lua = GetConsoleLua();
        if (lua == nullptr) {
            LOG_LINE << "Lua is not available." << kEndLine;
            return;
        }
        std::vector<std::string> results;
        const bool ran = lua->RunChunk(text, results);
        if (console_.GetSensitiveRunCount() != sensitiveBefore) {
            console_.RemoveInputHistoryEntry(mode, text);
        }
        if (ran) {
            for (const std::string& result : results) {
                console_ << result << kEndLine;
            }
        }
        return;
    }

    const bool startsStatement = console_.IsInputComplete();
    if (startsStatement) {
        pendingLines_.clear();
    }
    CConsoleContext context(console_, console_, source);
    if (!console_.ExecuteInput(context, text)) {
        pendingLines_.push_back(text);
        return;
    }
    // A secret can reach a sensitive command without being named in the line (through a
    // procedure, say); then the lines of this statement leave the history again.
    if (console_.GetSensitiveRunCount() != sensitiveBefore) {
        pendingLines_.push_back(text);
        for (const std::string& line : pendingLines_) {
            console_.RemoveInputHistoryEntry(mode, line);
        }
    }
    pendingLines_.clear();
    for (const CConsoleValue& result : context.results) {
        console_ << result.ToString() << kEndLine;
    }
}

std::deque<std::string>& CConsoleShell::GetHistory(int32_t mode) {
    return console_.GetInputHistory(mode);
}

std::string& CConsoleShell::GetPrompt(std::string& out, int32_t mode) {
    if (mode == kModeLua) {
        const IConsoleLua* lua = GetConsoleLua();
        out = (lua == nullptr || lua->IsChunkComplete()) ? "Lua> " : "Lua>> ";
    } else {
        out = console_.IsInputComplete() ? ">" : ">>";
    }
    return out;
}

bool CConsoleShell::CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string& echo) {
    return console_.CompleteInput(line, cursor, echo);
}

std::u16string CConsoleShell::GetEchoText(const std::u16string& line) {
    // A typed password must not reach the output (nor a log file that copies it).
    return EscapeCaretsWide(console_.RedactSensitiveInputWide(line));
}
