/*
 * Collects ready files by content digest and writes each one to every manifest entry waiting for
 * that digest, either as a loose temporary file or as an entry in a temporary archive. AddPending
 * has to register the entries before their file is written, because a digest with no waiting entry
 * is skipped without an error. Queued files are written one per WriteStep, or all together by
 * Flush, which also finishes the archives. Failures during these writes go to the owning
 * controller through Fail, and the byte counters track progress.
 */
#include "launcher/c_updatewriter.h"

#include <utility>

#include "core/c_system.h"
#include "foundation/c_binaryfile.h"
#include "foundation/c_compressedfile.h"
#include "foundation/c_filemanager.h"
#include "foundation/c_manifestentry.h"
#include "foundation/c_zipwriter.h"
#include "foundation/fault_point.h"
#include "launcher/c_archiveset.h"
#include "launcher/c_updatecontroller.h"
#include "launcher/file_check_support.h"

namespace {

constexpr const char* kDecompressError = "Error decompressing file";
constexpr const char* kDirectoryError = "Error creating directory";
constexpr const char* kOpenError = "Error opening file to write";
constexpr const char* kWriteError = "Error writing file";
constexpr const char* kArchiveError = "Unable to get archive";
constexpr const char* kAddError = "Error adding file to archive";
// A downloaded file whose content is not what the manifest lists is never installed.
constexpr const char* kContentError = "Downloaded file's hash is incorrect";

}  // namespace

// The controller is kept by reference and must outlive the writer.
CUpdateWriter::CUpdateWriter(CUpdateController& owner) : owner_(owner) {}

// Open archives are finished by their own destructors, so what was written stays usable.
CUpdateWriter::~CUpdateWriter() = default;

std::string CUpdateWriter::ArchiveKey(const std::string& mod, const std::string& archive) {
    return mod + ":" + archive;
}

CPath CUpdateWriter::GetTemporaryFilePath(const std::string& path) const {
    return owner_.GetGameFolder() + "/" + path + "." + owner_.GetManifestVersion() + ".tmp";
}

CPath CUpdateWriter::GetTemporaryArchivePath(const std::string& mod, const std::string& archive,
                                             bool rebuildBase) const {
    return owner_.GetGameFolder() + "/" + mod + "/" + archive + (rebuildBase ? "0" : "1") +
           CArchiveSet::kArchiveExtension + "." + owner_.GetManifestVersion() + ".tmp";
}

// CloseAll and Clear leave both counters alone, so this has to run before the first AddPending of
// a new count.
void CUpdateWriter::ResetCounters() {
    bytesToWrite_ = 0;
    bytesWritten_ = 0;
}

void CUpdateWriter::AddPending(const CHash160& digest, const CManifestEntry* entry) {
    // Loose files count their inflated size and archived ones their packed size, the same amounts
    // the write methods add to bytesWritten_. A file of 1000 bytes packed to 400 adds 1000 when
    // loose and 400 when archived.
    bytesToWrite_ += entry->archive.empty() ? entry->uncompressedSize : entry->size;
    pending_.emplace(digest, entry);
}

void CUpdateWriter::Queue(const CHash160& digest, std::unique_ptr<CCompressedFile> file, bool verified) {
    queue_.push_back(SQueued{digest, std::move(file), verified});
}

void CUpdateWriter::WriteStep() {
    if (queue_.empty()) {
        return;
    }
    // The file is moved out and popped first, so it stays alive even if the queue is cleared while
    // it is being written.
    SQueued front = std::move(queue_.front());
    queue_.pop_front();
    // The result can be dropped because WriteFile has already passed a failure to the controller.
    WriteFile(front.digest, *front.file, front.verified);
}

// The caller's flag and buffer go together: once the flag is set, later loose entries of the same
// digest reuse the bytes without inflating again.
bool CUpdateWriter::Inflate(const CCompressedFile& file, CBuffer& content, bool& inflated) {
    if (inflated) {
        return true;
    }
    content.Clear();
    if (!file.Decompress(content, true)) {
        owner_.Fail(kDecompressError, false);
        return false;
    }
    inflated = true;
    return true;
}

