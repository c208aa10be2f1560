/*
 * Times the hash functions and the decryption of an encrypted buffer on repeatable input, using
 * Google Benchmark. Each hash case wraps its call in a lambda and gives it to one shared template,
 * which builds the input, runs the timed loop and reports throughput. Decryption first encrypts
 * its own data with OpenSSL, so only the way back is timed.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/hashes/c_hash.h"
#include "foundation/hashes/hash_functions.h"
#include "foundation/streams/c_buffer.h"

namespace {

// Since 131 is odd, the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
std::vector<uint8_t> Input(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// The input is built before the loop and stays out of the timing. The hash must return something
// taken from its result, so that DoNotOptimize keeps the work alive.
template <typename Hash>
void RunHash(benchmark::State& state, Hash hash) {
    const std::vector<uint8_t> input = Input(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hash(input.data(), static_cast<uint32_t>(input.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32(benchmark::State& state) {
    RunHash(state, [](const uint8_t* d, uint32_t n) {
        CHash32 h;
        h.ComputeCRC32(d, n);
        return h.GetValue();
    });
}
void BM_SHA1(benchmark::State& state) {
    RunHash(state, [](const uint8_t* d, uint32_t n) {
        CHash160 h;
        h.ComputeSHA1(d, n);
        return h.GetData()[0];
    });
}
void BM_MD6(benchmark::State& state) {
    RunHash(state, [](const uint8_t* d, uint32_t n) { return ComputeMD6(d, n).GetData()[0]; });
}
void BM_Murmur3F(benchmark::State& state) {
    RunHash(state, [](const uint8_t* d, uint32_t n) { return ComputeMurmur3F(d, n).GetData()[0]; });
}
void BM_City64(benchmark::State& state) {
    RunHash(state, [](const uint8_t* d, uint32_t n) { return ComputeCity64(d, n).GetValue(); });
}

// Decryption of an encrypted download of the given plaintext size.
void BM_Decrypt(benchmark::State& state) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[16] = {};
    const std::vector<uint8_t> plain = Input(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> image(iv, iv + 16);
    // Room for the 16-byte IV, the ciphertext and up to one whole block of padding.
    image.resize(16 + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int produced = 0, last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, image.data() + 16, &produced, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, image.data() + 16 + produced, &last);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the image to what was written. A plaintext of 1048576 bytes fills its last block, so
    // padding adds 16 more: 16 + 1048592 = 1048608.
    image.resize(16 + static_cast<size_t>(produced + last));

    CEncryptedBuffer encrypted(image.data(), static_cast<uint32_t>(image.size()), false);
    for (auto _ : state) {
        CBuffer out;
        if (!encrypted.Decrypt(out, key)) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.GetData());
    }
    // Counts plaintext only, without IV and padding.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_CRC32)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_SHA1)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_MD6)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Murmur3F)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_City64)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Decrypt)->Arg(1 << 20);

BENCHMARK_MAIN();
