#pragma once
// Copying the audio of a movie, without re-encoding, into an audio-only
// QuickTime movie.

#include <cstdint>
#include <string>

namespace mh::media {

struct MediaTime {
  int64_t value = 0;
  int32_t scale = 1;  // value / scale seconds
};

struct AudioCopyResult {
  uint32_t format = 0;    // stream format code ('aac ', 'lpcm', ...)
  int32_t timeScale = 0;  // media time scale of the written track
  int64_t duration = 0;   // its duration in that scale
};

// Copies the first audio track of the movie at `sourcePath` from movie time
// `start` up to `end` into a new audio-only movie at `destPath`.
int CopyAudio(const std::string& sourcePath, MediaTime start, MediaTime end,
              const std::string& destPath, AudioCopyResult* result);

}  // namespace mh::media
