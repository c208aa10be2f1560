/*
 * Checks AES-128-CBC decryption of images made of a 16-byte IV followed by the ciphertext. Test
 * bytes are encrypted through OpenSSL, either by its library or by its command, then decrypted by
 * CEncryptedBuffer, DecryptBuffer or CDecryptStream and compared with the original. The buffer
 * decryptors append their plaintext to a CBuffer and empty it on failure. The stream has to be
 * started with Begin, fed through Update and closed with Finish, and must accept and refuse the
 * same images as the whole-buffer way.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/number_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The ciphertext expected in ImageBuilderIsStandardCBC holds only for this key together with kIV,
// so neither can change alone.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIV[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The product alone repeats every 256 bytes; the i >> 8 term changes each such stretch, so a
// misplaced chunk shows. Byte 0 is 7, while byte 256 is 7 ^ 1 = 6.
Bytes Plaintext(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
    return bytes;
}

// Builds an ".aes" image the way the download hosts do: IV, then the
// AES-128-CBC ciphertext with PKCS#7 padding.
Bytes EncryptFile(const Bytes& plain, const uint8_t* key = kKey, const uint8_t* iv = kIV, bool pad = true) {
    Bytes image(iv, iv + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv), 1);
    // Without padding the plaintext must be a whole number of 16-byte blocks, or
    // EVP_EncryptFinal_ex fails.
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds 1 to 16 bytes, so one spare block is always enough. The image is cut to its
    // true length at the end: 15 plain bytes give 16 + 16 = 32, and 16 plain bytes give 16 + 32 =
    // 48.
    image.resize(16 + plain.size() + 16);
    int produced = 0, last = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), image.data() + 16, &produced, plain.data(), static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), image.data() + 16 + produced, &last), 1);
    image.resize(16 + produced + last);
    return image;
}

std::string CipherContents(const CBuffer& buffer) {
    // An empty buffer is answered without using GetData, so the result does not depend on the
    // pointer it gives when nothing is stored.
    if (buffer.GetSize() == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EncryptedBufferTest, ImageBuilderIsStandardCBC) {
    // First block of the published AES-128-CBC example.
    const Bytes block = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                         0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    // Padding is off so that the image is just the IV and one block, 32 bytes; with it a second
    // ciphertext block would follow.
    const Bytes image = EncryptFile(block, kKey, kIV, false);
    ASSERT_EQ(image.size(), 32u);
    EXPECT_EQ(BytesToHex(image.data() + 16, 16), "7649abac8119b246cee98e9b12e9197d");

    CBuffer out;
    // The same block with padding makes 16 + 16 + 16 = 48 bytes. The temporary image lives until
    // the end of the whole expression, so its data is still there when Decrypt runs.
    EXPECT_TRUE(CEncryptedBuffer(EncryptFile(block).data(), 48, true).Decrypt(out, kKey));
    EXPECT_EQ(CipherContents(out), AsString(block));
}

struct CipherCase {
    size_t plainSize;
    // True makes CEncryptedBuffer keep its own copy of the image, false makes it read the caller's
    // memory, which then has to outlive it.
    bool copy;
};

class EncryptedBufferRoundTrip : public testing::TestWithParam<CipherCase> {};

// Plaintext sizes around the block and the 1024-byte step: 1008 bytes make a
// ciphertext of exactly 1024 (one update), 1024 bytes one of 1040 (two).
TEST_P(EncryptedBufferRoundTrip, DecryptsToThePlaintext) {
    const Bytes plain = Plaintext(GetParam().plainSize);
    const Bytes image = EncryptFile(plain);
    const uint32_t cipherSize = static_cast<uint32_t>(image.size() - 16);

    CEncryptedBuffer encrypted(image.data(), static_cast<uint32_t>(image.size()), GetParam().copy);
    EXPECT_EQ(encrypted.GetSize(), image.size());
    CBuffer out;
    ASSERT_TRUE(encrypted.Decrypt(out, kKey));
    EXPECT_EQ(CipherContents(out), AsString(plain));
    // Sized once for the whole plaintext: ciphertext length plus one block.
    EXPECT_EQ(out.GetCapacity(), cipherSize + 16);
    // Writing the plaintext must not move the read position, so a reader starts at its first byte.
    EXPECT_EQ(out.GetPos(), 0u);
}

// Sizes 15, 16 and 17 give ciphertexts of 16, 32 and 32 bytes, because a full last block is
// followed by a block of padding. Around the step, 1007 gives 1008 and 1009 gives 1024.
INSTANTIATE_TEST_SUITE_P(Sizes, EncryptedBufferRoundTrip,
                         testing::Values(CipherCase{0, true}, CipherCase{1, false}, CipherCase{15, true},
                                         CipherCase{16, false}, CipherCase{17, true},
                                         CipherCase{1007, false}, CipherCase{1008, true},
                                         CipherCase{1009, false}, CipherCase{1024, true},
                                         CipherCase{2048, false}, CipherCase{100000, true}),
                         [](const testing::TestParamInfo<CipherCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique; the size makes them so, as in "Plain16Viewed".
                             return "Plain" + std::to_string(info.param.plainSize) +
                                    (info.param.copy ? "Copied" : "Viewed");
                         });

TEST(EncryptedBufferTest, AppendsToExistingContent) {
    const Bytes plain = Plaintext(3000);
    const Bytes image = EncryptFile(plain);
    CBuffer out;
    out.Write("head:", 5);
    ASSERT_TRUE(CEncryptedBuffer(image.data(), static_cast<uint32_t>(image.size()), false).Decrypt(out, kKey));
    EXPECT_EQ(CipherContents(out), "head:" + AsString(plain));
    // The image size serves here as ciphertext plus one spare block, since the IV is also 16 bytes
    // long. With 3000 plain bytes that is 3008 + 16, and the 5 bytes already present come on top.
    EXPECT_GE(out.GetCapacity(), 5u + image.size());
}

// Each failure leaves out empty (size and read position 0), whatever it held.
struct FailureCase {
    // Becomes part of the test's name, so it must be unique and free of spaces.
    const char* name;
    Bytes image;
    // Only a pointer, so it must refer to an array that lives as long as the tests. Null stands
    // for a missing key.
    const uint8_t* key;
};

Bytes WithBadPadding() {
    // A whole-block plaintext ends in a block of sixteen 0x10 bytes; turning
    // its last byte into 0 through the block before makes the padding invalid.
    Bytes image = EncryptFile(Plaintext(32));
    // The image is 16 + 48 = 64 bytes, so this is index 47, the last byte before the final block.
    // CBC combines it by XOR with the decrypted byte 63, giving 0x10 ^ 0x10 = 0, and no valid
    // padding has length 0.
    image[image.size() - 17] ^= 0x10;
    return image;
}

// The image is taken by value, so the caller's bytes keep their length. The cut must not exceed
// the size, or the unsigned subtraction would wrap round.
Bytes Truncated(Bytes image, size_t cut) {
    image.resize(image.size() - cut);
    return image;
}

class EncryptedBufferFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(EncryptedBufferFailure, EmptiesOutAndFails) {
    const FailureCase& c = GetParam();
    // The image sits in a heap block of exactly its size, so a read past it
    // is caught by the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(c.image.empty() ? 1 : c.image.size());
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!c.image.empty()) std::memcpy(exact.get(), c.image.data(), c.image.size());

    CBuffer out;
    out.Write("previous content", 16);
    uint8_t byte = 0;
    // Moves the read position to 1, so the checks for size 0 and position 0 would both fail if
    // Decrypt left the buffer alone.
    ASSERT_EQ(out.Read(&byte, 1), 1u);

    EXPECT_FALSE(
        CEncryptedBuffer(exact.get(), static_cast<uint32_t>(c.image.size()), false).Decrypt(out, c.key));
    EXPECT_EQ(out.GetSize(), 0u);
    EXPECT_EQ(out.GetPos(), 0u);
}

const uint8_t kOtherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// "PartialLastBlock" leaves 1039 ciphertext bytes and "ShortTail" 97, neither a multiple of 16.
// "OnlyIV" has no block that could carry padding. "WrongKey" fails through the padding check,
// which depends on these exact bytes: another key or plaintext could by chance end in valid
// padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptedBufferFailure,
    testing::Values(FailureCase{"Empty", Bytes(), kKey},
                    FailureCase{"OneByte", Bytes(1, 0x42), kKey},
                    FailureCase{"ShorterThanIV", Bytes(kIV, kIV + 15), kKey},
                    FailureCase{"OnlyIV", Bytes(kIV, kIV + 16), kKey},
                    FailureCase{"PartialLastBlock", Truncated(EncryptFile(Plaintext(1030)), 1), kKey},
                    FailureCase{"ShortTail", Truncated(EncryptFile(Plaintext(100)), 15), kKey},
                    FailureCase{"BadPadding", WithBadPadding(), kKey},
                    FailureCase{"WrongKey", EncryptFile(Plaintext(64)), kOtherKey},
                    FailureCase{"MissingKey", EncryptFile(Plaintext(64)), nullptr}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Decrypting in pieces of any size agrees with decrypting the whole image: the same
// plaintext, or a failure for the same images.
bool DecryptInPieces(const Bytes& image, const uint8_t* key, size_t piece, std::string& plain) {
    plain.clear();
    CDecryptStream stream;
    // The size is tested first because Begin takes a full 16-byte IV from the start of the image.
    if (image.size() < 16 || !stream.Begin(key, image.data())) return false;
    // Output comes in blocks, so a piece may release more bytes than it brings: a single byte that
    // completes a block can yield 16. Hence the extra block beyond the piece size.
    std::vector<uint8_t> out(piece + 16);
    uint32_t produced = 0;
    for (size_t at = 16; at < image.size(); at += piece) {
        const size_t length = std::min(piece, image.size() - at);
        if (!stream.Update(image.data() + at, static_cast<uint32_t>(length), out.data(), produced)) return false;
        // The output area is reused by the next piece, so its bytes are taken over at once. After
        // a later failure plain still holds this partial text, and callers must go by the return
        // value.
        plain.append(reinterpret_cast<const char*>(out.data()), produced);
    }
    // Finish gives the last bytes once the padding is known. For an image with only an IV the loop
    // never runs, and this call alone reports the failure.
    if (!stream.Finish(out.data(), produced)) return false;
    plain.append(reinterpret_cast<const char*>(out.data()), produced);
    return true;
}

TEST(DecryptStreamTest, AgreesWithWholeDecryptionForEveryPieceSize) {
    const struct {
        const char* name;
        Bytes image;
        const uint8_t* key;
    } images[] = {
        {"empty plaintext", EncryptFile(Bytes()), kKey},
        {"one byte", EncryptFile(Plaintext(1)), kKey},
        {"one block", EncryptFile(Plaintext(16)), kKey},
        {"odd size", EncryptFile(Plaintext(100003)), kKey},
        {"zeros", EncryptFile(Bytes(70000, 0)), kKey},
        {"only IV", Bytes(kIV, kIV + 16), kKey},
        {"partial last block", Truncated(EncryptFile(Plaintext(1030)), 1), kKey},
        {"bad padding", WithBadPadding(), kKey},
        {"wrong key", EncryptFile(Plaintext(64)), kOtherKey},
    };
    for (const auto& image : images) {
        CBuffer whole;
        const bool wholeOk =
            CEncryptedBuffer(image.image.data(), static_cast<uint32_t>(image.image.size()), false).Decrypt(whole, image.key);
        // These cover pieces below, equal to and just above one block, a large step, and 1 << 20,
        // which exceeds the longest image and so passes it in one call.
        for (const size_t piece : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}, size_t{1} << 20}) {
            std::string plain;
            const bool ok = DecryptInPieces(image.image, image.key, piece, plain);
            EXPECT_EQ(ok, wholeOk) << image.name << ", pieces of " << piece;
            // After a failure the stream's text may be partial while the whole-image buffer is
            // empty, so the contents are comparable only when both succeed.
            if (ok && wholeOk) {
                EXPECT_EQ(plain, CipherContents(whole)) << image.name << ", pieces of " << piece;
            }
        }
    }
    // A stream without a successful Begin must refuse Update and Finish, and Begin must refuse a
    // missing key.
    CDecryptStream unbegun;
    uint8_t out[32];
    uint32_t produced = 0;
    EXPECT_FALSE(unbegun.Update(kIV, 16, out, produced));
    EXPECT_FALSE(unbegun.Finish(out, produced));
    EXPECT_FALSE(unbegun.Begin(nullptr, kIV));
}

TEST(EncryptedBufferTest, WrongIVDamagesOnlyTheFirstBlock) {
    const Bytes plain = Plaintext(48);
    Bytes image = EncryptFile(plain);
    // CBC mixes the IV into the first block only, so this flips the bits of plaintext byte 0.
    // Bytes 16 to 47 and the padding depend on the ciphertext alone, which is why Decrypt still
    // succeeds.
    image[0] ^= 0xFF;
    CBuffer out;
    ASSERT_TRUE(CEncryptedBuffer(image.data(), static_cast<uint32_t>(image.size()), true).Decrypt(out, kKey));
    ASSERT_EQ(out.GetSize(), plain.size());
    EXPECT_NE(out.GetData()[0], plain[0]);
    EXPECT_EQ(std::memcmp(out.GetData() + 16, plain.data() + 16, 32), 0);
}

TEST(EncryptedBufferTest, CopyIsIndependentOfTheSourceAndViewIsNot) {
    const Bytes plain = Plaintext(40);
    Bytes image = EncryptFile(plain);
    CEncryptedBuffer copied(image.data(), static_cast<uint32_t>(image.size()), true);
    CEncryptedBuffer viewed(image.data(), static_cast<uint32_t>(image.size()), false);
    // Done after both objects exist, so only the view sees it. The change garbles plaintext block
    // 0 and one bit of block 1; the padding sits in block 2, so decrypting the view still succeeds
    // and the contents tell the two apart.
    image[16] ^= 0x01;  // damages the first plaintext block

    CBuffer fromCopy, fromView;
    ASSERT_TRUE(copied.Decrypt(fromCopy, kKey));
    ASSERT_TRUE(viewed.Decrypt(fromView, kKey));
    EXPECT_EQ(CipherContents(fromCopy), AsString(plain));
    EXPECT_NE(CipherContents(fromView), AsString(plain));
}

// The updater replaces a download's bytes by their plaintext; a view over the
// very buffer that receives the plaintext must survive that buffer growing.
TEST(EncryptedBufferTest, DecryptsIntoTheBufferItViews) {
    const Bytes plain = Plaintext(5000);
    const Bytes image = EncryptFile(plain);
    CBuffer download;
    download.Write(image.data(), static_cast<uint32_t>(image.size()));

    CEncryptedBuffer encrypted(download.GetData(), download.GetSize(), false);
    ASSERT_TRUE(encrypted.Decrypt(download, kKey));
    // The plaintext goes behind the image and does not overwrite it: 5024 image bytes, then 5000
    // plain bytes. A caller that wants the plaintext alone has to drop the front part.
    EXPECT_EQ(CipherContents(download), AsString(image) + AsString(plain));
}

TEST(EncryptedBufferTest, DecryptBufferTakesIVAndCiphertextApart) {
    const Bytes plain = Plaintext(1500);
    const Bytes image = EncryptFile(plain);
    CBuffer out;
    // The length counts the ciphertext alone, here 1504 bytes for 1500 of plaintext, without the
    // IV.
    ASSERT_TRUE(DecryptBuffer(image.data(), image.data() + 16, static_cast<uint32_t>(image.size() - 16), out, kKey));
    EXPECT_EQ(CipherContents(out), AsString(plain));

    CBuffer refused;
    refused.Write("x", 1);
    EXPECT_FALSE(DecryptBuffer(nullptr, image.data() + 16, 32, refused, kKey));
    EXPECT_EQ(refused.GetSize(), 0u);
    // The refused call before has emptied the buffer, so it needs content again for the next check
    // to prove anything.
    refused.Write("x", 1);
    EXPECT_FALSE(DecryptBuffer(image.data(), nullptr, 32, refused, kKey));
    EXPECT_EQ(refused.GetSize(), 0u);
}

// A null pointer overrides the stated length of 100 in both modes. The image then has size 0, too
// short for an IV, so decrypting it fails.
TEST(EncryptedBufferTest, MissingDataIsAnEmptyImage) {
    CEncryptedBuffer copied(nullptr, 100, true);
    CEncryptedBuffer viewed(nullptr, 100, false);
    EXPECT_EQ(copied.GetSize(), 0u);
    EXPECT_EQ(viewed.GetSize(), 0u);
    CBuffer out;
    EXPECT_FALSE(viewed.Decrypt(out, kKey));
}

}  // namespace

namespace {

// Files made by the openssl command, as a publisher's tooling makes them: the IV
// is written in front of the command's AES-128-CBC output.
Bytes EncryptWithOpenSSLCommand(const Bytes& plain, const std::string& keyHex, const std::string& dir) {
    // The file names are fixed, so each call overwrites the files of the one before in the same
    // folder.
    const std::string plainPath = dir + "/plain";
    const std::string cipherPath = dir + "/cipher";
    FILE* file = std::fopen(plainPath.c_str(), "wb");
    // Each failure in here returns empty bytes, which the caller's check for at least 32 bytes
    // turns into a test failure.
    if (file == nullptr) return Bytes();
    if (!plain.empty()) std::fwrite(plain.data(), 1, plain.size(), file);
    std::fclose(file);
    // The paths stand in single quotes for the shell, so the folder name must not contain one.
    const std::string command = "openssl enc -aes-128-cbc -K " + keyHex + " -iv " + BytesToHex(kIV, 16) + " -in '" +
                                plainPath + "' -out '" + cipherPath + "'";
    if (std::system(command.c_str()) != 0) return Bytes();
    // Given a raw key and IV, the command writes bare ciphertext, so the IV has to be put in front
    // to form an image.
    Bytes image(kIV, kIV + 16);
    file = std::fopen(cipherPath.c_str(), "rb");
    if (file == nullptr) return Bytes();
    uint8_t chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) image.insert(image.end(), chunk, chunk + got);
    std::fclose(file);
    return image;
}

TEST(EncryptedBufferTest, DecryptsFilesMadeByTheOpenSSLCommand) {
    // A writable array is needed because mkdtemp replaces the X characters in place with the name
    // it creates.
    char pattern[] = "/tmp/encrypted_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string keyHex = BytesToHex(kKey, 16);
    for (const size_t size : {0u, 15u, 16u, 1024u, 1025u}) {
        SCOPED_TRACE(size);
        const Bytes plain = Plaintext(size);
        const Bytes image = EncryptWithOpenSSLCommand(plain, keyHex, dir);
        // Even empty plaintext gives the IV plus one block of padding, so 32 bytes is the least a
        // successful run can return.
        ASSERT_GE(image.size(), 32u) << "the openssl command failed";
        CBuffer out;
        ASSERT_TRUE(CEncryptedBuffer(image.data(), static_cast<uint32_t>(image.size()), false).Decrypt(out, kKey));
        EXPECT_EQ(CipherContents(out), AsString(plain));

        // A file made with another key never decrypts to the plaintext; almost
        // always its padding fails, and then the output is left empty.
        const Bytes other = EncryptWithOpenSSLCommand(plain, "00112233445566778899aabbccddeeff", dir);
        ASSERT_GE(other.size(), 32u);
        CBuffer wrong;
        // Failure cannot be demanded here: a wrong key yields noise, and noise ending in 0x01
        // already counts as valid padding, roughly one time in 256. Either result is accepted,
        // each with its own check.
        if (!CEncryptedBuffer(other.data(), static_cast<uint32_t>(other.size()), false).Decrypt(wrong, kKey)) {
            EXPECT_EQ(wrong.GetSize(), 0u);
        } else {
            EXPECT_NE(CipherContents(wrong), AsString(plain));
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
