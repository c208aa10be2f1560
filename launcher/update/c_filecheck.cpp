#include "launcher/update/c_filecheck.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_filedigest.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_bufferview.h"
#include "launcher/update/c_archiveset.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/update_sizes.h"

namespace {

bool IsLoose(const CManifestEntry& entry) {
    return entry.archive.empty();
}

int32_t WantedMethod(const CManifestEntry& entry) {
    return entry.HasFlag(CManifestEntry::kDecompress) ? CZipReader::kMethodStored : CZipReader::kMethodDeflate;
}

}  // namespace

CFileCheck::CFileCheck(IUpdateOwner& owner, CArchiveSet& archives, Clock clock)
    : owner_(owner), archives_(archives), clock_(clock ? std::move(clock) : Clock(&CFileCheck::SteadyMicros)) {}

CFileCheck::~CFileCheck() {
    StopWorkers();
}

uint64_t CFileCheck::SteadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

size_t CFileCheck::GetEntryCount() const {
    const CManifest* manifest = prepareManifest_ != nullptr ? prepareManifest_ : checkManifest_;
    return manifest != nullptr ? manifest->entries.size() : 0;
}

void CFileCheck::BeginCheck(const CManifest& manifest) {
    StopWorkers();
    checkManifest_ = &manifest;
    checkCursor_ = 0;
    checkStates_.assign(manifest.entries.size(), EntryState::kUnknown);
    // What needs no byte of a file is decided here, where the file manager and the
    // archive set are used; the workers only read and digest.
    jobs_.assign(manifest.entries.size(), SCheckJob());
    jobsDone_ = std::make_unique<bool[]>(manifest.entries.size());
    const CFileManager& files = CFileManager::Get();
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const CManifestEntry& entry = manifest.entries[i];
        SCheckJob& job = jobs_[i];
        if (!entry.HasSafePaths()) {
            job.state = EntryState::kRefused;
        } else if (IsLoose(entry)) {
            const CPath path = owner_.GetGameFolder() + "/" + entry.path;
            if (!files.FileExists(path)) {
                job.state = EntryState::kMissing;
            } else if (files.DirectoryExists(path) || files.GetFileSize(path) != entry.uncompressedSize) {
                // A file of another size cannot hold the content: no need to read it.
                job.state = EntryState::kChanged;
            } else {
                job.loosePath = path.GetSystemPathString();
                job.needsReading = true;
            }
        } else {
            job.reader = archives_.FindEntry(entry.mod, entry.archive, entry.path);
            job.state = job.reader == nullptr ? EntryState::kMissing : EntryState::kUnknown;
            job.needsReading = job.reader != nullptr;
        }
        jobsDone_[i] = !job.needsReading;
    }
    StartWorkers();
}

bool CFileCheck::IsCheckDone() const {
    return checkManifest_ == nullptr || checkCursor_ >= checkManifest_->entries.size() || jobs_.empty();
}

void CFileCheck::StopCheck() {
    StopWorkers();
    // No step may wait for a job that no worker will take any more.
    jobs_.clear();
    jobsDone_.reset();
}

bool CFileCheck::CheckSome(uint64_t deadlineMicros) {
    if (checkManifest_ == nullptr || jobs_.empty()) {
        return true;
    }
    const std::vector<CManifestEntry>& entries = checkManifest_->entries;
    do {
        if (checkCursor_ >= entries.size()) {
            break;
        }
        const CManifestEntry& entry = entries[checkCursor_];
        WaitForJob(checkCursor_);
        const SCheckJob& job = jobs_[checkCursor_];
        if (job.state == EntryState::kRefused) {
            owner_.Log(RefusalText(entry));
        } else if (IsLoose(entry)) {
            owner_.Log("Checking " + entry.path);
        } else {
            owner_.Log("Checking /" + entry.mod + "/" + entry.archive + CArchiveSet::kArchiveExtension + "/" +
                       entry.path);
        }
        for (const std::string& message : job.messages) {
            owner_.Log(message);
        }
        digestedBytes_ += job.digested;
        checkStates_[checkCursor_] = job.state;
        ++checkCursor_;
    } while (clock_() < deadlineMicros);
    if (checkCursor_ < entries.size()) {
        return false;
    }
    StopWorkers();
    return true;
}

