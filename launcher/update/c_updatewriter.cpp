#include "launcher/update/c_updatewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filehandle.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_workerpool.h"
#include "foundation/files/fault_point.h"
#include "foundation/files/file_system.h"
#include "launcher/update/c_archiveset.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/file_range_copy.h"
#include "launcher/update/update_sizes.h"
#include "platform/file_ops_posix.h"
#include "system/c_system.h"

namespace {

constexpr const char* kDecompressError = "Error decompressing file";
constexpr const char* kUpdateWriterDecryptError = "Error decrypting file";
constexpr const char* kDirectoryError = "Error creating directory";
constexpr const char* kOpenError = "Error opening file to write";
constexpr const char* kWriteError = "Error writing file";
constexpr const char* kArchiveError = "Unable to get archive";
constexpr const char* kAddError = "Error adding file to archive";
// A downloaded file whose content is not what the manifest lists is never installed.
constexpr const char* kContentError = "Downloaded file's hash is incorrect";

// A test build can have a copy into an archive land wrong without any error, as a fault
// below the program would (a failure point): one byte in the middle of what it wrote turns.
void LandWrongWhenAsked(const std::string& path, uint64_t at, uint64_t length) {
    if (length == 0 || !VM_FAILURE_POINT("writer.archive_copy_wrong")) {
        return;
    }
    CFileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    const auto middle = static_cast<off_t>(at + length / 2);
    uint8_t byte = 0;
    if (fd.IsValid() && ::pread(fd.Get(), &byte, 1, middle) == 1) {
        byte ^= 0x10;
        static_cast<void>(::pwrite(fd.Get(), &byte, 1, middle));
    }
}

}  // namespace

CUpdateWriter::CUpdateWriter(CUpdateController& owner) : owner_(owner) {}

// The workers finish first; open archives are then finished by their own destructors, so
// what was written stays usable.
CUpdateWriter::~CUpdateWriter() {
    DropInFlight();
    DropQueue();
}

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

void CUpdateWriter::ResetCounters() {
    bytesToWrite_ = 0;
    bytesWritten_ = 0;
}

void CUpdateWriter::AddPending(const CHash160& digest, const CManifestEntry* entry) {
    bytesToWrite_ += entry->archive.empty() ? entry->uncompressedSize : entry->size;
    pending_.emplace(digest, entry);
}

void CUpdateWriter::Queue(const CHash160& digest, std::unique_ptr<CCompressedFile> file, bool verified) {
    queue_.push_back(SQueued{digest, std::move(file), verified, std::string(), false});
}

void CUpdateWriter::QueueStored(const CHash160& digest, const CPath& path, bool copy) {
    queue_.push_back(SQueued{digest, nullptr, false, path.GetSystemPathString(), copy});
}

CUpdateWriter::SJob::~SJob() {
    StopFollower();
    if (!spool.empty()) {
        RemoveFile(spool);
    }
    // Written, refused or dropped at a stop: a copy made on the way is of no further use
    // (the download it came from is kept where a next run takes it up).
    if (storedCopy) {
        RemoveFile(stored);
    }
}

void CUpdateWriter::DropQueue() {
    for (const SQueued& queued : queue_) {
        if (queued.copy) {
            RemoveFile(queued.stored);
        }
    }
    queue_.clear();
}

void CUpdateWriter::SJob::ResetCopy(size_t entry, uint64_t length) {
    copyEntry = entry;
    copied.store(0, std::memory_order_relaxed);
    copyLength.store(length, std::memory_order_relaxed);
    copyDone.store(false, std::memory_order_relaxed);
    copyOk = false;
    roomCopied = CArchiveRoom::SCopied();
}

void CUpdateWriter::SJob::RequestStop() {
    stop.store(true, std::memory_order_relaxed);
    // A transfer that has not completed by now never will. One that has leaves its file
    // to the next run: the reader stops at its next window all the same.
    if (progress != nullptr) {
        progress->Abandon();
    }
}

void CUpdateWriter::SJob::StopFollower() {
    RequestStop();
    if (follower.joinable()) {
        follower.join();
    }
    if (copier.joinable()) {
        copier.join();
    }
}

