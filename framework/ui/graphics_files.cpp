/*
 * Loads pictures and typefaces by reading a whole file into memory and handing its bytes to a
 * decoder. A picture first has its PNG signature and header size checked, and only then does cairo
 * pull the same bytes through a read callback. The callback's cursor lives on the decoding
 * function's stack, so no state outlasts a call.
 */
#include "ui/graphics_files.h"

#include <cairo.h>

#include <cstring>
#include <vector>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/streams/c_buffer.h"
#include "ui/c_bitmap.h"
#include "ui/c_typeface.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Where cairo's PNG reader takes its bytes from.
struct SMemoryReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

// Cairo asks for the stream in pieces and needs exactly length bytes or an error each time. The
// subtraction cannot wrap, because offset never passes size.
cairo_status_t ReadFromMemory(void* closure, unsigned char* out, unsigned int length) {
    auto* reader = static_cast<SMemoryReader*>(closure);
    if (reader->size - reader->offset < length) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

uint32_t ReadBigEndian32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

bool ReadFileBytes(const CPath& path, CBuffer& out) {
    CBinaryFile file(path, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    file.ReadAll(out);
    return true;
}

}  // namespace

bool DecodeImage(const uint8_t* data, size_t size, CBitmap& bitmap) {
    // Emptied first, so that no refusal below leaves an earlier picture in place.
    bitmap.Reset();
    // The header's size is checked before the decoder allocates anything for it.
    if (data == nullptr || size < 24 || std::memcmp(data, kPngSignature, 8) != 0 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    // The signature takes 8 bytes, the chunk length 4 and the IHDR tag 4, so width starts at 16
    // and height at 20; the 24-byte minimum covers both reads.
    const uint32_t width = ReadBigEndian32(data + 16);
    const uint32_t height = ReadBigEndian32(data + 20);
    // The comparison is unsigned, so a stored 0x80000000 counts as too large and not as negative.
    if (width == 0 || height == 0 || width > static_cast<uint32_t>(kMaxPictureSide) ||
        height > static_cast<uint32_t>(kMaxPictureSide)) {
        return false;
    }
    SMemoryReader reader{data, size, 0};
    CBitmap decoded(cairo_image_surface_create_from_png_stream(ReadFromMemory, &reader));
    if (decoded.IsEmpty()) {
        return false;
    }
    bitmap = std::move(decoded);
    return true;
}

bool LoadImageFromFile(const CPath& path, CBitmap& bitmap) {
    CBuffer bytes;
    if (!ReadFileBytes(path, bytes)) {
        bitmap.Reset();
        return false;
    }
    return DecodeImage(bytes.GetData(), bytes.GetSize(), bitmap);
}

std::shared_ptr<CTypeface> LoadTypefaceFromFile(const CPath& path) {
    CBuffer bytes;
    // An empty file stops here, so the typeface is built from at least one byte.
    if (!ReadFileBytes(path, bytes) || bytes.GetSize() == 0) {
        return nullptr;
    }
    return CTypeface::FromMemory(std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + bytes.GetSize()));
}
