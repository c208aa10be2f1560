#pragma once

#include <cstdint>

namespace datareport {

// A point on the monotonic clock in microseconds, made when constructed and moved to
// the present by Update.
class CClock {
public:
    CClock();

    // Reads the clock again; when it cannot be read the value stays as it was.
    void Update();

    int64_t Microseconds() const { return microseconds_; }
    void Set(int64_t microseconds) { microseconds_ = microseconds; }
    void Add(int64_t microseconds) { microseconds_ += microseconds; }

    // Microseconds from other to this point (negative when this one comes first).
    int64_t operator-(const CClock& other) const { return microseconds_ - other.microseconds_; }

private:
    int64_t microseconds_ = 0;
};

// Milliseconds of the monotonic clock, wrapping at 2^32 as a tick counter does; used for
// intervals that are compared modulo 2^32.
uint32_t GetTickCount32();

}  // namespace datareport
