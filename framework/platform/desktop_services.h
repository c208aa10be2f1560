#pragma once

// The process-wide slot for the display's services, and the message-box, clipboard and
// pointer calls that go through it (headless forms when the slot is empty).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/i_desktopservices.h"

// The environment variable that answers every message box without showing it.
inline constexpr const char* kMessageBoxAnswerVariable = "UPDATER_MESSAGEBOX_ANSWER";

// Installs the display's services; null returns to the headless forms. The object must
// outlive its installation. Main thread only.
void SetDesktopServices(IDesktopServices* services);
IDesktopServices* GetDesktopServices();

// "ok", "cancel", "retry", "yes" or "no" (letter case ignored, surrounding blanks
// allowed); nullopt for anything else.
std::optional<EMessageBoxAnswer> ParseMessageBoxAnswer(const std::string& text);

// The button of buttons that answer stands for: the same button when the box has it,
// otherwise the box's accepting button for ok, yes and retry and its refusing button for
// no and cancel (an OK-only box has only OK).
EMessageBoxAnswer FitAnswerToButtons(EMessageBoxAnswer answer, EMessageBoxButtons buttons);

// The answer a box takes when nobody can see it: OK, Yes, and Cancel for Retry/Cancel
// (retrying unattended would ask the same question forever).
EMessageBoxAnswer GetHeadlessAnswer(EMessageBoxButtons buttons);

// Runs one message box: the environment's answer when it is set and valid, else the
// installed box, else the headless form (caption and text on stderr, default answer).
EMessageBoxAnswer RunMessageBox(const std::string& caption, const std::string& text,
                                EMessageBoxButtons buttons);

// The clipboard through the installed services; without them there is no clipboard.
bool ReadClipboardText(std::string& text);
bool WriteClipboardText(const std::string& text);

// The pointer position through the installed services; false (0, 0) without them.
bool ReadCursorPosition(int32_t& x, int32_t& y);