std::shared_ptr<CPartProgress> CUpdateWriter::FollowPart(const CHash160& digest, const CPath& path,
                                                         const CHash128* decryptKey) {
    if (pending_.count(digest) == 0) {
        return nullptr;
    }
    // The reader of an abandoned attempt may still be removing the temporary files that a
    // new reader would write.
    for (const auto& job : inFlight_) {
        if (job->digest == digest) {
            return nullptr;
        }
    }
    std::unique_ptr<SJob> job = MakeJob(SQueued{digest, nullptr, false, path.GetSystemPathString(), false});
    // An archived entry is copied from the download's gzip form, which an encrypted one
    // does not keep: that one is decrypted into its gzip file once complete.
    if (job->entries.empty() || (decryptKey != nullptr && !AllLoose(*job))) {
        return nullptr;
    }
    job->progress = std::make_shared<CPartProgress>();
    if (decryptKey != nullptr) {
        job->encrypted = true;
        job->key = *decryptKey;
    }
    SJob* work = job.get();
    FollowIntoRoom(*work);
    // A thread of its own: it waits on the transfer most of the time, and must not hold
    // a worker that the other files need.
    job->follower = std::thread([work] {
        PrepareStored(*work);
        work->done.store(true, std::memory_order_release);
    });
    std::shared_ptr<CPartProgress> progress = job->progress;
    inFlight_.push_back(std::move(job));
    return progress;
}

namespace {

int32_t UpdateWriterWantedMethod(const CManifestEntry& entry) {
    return entry.HasFlag(CManifestEntry::kDecompress) ? CCompressedFile::kMethodStored
                                                      : CCompressedFile::kMethodDeflate;
}

}  // namespace

void CUpdateWriter::FollowIntoRoom(SJob& job) {
    if (job.encrypted) {
        return;
    }
    for (size_t i = 0; i < job.entries.size(); ++i) {
        const CManifestEntry& entry = *job.entries[i];
        // An entry kept uncompressed may need the inflated content rather than the
        // download's data; it is copied once the download is complete.
        if (entry.archive.empty() || UpdateWriterWantedMethod(entry) != CCompressedFile::kMethodDeflate ||
            !CArchiveRoom::Takes(entry.size) || HoldsEntry(entry)) {
            continue;
        }
        CZipWriter* archive = GetArchive(entry.mod, entry.archive, false);
        if (archive == nullptr || archive->GetFile() == nullptr) {
            return;
        }
        SOpenArchive& open = archives_[ArchiveKey(entry.mod, entry.archive)];
        auto room = open.rooms.find(entry.path);
        if (room != open.rooms.end() && (!room->second.IsReservedIn(*archive) || RoomInUse(room->second))) {
            return;
        }
        if (room == open.rooms.end()) {
            // An earlier attempt's room is taken up again: the data has the same length.
            CArchiveRoom reserved;
            if (!reserved.Reserve(*archive, entry.path, entry.size)) {
                return;
            }
            room = open.rooms.insert_or_assign(entry.path, std::move(reserved)).first;
        }
        job.room = room->second;
        // The data's length is known once its header has arrived.
        job.ResetCopy(i, 0);
        job.copier = std::thread([&job, target = archive->GetFile()->GetSystemPath().GetText()] {
            job.copyOk = job.room.CopyWhileArriving(job.stored, job.entries[job.copyEntry]->size, *job.progress,
                                                    job.stop, job.copied, job.copyLength, job.roomCopied);
            if (job.copyOk) {
                LandWrongWhenAsked(target, job.room.GetDataOffset(job.roomCopied.taken), job.roomCopied.taken);
            }
            job.copyDone.store(true, std::memory_order_release);
        });
        return;
    }
}

bool CUpdateWriter::RoomInUse(const CArchiveRoom& room) const {
    auto uses = [&](const SJob& job) {
        return job.copier.joinable() && job.copyEntry != SIZE_MAX && job.room.IsSameAs(room);
    };
    for (const auto& job : inFlight_) {
        if (uses(*job)) {
            return true;
        }
    }
    return applying_ != nullptr && uses(*applying_);
}

uint64_t CUpdateWriter::BytesInWork(const CCompressedFile* file) {
    // A stored download is worked on in windows; a file in memory may be inflated whole.
    return file == nullptr ? 0 : uint64_t{file->GetFileSize()} + file->GetUncompressedSize();
}

uint64_t CUpdateWriter::GetBytesHeld() const {
    uint64_t held = 0;
    for (const SQueued& queued : queue_) {
        held += queued.file != nullptr ? queued.file->GetFileSize() : 0;
    }
    for (const auto& job : inFlight_) {
        held += job->bytesInWork;
    }
    return held;
}

uint64_t CUpdateWriter::GetBytesWritten() const {
    uint64_t written = bytesWritten_;
    for (const auto& job : inFlight_) {
        written += PartlyWritten(*job);
    }
    if (applying_ != nullptr) {
        written += PartlyWritten(*applying_);
    }
    return written;
}