bool CUpdateWriter::WriteFile(const CHash160& digest, const CCompressedFile& file, bool verified) {
    const auto range = pending_.equal_range(digest);
    // Entries stay pending after they are written, until CloseAll or Clear, so an empty range
    // means that nothing asked for this content.
    if (range.first == range.second) {
        return true;
    }
    CBuffer content;
    bool inflated = false;
    if (!verified) {
        // Loose files are inflated anyway: their digest is taken from that copy.
        bool anyLoose = false;
        for (auto it = range.first; it != range.second; ++it) {
            anyLoose = anyLoose || it->second->archive.empty();
        }
        CHash160 actual;
        // The digest covers the inflated content, not the packed bytes. With a loose entry
        // waiting, the copy made here is used again for writing; otherwise scratch_ serves the
        // check and content stays empty.
        if (anyLoose) {
            if (!Inflate(file, content, inflated)) {
                return false;
            }
            actual.ComputeSHA1(content.GetData(), content.GetSize());
        } else if (!ComputeContentSHA1(file, scratch_, actual)) {
            owner_.Fail(kDecompressError, false);
            return false;
        }
        if (actual != digest) {
            // This line reads a pending entry through the range, so it must come before Fail,
            // which clears those entries.
            owner_.Log("Content of " + range.first->second->path + " does not match its digest " + digest.ToHex());
            owner_.Fail(kContentError, false);
            return false;
        }
    }
    // The entries are copied out first: a failure clears the pending entries.
    std::vector<const CManifestEntry*> entries;
    for (auto it = range.first; it != range.second; ++it) {
        entries.push_back(it->second);
    }
    for (const CManifestEntry* entry : entries) {
        owner_.Log("Writing " + entry->path);
        bool written;
        if (entry->archive.empty()) {
            written = Inflate(file, content, inflated) && WriteLooseFile(*entry, file, content);
        } else {
            // The inflated copy is passed only if it exists by now. A verified file whose first
            // entry is archived gets null here, and the callee inflates it only if it has to
            // repack.
            written = WriteArchivedEntry(*entry, file, inflated ? &content : nullptr);
        }
        if (!written) {
            return false;
        }
    }
    return true;
}

// Writes from content alone, which Inflate must have filled beforehand.
bool CUpdateWriter::WriteLooseFile(const CManifestEntry& entry, const CCompressedFile& file, CBuffer& content) {
    static_cast<void>(file);
    CFileManager& files = CFileManager::Get();
    const CPath path = GetTemporaryFilePath(entry.path);
    if (!files.CreateDirectory(path.GetDirectory())) {
        owner_.Fail(kDirectoryError, false);
        return false;
    }
    // A leftover from an interrupted run is overwritten from the start; unlike archives, loose
    // files are not resumed.
    CBinaryFile out(path, IFile::WRITE | IFile::TRUNCATE);
    if (!out.IsOpen()) {
        owner_.Fail(kOpenError, false);
        return false;
    }
    const uint32_t size = content.GetSize();
    // An empty file skips the write but still exists, since opening it created it.
    if (size != 0 && out.Write(content.GetData(), size) != size) {
        out.Close();
        owner_.Fail(kWriteError, false);
        return false;
    }
    out.Flush();
    out.Close();
    if (entry.HasFlag(CManifestEntry::kExec)) {
        CSystem::SetExecutable(path.GetSystemPathString());
    }
    VM_FAULT_POINT("writer.loose_written");
    bytesWritten_ += entry.uncompressedSize;
    return true;
}

