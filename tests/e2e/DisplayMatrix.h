#pragma once
// Gives a movie ffmpeg made the display matrix a phone writes: the command
// of this FFmpeg has no option that sets one.

#include <string>
#include <vector>

#include "media/BoxTree.h"

namespace mh::testing {

// Writes a display matrix (a, b, c, d in 16.16, as x' = a x + c y + tx) into
// the video track's header, with the translation that keeps the picture in
// place.
inline bool SetDisplayMatrix(const std::string& in, const std::string& out, int32_t a, int32_t b,
                             int32_t c, int32_t d, int width, int height) {
  auto movie = media::test::MovieFile::Load(in);
  if (!movie) return false;
  media::test::Box* track = movie->Track(media::test::Type("vide"));
  media::test::Box* tkhd = track ? track->Child(media::test::Type("tkhd")) : nullptr;
  if (!tkhd || tkhd->head.size() < 84 || tkhd->head[0] != 0) return false;
  const int32_t tx = (a < 0 || c < 0) ? (a < 0 ? width : height) << 16 : 0;
  const int32_t ty = (b < 0 || d < 0) ? (d < 0 ? height : width) << 16 : 0;
  const int32_t m[9] = {a, b, 0, c, d, 0, tx, ty, 1 << 30};
  std::vector<uint8_t> bytes;
  for (int32_t v : m) media::test::PutU32(bytes, uint32_t(v));
  std::copy(bytes.begin(), bytes.end(), tkhd->head.begin() + 40);
  return movie->Save(out);
}

}  // namespace mh::testing