uint64_t CUpdateWriter::PartlyWritten(const SJob& job) {
    const bool done = job.done.load(std::memory_order_acquire);
    if (done && (job.abandoned || !job.error.empty())) {
        // Nothing of it stays.
        return 0;
    }
    const uint64_t content = job.written.load(std::memory_order_relaxed);
    // The entries before nextResult are counted in full already.
    uint64_t counted = 0;
    for (size_t i = job.applyStarted ? job.nextResult : 0; i < job.entries.size(); ++i) {
        const CManifestEntry& entry = *job.entries[i];
        const uint64_t size = entry.uncompressedSize;
        const uint64_t inflated = std::min(content, size);
        if (entry.archive.empty()) {
            // Every loose entry's temporary file takes each piece of the content.
            counted += inflated;
            continue;
        }
        if (job.stored.empty()) {
            // A file in memory goes into its archive in one step, and counts then.
            continue;
        }
        // A large download's archived entry: its content is checked on the way in, then
        // it is copied into the archive; each half counts for half of its bytes.
        const uint64_t checked = entry.size / 2;
        counted += size == 0 ? 0 : checked * inflated / size;
        if (i == job.copyEntry) {
            const uint64_t length = job.copyLength.load(std::memory_order_relaxed);
            const uint64_t copied = std::min(job.copied.load(std::memory_order_relaxed), length);
            counted += length == 0 ? 0 : (entry.size - checked) * copied / length;
        }
    }
    return counted;
}

bool CUpdateWriter::HasReadyWork() const {
    if (applying_ != nullptr) {
        // A copy on its way needs no step until it is done.
        return !applying_->copying || applying_->copyDone.load(std::memory_order_acquire);
    }
    for (const auto& job : inFlight_) {
        if (job->done.load(std::memory_order_acquire)) {
            return true;
        }
    }
    return !queue_.empty() && inFlight_.size() < kMaxFilesInFlight;
}

std::unique_ptr<CUpdateWriter::SJob> CUpdateWriter::MakeJob(SQueued queued) {
    auto job = std::make_unique<SJob>();
    job->digest = queued.digest;
    job->file = std::move(queued.file);
    job->bytesInWork = BytesInWork(job->file.get());
    job->verified = queued.verified;
    job->stored = std::move(queued.stored);
    job->storedCopy = queued.copy;
    const auto range = pending_.equal_range(job->digest);
    for (auto it = range.first; it != range.second; ++it) {
        const CManifestEntry* entry = it->second;
        job->entries.push_back(entry);
        job->temporaryPaths.push_back(entry->archive.empty() ? GetTemporaryFilePath(entry->path).GetSystemPathString()
                                                             : std::string());
    }
    return job;
}

bool CUpdateWriter::NeedsWorker(const SJob& job) {
    if (!job.verified || !job.stored.empty()) {
        return true;
    }
    for (const CManifestEntry* entry : job.entries) {
        if (entry->archive.empty() || job.file->GetMethod() != UpdateWriterWantedMethod(*entry)) {
            return true;
        }
    }
    return false;
}

std::string CUpdateWriter::WriteTemporaryFile(const std::string& path, const CBuffer& content, bool executable) {
    const size_t slash = path.rfind('/');
    if (path.empty() || (slash != std::string::npos && slash > 0 && !MakeDirectoryPath(path.substr(0, slash + 1)))) {
        return kDirectoryError;
    }
    switch (WriteNewFile(path, content.GetData(), content.GetSize(), 0644)) {
    case ENewFileWrite::OpenFailed:
        return kOpenError;
    case ENewFileWrite::WriteFailed:
        return kWriteError;
    case ENewFileWrite::Written:
        break;
    }
    if (executable) {
        CSystem::SetExecutable(path);
    }
    VM_FAULT_POINT("writer.loose_written");
    return std::string();
}

bool CUpdateWriter::AllLoose(const SJob& job) {
    for (const CManifestEntry* entry : job.entries) {
        if (!entry->archive.empty()) {
            return false;
        }
    }
    return true;
}

void CUpdateWriter::PrepareStored(SJob& job) {
    if (AllLoose(job)) {
        PrepareLoose(job);
        return;
    }
    PrepareStoredArchived(job);
}

bool CUpdateWriter::MakeFolders(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const size_t slash = path.rfind('/');
        if (path.empty() || (slash != std::string::npos && slash > 0 && !MakeDirectoryPath(path.substr(0, slash + 1)))) {
            return false;
        }
    }
    return true;
}

bool CUpdateWriter::TakeInflateResult(SJob& job, EStoredInflate inflated, const CHash160& content,
                                      const std::vector<std::string>& targets) {
    switch (inflated) {
    case EStoredInflate::kDone:
        break;
    case EStoredInflate::kAbandoned:
        // The transfer fetches the file again, or the update stopped and the next run
        // takes its stored download up; its targets are gone already.
        job.abandoned = true;
        return false;
    case EStoredInflate::kOpenFailed:
        job.error = kOpenError;
        break;
    case EStoredInflate::kWriteFailed:
        job.error = kWriteError;
        break;
    case EStoredInflate::kReadFailed:
    case EStoredInflate::kDamaged:
        job.error = kDecompressError;
        break;
    case EStoredInflate::kDecryptFailed:
        job.error = kUpdateWriterDecryptError;
        break;
    }
    if (job.error.empty() && !job.verified && content != job.digest) {
        job.error = kContentError;
    }
    if (!job.error.empty()) {
        // Nothing of a file that is not what the manifest lists stays behind.
        for (const std::string& path : targets) {
            RemoveFile(path);
        }
        return false;
    }
    return true;
}