bool CUpdateWriter::WriteArchivedEntry(const CManifestEntry& entry, const CCompressedFile& file,
                                       const CBuffer* content) {
    // False asks for a patch archive, but only when none is open under this key. To rebuild a base
    // archive, it must already have been opened through GetArchive or ResumeArchive with
    // rebuildBase true.
    CZipWriter* archive = GetArchive(entry.mod, entry.archive, false);
    if (archive == nullptr) {
        owner_.Fail(kArchiveError, false);
        return false;
    }
    SOpenArchive& open = archives_[ArchiveKey(entry.mod, entry.archive)];
    // A resumed archive may hold this file already: it is not added twice.
    if (HoldsEntry(entry)) {
        // A skipped entry still counts as written, so that progress can reach the total on a
        // resumed run.
        bytesWritten_ += entry.size;
        return true;
    }
    // Entries flagged kDecompress are stored plain and the others deflated. A deflated file for an
    // unflagged entry goes in unchanged, while for a flagged one it is inflated and wrapped again
    // as stored.
    const int32_t wanted =
        entry.HasFlag(CManifestEntry::kDecompress) ? CCompressedFile::kMethodStored : CCompressedFile::kMethodDeflate;
    bool added;
    if (file.GetMethod() != wanted) {
        CBuffer inflatedCopy;
        const CBuffer* bytes = content;
        if (bytes == nullptr) {
            if (!file.Decompress(inflatedCopy, true)) {
                owner_.Fail(kDecompressError, false);
                return false;
            }
            bytes = &inflatedCopy;
        }
        const CCompressedFile converted(wanted, *bytes, CCompressedFile::kLevelBest, CCompressedFile::kModeBare);
        added = archive->AddFile(entry.path, converted);
    } else {
        added = archive->AddFile(entry.path, file);
    }
    if (!added) {
        owner_.Fail(kAddError, false);
        return false;
    }
    // Recorded at once, so a second entry with the same name and content is found by HoldsEntry
    // and not added twice.
    open.held[entry.path] = {file.GetUncompressedSize(), file.GetCRC().GetValue()};
    VM_FAULT_POINT("writer.archive_add");
    bytesWritten_ += entry.size;
    return true;
}

// Takes ownership of the writer and rebuilds the held list from its records: empty for a new
// archive, the surviving entries for a resumed one. A writer already kept under the key is
// replaced.
CZipWriter* CUpdateWriter::Keep(const std::string& key, std::unique_ptr<CZipWriter> writer) {
    SOpenArchive& open = archives_[key];
    open.held.clear();
    for (const ZipWriterRecord& record : writer->GetRecords()) {
        open.held[record.name] = {record.uncompressedSize, record.crc.GetValue()};
    }
    open.writer = std::move(writer);
    return open.writer.get();
}

CZipWriter* CUpdateWriter::GetArchive(const std::string& mod, const std::string& archive, bool rebuildBase) {
    const std::string key = ArchiveKey(mod, archive);
    // The key carries no base or patch digit, so an archive that is already open is returned
    // whatever rebuildBase says.
    if (auto it = archives_.find(key); it != archives_.end() && it->second.writer != nullptr) {
        return it->second.writer.get();
    }
    const CPath path = GetTemporaryArchivePath(mod, archive, rebuildBase);
    if (!CFileManager::Get().CreateDirectory(path.GetDirectory())) {
        return nullptr;
    }
    auto writer = std::make_unique<CZipWriter>();
    if (!writer->OpenNew(path, GetEstimate(key))) {
        return nullptr;
    }
    return Keep(key, std::move(writer));
}

// Call this before GetArchive for the same archive, since GetArchive opens the path as a new one
// without looking for earlier entries. A null result leaves the open archives unchanged, so
// GetArchive can follow.
CZipWriter* CUpdateWriter::ResumeArchive(const std::string& mod, const std::string& archive, bool rebuildBase) {
    const CPath path = GetTemporaryArchivePath(mod, archive, rebuildBase);
    if (!CFileManager::Get().FileExists(path)) {
        return nullptr;
    }
    auto writer = std::make_unique<CZipWriter>();
    if (!writer->OpenAppend(path, GetEstimate(ArchiveKey(mod, archive)))) {
        return nullptr;
    }
    owner_.Log("Resuming " + path.GetSystemPathString() + " with " + std::to_string(writer->GetRecords().size()) +
               " entries");
    return Keep(ArchiveKey(mod, archive), std::move(writer));
}

bool CUpdateWriter::HoldsEntry(const CManifestEntry& entry) const {
    const auto open = archives_.find(ArchiveKey(entry.mod, entry.archive));
    if (open == archives_.end()) {
        return false;
    }
    const auto held = open->second.held.find(entry.path);
    if (held == open->second.held.end()) {
        return false;
    }
    // A manifest CRC of 0 means none was given, and then name and size alone decide.
    return held->second.first == entry.uncompressedSize &&
           (entry.sc.GetValue() == 0 || held->second.second == entry.sc.GetValue());
}

