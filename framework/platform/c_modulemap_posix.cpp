#include "platform/c_modulemap_posix.h"

#include <algorithm>
#include <cstring>

#include "platform/c_mappingreader_posix.h"

bool CModuleMap::Load(const char* mapsPath) {
    count_ = 0;
    pathsUsed_ = 1;
    lastPath_[0] = '\0';
    CMappingReader reader(mapsPath);
    if (!reader.IsOpen()) {
        return false;
    }
    CMappingReader::SMapping mapping;
    while (reader.Next(mapping)) {
        // Files only: anonymous memory and the kernel's "[stack]"-style entries hold no
        // module. A module's later mappings (code, data) follow its first one, with at
        // most anonymous memory (its zero-filled data) in between. They are matched by the
        // path they carry: the module's stored copy is empty once the storage is full.
        if (mapping.path[0] != '/') {
            continue;
        }
        if (count_ > 0) {
            SModule& last = modules_[count_ - 1];
            if (std::strcmp(lastPath_, mapping.path) == 0 && mapping.start >= last.start) {
                if (mapping.end > last.end) {
                    last.end = mapping.end;
                }
                continue;
            }
        }
        if (count_ == kMaxModules) {
            continue;
        }
        SModule& module = modules_[count_++];
        module.start = mapping.start;
        module.end = mapping.end;
        module.pathOffset = StorePath(mapping.path);
        // The reader's lines fit its buffer, so the path always fits here.
        const size_t length = std::min(std::strlen(mapping.path), sizeof(lastPath_) - 1);
        std::memcpy(lastPath_, mapping.path, length);
        lastPath_[length] = '\0';
    }
    return true;
}

uint32_t CModuleMap::StorePath(const char* path) {
    const size_t length = std::strlen(path);
    if (length + 1 > kPathStorage - pathsUsed_) {
        return 0;
    }
    std::memcpy(paths_ + pathsUsed_, path, length + 1);
    const uint32_t offset = static_cast<uint32_t>(pathsUsed_);
    pathsUsed_ += length + 1;
    return offset;
}

const CModuleMap::SModule* CModuleMap::Find(uintptr_t address) const {
    for (size_t i = 0; i < count_; ++i) {
        if (address > modules_[i].start && address < modules_[i].end) {
            return &modules_[i];
        }
    }
    return nullptr;
}

const CModuleMap::SModule* CModuleMap::FindByFileName(const char* name) const {
    for (size_t i = 0; i < count_; ++i) {
        const char* path = GetPath(modules_[i]);
        const char* slash = std::strrchr(path, '/');
        const char* fileName = slash != nullptr ? slash + 1 : path;
        if (std::strcmp(fileName, name) == 0) {
            return &modules_[i];
        }
    }
    return nullptr;
}
