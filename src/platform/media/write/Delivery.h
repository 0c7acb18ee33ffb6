#pragma once
// What a written movie says about its pictures, said the same way by the
// coded stream and by the container: fields (interlaced coding, top or bottom
// field first, and 'fiel'), colour (the stream's own colour description and
// 'colr'), mastering display and content light levels (SEI where the encoder
// carries them, 'mdcv' and 'clli'), the codec's name and vendor in the sample
// description, and the start timecode (a timecode track the video refers to).
//
// The encoder settings are applied when the encoder is made and to every
// picture; the boxes are edits of the finished movie box, so they do not
// depend on how the muxer laid the file out.

#include <cstdint>
#include <string_view>

#include "platform/media/FFmpegPtr.h"
#include "platform/media/boxes/DeliveryBoxes.h"
#include "platform/media/write/EncoderTable.h"

struct AVCodecContext;
struct AVFrame;

namespace mh::media {

class MovieBox;
class MovieBoxEditor;

// The start timecode of a movie being written, counted in frames of its
// counting rate from 00:00:00:00.
struct TimecodeStart {
  bool present = false;
  uint32_t frameNumber = 0;
  int framesPerSecond = 0;  // the counting rate: the movie's rate rounded (30 for 29.97)
  bool dropFrame = false;
  // The timecode media's rate: frames last frameDuration units of timeScale
  // (1001 of 30000 at 29.97, 1 of 25 at 25).
  uint32_t timeScale = 0;
  uint32_t frameDuration = 0;
};

// Parses "hh:mm:ss:ff", drop-frame with ';' before the frames
// ("hh:mm:ss;ff"), for a movie of `frameRate` frames per second. The rate
// must be a whole number of frames per second or one of the NTSC rates
// (n × 1000/1001); drop-frame only for NTSC rates counted in multiples of 30.
// AVERROR(EINVAL) for text that is no valid timecode at that rate (fields out
// of range, a frame number a drop-frame count skips).
int ParseTimecode(std::string_view text, double frameRate, TimecodeStart* out);

// The description of the pictures of a movie being written.
struct PictureDescription {
  int fieldCount = 1;  // 'fiel': 1, 0 progressive; 2 and a detail for fields
  int fieldDetail = 0;
  bool hasColour = false;  // the codes below were given
  ColourCodes colour;
  MasteringDisplay mastering;
  ContentLight light;
};

// Whether the field arrangement is top field first in time, for pictures
// coded as two fields: 'fiel' detail 1 (temporal, top first) and 9 (fields
// interleaved, the first line the earlier field); 6 and 14 are bottom first.
bool TopFieldFirst(const PictureDescription& d);

// Encoder settings for `d`, on a context about to be opened: interlaced
// coding for two fields, the stream's own colour description, mastering
// display and content light levels in the private options of encoders that
// carry them. AVERROR(EINVAL) when the encoder cannot code two fields.
int DescribeToEncoder(const EncoderEntry& entry, const PictureDescription& d, AVCodecContext* ctx,
                      DictionaryPtr& options);

// What every picture handed to the encoder says of itself: its fields and
// its colour (ProRes writes the picture's colour into each frame header).
void DescribePicture(const PictureDescription& d, AVFrame* picture);

// The finished movie's description, as box edits.
struct FinishedDescription {
  const EncoderEntry* entry = nullptr;
  AVPixelFormat encoderFormat = AV_PIX_FMT_NONE;
  bool fullRange = false;  // the stream's Y'CbCr codes use the full range
  PictureDescription picture;
  TimecodeStart timecode;
  uint32_t movieTimeScale = 0;
  int64_t videoEnd = 0;  // in the movie time scale
};

// The video sample entry's part of the description: 'fiel', 'colr', 'mdcv',
// 'clli', compressor name and vendor. A pure edit of the movie box.
int DescribeSampleEntry(const FinishedDescription& d, MovieBox& movie);

// The timecode track, when the description has a start timecode: its sample
// is appended by `editor` at its Commit, the track joins the movie box the
// editor holds.
int AddTimecodeTrack(const FinishedDescription& d, MovieBoxEditor& editor);

}  // namespace mh::media
