#pragma once

#include <cstddef>
#include <cstdint>

namespace datareport {

// Where a pack reader takes its bytes from. It always knows how many bytes are left, so
// that no count or length read from the file is believed beyond them.
class IPackSource {
public:
    virtual ~IPackSource() = default;
    // Exactly size bytes; false (nothing consumed) when fewer are left or reading failed.
    virtual bool Read(void* to, size_t size) = 0;
    // Passes over size bytes; false when fewer are left.
    virtual bool Skip(uint64_t size) = 0;
    virtual uint64_t Remaining() const = 0;
    // Bytes consumed since the start.
    virtual uint64_t Offset() const = 0;
};

}  // namespace datareport
