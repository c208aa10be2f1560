#pragma once

// A throw-away folder of a test under the system's temporary folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with the object by the
// process that made it: a forked child that ends through exit() leaves its parent's
// folder alone.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vm-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDirectory() {
        if (!path_.empty() && ::getpid() == owner_) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    bool IsValid() const { return !path_.empty(); }
    // The folder, with a final '/'.
    std::string Path() const { return path_ + "/"; }

private:
    std::string path_;
    pid_t owner_ = ::getpid();
};

}  // namespace test_support
