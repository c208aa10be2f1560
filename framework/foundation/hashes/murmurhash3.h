#pragma once

#include <cstdint>

// MurmurHash3, the three published variants. The framework always hashes with
// seed 0; the seed parameter exists so the published seeded check values can
// be reproduced. A negative length hashes no bytes (the length still enters
// the finalisation, as a count would).

// 32-bit hash of the x86 variant.
void MurmurHash3_x86_32(const void* data, int32_t length, uint32_t* out, uint32_t seed = 0);

// 128-bit hash of the x86 variant: h1, h2, h3, h4 as four uint32 in memory order.
void MurmurHash3_x86_128(const void* data, int32_t length, void* out, uint32_t seed = 0);

// 128-bit hash of the x64 variant: h1, h2 as two uint64 in memory order.
void MurmurHash3_x64_128(const void* data, int32_t length, void* out, uint32_t seed = 0);
