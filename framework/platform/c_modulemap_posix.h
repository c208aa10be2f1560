#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/c_mappingreader_posix.h"

// The program and the shared objects mapped into this process, read from its mapping
// list into fixed storage, for finding the one that holds a code address. It allocates
// nothing, so a crashed process can still load it.
class CModuleMap {
public:
    // One module: the span from its load address to the end of its last mapping.
    struct SModule {
        uintptr_t start = 0;  // the load address
        uintptr_t end = 0;
        uint32_t pathOffset = 0;
    };

    static constexpr size_t kMaxModules = 512;
    static constexpr size_t kPathStorage = 64 * 1024;

    // Reads the list anew (the mappings that carry a file path, grouped by path); false
    // when it could not be read. Modules past the table's room are left out, and a path
    // past the path storage reads as empty.
    bool Load(const char* mapsPath = "/proc/self/maps");

    size_t GetCount() const { return count_; }
    const SModule& GetModule(size_t index) const { return modules_[index]; }
    const char* GetPath(const SModule& module) const { return paths_ + module.pathOffset; }

    // The module that holds address: strictly after its load address and before its end,
    // as the loader counts it. Null when none does.
    const SModule* Find(uintptr_t address) const;

    // The first module whose file name (the path's last component) is exactly name.
    const SModule* FindByFileName(const char* name) const;

private:
    // Keeps path in the path storage; the offset of its copy, or of the empty text.
    uint32_t StorePath(const char* path);

    SModule modules_[kMaxModules];
    size_t count_ = 0;
    char paths_[kPathStorage] = {};
    size_t pathsUsed_ = 1;  // offset 0 holds the empty text
    // The whole path of the last module's first mapping, whether or not the storage took it.
    char lastPath_[CMappingReader::kBufferSize] = {};
};
