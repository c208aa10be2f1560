// The libFuzzer entry points shared by every target: the seed writer (run at build time
// with -vm_write_seeds=FOLDER) and the scratch folder. It needs nothing of the code under
// test, so the analytics library's targets link that library alone; the framework's
// targets add fuzz_quiet_log.cpp.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_target.h"

namespace {

// Connects libFuzzer's two callbacks to the FuzzSetUp, FuzzSeeds and FuzzInput that each target
// defines. Initialization runs FuzzSetUp, then either writes the seeds and ends the process or
// returns so that fuzzing starts. FuzzFail and the scratch file helpers abort on failure, which
// libFuzzer reports as a crash of the current input.
constexpr const char* kSeedFlag = "-vm_write_seeds=";

// Removed at normal exit, when statics are destroyed; abort() skips that, so a failed check leaves
// the folder behind. The error_code overload keeps a failed removal from throwing out of the
// destructor.
struct ScratchFolder {
    std::string path;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

void CFuzzSeeds::Add(const std::string& name, std::string_view bytes) {
    std::ofstream out(folder_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write seed %s/%s\n", folder_.c_str(), name.c_str());
        std::exit(1);
    }
}

void FuzzFail(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n%s\n", file, line, condition, detail.c_str());
    std::abort();
}

const std::string& FuzzScratchFolder() {
    static ScratchFolder folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vm_fuzz_XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        // Built directly in the static: a temporary copy's destructor would delete the new folder.
        return ScratchFolder{pattern};
    }();
    return folder.path;
}

std::string FuzzWriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchFolder() + "/" + name;
    // Truncation matters when a name is used again: a shorter input must not keep the tail of a
    // longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
    return path;
}

std::string FuzzReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (std::strncmp(arg, kSeedFlag, std::strlen(kSeedFlag)) == 0) {
            FuzzSetUp();
            // The rest of the argument is the folder: "-vm_write_seeds=out" gives "out".
            CFuzzSeeds seeds(arg + std::strlen(kSeedFlag));
            FuzzSeeds(seeds);
            std::exit(0);
        }
    }
    FuzzSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput(data, size);
    return 0;
}
