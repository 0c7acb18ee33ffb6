#pragma once
// 4:4:4 Y'CbCr (10 or 12 bits, with or without alpha) straight into 'b64a'
// rows (big-endian 16-bit A R G B), with libswscale's own integer arithmetic
// for that conversion: the same bytes swscale into 16-bit planar RGB plus
// the 'b64a' packer give. swscale takes its generic accurate-rounding path
// for it, a dozen milliseconds of CPU per 1080p frame; ProRes 4444, the
// layout hosts read most with alpha, decodes to exactly this.
//
// The arithmetic, as libswscale does it for an unscaled conversion (filters
// of one tap, 1 << 14 across and 1 << 12 down): a code c of d bits becomes
// c << (17 - d) once the horizontal and the vertical pass are done, chroma
// less half its range; then
//   Y' = (Y - yOffset) * yCoeff + 2^13 - 2^29
//   R = clip16(((Y' + V * v2r) >> 14) + 2^15), G likewise with
//   V * v2g + U * u2g, B with U * u2b,
// and alpha a << (16 - d). Without alpha the frame is opaque (0xFFFF). The
// coefficients come from swscale's own tables for the matrix
// (sws_getCoefficients) through the formula of its Y'CbCr-to-RGB set-up.
// Every product is small enough for 16-bit factors, so the vector paths
// multiply pairs of codes by pairs of coefficients and shift the sums.

#include <cstdint>
#include <optional>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/convert/V210Simd.h"

namespace mh::media {

// The layouts the kernel takes: planar 4:4:4 Y'CbCr in native little-endian
// words, each with its depth and whether it carries alpha. Nothing else
// names them.
struct B64aSource {
  AVPixelFormat format;
  int depth;
  bool alpha;
};
const B64aSource* B64aSourceFor(AVPixelFormat format);

// swscale's fixed-point conversion for one source layout, matrix and range.
struct B64aConversion {
  int depth = 0;
  bool alpha = false;
  int16_t lumaOffset = 0;  // in codes of the source depth
  int16_t yCoeff = 0, v2r = 0, v2g = 0, u2g = 0, u2b = 0;
};

// For `format` (when the kernel takes it) through swscale's colour space
// `swsColorspace` (SWS_CS_*) from full- or video-range codes; nullopt
// otherwise: those go through swscale itself.
std::optional<B64aConversion> B64aConversionFor(AVPixelFormat format, int swsColorspace,
                                                bool fullRange);

// One row of `width` pixels from the planes' rows (alpha null without it)
// into `out`, 8 bytes a pixel; bytes past them are the caller's. Codes are
// taken to lie within the source depth, as decoders give them.
void ConvertB64aRow(const B64aConversion& c, const uint16_t* y, const uint16_t* cb,
                    const uint16_t* cr, const uint16_t* a, int width, uint8_t* out);

// The leading pixels of the same row with a given instruction set (kSsse3:
// the 128-bit path), so that each can be checked on a machine that has the
// best. Returns how many pixels it wrote, -1 when the processor lacks it.
int ConvertB64aRowWith(VectorUnit unit, const B64aConversion& c, const uint16_t* y,
                       const uint16_t* cb, const uint16_t* cr, const uint16_t* a, int width,
                       uint8_t* out);

}  // namespace mh::media
