#pragma once

// The channel this copy of the game was installed through, read once from "channels.ini"
// beside the program, the fixed file names of the program folder, and the partner
// channel's actions at the end of the run (its login program removed, a desktop shortcut
// to the updater made).

#include <cstdint>
#include <string>

#include "launcher/desktop_shortcut.h"

// Every byte of "channels.ini" is XORed with this constant; tools/make_channels.py writes
// channel files with the same value.
inline constexpr uint8_t kChannelFileKey = 0x5A;

// Fixed file names of the program folder.
extern const std::string kChannelFileName;        // "channels.ini"
extern const std::string kGameClientFileName;     // "vellmark.exe"
extern const std::string kUpdaterFileName;        // the updater program itself
extern const std::string kPartnerLoginFileName;   // "QXLogin_Pelto.exe"
// The desktop shortcut's file name (the desktop entry that stands for "PeltoQuarrow.lnk").
extern const std::string kDesktopShortcutFileName;

// Fixed channel names.
extern const std::string kDefaultChannel;  // "cn_prod_Pelto": no file, and the partner channel
extern const std::string kVantuChannel;    // "cn_prod_vantu": the channel whose options are read

// Reads the channel file into the process-wide channel: a missing or empty file gives
// kDefaultChannel; a text that is no JSON object with a string member "channel" gives the
// empty channel.
void ReadChannel();

// The same, from the channel file at path (ReadChannel passes the one beside the program).
void ReadChannelFrom(const std::string& path);

// The whole content of a file, every byte XORed with kChannelFileKey when descramble is
// set, cut at the first NUL byte. Empty when the file cannot be opened or is empty.
std::string ReadScrambledFile(const std::string& path, bool descramble);

// The channel name a descrambled channel file text stands for (the rules of ReadChannel).
std::string ParseChannelText(const std::string& text);

// A copy of the process-wide channel (empty until ReadChannel ran).
std::string GetChannel();
// Replaces the process-wide channel (start-up and tests).
void SetChannel(const std::string& channel);
bool IsVantuChannel();

// Program folder + "/" + the file name.
std::string GetGameClientPath();
std::string GetUpdaterPath();
std::string GetPartnerLoginPath();

// On the partner channel, with its login program beside the updater: deletes that program
// and answers true (the caller then makes the desktop shortcut). False otherwise.
bool RunPartnerExitActions();
// The same for a program folder given without a trailing '/'.
bool RunPartnerExitActionsIn(const std::string& programDirectory);

// Makes the desktop shortcut to the updater; shows the box "Error" when that fails.
void CreateDesktopShortcut();
// As CreateDesktopShortcut, into the given desktop folder (no trailing '/' needed).
// True when the shortcut was saved; the failure box is shown otherwise.
bool CreateDesktopShortcutIn(const std::string& desktopDirectory);