bool CUpdateWriter::HoldsName(const std::string& mod, const std::string& archive, const std::string& name) const {
    const auto open = archives_.find(ArchiveKey(mod, archive));
    return open != archives_.end() && open->second.held.count(name) != 0;
}

bool CUpdateWriter::AddDeletionMarker(const std::string& mod, const std::string& archive, const std::string& path) {
    const std::string name = std::string(CArchiveSet::kDeletedPrefix) + path;
    if (HoldsName(mod, archive, name)) {
        return true;
    }
    CZipWriter* writer = GetArchive(mod, archive, false);
    if (writer == nullptr) {
        return false;
    }
    static const uint8_t kNothing = 0;
    CBuffer empty;
    // Writes zero bytes; the variable only supplies a valid address.
    empty.Write(&kNothing, 0);
    const CCompressedFile marker(CCompressedFile::kMethodStored, empty, CCompressedFile::kLevelNone,
                                 CCompressedFile::kModeBare);
    if (!writer->AddFile(name, marker)) {
        return false;
    }
    // Size 0 and CRC 0 are the true values for empty content, matching what the records of a
    // resumed archive give.
    archives_[ArchiveKey(mod, archive)].held[name] = {0, 0};
    return true;
}

bool CUpdateWriter::NeedsCompaction(const std::string& mod, const std::string& archive) const {
    const CFileManager& files = CFileManager::Get();
    const CPath folder = owner_.GetGameFolder();
    const uint64_t base = files.GetFileSize(CArchiveSet::GetArchivePath(folder, mod, archive, 0));
    const uint64_t patch = files.GetFileSize(CArchiveSet::GetArchivePath(folder, mod, archive, 1));
    // With the 100 MiB threshold, a 50 MiB base gives true, a 300 MiB base with a 20 MiB patch
    // gives false, and the same base with a 150 MiB patch gives true. A size exactly at the
    // threshold does not trigger either test.
    return base < kCompactionThreshold || patch > kCompactionThreshold;
}

void CUpdateWriter::AddEstimate(const std::string& key, uint64_t bytes) {
    // emplace inserts only when the key is new, so the end record is counted once: adding 100 and
    // then 50 gives its size plus 150.
    auto [it, inserted] = estimates_.emplace(key, CZipWriter::GetEndRecordSize());
    it->second += bytes;
}

uint64_t CUpdateWriter::GetEstimate(const std::string& key) const {
    const auto it = estimates_.find(key);
    return it == estimates_.end() ? 0 : it->second;
}

// One archive that cannot be finished does not stop the others from being finished. The failure is
// logged and returned, not passed to Fail.
bool CUpdateWriter::CloseAll() {
    bool ok = true;
    for (auto& [key, open] : archives_) {
        if (open.writer != nullptr && open.writer->IsOpen() && !open.writer->Finish()) {
            owner_.Log("Unable to finish the temporary archive of " + key);
            ok = false;
        }
    }
    archives_.clear();
    estimates_.clear();
    pending_.clear();
    return ok;
}

bool CUpdateWriter::Flush() {
    bool ok = true;
    // The first failure ends the loop, and the files still queued are dropped below.
    while (!queue_.empty() && ok) {
        SQueued front = std::move(queue_.front());
        queue_.pop_front();
        ok = WriteFile(front.digest, *front.file, front.verified);
    }
    queue_.clear();
    // CloseAll stands first so that it runs even after a failed write; with the operands swapped,
    // the archives would stay open.
    return CloseAll() && ok;
}

// The results of Finish are ignored here, as the update has already stopped.
void CUpdateWriter::Clear() {
    queue_.clear();
    pending_.clear();
    estimates_.clear();
    // Finishing keeps every written entry readable for the next run's resumption.
    for (auto& [key, open] : archives_) {
        if (open.writer != nullptr && open.writer->IsOpen()) {
            open.writer->Finish();
        }
    }
    archives_.clear();
}
