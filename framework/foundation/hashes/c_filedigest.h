#pragma once

#include <cstdint>
#include <string>

#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"

// SHA-1 and CRC-32 of a whole file in one pass of large sequential reads, for
// checking game files against the manifest without reading them twice.
class CFileDigest {
public:
    // What to compute.
    static constexpr uint32_t kSHA1 = 1;
    static constexpr uint32_t kCRC32 = 2;

    // Reads the file at a system path and fills the values asked for. False
    // (with a log line) when the file cannot be opened or read, or when the
    // digest cannot be computed.
    bool Compute(const std::string& systemPath, uint32_t what);

    const CHash160& GetSHA1() const { return sha1_; }
    const CHash32& GetCRC32() const { return crc32_; }
    uint64_t GetSize() const { return size_; }

private:
    CHash160 sha1_;
    CHash32 crc32_;
    uint64_t size_ = 0;
};