void CUpdateWriter::PrepareStoredArchived(SJob& job) {
    // Never whole in memory: the download is inflated a window at a time into the loose
    // entries' temporary files (and, for entries stored uncompressed, into a file of its
    // content) while its content is checked; archived entries are then copied into their
    // archives from those files, a piece at a time.
    std::vector<std::string> targets;
    bool needContent = false;
    for (size_t i = 0; i < job.entries.size(); ++i) {
        if (job.entries[i]->archive.empty()) {
            targets.push_back(job.temporaryPaths[i]);
        } else {
            needContent = needContent || UpdateWriterWantedMethod(*job.entries[i]) == CCompressedFile::kMethodStored;
        }
    }
    if (needContent) {
        job.spool = job.stored + ".content";
        targets.push_back(job.spool);
    }
    if (!MakeFolders(targets)) {
        job.error = kDirectoryError;
        return;
    }
    CHash160 content;
    SGzipExtent extent;
    const uint64_t size = job.entries.front()->uncompressedSize;
    SInflatePieces pieces;
    pieces.written = &job.written;
    const EStoredInflate inflated =
        job.progress != nullptr
            ? InflateGrowingFile(job.stored, *job.progress, targets, size, content, &job.stop, pieces, nullptr,
                                 &extent)
            : InflateStoredFile(job.stored, targets, size, content, &job.stop, &extent, pieces);
    if (!TakeInflateResult(job, inflated, content, targets)) {
        return;
    }
    for (size_t i = 0; i < job.entries.size(); ++i) {
        const CManifestEntry& entry = *job.entries[i];
        SEntryResult result;
        result.entry = &entry;
        if (entry.archive.empty()) {
            if (entry.HasFlag(CManifestEntry::kExec)) {
                CSystem::SetExecutable(job.temporaryPaths[i]);
            }
            VM_FAULT_POINT("writer.loose_written");
        } else if (extent.stored) {
            // The download holds the content as it is: an entry stored whatever its flags ask.
            result.sourcePath = job.stored;
            result.sourceOffset = extent.dataOffset;
            result.sourceLength = static_cast<uint32_t>(extent.dataLength);
            result.sourceCrc = extent.dataCrc;
            result.zipMethod = 0;
        } else if (UpdateWriterWantedMethod(entry) == CCompressedFile::kMethodStored) {
            result.sourcePath = job.spool;
            result.sourceLength = static_cast<uint32_t>(size);
            result.sourceCrc = extent.crc;
            result.zipMethod = 0;
        } else {
            result.sourcePath = job.stored;
            result.sourceOffset = extent.dataOffset;
            result.sourceLength = static_cast<uint32_t>(extent.dataLength);
            result.sourceCrc = extent.dataCrc;
            result.zipMethod = 8;
        }
        result.crc = extent.crc;
        result.uncompressedSize = static_cast<uint32_t>(size);
        job.results.push_back(std::move(result));
    }
}

void CUpdateWriter::PrepareLoose(SJob& job) {
    if (!MakeFolders(job.temporaryPaths)) {
        job.error = kDirectoryError;
        return;
    }
    CHash160 content;
    const uint64_t size = job.entries.front()->uncompressedSize;
    SInflatePieces pieces;
    pieces.written = &job.written;
    const EStoredInflate inflated =
        job.file != nullptr ? InflateToFiles(*job.file, job.temporaryPaths, content, &job.stop, pieces)
        : job.progress != nullptr
            ? InflateGrowingFile(job.stored, *job.progress, job.temporaryPaths, size, content, &job.stop, pieces,
                                 job.encrypted ? job.key.GetData() : nullptr)
            : InflateStoredFile(job.stored, job.temporaryPaths, size, content, &job.stop, nullptr, pieces);
    if (!TakeInflateResult(job, inflated, content, job.temporaryPaths)) {
        return;
    }
    for (size_t i = 0; i < job.entries.size(); ++i) {
        const CManifestEntry& entry = *job.entries[i];
        if (entry.HasFlag(CManifestEntry::kExec)) {
            CSystem::SetExecutable(job.temporaryPaths[i]);
        }
        VM_FAULT_POINT("writer.loose_written");
        SEntryResult result;
        result.entry = &entry;
        job.results.push_back(std::move(result));
    }
}

void CUpdateWriter::Prepare(SJob& job) {
    if (job.file == nullptr) {
        PrepareStored(job);
        return;
    }
    PrepareFile(job, *job.file);
}

