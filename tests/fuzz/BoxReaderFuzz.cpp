// libFuzzer target: the box reader over any bytes, as a whole movie file, then
// what the frame reader asks of what it read: the display order of each track
// and the crop of its clean aperture.
//
// Seeds (corpus/box_reader/) are the files of small movies ffmpeg made, their
// media data emptied: H.264 with B-frames and edit lists, ProRes with 'fiel',
// 'colr' and 'clap', audio tracks, version 1 boxes, a fragmented movie.

#include <cstddef>
#include <cstdint>

#include "platform/media/boxes/BoxReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mh::media;
  const std::optional<MovieBoxes> movie = ReadMovieBoxes(data, size);
  if (!movie) return 0;
  for (const TrackBoxes& track : movie->tracks) {
    // The frame reader orders only tables that libavformat's index of the same
    // file agrees with. Tables of up to ten million samples are fine for it
    // (bench_open measures them) but would make every run here a measure of
    // the allocator; the logic is the same at 65,536.
    const size_t samples = track.sampleCount ? track.sampleCount : track.durations.size();
    if (samples <= (size_t{1} << 16)) {
      int64_t end = 0;
      DisplayOrder(track, movie->movieTimeScale, &end);
    }
    if (track.clap) {
      for (const auto& [w, h] : {std::pair{64, 48}, std::pair{1920, 1080}, std::pair{1, 1}}) {
        if (const auto crop = CropForAperture(*track.clap, w, h)) {
          if (crop->left < 0 || crop->top < 0 || crop->right < 0 || crop->bottom < 0 ||
              crop->left + crop->right >= w || crop->top + crop->bottom >= h)
            __builtin_trap();  // a crop leaves a part of the picture
        }
      }
    }
  }
  return 0;
}
