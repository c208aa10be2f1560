#pragma once

#include <array>
#include <cstdint>

// Result codes of the MD6 functions.
enum : int32_t {
    MD6_SUCCESS = 0,
    MD6_NULL_STATE = 3,
    MD6_STATE_NOT_INIT = 5,
    MD6_NULL_DATA = 8,
    MD6_BAD_HASHLEN = 9,
    MD6_BAD_ROUNDS = 17,
};

// Progress of one MD6 digest: a stack of partly filled tree levels. Level 1
// takes the message, each higher level takes the chaining values of the one
// below. The tree is complete (mode parameter L = 64), so no sequential level
// is ever needed for inputs that fit a 64-bit bit count.
struct MD6State {
    static constexpr int kBlockBytes = 512;  // one compression input block (64 words)
    static constexpr int kChainBytes = 128;  // one chaining value (16 words)
    static constexpr int kMaxLevels = 29;    // enough for 2^64 bits of input

    bool initialised = false;
    bool finalised = false;
    bool littleEndian = true;
    int32_t digestBits = 0;
    int32_t rounds = 0;
    int32_t top = 1;                       // highest level that holds data
    uint64_t bitsProcessed = 0;
    std::array<uint32_t, kMaxLevels + 1> levelBits{};     // bits buffered per level
    std::array<uint64_t, kMaxLevels + 1> levelIndex{};    // next node index per level
    std::array<std::array<uint8_t, kBlockBytes>, kMaxLevels + 1> levelBlock{};
    std::array<uint8_t, kChainBytes> chainValue{};        // the root's output
};

// Starts a keyless 128-bit digest with mode L = 64 and the given rounds (72 is
// the standard count for this size). 3: no state; 17: rounds outside 0..255.
int32_t MD6Init(MD6State* state, int32_t rounds);

// The same for any digest size from 1 to 512 bits (9 for another size).
int32_t MD6InitDigest(MD6State* state, int32_t digestBits, int32_t rounds);

// Adds bitLength bits of data (most significant bit of each byte first).
// 3: no state; 5: state not initialised; 8: no data.
int32_t MD6Update(MD6State* state, const void* data, uint64_t bitLength);

// Finishes the tree and copies the (digestBits + 7) / 8 digest bytes to out
// (when out is not null). A second call does nothing.
int32_t MD6Final(MD6State* state, uint8_t* out);
