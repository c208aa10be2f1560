/*
 * Reads the numbered archives and loose files of the game folder and hands those an update can
 * keep to its owner. GetGroup opens the archives of one mod and name once and caches them with an
 * index from each path to the reader that holds its current version; the lookups all go through
 * that index. Queued manifest entries are worked off one per ExtractStep, checked against the
 * manifest and passed on, or reported as a failure. FindObsoleteEntries compares the cached groups
 * with the manifest, so a group must have been requested before it can be searched.
 */
#include "launcher/update/c_archiveset.h"

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_mappedbuffer.h"
#include "foundation/streams/c_mappedfile.h"
#include "foundation/text/c_logline.h"
#include "launcher/update/c_entrysets.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/i_updateowner.h"

namespace {

constexpr const char* kHashIncorrect = "Existing file's hash is incorrect";
// Also used for an unsafe path and for a loose file that stayed unreadable through every attempt.
constexpr const char* kFileNotFound = "Existing file not found";

bool IsSafeName(const std::string& text) {
    return CManifestEntry::IsSafeRelativePath(text);
}

// The entry names of one archive in the order they were written, so that a path and a
// deletion marker for it inside the same archive are applied in a fixed order.
std::vector<const std::string*> NamesInWrittenOrder(const CZipReader& reader) {
    // Pointers into the reader's own map avoid copying the names; the result is valid only while
    // that reader lives.
    std::vector<const CZipReader::EntryMap::value_type*> items;
    items.reserve(reader.GetEntries().size());
    for (const auto& item : reader.GetEntries()) {
        items.push_back(&item);
    }
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        // The local header's offset stands for the order of writing. A file at offset 100 with its
        // deletion marker at 500 ends up deleted, the reverse order keeps it. Equal offsets fall
        // back to the name, so the result never depends on the sort.
        if (a->second.localHeaderOffset != b->second.localHeaderOffset) {
            return a->second.localHeaderOffset < b->second.localHeaderOffset;
        }
        return a->first < b->first;
    });
    std::vector<const std::string*> names;
    names.reserve(items.size());
    for (const auto* item : items) {
        names.push_back(&item->first);
    }
    return names;
}

}  // namespace

CArchiveSet::CArchiveSet(IUpdateOwner& owner) : owner_(owner) {}

CArchiveSet::~CArchiveSet() = default;

// Number 0 of archive "pak" in mod "base" is base/pak0 plus the extension, below the game folder.
CPath CArchiveSet::GetArchivePath(const CPath& gameFolder, const std::string& mod, const std::string& archive,
                                  int32_t number) {
    return gameFolder + "/" + mod + "/" + archive + std::to_string(number) + kArchiveExtension;
}

const ArchiveGroup* CArchiveSet::GetGroup(const std::string& mod, const std::string& archive) {
    GroupKey key(mod, archive);
    const auto found = groups_.find(key);
    // A cached null counts as an answer too: a missing or refused archive is not tried or logged
    // again until CloseAll empties the cache.
    if (found != groups_.end()) {
        return found->second.get();
    }
    std::unique_ptr<ArchiveGroup> group;
    // The names come from the manifest: they must name a place inside the game folder.
    if ((mod.empty() || IsSafeName(mod)) && IsSafeName(archive)) {
        group = OpenGroup(mod, archive);
    } else {
        owner_.Log("Refusing archive outside the game folder: " + PrintablePathText(mod) + "/" +
                   PrintablePathText(archive));
    }
    // Fetched before the move. The group itself stays where it is on the heap, so the pointer
    // holds until the cache is emptied.
    const ArchiveGroup* result = group.get();
    groups_.emplace(std::move(key), std::move(group));
    return result;
}

