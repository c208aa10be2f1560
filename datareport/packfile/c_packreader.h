#pragma once

#include <cstdint>

#include "datareport/packfile/i_packsource.h"
#include "datareport/packfile/pack_format.h"

namespace datareport {

// Reads the records of a pack file one by one. Every count and length is checked
// against the bytes left before anything is allocated; a record that breaks a rule, or
// that the bytes left cannot hold, is damage, and reading stops there.
class CPackReader {
public:
    // Bounds of one record beyond the bytes left: no writer of ours comes near them.
    static constexpr uint32_t kMaxMapsPerRecord = 65536;
    static constexpr uint64_t kMaxPairsPerRecord = 1u << 20;

    explicit CPackReader(IPackSource& source) : source_(source) {}

    // The header; false when it is short or does not begin with "qxdr".
    bool ReadHeader();
    uint32_t DeclaredCount() const { return declaredCount_; }

    // The next record, into out, or passed over when out is null (still checked whole).
    // mapCount, when given, receives its number of maps. False at damage or at the end of
    // the bytes.
    bool ReadRecord(SPackRecord* out, uint32_t* mapCount = nullptr);

    uint64_t Offset() const { return source_.Offset(); }

private:
    bool ReadUint32(uint32_t& value);

    IPackSource& source_;
    uint32_t declaredCount_ = 0;
};

}  // namespace datareport
