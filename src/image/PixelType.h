#pragma once
// The pixel layouts of an Image and every fact that derives from the layout,
// kept in one descriptor table.

#include <cstdint>

#include "image/Pixel.h"

namespace mh {

// Families are told apart by code range: grey 100..121, Y'CbCr 200..263,
// RGB 400..442. Byte layouts are documented beside the accessors.
enum PixelType : int32_t {
  Undefined = 0,
  Grey8 = 100,
  GreyAlpha8 = 101,
  Grey10 = 110,
  Grey16 = 120,
  GreyAlpha16 = 121,
  CbYCrY8 = 200,
  CrYCb8 = 210,
  CbYCrA8 = 220,
  CbYCrY10Packed = 230,
  CbYCr10Packed = 240,
  CbYCrY10 = 250,
  CbYCrY12 = 251,
  CbYCrY14 = 252,
  CbYCrY16 = 253,
  YCbCr10 = 260,
  YCbCr12 = 261,
  YCbCr14 = 262,
  YCbCr16 = 263,
  BGR8 = 400,
  RGB8 = 401,
  BGRA8 = 410,
  ARGB8 = 411,
  RGBA8 = 412,
  RGB10Packed = 421,
  RGB16 = 431,
  ARGB16 = 441,
  RGBA16 = 442,
};

// Four-character codes packed most significant byte first.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

enum class CodeRange : uint8_t {
  Zero,   // every range pair 0..0 (Undefined)
  Full,   // every range pair 0..maxValue
  Video,  // luma 16k..235k, chroma 16k..240k, alpha 16k..235k, k = 2^(bitDepth-8)
};

struct PixelTypeInfo {
  PixelType type;
  const char* name;
  int32_t bytesPerPixel;  // pair size for CbYCrY10..16; 3 (unused) for CbYCrY10Packed
  int32_t bitDepth;
  CodeRange range;
  ColorModel colorModel;
  int32_t matrix;            // initial YCbCrMatrix code
  uint32_t halfWidthChroma;  // applied by SetType only for Y'CbCr types
  int32_t tailPadding;       // bytes after the last row that wide kernel stores spill into
  bool hasAlpha;
  uint32_t platformFormat;   // CoreVideo-style format code, 0 when the layout has none
};

// Every listed layout, in code order.
inline constexpr PixelTypeInfo kPixelTypes[] = {
    // type            name              bpp depth range             model                   mx hwc tail alpha platform
    {Undefined,      "Undefined",      0, 0,  CodeRange::Zero,  ColorModel::None,      0, 0, 0, false, 0},
    {Grey8,          "Grey8",          1, 8,  CodeRange::Full,  ColorModel::Grey,      0, 0, 0, false, 0},
    {GreyAlpha8,     "GreyAlpha8",     2, 8,  CodeRange::Full,  ColorModel::Grey,      0, 0, 0, true,  0},
    {Grey10,         "Grey10",         2, 10, CodeRange::Full,  ColorModel::Grey,      0, 0, 2, false, 0},
    {Grey16,         "Grey16",         2, 16, CodeRange::Full,  ColorModel::Grey,      0, 0, 2, false, FourCC("b16g")},
    {GreyAlpha16,    "GreyAlpha16",    4, 16, CodeRange::Full,  ColorModel::Grey,      0, 0, 0, true,  FourCC("b32a")},
    {CbYCrY8,        "CbYCrY8",        2, 8,  CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("2vuy")},
    {CrYCb8,         "CrYCb8",         3, 8,  CodeRange::Video, ColorModel::YCbCr709,  2, 0, 1, false, FourCC("v308")},
    {CbYCrA8,        "CbYCrA8",        4, 8,  CodeRange::Video, ColorModel::YCbCr709,  2, 0, 0, true,  FourCC("v408")},
    {CbYCrY10Packed, "CbYCrY10Packed", 3, 10, CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("v210")},
    {CbYCr10Packed,  "CbYCr10Packed",  4, 10, CodeRange::Video, ColorModel::YCbCr709,  2, 0, 0, false, FourCC("v410")},
    {CbYCrY10,       "CbYCrY10",       8, 10, CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("v216")},
    {CbYCrY12,       "CbYCrY12",       8, 12, CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("v216")},
    {CbYCrY14,       "CbYCrY14",       8, 14, CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("v216")},
    {CbYCrY16,       "CbYCrY16",       8, 16, CodeRange::Video, ColorModel::YCbCr709,  2, 1, 0, false, FourCC("v216")},
    {YCbCr10,        "YCbCr10",        6, 10, CodeRange::Video, ColorModel::YCbCr709,  2, 0, 2, false, 0},
    {YCbCr12,        "YCbCr12",        6, 12, CodeRange::Video, ColorModel::YCbCr709,  2, 0, 2, false, 0},
    {YCbCr14,        "YCbCr14",        6, 14, CodeRange::Video, ColorModel::YCbCr709,  2, 0, 2, false, 0},
    {YCbCr16,        "YCbCr16",        6, 16, CodeRange::Video, ColorModel::YCbCr709,  2, 0, 2, false, 0},
    {BGR8,           "BGR8",           3, 8,  CodeRange::Full,  ColorModel::RGB,       0, 0, 1, false, FourCC("24BG")},
    {RGB8,           "RGB8",           3, 8,  CodeRange::Full,  ColorModel::RGB,       0, 0, 1, false, 24},
    {BGRA8,          "BGRA8",          4, 8,  CodeRange::Full,  ColorModel::RGB,       0, 0, 0, true,  FourCC("BGRA")},
    {ARGB8,          "ARGB8",          4, 8,  CodeRange::Full,  ColorModel::RGB,       0, 0, 0, true,  32},
    {RGBA8,          "RGBA8",          4, 8,  CodeRange::Full,  ColorModel::RGB,       0, 0, 0, true,  FourCC("RGBA")},
    {RGB10Packed,    "RGB10Packed",    4, 10, CodeRange::Full,  ColorModel::RGB,       0, 0, 0, false, 0},
    {RGB16,          "RGB16",          6, 16, CodeRange::Full,  ColorModel::RGB,       0, 0, 2, false, FourCC("b48r")},
    {ARGB16,         "ARGB16",         8, 16, CodeRange::Full,  ColorModel::RGB,       0, 0, 0, true,  FourCC("b64a")},
    {RGBA16,         "RGBA16",         8, 16, CodeRange::Full,  ColorModel::RGB,       0, 0, 0, true,  0},
};

// The descriptor of a listed layout, or nullptr for a code the table lacks.
const PixelTypeInfo* FindPixelType(PixelType type);

// The listed layout whose platform format code is `format` (the first one for
// 'v216', whose depth comes from elsewhere), or nullptr.
const PixelTypeInfo* FindPixelTypeByPlatformFormat(uint32_t format);

constexpr bool IsGrey(PixelType t) { return t >= 100 && t <= 121; }
constexpr bool IsYCbCr(PixelType t) { return t >= 200 && t <= 263; }
constexpr bool IsRgb(PixelType t) { return t >= 400 && t <= 442; }

// The model of a Y'CbCr pixel as the readers and the background give it: 1 is
// Rec. 601, 2 Rec. 709, and every other matrix code SMPTE 240M.
constexpr ColorModel YCbCrModelFor(int32_t matrix) {
  if (matrix == 1) return ColorModel::YCbCr601;
  if (matrix == 2) return ColorModel::YCbCr709;
  return ColorModel::YCbCr240M;
}

}  // namespace mh
