#pragma once
// The 'v210' row packer's vector path (x86 with SSSE3 or AVX2, chosen at run
// time). Packing is on the path of every 10-bit frame read and the scalar loop
// spends its time moving 16-bit fields into place, which byte shuffles do a
// group or two at a time: it halves the conversion's cost. libswscale has no
// 'v210' output, and libavcodec's 'v210' encoder packs a whole frame on one
// thread into a packet of its own, to be copied into the surface after.

#include <cstdint>

namespace mh::media {

// Packs the leading whole six-pixel groups of a row of `width` pixels from
// little-endian 10-bit planes (Y, and Cb and Cr at half width) into `out`,
// 16 bytes a group, each field masked to 10 bits. Returns how many pixels it
// packed: a multiple of 6, 0 without a vector unit; the caller packs the rest.
// Reads no further than `width` luma and (width + 1) / 2 chroma samples.
int PackV210Vector(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, uint8_t* out);

// The same with a given instruction set, so that each can be checked on a
// machine that has the best; -1 when the processor lacks it.
enum class VectorUnit { kSsse3, kAvx2 };
int PackV210With(VectorUnit unit, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 int width, uint8_t* out);

}  // namespace mh::media
