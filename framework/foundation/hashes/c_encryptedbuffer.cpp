/*
 * Decrypts AES-128-CBC data through OpenSSL, either whole into a growing buffer or piece by piece
 * into memory the caller provides. The whole-buffer path splits off the IV, checks whether input
 * and output share storage, and lets the cipher write straight into the output or, if they do,
 * into a separate buffer first. The streaming path keeps its cipher state between calls: a
 * successful Begin comes first, then any number of Update calls, then one Finish.
 */
#include "foundation/hashes/c_encryptedbuffer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "foundation/streams/c_bufferview.h"

namespace {

constexpr uint32_t kChunkSize = 1024;
constexpr uint32_t kBlockSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

bool Fail(CBuffer& out) {
    out.Clear();
    return false;
}

// Whether [data, data + length) lies inside the storage that out owns: then
// growing out would move the ciphertext away under the cipher.
bool Overlaps(const uint8_t* data, uint32_t length, const CBuffer& out) {
    // Two ranges overlap when each starts before the other ends: storage 100 to 200 and data 90 to
    // 110 pass both tests. The whole capacity counts, not just the used size. std::less orders
    // pointers into unrelated arrays, which a plain < does not guarantee.
    const uint8_t* storage = out.GetData();
    if (storage == nullptr || data == nullptr || length == 0) return false;
    const std::less<const uint8_t*> before;
    return before(data, storage + out.GetCapacity()) && before(storage, data + length);
}

bool DecryptInPlace(const uint8_t* iv, const uint8_t* data, uint32_t length, CBuffer& out, const uint8_t* key) {
    // Room for the whole plaintext up front: it is never longer than the
    // ciphertext, and the cipher may hand out one held-back block.
    const uint64_t needed = static_cast<uint64_t>(out.GetSize()) + length + kBlockSize;
    // The sum is made in 64 bits so that it cannot wrap before this test; the buffer's sizes are
    // 32-bit.
    if (needed > UINT32_MAX) return Fail(out);
    out.Reserve(static_cast<uint32_t>(needed));

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
        return Fail(out);
    }

    // With 1040 bytes of ciphertext the first update takes 1024 and yields 1008, because the
    // cipher holds back the last block in case it carries the padding. The second takes 16 and
    // yields 16, and the final step yields 0 to 15.
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t chunk = std::min(kChunkSize, length - offset);
        // An update may give back the block it held from the previous call
        // on top of this chunk's bytes.
        const uint32_t before = out.GetSize();
        uint8_t* target = out.AppendSpace(chunk + kBlockSize);
        if (target == nullptr) return Fail(out);
        int produced = 0;
        if (EVP_DecryptUpdate(context.get(), target, &produced, data + offset, static_cast<int>(chunk)) != 1 ||
            produced < 0 || static_cast<uint32_t>(produced) > chunk + kBlockSize) {
            return Fail(out);
        }
        // AppendSpace claimed the largest possible output, so the size is cut back to what was
        // really produced; otherwise unused bytes would sit between two chunks of plaintext.
        out.Truncate(before + static_cast<uint32_t>(produced));
        offset += chunk;
    }

    const uint32_t before = out.GetSize();
    uint8_t* target = out.AppendSpace(kBlockSize);
    if (target == nullptr) return Fail(out);
    int produced = 0;
    // The padding is checked and stripped here. Ciphertext that is empty or not a multiple of 16
    // bytes gets this far and is rejected at this call.
    if (EVP_DecryptFinal_ex(context.get(), target, &produced) != 1 || produced < 0 ||
        static_cast<uint32_t>(produced) > kBlockSize) {
        return Fail(out);
    }
    out.Truncate(before + static_cast<uint32_t>(produced));
    return true;
}

}  // namespace

