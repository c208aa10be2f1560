/*
 * Checks how PremultipliedPixels turns the RGBA bytes of a drag picture into 32-bit pixels with
 * alpha on top, and which records it turns down. One test compares a table of hand-worked colours;
 * the other expects an empty result for records that hold no whole picture.
 */
#include "ui/drag_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DragImageTest, PixelsArePremultipliedRoundingDown) {
    struct Case {
        uint8_t rgba[4];
        uint32_t argb;
    };
    // In the fifth case even the largest colour, 30 × 1 / 255, rounds down to 0, so only the alpha
    // byte is left.
    const std::vector<Case> cases = {
        {{255, 255, 255, 255}, 0xFFFFFFFF},  // opaque stays
        {{255, 0, 0, 128}, 0x80800000},      // 255 × 128 / 255
        {{200, 100, 50, 0}, 0x00000000},     // transparent is black
        {{1, 254, 128, 254}, 0xFE00FD7F},    // 1 × 254 / 255 = 0, 254 × 254 / 255 = 253, 128 × 254 / 255 = 127
        {{10, 20, 30, 1}, 0x01000000},
        {{0, 0, 0, 255}, 0xFF000000},
    };
    std::vector<uint8_t> bytes;
    for (const Case& c : cases) bytes.insert(bytes.end(), c.rgba, c.rgba + 4);
    // The six cases are laid out as a picture of 2 by 3; another case needs other sides as well.
    const SDragImageRecord record{bytes.data(), static_cast<uint32_t>(bytes.size()), 2, 3};
    const std::vector<uint32_t> pixels = PremultipliedPixels(record);
    ASSERT_EQ(pixels.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pixels[i], cases[i].argb) << i;
}

TEST(DragImageTest, RecordsWithoutAWholePictureGiveNone) {
    std::vector<uint8_t> bytes(4 * 4 * 4, 0x80);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // The last record claims 0xFFFFFFFF bytes over a buffer of 64, so the limit on a side has to
    // refuse it before any pixel is read.
    const std::vector<SDragImageRecord> refused = {
        {nullptr, size, 4, 4},       // no pixels
        {bytes.data(), size, 0, 4},  // no rows
        {bytes.data(), size, 4, -1},
        {bytes.data(), size - 1, 4, 4},  // a byte short
        {bytes.data(), size, 5, 4},      // more rows than bytes
        {bytes.data(), 0xFFFFFFFF, kMaxDragImageSide + 1, 1},
    };
    for (const SDragImageRecord& record : refused) {
        EXPECT_TRUE(PremultipliedPixels(record).empty()) << record.width << "x" << record.height;
    }
    EXPECT_EQ(PremultipliedPixels({bytes.data(), size, 4, 4}).size(), 16u);
    EXPECT_EQ(PremultipliedPixels({bytes.data(), size, 2, 8}).size(), 16u);  // extra bytes are not read
    EXPECT_EQ(PremultipliedPixels({bytes.data(), size, 1, 3}).size(), 3u);
}

}  // namespace