// Builds the merged view of a numbered series: archives are applied in rising order, each
// overriding or deleting what earlier ones brought in.
std::unique_ptr<ArchiveGroup> CArchiveSet::OpenGroup(const std::string& mod, const std::string& archive) {
    const CPath gameFolder = owner_.GetGameFolder();
    auto group = std::make_unique<ArchiveGroup>();
    group->mod = mod;
    group->archive = archive;
    const std::string deletedPrefix = kDeletedPrefix;
    int32_t found = 0;
    // The series ends at the first number that is missing: with 0, 1 and 3 present, archive 3 is
    // not read.
    for (int32_t number = 0; number <= kMaxArchiveNumber; ++number) {
        const CPath path = GetArchivePath(gameFolder, mod, archive, number);
        if (!CFileManager::Get().FileExists(path)) {
            break;
        }
        // Counts files that exist, not those that open. A series of nothing but unreadable
        // archives therefore gives an empty group, while null is kept for a series without any
        // file.
        ++found;
        auto reader = std::make_unique<CZipReader>(path, true);
        if (!reader->IsOpen()) {
            // Its entries stay unknown: they count as missing and are fetched again.
            owner_.Log("Unable to open archive " + path.GetSystemPathString());
            continue;
        }
        for (const std::string* name : NamesInWrittenOrder(*reader)) {
            // A marker's name is the prefix followed by the path it deletes. It removes only what
            // is in the index so far, so a later archive can bring the path back.
            if (name->compare(0, deletedPrefix.size(), deletedPrefix) == 0) {
                group->index.erase(name->substr(deletedPrefix.size()));
            } else {
                // The last writer wins: a path found in archives 0 and 2 is read from 2.
                group->index.insert_or_assign(*name, reader.get());
            }
        }
        // Moving the unique_ptr does not move the reader, so the raw pointers just put into the
        // index stay good. The group must keep the reader as long as its index.
        group->readers.push_back(std::move(reader));
    }
    if (found == 0) {
        owner_.Log("archive " + mod + "/" + archive + " does not exist");
        return nullptr;
    }
    return group;
}

const CZipReader* CArchiveSet::FindEntry(const std::string& mod, const std::string& archive,
                                         const std::string& path) {
    // A missing group and a path missing from its index both give null, and callers do not tell
    // them apart.
    const ArchiveGroup* group = GetGroup(mod, archive);
    if (group == nullptr) {
        return nullptr;
    }
    const auto it = group->index.find(path);
    return it != group->index.end() ? it->second : nullptr;
}

bool CArchiveSet::GetEntryInfo(const std::string& mod, const std::string& archive, const std::string& path,
                               uint32_t& uncompressedSize, uint32_t& gzipSize, CHash32& crc) {
    const CZipReader* reader = FindEntry(mod, archive, path);
    return reader != nullptr && reader->GetFileInfo(path, uncompressedSize, gzipSize, crc);
}

bool CArchiveSet::GetCompressedFile(const std::string& mod, const std::string& archive, const std::string& path,
                                    CCompressedFile& out) {
    const CZipReader* reader = FindEntry(mod, archive, path);
    return reader != nullptr && reader->GetCompressedFile(path, out);
}

void CArchiveSet::QueueExtract(const CManifestEntry* entry) {
    if (entry != nullptr) {
        // Only the pointer is queued: the manifest entry must outlive its place in the queue, or
        // Clear must run first.
        extractQueue_.push_back(entry);
    }
}

// Handles the front entry once per call. An entry leaves the queue when it was handed over or has
// failed for good; one that merely could not be read yet stays in front for the next call.
void CArchiveSet::ExtractStep() {
    if (extractQueue_.empty()) {
        return;
    }
    const CManifestEntry* entry = extractQueue_.front();
    // Extract only ever sets this flag, so an earlier entry's value must be cleared first.
    retryLater_ = false;
    const bool done = Extract(*entry);
    // A failure cancels the update, which may already have emptied the queue.
    const auto stillFront = [&] { return !extractQueue_.empty() && extractQueue_.front() == entry; };
    // After Extract the entry pointer is only compared, not followed, since the owner's reaction
    // may have ended the whole update.
    if (!stillFront()) {
        frontAttempts_ = 0;
        return;
    }
    if (!done && retryLater_) {
        // With a limit of 3, the first two failed attempts would return here and the third would
        // go on to Fail.
        if (++frontAttempts_ < kMaxOpenAttempts) {
            return;
        }
        owner_.Fail(kFileNotFound, true);
    }
    // Asked again because Fail may have emptied the queue in the meantime, and pop_front on an
    // empty queue is undefined.
    if (stillFront()) {
        extractQueue_.pop_front();
    }
    frontAttempts_ = 0;
}

// True means the owner has received the file. False means either that Fail was already called or
// that retryLater_ is set and ExtractStep decides, so a failure is reported once.
bool CArchiveSet::Extract(const CManifestEntry& entry) {
    owner_.Log("Extracting " + entry.hash.ToHex());
    if (!entry.HasSafePaths()) {
        owner_.Log("Refusing path outside the game folder: " + PrintablePathText(entry.path));
        owner_.Fail(kFileNotFound, true);
        return false;
    }
    if (entry.archive.empty()) {
        return ExtractLooseFile(entry);
    }
    // Filled here and then moved to the owner, which holds the file from then on.
    auto file = std::make_unique<CCompressedFile>();
    if (GetCompressedFile(entry.mod, entry.archive, entry.path, *file)) {
        if (IsKeptFileIntact(entry, *file)) {
            owner_.OnKeptFileReady(entry.hash, std::move(file));
            return true;
        }
        owner_.Fail(kHashIncorrect, true);
        return false;
    }
    owner_.Fail(kFileNotFound, true);
    return false;
}