bool DecryptBuffer(const uint8_t* iv, const uint8_t* data, uint32_t length, CBuffer& out, const uint8_t* key) {
    if (iv == nullptr || key == nullptr || (data == nullptr && length > 0)) return Fail(out);

    // The IV and key are tested too, since they are also read through plain pointers that would
    // dangle if out moved its storage.
    if (!Overlaps(data, length, out) && !Overlaps(iv, kBlockSize, out) && !Overlaps(key, kBlockSize, out)) {
        return DecryptInPlace(iv, data, length, out, key);
    }

    // Ciphertext that lives in out itself goes through a buffer of its own.
    CBuffer plain;
    if (!DecryptInPlace(iv, data, length, plain, key)) return Fail(out);
    // By now the ciphertext has been fully read, so out may grow and move. An empty plaintext is a
    // success and leaves out as it was.
    if (plain.GetSize() > 0 && out.Write(plain.GetData(), plain.GetSize()) != plain.GetSize()) return Fail(out);
    return true;
}

CEncryptedBuffer::CEncryptedBuffer(const uint8_t* data, uint32_t size, bool copy) {
    if (data == nullptr) size = 0;
    if (copy) {
        auto buffer = std::make_unique<CBuffer>();
        // A failed copy leaves an empty buffer, which Decrypt later refuses as shorter than an IV.
        if (size > 0 && !buffer->Assign(data, size)) buffer->Clear();
        encrypted_ = std::move(buffer);
    } else {
        encrypted_ = std::make_unique<CBufferView>(data, size);
    }
}

CEncryptedBuffer::~CEncryptedBuffer() = default;

bool CEncryptedBuffer::Decrypt(CBuffer& out, const uint8_t* key) const {
    const uint32_t size = encrypted_->GetSize();
    // This test also keeps the subtraction below from wrapping. A 48-byte input splits into a
    // 16-byte IV and 32 bytes of ciphertext.
    if (size < kIVSize) return Fail(out);
    const uint8_t* bytes = encrypted_->GetData();
    return DecryptBuffer(bytes, bytes + kIVSize, size - kIVSize, out, key);
}

struct CDecryptStream::SContext {
    CipherContext cipher;
    bool begun = false;
};

CDecryptStream::CDecryptStream() : context_(std::make_unique<SContext>()) {}

// Defined here because unique_ptr needs the complete SContext to delete it, and the header only
// declares that type.
CDecryptStream::~CDecryptStream() = default;

bool CDecryptStream::Begin(const uint8_t* key, const uint8_t* iv) {
    // A fresh context each time lets the same object start over after Finish or a failure.
    context_->cipher.reset(EVP_CIPHER_CTX_new());
    context_->begun = key != nullptr && iv != nullptr && context_->cipher &&
                      EVP_DecryptInit_ex(context_->cipher.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1;
    return context_->begun;
}

bool CDecryptStream::Update(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t& produced) {
    produced = 0;
    // The cipher takes its length as an int, so the bound keeps both the length and the possible
    // output of length + 16 within that range.
    if (!context_->begun || out == nullptr || (data == nullptr && length > 0) || length > INT32_MAX - kBlockSize) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    int got = 0;
    if (EVP_DecryptUpdate(context_->cipher.get(), out, &got, data, static_cast<int>(length)) != 1 || got < 0 ||
        static_cast<uint32_t>(got) > length + kBlockSize) {
        // A cipher error ends the stream until the next Begin, whereas refused arguments above
        // leave it usable.
        context_->begun = false;
        return false;
    }
    produced = static_cast<uint32_t>(got);
    return true;
}

bool CDecryptStream::Finish(uint8_t* out, uint32_t& produced) {
    produced = 0;
    if (!context_->begun || out == nullptr) {
        return false;
    }
    // Cleared before the result is known, so a second Finish or a late Update fails either way.
    context_->begun = false;
    int got = 0;
    if (EVP_DecryptFinal_ex(context_->cipher.get(), out, &got) != 1 || got < 0 ||
        static_cast<uint32_t>(got) > kBlockSize) {
        return false;
    }
    produced = static_cast<uint32_t>(got);
    return true;
}
