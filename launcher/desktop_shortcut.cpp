/*
 * Turns a target, an argument line and an icon path into the text of a desktop entry and saves it
 * as an executable file. CreateShellLink converts UTF-16 texts and passes them to
 * CreateShellLinkUTF8, which derives the entry's name and working folder and splits the arguments.
 * BuildDesktopEntry then checks the texts and assembles them, and the file is touched only when
 * that has worked. No state is kept between calls.
 */
#include "launcher/desktop_shortcut.h"

#include <climits>
#include <cstdlib>
#include <string_view>

#include "foundation/files/file_system.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "system/c_system.h"

namespace {

// Encodes in two passes: the first, without an output buffer, gives the byte count that sizes the
// string, the second fills it. The length goes in as an int32_t, so a longer text gives an empty
// result, just as an empty one does.
std::string WideToUTF8Paired(const std::u16string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) {
        return std::string();
    }
    const int32_t count = static_cast<int32_t>(text.size());
    std::string out(EncodeUTF8(text.data(), count, nullptr), '\0');
    EncodeUTF8(text.data(), count, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

bool CanCarry(const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// A value of a desktop entry's string keys: the backslash is the entry's escape character.
std::string EscapeValue(const std::string& text) {
    // Line breaks need no case here, because BuildDesktopEntry has refused them through CanCarry
    // before it escapes anything.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// One argument of the Exec key, always quoted so that blanks and shell-like characters
// reach the program unchanged; '%' is doubled because the launcher reads "%x" as a field.
std::string QuoteExecArgument(const std::string& text) {
    // The text a$b% becomes "a\$b%%", with the surrounding quotes as part of the result.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

bool BuildDesktopEntry(const std::string& name, const std::string& target,
                       const std::vector<std::string>& arguments, const std::string& workingDirectory,
                       const std::string& iconPath, std::string& entry) {
    // Cleared before any check, so a false answer leaves the caller an empty text and not an older
    // one.
    entry.clear();
    bool carried = CanCarry(name) && CanCarry(target) && CanCarry(workingDirectory) && CanCarry(iconPath);
    for (const std::string& argument : arguments) {
        carried = carried && CanCarry(argument);
    }
    if (!carried || target.empty()) {
        return false;
    }
    // Exec is escaped in two layers, and the order matters: each argument is quoted here, then
    // EscapeValue runs over the whole line. One backslash in a path becomes two by the quoting and
    // four in the file; a reader undoes the layers in reverse.
    std::string exec = QuoteExecArgument(target);
    for (const std::string& argument : arguments) {
        exec += ' ';
        exec += QuoteExecArgument(argument);
    }
    entry = "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=" + EscapeValue(name) + "\n"
            "Exec=" + EscapeValue(exec) + "\n";
    // The Path and Icon keys are left out when their value is empty, so that no key stands without
    // a value.
    if (!workingDirectory.empty()) {
        entry += "Path=" + EscapeValue(workingDirectory) + "\n";
    }
    if (!iconPath.empty()) {
        entry += "Icon=" + EscapeValue(iconPath) + "\n";
    }
    entry += "Terminal=false\n";
    return true;
}

bool CreateShellLinkUTF8(const std::string& target, const std::string& arguments, const std::string& linkFile,
                         const std::string& iconPath) {
    // Without this check a path ending in '/' would give an entry with an empty name and no file
    // to write to.
    if (linkFile.empty() || linkFile.back() == '/') {
        LOG_LINE << "No file name for the shortcut to " << target << kEndLine;
        return false;
    }
    // For "/opt/game/updater" the working folder is "/opt/game".
    const size_t slash = target.rfind('/');
    const std::string workingDirectory = slash == std::string::npos ? target : target.substr(0, slash);

    // The shortcut's name is its file name without the extension.
    std::string name = linkFile.substr(linkFile.rfind('/') + 1);
    // "PeltoQuarrow.desktop" gives the name "PeltoQuarrow". A dot in first place does not count as
    // an extension, since cutting there would leave no name at all.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }

    std::vector<std::string> argumentList;
    for (std::string& argument : SplitCommandLine(arguments)) {
        // Empty pieces are dropped, so an empty argument line leaves Exec with the target alone.
        if (!argument.empty()) {
            argumentList.push_back(std::move(argument));
        }
    }

    std::string entry;
    // The text is complete before the write starts, so a refused text leaves an older shortcut at
    // linkFile as it was.
    if (!BuildDesktopEntry(name, target, argumentList, workingDirectory, iconPath, entry)) {
        LOG_LINE << "The shortcut " << linkFile << " cannot hold its texts" << kEndLine;
        return false;
    }
    if (!WriteFileAtomically(linkFile, entry.data(), entry.size(), 0755)) {
        LOG_LINE << "Failed to save the shortcut " << linkFile << ": " << CSystem::GetLastErrorText() << kEndLine;
        return false;
    }
    // A file that was already there keeps its bits; desktops start only executable entries.
    CSystem::SetExecutable(linkFile);
    return true;
}

// An empty iconPath stays empty through the conversion and so still means an entry without an
// icon.
bool CreateShellLink(const std::u16string& target, const std::u16string& arguments, const std::u16string& linkFile,
                     const std::u16string& iconPath) {
    return CreateShellLinkUTF8(WideToUTF8Paired(target), WideToUTF8Paired(arguments), WideToUTF8Paired(linkFile),
                               WideToUTF8Paired(iconPath));
}

std::string GetDesktopDirectory() {
    return CSystem::GetDesktopDirectory();
}
