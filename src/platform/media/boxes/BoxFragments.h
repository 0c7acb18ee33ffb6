#pragma once
// The samples of a fragmented movie: a movie box that declares its tracks
// ('mvex' with one 'trex' of defaults per track), then movie fragments
// ('moof': per track a 'traf' with 'tfhd', 'tfdt' and 'trun' boxes) each
// followed by the media data they describe. A movie being written is such a
// file until it is finished, and one whose writer died stays one; these read
// what the fragments hold, so that it is read as well as a finished movie.

#include <cstdint>
#include <vector>

#include "platform/media/boxes/BoxReader.h"

namespace mh::media {

struct FragmentSample {
  uint64_t offset = 0;  // of its data, in the file
  uint32_t size = 0;
  uint32_t duration = 0;            // media time scale
  int32_t compositionOffset = 0;    // composition time minus decode time
  bool sync = false;
};

struct TrackFragments {
  uint32_t trackId = 0;
  // Decode time of the first sample ('tfdt' of the first fragment, 0 without).
  int64_t firstDecodeTime = 0;
  // In decode order. Where a later fragment's 'tfdt' lies past the end of the
  // samples before it, the last of them lasts up to it.
  std::vector<FragmentSample> samples;
};

// Reads every top-level 'moof' of a file of `fileSize` bytes for the tracks of
// `movie` (which must be fragmented). The walk stops at the first box that is
// cut off or damaged: a writer that died leaves its last fragment unfinished.
// Samples whose data does not lie wholly in the file are left out, and so is
// everything after them in that track. At most ten million samples in all,
// and twice as many top-level boxes walked.
std::vector<TrackFragments> ReadFragments(const ReadAt& read, uint64_t fileSize,
                                          const MovieBoxes& movie);

// Appends the fragments' samples to the video tracks' tables (durations,
// composition offsets, sync samples, count) and their durations to every
// track's media duration, as if the movie box held them. A first decode time
// other than 0 is folded into the composition offsets, since the tables
// start decoding at 0.
void AddFragmentTiming(MovieBoxes& movie, const std::vector<TrackFragments>& fragments);

}  // namespace mh::media
