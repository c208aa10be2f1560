#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/files/c_path.h"

class IUpdateOwner;

// Swaps the finished files of an update into the game folder so that a crash at any
// point leaves something a later run can finish. Before anything moves, a journal in
// "updater_resume_data/swap.journal" names the build, the names that get a ".bak" and
// the names that are installed; a later run that finds it completes the swap (same
// build) or puts the old files back (another build).
//
// Journal format, one line per record, the first for the build:
//     version <build>
//     backup <name>
//     install <name>
// Names are relative to the game folder, with '%', '\n' and '\r' escaped (EscapeName).
class CSwapJournal {
public:
    // The owner receives log lines and the failure that ends the update, and names the
    // game folder.
    explicit CSwapJournal(IUpdateOwner& owner) : owner_(owner) {}

    // game folder + "/updater_resume_data/swap.journal".
    static CPath GetPath(const CPath& gameFolder);
    // Journal lines hold one name each: the bytes that would end or split a line are escaped.
    static std::string EscapeName(const std::string& name);
    static std::string UnescapeName(const std::string& text);
    // The version text becomes part of temporary file names: only a plain name will do.
    static bool IsSafeVersionText(const std::string& text);

    // Journal, backups and installs in one go. Every name of backupList that exists gets
    // a ".bak" (and is added to moved); every name of installList takes its place from
    // its "<name>.<version>.tmp". Each list is emptied once its step is done. On failure
    // the update has failed (owner's Fail) and the old files are back.
    bool Swap(const std::string& version, std::vector<std::string>& backupList,
              std::vector<std::string>& installList, std::vector<std::string>& moved);
    // Deletes the ".bak" files of a finished swap and then the journal; the ".bak" of
    // programName (when not empty) becomes oldProgramCopy instead.
    void DeleteBackups(const std::vector<std::string>& moved, const std::string& programName,
                       const std::string& oldProgramCopy);
    // Completes (or, for a build other than currentVersion, undoes) a swap that an earlier run
    // left half-done; true when that put a new file for programName (not empty) in place.
    bool Recover(const std::string& currentVersion, const std::string& programName);

private:
    bool WriteJournal(const std::string& version, const std::vector<std::string>& backupList,
                      const std::vector<std::string>& installList);
    // Moves the names of the backup list to ".bak"; false after a failure.
    bool BackupFiles(std::vector<std::string>& backupList, const std::vector<std::string>& installList,
                     std::vector<std::string>& moved);
    // Moves the temporary files of the install list into place; false after a failure.
    bool InstallLooseFiles(const std::string& version, std::vector<std::string>& installList,
                           std::vector<std::string>& moved, std::vector<std::string>& installed);
    // Renames with the Retry/Cancel box until it works; false on Cancel (the update failed).
    bool RenameWithRetry(const std::string& from, const std::string& to, const std::string& failureText,
                         bool keepSource);
    // Puts back the files of a swap that failed half-way.
    void RestoreFiles(const std::string& version, const std::vector<std::string>& moved,
                      const std::vector<std::string>& installed);
    // Moves source over target in one step; false when source is missing or a directory.
    static bool ReplaceFile(const std::string& source, const std::string& target);
    // game folder + "/" + name as a system path.
    std::string SystemPathOf(const std::string& name) const;
    // Puts everything written below the game folder on the disk.
    void FlushGameFolder() const;
    // The system paths of the folders that hold the names (relative to the game folder),
    // up to and with the game folder itself.
    std::vector<std::string> FoldersOf(const std::vector<std::string>& names) const;
    // Flushes the files or folders (system paths) to the disk, several at a time; answers
    // those whose flush failed, each with the system's reason, in the order given. Each
    // flush passes the failure point of that name first.
    static std::vector<std::pair<std::string, std::string>> SyncAll(const std::vector<std::string>& paths,
                                                                    const char* failurePoint);
    static constexpr size_t kSyncThreads = 16;

    IUpdateOwner& owner_;
};
