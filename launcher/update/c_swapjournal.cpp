#include "launcher/update/c_swapjournal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/fault_point.h"
#include "foundation/files/file_system.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/i_updateowner.h"
#include "system/c_system.h"

namespace {

constexpr const char* kCanceledText = "Update canceled.";
constexpr const char* kResumeFolder = "updater_resume_data";
constexpr const char* kSwapJournalName = "swap.journal";
constexpr size_t kMaxVersionTextLength = 64;

bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

CPath CSwapJournal::GetPath(const CPath& gameFolder) {
    return gameFolder + "/" + kResumeFolder + "/" + kSwapJournalName;
}

std::string CSwapJournal::EscapeName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\n') {
            out += "%0A";
        } else if (c == '\r') {
            out += "%0D";
        } else {
            out += c;
        }
    }
    return out;
}

std::string CSwapJournal::UnescapeName(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = text.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : (code == "0A" ? '\n' : '\r');
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool CSwapJournal::IsSafeVersionText(const std::string& text) {
    if (text.empty() || text.size() > kMaxVersionTextLength || text[0] == '.') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

std::string CSwapJournal::SystemPathOf(const std::string& name) const {
    return (owner_.GetGameFolder() + "/" + name).GetSystemPathString();
}

void CSwapJournal::FlushGameFolder() const {
    SyncFileSystemOf(owner_.GetGameFolder().GetSystemPathString());
}

std::vector<std::string> CSwapJournal::FoldersOf(const std::vector<std::string>& names) const {
    std::set<std::string> folders;
    for (const std::string& name : names) {
        // Every folder from the file's own up to the game folder: one this update made
        // has its own entry in its parent to put on the disk.
        for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
            if (!folders.insert(SystemPathOf(name.substr(0, slash))).second) {
                break;
            }
        }
    }
    folders.insert(owner_.GetGameFolder().GetSystemPathString());
    return std::vector<std::string>(folders.begin(), folders.end());
}

std::vector<std::pair<std::string, std::string>> CSwapJournal::SyncAll(const std::vector<std::string>& paths,
                                                                       const char* failurePoint) {
    std::vector<std::pair<std::string, std::string>> failed;
    if (paths.empty()) {
        return failed;
    }
    // Each flush waits on the disk, not the processor: several run at once, so that the
    // file system takes them in few commits and the waits overlap.
    std::vector<std::string> reasons(paths.size());
    // The failure points are passed in the order of the paths, whichever thread flushes them.
    for (size_t i = 0; i < paths.size(); ++i) {
        if (VM_FAILURE_POINT(failurePoint)) {
            reasons[i] = CSystem::GetLastErrorText();
        }
    }
    const size_t threads = std::min<size_t>(kSyncThreads, paths.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < paths.size(); i = next++) {
            // What is not there has nothing to flush (a folder of a name that only goes).
            if (reasons[i].empty() && !SyncFileToDisk(paths[i]) && errno != ENOENT) {
                reasons[i] = CSystem::GetLastErrorText();
                if (reasons[i].empty()) {
                    reasons[i] = "unknown error";
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads; ++i) {
        helpers.emplace_back(work);
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!reasons[i].empty()) {
            failed.emplace_back(paths[i], reasons[i]);
        }
    }
    return failed;
}

bool CSwapJournal::ReplaceFile(const std::string& source, const std::string& target) {
    VM_FAULT_POINT("finish.before_rename");
    // One rename: an existing target is replaced in a single step and never goes missing.
    // The swap's journal covers a crash before the renames reach the disk; the file
    // system is flushed once after them.
    const bool moved = MoveFileReplacing(source, target, false);
    VM_FAULT_POINT("finish.after_rename");
    return moved;
}

bool CSwapJournal::RenameWithRetry(const std::string& from, const std::string& to, const std::string& failureText,
                                   bool keepSource) {
    for (;;) {
        const bool done = keepSource ? KeepSecondName(from, to, false) : ReplaceFile(from, to);
        if (done) {
            return true;
        }
        const std::string text = failureText + ": " + CSystem::GetLastErrorText();
        owner_.Log(text);
        // A file that is not there will not appear by trying again: the update cannot
        // finish with what it has, and the next run fetches it anew.
        if (!PathExists(from)) {
            owner_.Fail(text, false);
            return false;
        }
        if (CSystem::ShowMessageBox("", text, CSystem::kMessageBoxRetryCancel)) {
            owner_.Fail(kCanceledText, false);
            return false;
        }
    }
}

bool CSwapJournal::BackupFiles(std::vector<std::string>& backupList, const std::vector<std::string>& installList,
                               std::vector<std::string>& moved) {
    for (const std::string& name : backupList) {
        const std::string target = SystemPathOf(name);
        if (!PathExists(target)) {
            continue;
        }
        const std::string backup = target + ".bak";
        if (PathExists(backup) && !CSystem::DeleteFile(backup)) {
            owner_.Log("Failed to delete " + backup + ": " + CSystem::GetLastErrorText());
            return false;
        }
        owner_.Log("Renaming " + target + " to " + backup);
        // A file that is about to be replaced keeps its place until its successor
        // takes it; the ".bak" is a second name of it. A file that only goes is moved.
        const bool replaced = Contains(installList, name);
        if (!RenameWithRetry(target, backup, "Failed to rename " + target + " to " + backup, replaced)) {
            return false;
        }
        moved.push_back(name);
    }
    backupList.clear();
    return true;
}

bool CSwapJournal::InstallLooseFiles(const std::string& version, std::vector<std::string>& installList,
                                     std::vector<std::string>& moved, std::vector<std::string>& installed) {
    for (const std::string& name : installList) {
        const std::string target = SystemPathOf(name);
        const std::string temporary = target + "." + version + ".tmp";
        if (PathExists(target) && !Contains(moved, name)) {
            const std::string backup = target + ".bak";
            owner_.Log("Renaming " + target + " to " + backup);
            if (!RenameWithRetry(target, backup, "Failed to rename " + target + " to " + backup, true)) {
                return false;
            }
            moved.push_back(name);
        }
        owner_.Log("Renaming " + target + "." + version + ".tmp to " + target);
        if (!RenameWithRetry(temporary, target, "Error: Failed to rename " + temporary + " to " + target, false)) {
            return false;
        }
        installed.push_back(name);
    }
    installList.clear();
    return true;
}

void CSwapJournal::RestoreFiles(const std::string& version, const std::vector<std::string>& moved,
                                const std::vector<std::string>& installed) {
    owner_.Log("Restoring original files");
    // The new files go back to their temporary names, so that a later try still finds them.
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
        const std::string target = SystemPathOf(*it);
        const std::string temporary = target + "." + version + ".tmp";
        if (!ReplaceFile(target, temporary)) {
            owner_.Log("Error: Failed to rename " + target + " to " + temporary + ": " + CSystem::GetLastErrorText());
        }
    }
    for (const std::string& name : moved) {
        const std::string target = SystemPathOf(name);
        owner_.Log("Renaming " + target + ".bak to " + target);
        if (!ReplaceFile(target + ".bak", target)) {
            owner_.Log("Error: Failed to rename " + target + ".bak to " + target + ": " +
                       CSystem::GetLastErrorText());
        }
    }
    FlushGameFolder();
    CSystem::DeleteFile(GetPath(owner_.GetGameFolder()).GetSystemPathString());
}

bool CSwapJournal::WriteJournal(const std::string& version, const std::vector<std::string>& backupList,
                                const std::vector<std::string>& installList) {
    std::string text = "version " + version + "\n";
    for (const std::string& name : backupList) {
        text += "backup " + EscapeName(name) + "\n";
    }
    for (const std::string& name : installList) {
        text += "install " + EscapeName(name) + "\n";
    }
    const CPath path = GetPath(owner_.GetGameFolder());
    CFileManager& files = CFileManager::Get();
    files.CreateDirectory(path.GetDirectory());
    if (!files.WriteFileAtomically(path, text.data(), text.size())) {
        owner_.Fail("Failed to write " + path.GetSystemPathString() + ": " + CSystem::GetLastErrorText(), false);
        return false;
    }
    VM_FAULT_POINT("finish.journal_written");
    return true;
}

bool CSwapJournal::Recover(const std::string& currentVersion, const std::string& programName) {
    const std::string journal = GetPath(owner_.GetGameFolder()).GetSystemPathString();
    std::ifstream in(journal);
    if (journal.empty() || !in) {
        return false;
    }
    bool programReplaced = false;
    std::string version;
    std::vector<std::string> backups;
    std::vector<std::string> installs;
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            continue;
        }
        const std::string word = line.substr(0, blank);
        const std::string value = UnescapeName(line.substr(blank + 1));
        if (word == "version") {
            version = value;
        } else if (CManifestEntry::IsSafeRelativePath(value)) {
            (word == "install" ? installs : backups).push_back(value);
        }
    }
    in.close();
    // The swap began once every new file was complete: for the same build it is carried
    // to its end; for another build the old files come back and the check sorts out the rest.
    const bool sameBuild = IsSafeVersionText(version) && version == currentVersion;
    owner_.Log(std::string(sameBuild ? "Completing" : "Undoing") + " the interrupted installation of " +
               PrintablePathText(version));
    if (sameBuild) {
        for (const std::string& name : installs) {
            const std::string temporary = SystemPathOf(name) + "." + version + ".tmp";
            if (!PathExists(temporary)) {
                continue;
            }
            if (ReplaceFile(temporary, SystemPathOf(name))) {
                programReplaced = programReplaced || (!programName.empty() && name == programName);
            } else {
                owner_.Log("Error: Failed to rename " + temporary + " to " + SystemPathOf(name) + ": " +
                           CSystem::GetLastErrorText());
            }
        }
        for (const std::string& name : backups) {
            if (!Contains(installs, name) && PathExists(SystemPathOf(name))) {
                ReplaceFile(SystemPathOf(name), SystemPathOf(name) + ".bak");
            }
        }
    } else {
        for (const std::string& name : backups) {
            if (!PathExists(SystemPathOf(name)) && PathExists(SystemPathOf(name) + ".bak")) {
                ReplaceFile(SystemPathOf(name) + ".bak", SystemPathOf(name));
            }
        }
    }
    FlushGameFolder();
    for (const std::vector<std::string>* list : {&backups, &installs}) {
        for (const std::string& name : *list) {
            const std::string backup = SystemPathOf(name) + ".bak";
            if (PathExists(backup) && !CSystem::DeleteFile(backup)) {
                owner_.Log("Error: Failed to delete " + backup + ": " + CSystem::GetLastErrorText());
            }
        }
    }
    CSystem::DeleteFile(journal);
    SyncDirectoryOf(journal);
    return programReplaced;
}