void CFileCheck::StartWorkers() {
    nextJob_.store(0);
    stopWorkers_.store(false);
    size_t reading = 0;
    for (const SCheckJob& job : jobs_) {
        reading += job.needsReading ? 1 : 0;
    }
    const unsigned threads = std::max(1u, std::min(kMaxCheckWorkers, std::thread::hardware_concurrency()));
    const size_t count = std::min<size_t>(threads, reading);
    for (size_t i = 0; i < count; ++i) {
        workers_.emplace_back([this] { RunWorker(); });
    }
}

void CFileCheck::StopWorkers() {
    stopWorkers_.store(true);
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void CFileCheck::RunWorker() {
    SWorkerBuffers buffers;
    const std::vector<CManifestEntry>& entries = checkManifest_->entries;
    while (!stopWorkers_.load()) {
        const size_t index = nextJob_.fetch_add(1);
        if (index >= jobs_.size()) {
            return;
        }
        SCheckJob& job = jobs_[index];
        if (!job.needsReading) {
            continue;
        }
        DigestJob(entries[index], job, buffers);
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            jobsDone_[index] = true;
        }
        doneSignal_.notify_all();
    }
}

void CFileCheck::WaitForJob(size_t index) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    doneSignal_.wait(lock, [&] { return jobsDone_[index]; });
}

void CFileCheck::DigestJob(const CManifestEntry& entry, SCheckJob& job, SWorkerBuffers& buffers) const {
    job.state = job.reader != nullptr ? DigestArchivedEntry(entry, *job.reader, job, buffers, &stopWorkers_)
                                      : DigestLooseFile(entry, job.loosePath, job);
}

float CFileCheck::GetCheckProgress() const {
    if (checkManifest_ == nullptr || checkManifest_->entries.empty()) {
        return 0.0f;
    }
    return static_cast<float>(checkCursor_) / static_cast<float>(checkManifest_->entries.size());
}

void CFileCheck::BeginPrepare(const CManifest& manifest) {
    prepareManifest_ = &manifest;
    prepareIndex_ = 0;
    prepared_ = false;
    sets_.Clear();
    if (checkManifest_ != &manifest) {
        // Findings about another manifest say nothing about this one.
        StopWorkers();
        checkManifest_ = nullptr;
        checkCursor_ = 0;
        checkStates_.clear();
        jobs_.clear();
    }
}

bool CFileCheck::PrepareSome(uint64_t deadlineMicros) {
    if (prepared_ || prepareManifest_ == nullptr) {
        return prepared_;
    }
    const size_t count = prepareManifest_->entries.size();
    while (prepareIndex_ < count) {
        const size_t index = prepareIndex_++;
        const CManifestEntry* entry = &prepareManifest_->entries[index];
        switch (ClassifyAt(index)) {
            case EntryState::kRefused: sets_.refused.push_back(entry); break;
            case EntryState::kMissing: sets_.missing.push_back(entry); break;
            case EntryState::kChanged: sets_.changed.push_back(entry); break;
            case EntryState::kUnchanged: sets_.unchanged.push_back(entry); break;
            case EntryState::kSkipped:
            case EntryState::kUnknown: break;
        }
        if (prepareIndex_ < count && clock_() >= deadlineMicros) {
            return false;
        }
    }
    archives_.FindObsoleteEntries(*prepareManifest_, sets_);
    prepared_ = true;
    return true;
}

CFileCheck::EntryState CFileCheck::ClassifyAt(size_t index) {
    const CManifestEntry& entry = prepareManifest_->entries[index];
    const EntryState found = index < checkStates_.size() ? checkStates_[index] : EntryState::kUnknown;
    if (found == EntryState::kRefused) {
        return found;
    }
    if (RefuseUnsafe(entry)) {
        return EntryState::kRefused;
    }
    if (entry.HasFlag(CManifestEntry::kUpdater)) {
        return EntryState::kSkipped;
    }
    // The checking pass already read this file and asked the same questions of it.
    if (IsLoose(entry) && found != EntryState::kUnknown) {
        return found;
    }
    // An archive entry whose data the checking pass found damaged is fetched again,
    // even when its directory record still agrees with the manifest.
    if (!IsLoose(entry)) {
        return found == EntryState::kChanged ? found : ClassifyArchivedEntry(entry, found);
    }
    return ClassifyEntry(entry);
}

std::string CFileCheck::RefusalText(const CManifestEntry& entry) const {
    return "Refusing manifest entry outside the game folder: " + PrintablePathText(entry.mod) + ":" +
           PrintablePathText(entry.archive) + ":" + PrintablePathText(entry.path);
}

bool CFileCheck::RefuseUnsafe(const CManifestEntry& entry) {
    if (entry.HasSafePaths()) {
        return false;
    }
    owner_.Log(RefusalText(entry));
    return true;
}

