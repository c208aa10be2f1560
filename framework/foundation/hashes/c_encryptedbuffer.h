#pragma once

#include <cstdint>
#include <memory>

#include "foundation/streams/c_buffer.h"
#include "foundation/streams/i_buffer.h"

// The bytes of an encrypted download (a 16-byte IV, then AES-128-CBC
// ciphertext with PKCS#7 padding) and their decryption into a buffer.
class CEncryptedBuffer {
public:
    static constexpr uint32_t kKeySize = 16;
    static constexpr uint32_t kIVSize = 16;

    // With copy the bytes are copied; otherwise they are only viewed and the
    // caller keeps them alive while this object lives. Null data counts as no
    // bytes.
    CEncryptedBuffer(const uint8_t* data, uint32_t size, bool copy);
    ~CEncryptedBuffer();

    CEncryptedBuffer(const CEncryptedBuffer&) = delete;
    CEncryptedBuffer& operator=(const CEncryptedBuffer&) = delete;

    // Appends the plaintext to out. On failure (fewer bytes than an IV, a
    // missing key, a final block the cipher rejects) out is emptied entirely,
    // including what it held before, and the result is false.
    bool Decrypt(CBuffer& out, const uint8_t* key) const;

    uint32_t GetSize() const { return encrypted_->GetSize(); }

private:
    std::unique_ptr<IBuffer> encrypted_;
};

// Decrypts length bytes of ciphertext with the 16-byte key and IV, appending
// the plaintext to out; on failure empties out and answers false. The output
// is sized once (input length + one block) and filled in place in 1024-byte
// steps.
bool DecryptBuffer(const uint8_t* iv, const uint8_t* data, uint32_t length, CBuffer& out, const uint8_t* key);

// Decrypts a download too large to hold, piece by piece: Begin with the key and the
// initialisation vector (the download's first 16 bytes), Update with each piece of the
// ciphertext that follows, Finish for what the last block holds. Each appends its
// plaintext to out and answers false when the cipher rejects the bytes.
class CDecryptStream {
public:
    CDecryptStream();
    ~CDecryptStream();
    CDecryptStream(const CDecryptStream&) = delete;
    CDecryptStream& operator=(const CDecryptStream&) = delete;

    bool Begin(const uint8_t* key, const uint8_t* iv);
    // out must have room for length + 16 more bytes.
    bool Update(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t& produced);
    // out must have room for 16 bytes.
    bool Finish(uint8_t* out, uint32_t& produced);

private:
    struct SContext;
    std::unique_ptr<SContext> context_;
};