void CUpdateWriter::PrepareFile(SJob& job, const CCompressedFile& file) {
    if (AllLoose(job) && file.GetMethod() == CCompressedFile::kMethodDeflate) {
        // Straight into the temporary files: the content is never whole in memory.
        PrepareLoose(job);
        return;
    }
    CBuffer content;
    bool inflated = false;
    auto inflate = [&]() {
        if (!inflated) {
            content.Clear();
            inflated = file.Decompress(content, true);
        }
        return inflated;
    };
    bool needContent = false;
    for (const CManifestEntry* entry : job.entries) {
        needContent = needContent || entry->archive.empty() || file.GetMethod() != UpdateWriterWantedMethod(*entry);
    }
    if (!job.verified) {
        CHash160 actual;
        if (needContent) {
            if (!inflate()) {
                job.error = kDecompressError;
                return;
            }
            actual.ComputeSHA1(content.GetData(), content.GetSize());
        } else {
            CBuffer scratch;
            if (!ComputeContentSHA1(file, scratch, actual)) {
                job.error = kDecompressError;
                return;
            }
        }
        if (actual != job.digest) {
            job.error = kContentError;
            return;
        }
    }
    for (size_t i = 0; i < job.entries.size(); ++i) {
        const CManifestEntry& entry = *job.entries[i];
        SEntryResult result;
        result.entry = &entry;
        if (entry.archive.empty()) {
            result.error = !inflate() ? std::string(kDecompressError)
                                      : WriteTemporaryFile(job.temporaryPaths[i], content,
                                                           entry.HasFlag(CManifestEntry::kExec));
        } else if (file.GetMethod() != UpdateWriterWantedMethod(entry)) {
            if (!inflate()) {
                result.error = kDecompressError;
            } else {
                result.converted = std::make_unique<CCompressedFile>(UpdateWriterWantedMethod(entry), content,
                                                                     CCompressedFile::kLevelBest,
                                                                     CCompressedFile::kModeBare);
            }
        }
        const bool failed = !result.error.empty();
        job.results.push_back(std::move(result));
        if (failed) {
            break;
        }
    }
}

CUpdateWriter::EApply CUpdateWriter::Apply(SJob& job) {
    if (job.abandoned) {
        return EApply::kDone;
    }
    auto doneWithDownload = [&job] {
        // Written or refused: either way the download is done with.
        if (!job.stored.empty()) {
            CFileManager::Get().DeleteFile(CPath(job.stored, CPath::kSystem));
        }
    };
    if (!job.applyStarted) {
        job.applyStarted = true;
        if (!job.error.empty()) {
            doneWithDownload();
            if (job.error == kContentError && !job.entries.empty()) {
                owner_.Log("Content of " + job.entries.front()->path + " does not match its digest " +
                           job.digest.ToHex());
            }
            owner_.Fail(job.error, false);
            return EApply::kFailed;
        }
    }
    while (job.nextResult < job.results.size()) {
        SEntryResult& result = job.results[job.nextResult];
        const CManifestEntry& entry = *result.entry;
        if (!job.copying) {
            owner_.Log("Writing " + entry.path);
            if (!result.error.empty()) {
                doneWithDownload();
                owner_.Fail(result.error, false);
                return EApply::kFailed;
            }
        }
        if (entry.archive.empty()) {
            bytesWritten_ += entry.uncompressedSize;
        } else if (!result.sourcePath.empty()) {
            if (!CopySome(job, result)) {
                doneWithDownload();
                return EApply::kFailed;
            }
            if (job.copying) {
                return EApply::kPaused;
            }
        } else if (!WriteArchivedEntry(entry, result.converted != nullptr ? *result.converted : *job.file)) {
            doneWithDownload();
            return EApply::kFailed;
        }
        ++job.nextResult;
    }
    doneWithDownload();
    // Its entries are written: a later copy of the content (a transfer that was tried
    // again after this one's bytes were all read) finds none waiting and leaves them be.
    pending_.erase(job.digest);
    return EApply::kDone;
}

bool CUpdateWriter::ApplyWhole(SJob& job) {
    for (;;) {
        switch (Apply(job)) {
        case EApply::kDone:
            return true;
        case EApply::kFailed:
            return false;
        case EApply::kPaused:
            break;
        }
    }
}