CFileCheck::EntryState CFileCheck::ClassifyEntry(const CManifestEntry& entry) {
    if (RefuseUnsafe(entry)) {
        return EntryState::kRefused;
    }
    if (entry.HasFlag(CManifestEntry::kUpdater)) {
        return EntryState::kSkipped;
    }
    if (IsLoose(entry)) {
        return CheckLooseFile(entry);
    }
    return ClassifyArchivedEntry(entry);
}

CFileCheck::EntryState CFileCheck::ClassifyArchivedEntry(const CManifestEntry& entry, EntryState checked) {
    const CZipReader* reader = archives_.FindEntry(entry.mod, entry.archive, entry.path);
    if (reader == nullptr) {
        return EntryState::kMissing;
    }
    const auto found = reader->GetEntries().find(entry.path);
    if (found == reader->GetEntries().end()) {
        return EntryState::kMissing;
    }
    // The zip directory's record: no byte of the data is read for it, only the local
    // header. The game finds the data from the record's lengths; an entry whose local
    // header says something else is read wrong there, whatever the record says.
    const ZipEntry& record = found->second;
    if (record.uncompressedSize != entry.uncompressedSize || !reader->LocalHeaderAgrees(entry.path, record)) {
        return EntryState::kChanged;
    }
    // The manifest describes the download's gzip form. The writer keeps that form, or
    // makes the one the entry's flags ask for (stored for an entry kept uncompressed,
    // deflated otherwise) when the download came in the other one: an entry in the asked
    // form is judged by its content.
    const bool downloadForm =
        static_cast<uint64_t>(record.compressedSize) + CCompressedFile::kGzipOverhead == entry.size;
    const bool askedForm = record.method == WantedMethod(entry) &&
                           (record.method != CZipReader::kMethodStored ||
                            record.compressedSize == record.uncompressedSize);
    if (entry.sc.GetValue() != 0) {
        return record.crc == entry.sc && (downloadForm || askedForm) ? EntryState::kUnchanged : EntryState::kChanged;
    }
    CCompressedFile file;
    if (!reader->GetCompressedFile(entry.path, file)) {
        return EntryState::kMissing;
    }
    // The gzip form's CRC-32 is only worth computing when its size agrees.
    if (downloadForm && file.GetFileCRC32() == entry.checksum) {
        return EntryState::kUnchanged;
    }
    // A deflated entry whose bytes differ from a deflated download holds other content:
    // only a download that came stored (its gzip form the content and the framing) is one
    // the writer deflates.
    const bool cameStored =
        static_cast<uint64_t>(entry.uncompressedSize) + CCompressedFile::kGzipOverhead == entry.size;
    if (!askedForm || (record.method == CZipReader::kMethodDeflate && !cameStored)) {
        return EntryState::kChanged;
    }
    // Nothing in the manifest describes the asked form: the content's digest decides,
    // unless the checking pass has just computed it.
    if (checked == EntryState::kUnchanged) {
        return checked;
    }
    CHash160 digest;
    digestedBytes_ += file.GetUncompressedSize();
    return ComputeContentSHA1(file, scratch_, digest) && digest == entry.hash ? EntryState::kUnchanged
                                                                              : EntryState::kChanged;
}

CFileCheck::EntryState CFileCheck::CheckEntry(const CManifestEntry& entry) {
    if (RefuseUnsafe(entry)) {
        return EntryState::kRefused;
    }
    if (IsLoose(entry)) {
        owner_.Log("Checking " + entry.path);
        return CheckLooseFile(entry);
    }
    owner_.Log("Checking /" + entry.mod + "/" + entry.archive + CArchiveSet::kArchiveExtension + "/" + entry.path);
    return CheckArchivedEntry(entry);
}

CFileCheck::EntryState CFileCheck::CheckLooseFile(const CManifestEntry& entry) {
    const CPath path = owner_.GetGameFolder() + "/" + entry.path;
    const CFileManager& files = CFileManager::Get();
    if (!files.FileExists(path)) {
        return EntryState::kMissing;
    }
    // A file of another size cannot hold the content: no need to read it.
    if (files.DirectoryExists(path) || files.GetFileSize(path) != entry.uncompressedSize) {
        return EntryState::kChanged;
    }
    SCheckJob job;
    const EntryState state = DigestLooseFile(entry, path.GetSystemPathString(), job);
    digestedBytes_ += job.digested;
    return state;
}

