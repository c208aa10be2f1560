#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/files/c_filehandle.h"

// Reads a process's memory mappings (a /proc/<pid>/maps list) one line at a time into a
// buffer of its own. It allocates nothing and makes only plain system calls, so a crashed
// process can still use it.
class CMappingReader {
public:
    // One mapping; path points into the reader and stays valid until the next call.
    struct SMapping {
        uintptr_t start = 0;
        uintptr_t end = 0;  // one past the last byte
        bool readable = false;
        const char* path = "";  // empty for anonymous memory; "[stack]" and the like as listed
    };

    explicit CMappingReader(const char* mapsPath = "/proc/self/maps");
    CMappingReader(const CMappingReader&) = delete;
    CMappingReader& operator=(const CMappingReader&) = delete;

    bool IsOpen() const { return file_.IsValid(); }

    // The next mapping; false at the end or on a read error. Lines that cannot be
    // parsed, or that are longer than the reader's buffer, are passed over.
    bool Next(SMapping& mapping);

    // The mapping that holds address (start <= address < end), searched from the reader's
    // current place; false when none does.
    bool FindMappingOf(uintptr_t address, SMapping& mapping);

    // The longest line read, its end included: a mapping's path is always shorter.
    // The fields before the path take about 75 characters.
    static constexpr size_t kBufferSize = 8192;

private:

    // Makes the next whole line stand at line_ (NUL-terminated); false at the end.
    bool NextLine(char*& line);
    bool Refill();

    CFileHandle file_;
    char buffer_[kBufferSize];
    size_t begin_ = 0;  // first unread byte
    size_t end_ = 0;    // one past the last byte read
    bool atEnd_ = false;
};
