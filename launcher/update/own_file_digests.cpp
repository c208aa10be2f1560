/*
 * Hashes a list of files on a background thread and later gives out a digest only for a file that
 * is still the one that was read. Start hands the paths to Read, which builds a map keyed by
 * device and inode; the first Find afterwards waits for that map and keeps it. The members have no
 * lock, so Start and Find need one calling thread or outside ordering.
 */
#include "launcher/update/own_file_digests.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "foundation/hashes/c_filedigest.h"

COwnFileDigests::~COwnFileDigests() {
    if (reading_.valid()) {
        reading_.wait();
    }
}

void COwnFileDigests::Start(std::vector<std::string> paths) {
    if (started_) {
        return;
    }
    started_ = true;
    // The default launch policy could put the reading off until get(), so a thread is demanded.
    // The lambda owns the paths, so nothing of the caller's is used once Start returns.
    reading_ = std::async(std::launch::async, [paths = std::move(paths)] { return Read(paths); });
}

bool COwnFileDigests::Find(const std::string& path, CHash160& digest) {
    // get() leaves the future invalid, so this runs once after Start and later calls go straight
    // to results_.
    if (reading_.valid()) {
        results_ = reading_.get();
    }
    FileKey key;
    SStamp stamp{};
    if (!Stamp(path, key, stamp)) {
        return false;
    }
    const auto found = results_.find(key);
    if (found == results_.end() || !(found->second.stamp == stamp)) {
        return false;
    }
    digest = found->second.sha1;
    return true;
}

std::vector<std::string> COwnFileDigests::ProgramFiles(const std::string& programPath) {
    std::vector<std::string> paths;
    if (programPath.empty()) {
        return paths;
    }
    paths.push_back(programPath);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(programPath).parent_path();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // "name.so" or "name.so.1.2": a version of digits and dots only.
        const size_t so = name.rfind(".so");
        const std::string version = so == std::string::npos ? std::string("x") : name.substr(so + 3);
        const bool sharedObject = so != std::string::npos && so > 0 &&
                                  (version.empty() || (version[0] == '.' && version.size() > 1 &&
                                                       version.find_first_not_of(".0123456789") == std::string::npos));
        if (sharedObject && it->is_regular_file(error)) {
            paths.push_back(it->path().string());
        }
    }
    return paths;
}

bool COwnFileDigests::Stamp(const std::string& path, FileKey& key, SStamp& stamp) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    key = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    stamp.size = static_cast<uint64_t>(status.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    stamp.modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return true;
}

COwnFileDigests::Results COwnFileDigests::Read(const std::vector<std::string>& paths) {
    Results results;
    for (const std::string& path : paths) {
        FileKey key;
        SStamp before{};
        SStamp after{};
        CFileDigest digest;
        // A file that changed while it was read has no digest here: the check reads it.
        if (!Stamp(path, key, before) || !digest.Compute(path, CFileDigest::kSHA1) || !Stamp(path, key, after) ||
            !(before == after) || digest.GetSize() != before.size) {
            continue;
        }
        results[key] = SRead{before, digest.GetSHA1()};
    }
    return results;
}