CFileCheck::EntryState CFileCheck::DigestLooseFile(const CManifestEntry& entry, const std::string& path,
                                                   SCheckJob& job) const {
    const bool wantCRC = entry.sc.GetValue() != 0;
    CFileDigest digest;
    const bool computed = digest.Compute(path, CFileDigest::kSHA1 | (wantCRC ? CFileDigest::kCRC32 : 0));
    job.digested += digest.GetSize();
    if (!computed) {
        return EntryState::kChanged;
    }
    const bool same = digest.GetSize() == entry.uncompressedSize && digest.GetSHA1() == entry.hash &&
                      (!wantCRC || digest.GetCRC32() == entry.sc);
    return same ? EntryState::kUnchanged : EntryState::kChanged;
}

CFileCheck::EntryState CFileCheck::CheckArchivedEntry(const CManifestEntry& entry) {
    const CZipReader* reader = archives_.FindEntry(entry.mod, entry.archive, entry.path);
    if (reader == nullptr) {
        return EntryState::kMissing;
    }
    SCheckJob job;
    SWorkerBuffers buffers;
    buffers.scratch = std::move(scratch_);
    buffers.read = std::move(readBuffer_);
    const EntryState state = DigestArchivedEntry(entry, *reader, job, buffers);
    scratch_ = std::move(buffers.scratch);
    readBuffer_ = std::move(buffers.read);
    for (const std::string& message : job.messages) {
        owner_.Log(message);
    }
    digestedBytes_ += job.digested;
    return state;
}

CFileCheck::EntryState CFileCheck::DigestArchivedEntry(const CManifestEntry& entry, const CZipReader& reader,
                                                       SCheckJob& job, SWorkerBuffers& buffers,
                                                       const std::atomic<bool>* stop) const {
    const auto found = reader.GetEntries().find(entry.path);
    if (found == reader.GetEntries().end()) {
        return EntryState::kMissing;
    }
    // Data that the game would look for in another place than where it lies.
    if (!reader.LocalHeaderAgrees(entry.path, found->second)) {
        return EntryState::kChanged;
    }
    CCompressedFile file;
    if (!reader.GetCompressedFile(entry.path, file)) {
        return EntryState::kMissing;
    }
    if (file.GetUncompressedSize() != entry.uncompressedSize) {
        return EntryState::kChanged;
    }
    // Deflated bytes that are exactly the download's gzip form need no inflating.
    if (file.GetMethod() == CCompressedFile::kMethodDeflate && file.GetFileSize() == entry.size) {
        CHash32 crc;
        if (!ComputeGzipFormCRC32(reader, file, buffers.read, crc, stop)) {
            // Bytes the archive file no longer yields: fetched again.
            job.messages.push_back("Unable to read " + PrintablePathText(entry.path) + " from its archive");
            return EntryState::kChanged;
        }
        if (crc == entry.checksum) {
            return EntryState::kUnchanged;
        }
    }
    CHash160 digest;
    job.digested += file.GetUncompressedSize();
    if (!ComputeContentSHA1(file, buffers.scratch, digest)) {
        return EntryState::kChanged;
    }
    return digest == entry.hash ? EntryState::kUnchanged : EntryState::kChanged;
}

bool CFileCheck::ComputeGzipFormCRC32(const CMappedFile& archive, const CCompressedFile& file,
                                      std::vector<uint8_t>& readBuffer, CHash32& crc,
                                      const std::atomic<bool>* stop) {
    const CBufferView data = file.GetCompressedData();
    const uint32_t length = file.GetCompressedSize();
    uint64_t offset = 0;
    if (file.GetMethod() != CCompressedFile::kMethodDeflate || length == 0 ||
        !archive.GetOffsetOf(data.GetData(), length, offset)) {
        // Nothing worth a read of its own: the bytes are summed where they are.
        crc = file.GetFileCRC32();
        return true;
    }
    if (readBuffer.size() < update_size::kCheckReadChunk) {
        readBuffer.resize(update_size::kCheckReadChunk);
    }
    uLong dataCrc = crc32(0L, Z_NULL, 0);
    for (uint32_t done = 0; done < length;) {
        // A stopped pass throws its findings away: the rest of a large entry is not read.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const uint32_t piece = std::min(update_size::kCheckReadChunk, length - done);
        if (!archive.ReadAt(offset + done, readBuffer.data(), piece)) {
            return false;
        }
        dataCrc = crc32(dataCrc, readBuffer.data(), piece);
        done += piece;
    }
    crc = file.GetFileCRC32(CHash32(static_cast<uint32_t>(dataCrc)));
    return true;
}
