#pragma once

#include <cstdint>

// CityHash version 1.1, unseeded, on little-endian input words. The results
// are numbers: callers keep them in CHash32 / CHash64 values.
uint32_t ComputeCityHash32(const char* data, uint32_t length);
uint64_t ComputeCityHash64(const char* data, uint32_t length);
