#pragma once
// Chroma resampling between 4:2:2 and 4:4:4 Y'CbCr layouts, and code-range
// remapping between Y'CbCr layouts of the same chroma structure.
//
// The four 8/16-bit kernels first give the destination the source's size
// (reallocating with the destination's own type when the size differs or the
// storage cannot hold it) and take over the source's matrix, colour model and
// ranges. UpsampleChroma10Packed and RemapRanges leave the destination's
// description alone. Layouts are trusted: callers pick the kernel by layout.
// A kernel finds either image's rows too short for its width does nothing.

#include "image/Image.h"

namespace mh {

// CbYCrY8 -> CbYCrA8 (alpha byte = source alphaHigh) or CrYCb8.
void UpsampleChroma8(const Image& src, Image& dst);
// CbYCrY10..16 -> YCbCr10..16 of the same depth.
void UpsampleChroma16(const Image& src, Image& dst);
// CbYCrY10Packed -> any 4:4:4 Y'CbCr layout, written through SetPixel.
void UpsampleChroma10Packed(const Image& src, Image& dst);
// CbYCrA8 or CrYCb8 -> CbYCrY8.
void DownsampleChroma8(const Image& src, Image& dst);
// YCbCr10..16 -> CbYCrY10..16 of the same depth.
void DownsampleChroma16(const Image& src, Image& dst);
// Any Y'CbCr layout -> one with the same chroma structure, mapping each
// channel's range onto the destination's, over the source's area.
void RemapRanges(const Image& src, Image& dst);

// Mean of two chroma codes, a .5 rounded toward `neutral`.
int32_t RoundTowardNeutral(int32_t a, int32_t b, float neutral);

}  // namespace mh