bool CSwapJournal::Swap(const std::string& version, std::vector<std::string>& backupList,
                        std::vector<std::string>& installList, std::vector<std::string>& moved) {
    // Every temporary file must be on the disk, with its name, before the first one takes
    // its place: the files are flushed, then the folders that hold them.
    std::vector<std::string> temporaries;
    for (const std::string& name : installList) {
        const std::string temporary = SystemPathOf(name) + "." + version + ".tmp";
        if (PathExists(temporary)) {
            temporaries.push_back(temporary);
        }
    }
    std::vector<std::string> names = installList;
    names.insert(names.end(), backupList.begin(), backupList.end());
    const std::vector<std::string> folders = FoldersOf(names);
    // A flush that fails stops the swap before the journal exists: nothing has moved, and
    // a recovery could otherwise complete the swap with bytes that never reached the disk.
    const auto failedFiles = SyncAll(temporaries, "finish.flush_file");
    const auto failed = failedFiles.empty() ? SyncAll(folders, "finish.flush_folder") : failedFiles;
    if (!failed.empty()) {
        // The system reports a lost write-back once: a later flush of the same file
        // succeeds while its bytes on the disk may be wrong. Such a file goes, and the
        // next run fetches it again.
        for (const auto& [path, reason] : failedFiles) {
            owner_.Log("Failed to flush " + path + " to the disk: " + reason + "; deleting it");
            if (!CSystem::DeleteFile(path)) {
                owner_.Log("Error: Failed to delete " + path + ": " + CSystem::GetLastErrorText());
            }
        }
        if (!failedFiles.empty()) {
            SyncAll(folders, "finish.flush_deleted");
        }
        owner_.Fail("Failed to flush " + failed.front().first + " to the disk: " + failed.front().second, false);
        return false;
    }
    if (!WriteJournal(version, backupList, installList)) {
        return false;
    }
    std::vector<std::string> installed;
    if (BackupFiles(backupList, installList, moved) && InstallLooseFiles(version, installList, moved, installed)) {
        // The new names (and the ".bak" ones) must be on the disk before any ".bak" goes:
        // every rename stayed within the folders of the lists.
        SyncAll(folders, "finish.flush_renamed");
        return true;
    }
    RestoreFiles(version, moved, installed);
    return false;
}

