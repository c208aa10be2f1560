#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datareport/pack_format.h"

namespace datareport {

// The pack file of a session (the path given to Init): posts that the report thread could
// not take wait there, on disk, for the next start, which reads them back. Records are
// appended behind those already in the file; the header's count is raised only after a
// record's bytes are written, so a crash leaves a file whose count covers complete
// records. The file is made readable by its owner only, through a temporary file. A file
// at the path that is not a pack file is never touched. Safe to use from several threads.
class CPackFile {
public:
    // Appended records wait in memory up to this many bytes before they are written.
    static constexpr size_t kWriteThreshold = 1 << 20;

    explicit CPackFile(std::string path);
    ~CPackFile();
    CPackFile(const CPackFile&) = delete;
    CPackFile& operator=(const CPackFile&) = delete;

    const std::string& Path() const { return path_; }

    // Queues a record behind the file's; it is written at the next Flush or once enough
    // waits. False when the path holds something else or writing failed.
    bool Append(const SPackRecord& record);
    bool Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate);
    // Writes what waits. False when it could not be written (it keeps waiting).
    bool Flush();

    // Takes records from the front of the file, whole, until about maxEvents events are
    // taken (at least one record); the rest stays in the file, which is deleted once it
    // is empty. Records still waiting in memory are written first. A file that is not a
    // pack file gives nothing and stays as it is.
    void TakeRecords(size_t maxEvents, std::vector<SPackRecord>& out);

    // Writes records as the whole of a new pack file at path, replacing any file there only
    // once the new one is complete.
    static bool WriteNew(const std::string& path, const std::vector<SPackRecord>& records);

private:
    // Opens the file for appending, making it when it is missing; finds the end of its
    // complete records and drops any incomplete tail. The caller holds the lock.
    bool OpenForAppend();
    bool FlushLocked();
    void CloseLocked();

    std::mutex lock_;
    std::string path_;
    int fd_ = -1;
    bool foreign_ = false;     // the path holds a file that is not a pack file
    uint32_t fileCount_ = 0;   // complete records in the file
    uint64_t fileEnd_ = 0;     // where they end
    std::string waiting_;      // appended records not written yet
    uint32_t waitingCount_ = 0;
};

}  // namespace datareport