bool CArchiveSet::IsKeptFileIntact(const CManifestEntry& entry, const CCompressedFile& file) {
    // The checks run from cheap to costly: a wrong size settles the matter before any content is
    // read.
    if (file.GetUncompressedSize() != entry.uncompressedSize) {
        return false;
    }
    // Deflated bytes of the very size the manifest states are taken as they are: the
    // writer copies them into the new archive without inflating.
    if (file.GetMethod() == CCompressedFile::kMethodDeflate && file.GetFileSize() == entry.size) {
        return true;
    }
    // Stored bytes, or deflated bytes compressed differently from the download: the
    // content's digest decides.
    CHash160 digest;
    // entry.hash is the SHA-1 of the uncompressed content, so it does not depend on how the bytes
    // are packed. A digest that cannot be computed counts as a mismatch.
    return ComputeContentSHA1(file, scratch_, digest) && digest == entry.hash;
}

bool CArchiveSet::ExtractLooseFile(const CManifestEntry& entry) {
    const CPath path = owner_.GetGameFolder() + "/" + entry.path;
    const CFileManager& files = CFileManager::Get();
    CMappedBuffer mapped;
    bool readable = CMappedFile::MapWholeFile(path, mapped);
    if (!readable && files.FileExists(path) && !files.DirectoryExists(path) && files.GetFileSize(path) == 0) {
        // An empty file maps to nothing, yet it is read whole all the same.
        readable = true;
    }
    if (!readable) {
        // No Fail here: the file may become readable, so ExtractStep counts the attempts. Wrong
        // content, below, fails at once without another try.
        retryLater_ = true;
        return false;
    }
    CHash160 digest;
    if (!digest.ComputeSHA1(mapped.GetData(), mapped.GetSize()) || !(digest == entry.hash)) {
        owner_.Fail(kHashIncorrect, true);
        return false;
    }
    // A loose file lies uncompressed on disk, so it is wrapped as a deflate file here; the owner
    // then gets the same type as for an archive entry.
    auto file = std::make_unique<CCompressedFile>(CCompressedFile::kMethodDeflate, mapped, CCompressedFile::kLevelBest,
                                                  CCompressedFile::kModeBare);
    if (!file->IsValid()) {
        owner_.Fail(kHashIncorrect, true);
        return false;
    }
    owner_.OnKeptFileReady(entry.hash, std::move(file));
    return true;
}

void CArchiveSet::FindObsoleteEntries(const CManifest& manifest, CEntrySets& sets) {
    std::set<std::pair<std::string, std::string>> listed;
    for (const CManifestEntry& entry : manifest.entries) {
        // The key is mod and path without the archive's name, so a path the manifest has moved to
        // another archive of the same mod is not obsolete.
        listed.emplace(entry.mod, entry.path);
    }
    for (const auto& [key, group] : groups_) {
        // Null groups are the cached answers for missing or refused archives and have no entries
        // to compare.
        if (group == nullptr) {
            continue;
        }
        for (const auto& [path, reader] : group->index) {
            if (listed.count({group->mod, path}) != 0) {
                continue;
            }
            // Names read from an archive are input like the manifest's own, so they pass the same
            // path check before going into an entry.
            if (!IsSafeName(path)) {
                owner_.Log("Ignoring archive entry with an unsafe name: " + PrintablePathText(path));
                continue;
            }
            CManifestEntry made;
            made.path = path;
            made.mod = group->mod;
            // Always the group's own archive: without one the entry would pass for a
            // loose file of the game folder.
            made.archive = group->archive;
            uint32_t uncompressedSize = 0;
            uint32_t gzipSize = 0;
            CHash32 crc;
            // An entry whose sizes cannot be read is still reported, with those fields as
            // CManifestEntry initializes them.
            if (reader->GetFileInfo(path, uncompressedSize, gzipSize, crc)) {
                made.uncompressedSize = uncompressedSize;
                made.size = gzipSize;
                made.sc = crc;
            }
            sets.AddObsolete(made);
        }
    }
}

// Destroys the readers, so every group or reader pointer handed out before becomes invalid. The
// queue stays, and the next lookup opens the archives afresh.
void CArchiveSet::CloseAll() {
    groups_.clear();
}

void CArchiveSet::Clear() {
    CloseAll();
    extractQueue_.clear();
    // Reset with the queue, so that the first entry of a later update starts with its full number
    // of attempts.
    frontAttempts_ = 0;
}
