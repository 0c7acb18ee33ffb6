#pragma once
// Vertical chroma interpolation of 4:2:0 pictures for the layouts that carry
// chroma on every row. Each picture row blends the two chroma rows around it
// by where the chroma samples sit (the stream's chroma location; within each
// field for interlaced pictures), as libswscale's bilinear filter does, so a
// diagonal colour edge comes out as a slope instead of stair steps. Done
// here, not by libswscale, because libswscale converts such frames whole on
// one thread; these rows spread over the row workers and run in vector
// registers (SSE2, or AVX2 chosen at run time).

#include <cstdint>
#include <vector>

namespace mh::media {

// The chroma of one picture row: (8 - weight) / 8 of chroma row `above`
// plus weight / 8 of chroma row `below` (weight 0: row `above` as it is).
struct ChromaRowSource {
  int above = 0;
  int below = 0;
  int weight = 0;  // 0..7, eighths
};

// For each of `height` picture rows of a picture with `chromaRows` chroma
// rows: where its chroma comes from. `chromaPosition` is the vertical place
// of chroma row 0 below the centre of picture row 0, in 1/256 of a row (128:
// midway between rows 0 and 1, MPEG-2 and H.264's default; 0: on row 0, as
// BT.2020 HEVC streams say). With `fields`, the even and the odd rows are two
// pictures of their own, each with every other chroma row, sited as the two
// fields of that frame siting (128 puts them 1/4 and 3/4 of a field row down).
std::vector<ChromaRowSource> ChromaRowsFor(int height, int chromaRows, int chromaPosition,
                                           bool fields);

// out[i] = (a[i] * (8 - weight) + b[i] * weight + 4) >> 3 for `count` samples.
void BlendChromaRows8(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out);
// The same for samples of `bits` bits (at most 16) in native 16-bit words.
void BlendChromaRows16(const uint16_t* a, const uint16_t* b, int weight, int count, int bits,
                       uint16_t* out);

}  // namespace mh::media