bool CUpdateWriter::CopySome(SJob& job, SEntryResult& result) {
    const CManifestEntry& entry = *result.entry;
    CZipWriter* archive = GetArchive(entry.mod, entry.archive, false);
    if (archive == nullptr || archive->GetFile() == nullptr) {
        owner_.Fail(kArchiveError, false);
        return false;
    }
    SOpenArchive& open = archives_[ArchiveKey(entry.mod, entry.archive)];
    const std::string archivePath = archive->GetFile()->GetSystemPath().GetText();
    // Where the data goes when the archive has room set aside for the entry; 0 when it
    // has none (or none that this data fills: the entry then goes to the archive's end,
    // and the room is given back when the archive is finished).
    const auto room = open.rooms.find(entry.path);
    const uint64_t roomDataAt = room == open.rooms.end() || !room->second.IsReservedIn(*archive)
                                    ? 0
                                    : room->second.GetDataOffset(result.sourceLength);
    // The data goes from the file it lies in straight to its place in the archive, in the
    // kernel and off this thread: the frames go on meanwhile.
    auto startCopy = [&](uint64_t dataAt, bool intoRoom) {
        if (job.copier.joinable()) {
            // The copy made beside the download, for another of its entries.
            job.copier.join();
        }
        job.copying = true;
        job.intoRoom = intoRoom;
        job.room = intoRoom ? room->second : CArchiveRoom();
        job.copyAt = dataAt;
        job.ResetCopy(job.nextResult, result.sourceLength);
        job.copier = std::thread([&job, source = result.sourcePath, from = result.sourceOffset, target = archivePath,
                                  dataAt, length = result.sourceLength] {
            job.copyOk = CopyFileRange(source, from, target, dataAt, length, &job.stop, &job.copied);
            if (job.copyOk) {
                job.roomCopied.from = from;
                job.roomCopied.taken = length;
                LandWrongWhenAsked(target, dataAt, length);
            }
            job.copyDone.store(true, std::memory_order_release);
        });
    };
    // A copy into a file can go wrong without any error, and whatever else writes the
    // archive must not have landed over it: the data is read back where it lies, once
    // every byte the archive's own stream held has reached the file, and compared with
    // the CRC-32 of the bytes that were checked. Off this thread too.
    auto startCheck = [&]() {
        job.checking = true;
        job.copying = true;
        job.landed = SJob::ELanded::kUnread;
        job.copyDone.store(false, std::memory_order_relaxed);
        job.copier = std::thread([&job, target = archivePath, at = job.copyAt, length = result.sourceLength,
                                  expected = result.sourceCrc] {
            uint32_t crc = 0;
            job.landed = !ComputeFileRangeCRC32(target, at, length, &job.stop, crc) ? SJob::ELanded::kUnread
                         : crc == expected                                         ? SJob::ELanded::kSame
                                                                                   : SJob::ELanded::kDifferent;
            job.copyDone.store(true, std::memory_order_release);
        });
    };
    auto fail = [&](bool begun) {
        if (begun) {
            archive->AbortEntry();
        }
        owner_.Fail(kAddError, false);
        return false;
    };
    if (!job.copying) {
        // A resumed archive may hold this file already: it is not added twice.
        if (HoldsEntry(entry)) {
            bytesWritten_ += entry.size;
            return true;
        }
        if (roomDataAt != 0) {
            if (job.copyEntry == job.nextResult && job.copier.joinable() && job.room.IsSameAs(room->second)) {
                // Its data went into the room while it arrived: that copy is waited for.
                job.copying = true;
                job.intoRoom = true;
                job.roomCopyAgain = false;
                job.copyAt = roomDataAt;
                return true;
            }
            if (!RoomInUse(room->second)) {
                job.roomCopyAgain = true;
                startCopy(roomDataAt, true);
                return true;
            }
        }
        CHash32 crc;
        crc.SetValue(result.crc);
        if (!archive->BeginEntry(entry.path, result.zipMethod, crc, result.sourceLength, result.uncompressedSize)) {
            return fail(false);
        }
        const int64_t dataAt = archive->TellWrite();
        if (dataAt < 0 || !archive->FlushWrites()) {
            return fail(true);
        }
        startCopy(static_cast<uint64_t>(dataAt), false);
        return true;
    }
    if (!job.copyDone.load(std::memory_order_acquire)) {
        return true;
    }
    job.copier.join();
    job.copying = false;
    if (!job.checking) {
        if (job.intoRoom) {
            const bool whole =
                job.copyOk && job.roomCopied.from == result.sourceOffset && job.roomCopied.taken == result.sourceLength;
            if (!whole && !job.roomCopyAgain && roomDataAt != 0) {
                // The copy made while the download arrived stopped short or took other bytes
                // than the check found to be the data: it is copied again, all of it.
                job.roomCopyAgain = true;
                startCopy(roomDataAt, true);
                return true;
            }
            if (!whole || roomDataAt == 0 || roomDataAt != job.copyAt) {
                job.intoRoom = false;
                return fail(false);
            }
        } else if (!job.copyOk) {
            return fail(true);
        }
        if (!archive->FlushWrites()) {
            const bool begun = !job.intoRoom;
            job.intoRoom = false;
            return fail(begun);
        }
        startCheck();
        return true;
    }
    job.checking = false;
    const bool intoRoom = job.intoRoom;
    job.intoRoom = false;
    if (job.landed != SJob::ELanded::kSame) {
        owner_.Log(entry.path + (job.landed == SJob::ELanded::kDifferent
                                     ? ": the data copied into its archive does not read back as copied"
                                     : ": unable to read back the data copied into its archive"));
        // A room not filled is given back when the archive is finished.
        return fail(!intoRoom);
    }
    VM_FAULT_POINT("writer.archive_checked");
    if (intoRoom) {
        if (!room->second.Fill(*archive, result.zipMethod, result.crc, result.sourceLength, result.uncompressedSize)) {
            return fail(false);
        }
        open.rooms.erase(room);
        if (job.roomCopied.pieces > 0) {
            // How far the copy kept up with the download: the pieces copied before its last
            // bytes came are off the time the update waits for the entry.
            const uint32_t pieces = job.roomCopied.pieces;
            owner_.Log("Copied " + entry.path + " into its archive as it arrived, in " + std::to_string(pieces) +
                       (pieces == 1 ? " piece, " : " pieces, ") + std::to_string(job.roomCopied.piecesBeforeEnd) +
                       " of them before the download was complete");
        }
    } else if (!archive->SkipEntryData(result.sourceLength) || !archive->EndEntry()) {
        return fail(true);
    }
    open.held[entry.path] = {result.uncompressedSize, result.crc};
    VM_FAULT_POINT("writer.archive_add");
    bytesWritten_ += entry.size;
    NoteAppended(open, result.sourceLength);
    return true;
}

