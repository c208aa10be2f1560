// Encrypted downloads as the decryption queue handles them: a 16-byte IV and AES-128-CBC
// data decrypted with the download key, the plaintext then taken as a gzip file and
// inflated with its CRC-32 checked. Also the decryption into the very buffer that holds
// the ciphertext.

#include <memory>
#include <string>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/streams/c_buffer.h"
#include "fuzz_target.h"
#include "launcher/update/c_decryptionqueue.h"

namespace {

const CHash128& DownloadKey() {
    static const CDecryptionQueue queue;
    return queue.GetKey();
}

}  // namespace

void FuzzSetUp() { (void)DownloadKey(); }

void FuzzInput(const uint8_t* data, size_t size) {
    const uint8_t* key = DownloadKey().GetData();
    const CEncryptedBuffer encrypted(data, static_cast<uint32_t>(size), false);
    auto plain = std::make_unique<CBuffer>();
    const bool decrypted = encrypted.Decrypt(*plain, key);
    FUZZ_CHECK(decrypted || plain->GetSize() == 0, "a failed decryption left bytes behind");
    if (decrypted) {
        const size_t padded = plain->GetSize() + CEncryptedBuffer::kIVSize;
        FUZZ_CHECK(padded < size && padded + 16 >= size,
                   "the plaintext is not the ciphertext less its padding");
        const CCompressedFile file(std::move(plain));
        if (file.IsValid()) {
            CBuffer inflated;
            (void)file.Decompress(inflated, true);
        }
    }

    // The ciphertext decrypted into the buffer that holds it.
    CBuffer shared;
    shared.Assign(data, static_cast<uint32_t>(size));
    if (size >= CEncryptedBuffer::kIVSize) {
        const uint32_t before = shared.GetSize();
        const bool inPlace = DecryptBuffer(shared.GetData(), shared.GetData() + CEncryptedBuffer::kIVSize,
                                           before - CEncryptedBuffer::kIVSize, shared, key);
        FUZZ_CHECK(inPlace == decrypted, "decrypting into the source buffer answers differently");
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // The IV alone, and one block that does not decrypt to valid padding; make_seeds.sh
    // adds real downloads made with openssl enc.
    seeds.Add("iv_only.enc", std::string(16, '\x01'));
    seeds.Add("one_block.enc", std::string(32, '\x02'));
}
