#pragma once
// A small reader of the QuickTime / ISO base media box tree (.mov, .mp4, .m4v).
// It reads only the movie box ('moov') and what lies in it: the movie header's
// time scale, and per track its header, edit list, media header, handler,
// first sample description (with the 'fiel', 'sgbt', 'colr', 'clap'
// extensions) and the sample tables that give timing ('stts', 'ctts', 'stss',
// 'stsz'). Media data is never read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mh::media {

struct EditEntry {
  int64_t segmentDuration = 0;  // movie time scale
  int64_t mediaTime = -1;       // media time scale; -1 is an empty edit
  int32_t mediaRate = 0x10000;  // 16.16
};

struct CleanAperture {
  int32_t widthN = 0, widthD = 1, heightN = 0, heightD = 1;
  int32_t horizOffN = 0, horizOffD = 1, vertOffN = 0, vertOffD = 1;
};

// What is cut off a picture's edges to leave its clean aperture, in pixels.
struct ApertureCrop {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The crop that leaves the clean aperture of a picture of width x height, or
// nothing when the aperture is all of it or not a part of it (sizes rounded to
// whole pixels). The aperture is centred on the picture and moved by its
// offsets.
std::optional<ApertureCrop> CropForAperture(const CleanAperture& aperture, int width, int height);

struct TrackBoxes {
  uint32_t trackId = 0;
  bool enabled = false;        // 'tkhd' flag 1
  uint32_t handler = 0;        // 'hdlr' component subtype: 'vide', 'soun', ...
  uint32_t mediaTimeScale = 0;
  uint64_t mediaDuration = 0;  // 'mdhd', media time scale
  uint32_t sampleFormat = 0;   // first sample description's format
  uint32_t sampleDescriptions = 0;

  bool hasFiel = false;
  int fielCount = 0, fielDetail = 0;
  int significantBits = 0;     // 'sgbt'; 0 when absent
  bool hasColor = false;       // 'colr' of type 'nclc' or 'nclx'
  int colorPrimaries = 0, colorTransfer = 0, colorMatrix = 0;
  bool colorFullRange = false; // 'nclx' full range flag
  std::optional<CleanAperture> clap;

  // Sample tables of a video track, one entry per sample in decode order, at
  // most `sampleCount` of them and ten million (more is taken as damage).
  // Empty for other tracks.
  std::vector<uint32_t> durations;            // from 'stts'
  std::vector<int32_t> compositionOffsets;    // from 'ctts' (empty when absent)
  std::vector<uint32_t> syncSamples;          // 1-based numbers from 'stss'
  bool hasSyncTable = false;                  // without 'stss' every sample is a sync sample
  uint32_t sampleCount = 0;                   // from 'stsz' or 'stz2'
  std::vector<EditEntry> edits;
};

// A fragmented movie's defaults for one track's samples ('trex').
struct TrackExtends {
  uint32_t trackId = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct MovieBoxes {
  uint32_t movieTimeScale = 0;
  uint64_t movieDuration = 0;
  std::vector<TrackBoxes> tracks;
  // An 'mvex' in the movie box: samples follow in movie fragments, and the
  // reads above add theirs to the tables (see BoxFragments.h).
  bool fragmented = false;
  std::vector<TrackExtends> trackExtends;
};

// Reads up to `size` bytes at `offset` of a file into `data`. Returns the bytes
// read, fewer than asked only at the end of the file, or a negative value.
using ReadAt = std::function<int64_t(uint64_t offset, uint8_t* data, size_t size)>;

// Reads the movie box of a file of `fileSize` bytes, through `read`. Empty when
// the file holds no readable 'moov' (not a QuickTime-family file, truncated
// header, ...).
std::optional<MovieBoxes> ReadMovieBoxes(const ReadAt& read, uint64_t fileSize);
// The same over an open descriptor, read with pread (its offset is left
// alone), so that the boxes come from the very file the demuxer reads.
std::optional<MovieBoxes> ReadMovieBoxesFromDescriptor(int fd);
// The same over bytes in memory.
std::optional<MovieBoxes> ReadMovieBoxes(const uint8_t* data, size_t size);
// The same for the regular file at `path` (a FIFO or device there gives
// nothing, without waiting on it). For readers of finished files, such as
// tests and the box editor's checks; the frame reader reads its own
// descriptor.
std::optional<MovieBoxes> ReadMovieBoxesAt(const std::string& path);

// One displayed sample of a track: its sample number in decode order, its
// composition time in media time, and its display start in movie time.
struct DisplayedSample {
  uint32_t sample = 0;
  int64_t compositionTime = 0;
  int64_t movieTime = 0;
};

// Maps the track's samples through its edit list into movie time and sorts
// them into display order. A sample is shown when its display interval (from
// its composition time to the next later one, the last for its duration)
// overlaps an edit's media range; one that starts before the edit is shown
// from the edit's start. Each sample appears once (its first edit); edits of
// other rates than 1 are taken as rate 1. Times are rounded to the nearest
// movie time unit. `endTime` receives the last sample's movie time plus its
// duration, clipped to the end of its edit.
std::vector<DisplayedSample> DisplayOrder(const TrackBoxes& track, uint32_t movieTimeScale,
                                          int64_t* endTime);

}  // namespace mh::media
