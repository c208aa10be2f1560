#pragma once

// Pictures and fonts read from files of the framework's file system.

#include <cstdint>
#include <memory>

class CBitmap;
class CPath;
class CTypeface;

// Pictures larger than this on either side are refused before they are decoded.
inline constexpr int32_t kMaxPictureSide = 16384;

// Reads the file whole and decodes it (PNG) into bitmap; false, with bitmap empty, when
// the file is missing, is no picture, or is too large.
bool LoadImageFromFile(const CPath& path, CBitmap& bitmap);
// Decodes PNG bytes; the same checks.
bool DecodeImage(const uint8_t* data, size_t size, CBitmap& bitmap);
// A typeface made from the file's bytes; null when the file is missing or no font.
std::shared_ptr<CTypeface> LoadTypefaceFromFile(const CPath& path);
