#pragma once
// Copying the audio of a movie, without re-encoding, into an audio-only
// QuickTime movie of its own. A movie being written cannot take a new stream
// once its header is out, so audio asked for late is copied into such a file
// beside the output and its track is moved into the output when that is
// finished; the same function cuts the copy to the video's length at close
// (it is then its own source).
//
// The written file, as libavformat's mov muxer makes it:
// - one sound track, its media time scale the sample rate;
// - the movie time scale is the sample rate as well, so that the edit list
//   counts whole samples, with no rounding of its own;
// - movie time 0 is the source's audio at `start`. When the first packet
//   copied begins before `start`, its first samples are hidden by an edit
//   whose media time is their count; when the source's audio begins after
//   `start`, an empty edit delays the track by that much. Priming packets
//   before the first one are hidden the same way.

#include <cstdint>
#include <string>

namespace mh::media {

// A time of value / scale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t scale = 1;
};

struct AudioCopyResult {
  uint32_t format = 0;    // stream format code ('aac ', 'lpcm', 'alac', 'ac-3', '.mp3', ...)
  int32_t timeScale = 0;  // media time scale of the written track: its sample rate
  // The written track's presentation length in timeScale units, from movie
  // time 0 to the end of its last sample (an empty edit counted, a hidden
  // start not).
  int64_t duration = 0;
};

// Copies the movie's first audio track (the first enabled one of a
// QuickTime-family file; the first audio stream otherwise), from movie time
// `start` up to `end`, into a new QuickTime movie at `destPath`.
//
// Movie time is the timeline frame times are given in: for QuickTime-family
// files the movie's timeline after the edit lists; for other containers the
// stream time counted from the start of the first video stream (of the audio
// stream itself when there is no video).
//
// What is copied: every sample or packet whose span overlaps [start, end).
// PCM is cut at sample boundaries, so the copy holds exactly the samples
// floor(start × rate) up to ceil(end × rate). Compressed audio is copied in
// whole packets: from the one that overlaps `start` (its part before `start`
// hidden by the edit list) to the last that begins before `end`, so the copy
// may run past `end` by less than one packet. Codecs whose decoder needs the
// packets before (AAC, MP3, AC-3, ...; CodecTable says how many) get them
// too, before movie time 0 and hidden by the same edit, so the first samples
// decode as they do in the source.
//
// `destPath` is created with O_EXCL and written through a descriptor of our
// own; on any failure nothing is left there (an existing file is never
// touched). Memory stays bounded whatever the length: packets are streamed.
//
// Returns 0 and fills *result (when given), or a negative status:
//   AVERROR(EINVAL)            a time scale <= 0, start < 0, start >= end
//   AVERROR_STREAM_NOT_FOUND   the movie has no (enabled) audio track
//   AVERROR(ENOTSUP)           the QuickTime muxer cannot carry the codec
//   AVERROR(ENODATA)           no audio lies in the range
//   AVERROR(EEXIST), AVERROR(ENOENT), ...   destPath cannot be made
//   any other AVERROR          the source cannot be read, or a write failed
//                              (AVERROR(ENOSPC), AVERROR(EFBIG), ...)
int CopyAudio(const std::string& sourcePath, MediaTime start, MediaTime end,
              const std::string& destPath, AudioCopyResult* result);

// The same into the regular file open for writing (and reading) at `destFd`,
// which is emptied first and left empty on failure; the descriptor stays the
// caller's. For a temporary the caller made and holds.
int CopyAudioTo(const std::string& sourcePath, MediaTime start, MediaTime end, int destFd,
                AudioCopyResult* result);

}  // namespace mh::media
