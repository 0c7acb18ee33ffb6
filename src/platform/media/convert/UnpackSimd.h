#pragma once
// Vector paths of the two unpackers on the hot path of every write: 'v210'
// into 10-bit 4:2:2 planes (ProRes, every 10-bit codec) and '2vuy' into 8-bit
// 4:2:2 or 4:2:0 planes (H.264). Their scalar loops spend their time moving
// single fields; byte shuffles move a group at a time. x86 only: 'v210' with
// SSSE3 or AVX2 chosen at run time, '2vuy' with SSE2, which every x86-64 has.
//
// Each does the leading part of one row and returns how many pixels it did
// (0 where there is no vector unit); the caller's scalar loop does the rest.
// None reads a byte past the row's minimal length or writes a sample past
// the row's width.

#include <cstdint>

#include "platform/media/convert/V210Simd.h"

namespace mh::media {

// Whole six-pixel groups of a 'v210' row of `width` pixels into 10-bit
// little-endian planes (Y; Cb and Cr at half width). Returns a multiple of 6.
int UnpackV210Vector(const uint8_t* in, int width, uint8_t* y, uint8_t* cb, uint8_t* cr);
// The same with a given instruction set, so that each can be checked on a
// machine that has the best; -1 when the processor lacks it.
int UnpackV210With(VectorUnit unit, const uint8_t* in, int width, uint8_t* y, uint8_t* cb,
                   uint8_t* cr);

// Pairs of a '2vuy' row into 8-bit planes (Y; Cb and Cr at half width).
// Returns an even number.
int UnpackTwoVuyVector(const uint8_t* in, int width, uint8_t* y, uint8_t* cb, uint8_t* cr);
// Pairs of two '2vuy' rows into 8-bit 4:2:0: both rows' luma and one chroma
// row, each sample the average of the two rows' rounded up. Returns an even
// number.
int UnpackTwoVuyPairVector(const uint8_t* in0, const uint8_t* in1, int width, uint8_t* y0,
                           uint8_t* y1, uint8_t* cb, uint8_t* cr);

}  // namespace mh::media