void CUpdateWriter::WriteStep() {
    // A large entry on its way into its archive goes on first, a piece per step; the
    // results behind it wait, as they may go into the same archive.
    if (applying_ != nullptr) {
        std::unique_ptr<SJob> job = std::move(applying_);
        const EApply applied = Apply(*job);
        if (applied == EApply::kFailed) {
            return;
        }
        if (applied == EApply::kPaused) {
            applying_ = std::move(job);
        }
    }
    // Results are taken as they are done: a large file in a worker's hands does not hold
    // back the small ones that were ready after it.
    for (auto it = inFlight_.begin(); applying_ == nullptr && it != inFlight_.end();) {
        if (!(*it)->done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        std::unique_ptr<SJob> job = std::move(*it);
        it = inFlight_.erase(it);
        const EApply applied = Apply(*job);
        if (applied == EApply::kPaused) {
            applying_ = std::move(job);
            continue;
        }
        if (applied == EApply::kFailed) {
            return;
        }
    }
    uint64_t inWork = 0;
    for (const auto& job : inFlight_) {
        inWork += job->bytesInWork;
    }
    while (!queue_.empty() && inFlight_.size() < kMaxFilesInFlight &&
           (inFlight_.empty() || inWork + BytesInWork(queue_.front().file.get()) <= update_size::kMaxBytesInWork)) {
        inWork += BytesInWork(queue_.front().file.get());
        SQueued queued = std::move(queue_.front());
        queue_.pop_front();
        std::unique_ptr<SJob> job = MakeJob(std::move(queued));
        if (job->entries.empty()) {
            Apply(*job);
            continue;
        }
        if (!NeedsWorker(*job)) {
            // A kept file copied as it is: nothing to do but append it, in its turn.
            Prepare(*job);
            job->done.store(true, std::memory_order_release);
            inFlight_.push_back(std::move(job));
            continue;
        }
        SJob* work = job.get();
        inFlight_.push_back(std::move(job));
        GetPool().Submit([work] {
            Prepare(*work);
            work->done.store(true, std::memory_order_release);
        });
    }
}

bool CUpdateWriter::WriteFile(const CHash160& digest, std::unique_ptr<CCompressedFile> file, bool verified) {
    std::unique_ptr<SJob> job = MakeJob(SQueued{digest, std::move(file), verified, std::string(), false});
    if (job->entries.empty()) {
        return true;
    }
    Prepare(*job);
    return ApplyWhole(*job);
}

bool CUpdateWriter::WriteArchivedEntry(const CManifestEntry& entry, const CCompressedFile& file) {
    CZipWriter* archive = GetArchive(entry.mod, entry.archive, false);
    if (archive == nullptr) {
        owner_.Fail(kArchiveError, false);
        return false;
    }
    // A resumed archive may hold this file already: it is not added twice.
    if (HoldsEntry(entry)) {
        bytesWritten_ += entry.size;
        return true;
    }
    if (!archive->AddFile(entry.path, file)) {
        owner_.Fail(kAddError, false);
        return false;
    }
    SOpenArchive& open = archives_[ArchiveKey(entry.mod, entry.archive)];
    open.held[entry.path] = {file.GetUncompressedSize(), file.GetCRC().GetValue()};
    VM_FAULT_POINT("writer.archive_add");
    bytesWritten_ += entry.size;
    NoteAppended(open, file.GetCompressedSize());
    return true;
}

void CUpdateWriter::NoteAppended(SOpenArchive& open, uint64_t bytes) {
    open.unflushed += bytes;
    CZipWriter* archive = open.writer.get();
    if (open.unflushed >= update_size::kArchiveWriteBackStep && archive != nullptr && archive->GetFile() != nullptr) {
        // The archive starts on its way to the disk while the update goes on, so that the
        // flush when it is finished finds little left to do. Starting it can wait on the
        // file system: a worker does it, never this thread.
        archive->Flush();
        open.unflushed = 0;
        const std::string path = archive->GetFile()->GetSystemPath().GetText();
        GetPool().Submit([path] { StartWriteBack(path); });
    }
}

CWorkerPool& CUpdateWriter::GetPool() {
    if (pool_ == nullptr) {
        pool_ = std::make_unique<CWorkerPool>(CWorkerPool::SuggestThreads(kMaxWorkers));
    }
    return *pool_;
}

void CUpdateWriter::StopFollowers() {
    // A download read from its file stays there for the next run: the work on it stops
    // rather than going on through the rest of a large file. A file in memory is written.
    for (const auto& job : inFlight_) {
        if (!job->stored.empty()) {
            job->RequestStop();
        }
    }
    for (const auto& job : inFlight_) {
        if (!job->stored.empty()) {
            job->StopFollower();
        }
    }
}

void CUpdateWriter::DropInFlight() {
    for (const auto& job : inFlight_) {
        job->RequestStop();
    }
    if (pool_ != nullptr) {
        pool_->WaitIdle();
    }
    // Each job waits for its own reader as it goes.
    inFlight_.clear();
    applying_.reset();
}

CZipWriter* CUpdateWriter::Keep(const std::string& key, std::unique_ptr<CZipWriter> writer) {
    SOpenArchive& open = archives_[key];
    open.held.clear();
    open.rooms.clear();
    for (const ZipWriterRecord& record : writer->GetRecords()) {
        open.held[record.name] = {record.uncompressedSize, record.crc.GetValue()};
    }
    open.writer = std::move(writer);
    return open.writer.get();
}

CZipWriter* CUpdateWriter::GetArchive(const std::string& mod, const std::string& archive, bool rebuildBase) {
    const std::string key = ArchiveKey(mod, archive);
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
    empty.Write(&kNothing, 0);
    const CCompressedFile marker(CCompressedFile::kMethodStored, empty, CCompressedFile::kLevelNone,
                                 CCompressedFile::kModeBare);
    if (!writer->AddFile(name, marker)) {
        return false;
    }
    archives_[ArchiveKey(mod, archive)].held[name] = {0, 0};
    return true;
}

bool CUpdateWriter::NeedsCompaction(const std::string& mod, const std::string& archive) const {
    const CFileManager& files = CFileManager::Get();
    const CPath folder = owner_.GetGameFolder();
    const uint64_t base = files.GetFileSize(CArchiveSet::GetArchivePath(folder, mod, archive, 0));
    const uint64_t patch = files.GetFileSize(CArchiveSet::GetArchivePath(folder, mod, archive, 1));
    return base < update_size::kCompactionThreshold || patch > update_size::kCompactionThreshold;
}

void CUpdateWriter::AddEstimate(const std::string& key, uint64_t bytes) {
    auto [it, inserted] = estimates_.emplace(key, CZipWriter::GetEndRecordSize());
    it->second += bytes;
}

uint64_t CUpdateWriter::GetEstimate(const std::string& key) const {
    const auto it = estimates_.find(key);
    return it == estimates_.end() ? 0 : it->second;
}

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
    StopFollowers();
    if (pool_ != nullptr) {
        pool_->WaitIdle();
    }
    // A download read from its file stays there for the next run, which takes it up
    // without a transfer: the stop never waits for a large file to be written. A large
    // entry half copied into its archive is dropped when the archive is finished.
    applying_.reset();
    while (ok && !inFlight_.empty()) {
        std::unique_ptr<SJob> job = std::move(inFlight_.front());
        inFlight_.pop_front();
        if (!job->stored.empty()) {
            continue;
        }
        ok = ApplyWhole(*job);
    }
    while (ok && !queue_.empty()) {
        SQueued front = std::move(queue_.front());
        queue_.pop_front();
        if (front.file == nullptr) {
            // A stored download stays for the next run; a copy made on the way goes.
            if (front.copy) {
                RemoveFile(front.stored);
            }
            continue;
        }
        std::unique_ptr<SJob> job = MakeJob(std::move(front));
        if (!job->entries.empty()) {
            Prepare(*job);
        }
        ok = ApplyWhole(*job);
    }
    DropInFlight();
    DropQueue();
    return CloseAll() && ok;
}

void CUpdateWriter::Clear() {
    DropInFlight();
    DropQueue();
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