void CSwapJournal::DeleteBackups(const std::vector<std::string>& moved, const std::string& programName,
                                 const std::string& oldProgramCopy) {
    for (const std::string& name : moved) {
        const std::string target = SystemPathOf(name);
        if (!programName.empty() && name == programName) {
            owner_.Log("Renaming " + target + ".bak to " + oldProgramCopy);
            if (!ReplaceFile(target + ".bak", oldProgramCopy)) {
                owner_.Log("Error: Failed to rename " + target + ".bak to " + oldProgramCopy + ": " +
                           CSystem::GetLastErrorText());
            }
            continue;
        }
        owner_.Log("Deleting " + target + ".bak");
        VM_FAULT_POINT("finish.before_unlink");
        if (!CSystem::DeleteFile(target + ".bak")) {
            owner_.Log("Error: Failed to delete " + target + ".bak: " + CSystem::GetLastErrorText());
        }
        VM_FAULT_POINT("finish.after_unlink");
    }
    // The ".bak" files are gone from the disk before the journal that names them.
    std::vector<std::string> folders = FoldersOf(moved);
    if (!oldProgramCopy.empty()) {
        const size_t slash = oldProgramCopy.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            folders.push_back(oldProgramCopy.substr(0, slash));
        }
    }
    SyncAll(folders, "finish.flush_unlinked");
    CSystem::DeleteFile(GetPath(owner_.GetGameFolder()).GetSystemPathString());
}
