#pragma once

// Desktop shortcuts: the desktop entry file that starts a program, and where the user's
// desktop folder is.

#include <string>
#include <vector>

// Writes a desktop entry at linkFile that starts target with the arguments (one command
// line, split at unquoted blanks), working in target's folder, with the icon when
// iconPath is not empty. Replaces an older file of that name as a whole and marks it
// executable (desktops run only entries marked so). False (and a log line) when a text
// cannot be carried by a desktop entry or the file was not saved.
bool CreateShellLink(const std::u16string& target, const std::u16string& arguments,
                     const std::u16string& linkFile, const std::u16string& iconPath = std::u16string());
// The same with UTF-8 texts.
bool CreateShellLinkUTF8(const std::string& target, const std::string& arguments, const std::string& linkFile,
                         const std::string& iconPath = std::string());

// The text of such a desktop entry named name; false when a text holds a line break or a
// NUL (an entry cannot carry them, and a line break would add keys of its own).
bool BuildDesktopEntry(const std::string& name, const std::string& target,
                       const std::vector<std::string>& arguments, const std::string& workingDirectory,
                       const std::string& iconPath, std::string& entry);

// The user's desktop folder without a trailing '/': XDG_DESKTOP_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Desktop. Empty when no
// home folder is known.
std::string GetDesktopDirectory();
