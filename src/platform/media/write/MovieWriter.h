#pragma once
// Writing side of the media layer: makes a QuickTime movie (.mov) with one
// video track encoded by libavcodec and written by libavformat's mov muxer,
// optionally with audio tracks copied from other movies, and finishes it.
//
// Knows nothing of commands or of Sequence. FFmpeg status codes (negative
// AVERROR values) are passed up unchanged; callers translate them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/media/boxes/DeliveryBoxes.h"
#include "platform/media/write/AudioCopy.h"
#include "platform/media/write/EncoderTable.h"
#include "platform/surface/PixelBuffer.h"

namespace mh::media {

// The largest width or height a movie's track and sample description hold.
constexpr int kMaxMovieDimension = 65535;

struct WriterSettings {
  uint32_t codec = 0;        // a code of the encoder table
  Subsampling subsampling = Subsampling::Any;  // the host's chroma choice, if any
  std::string variant;       // the host's choice of another encoder for the code ("fast"), if any
  int width = 0;
  int height = 0;
  double frameRate = 0;      // frames per second, for rate control
  int32_t timeScale = 30000; // the video track's media time scale
  int64_t dataRate = 0;      // bytes per second for rate-controlled codecs; 0: the encoder's default
  int keyFrameInterval = 0;  // largest distance between key frames; 0: the encoder's default
  // The 'fiel' description: 1, 0 progressive; 2 and a detail for two fields
  // (1 top first, 6 bottom first, 9 first line early, 14 first line late).
  int fieldCount = 1;
  int fieldDetail = 0;
};

// The 'colr' description, as H.273 code points (QuickTime's 'nclc' codes
// are the same numbers), and the mastering display and light levels of HDR
// pictures ('mdcv', 'clli'), each written where present.
struct ColorDescription {
  bool present = false;
  int primaries = 0;
  int transfer = 0;
  int matrix = 0;
  MasteringDisplay mastering;
  ContentLight light;
};

struct FrameTiming {
  int64_t displayTime = 0;  // media time scale
  int64_t duration = 0;
};

class MovieWriter {
 public:
  // Creates (or empties) the regular file at `path`, locks it against other
  // writers and checks that the encoder can be made for these settings. The
  // file exists from then on. On failure returns a negative status:
  // AVERROR(ENOENT) or AVERROR(ENOTDIR) when the folder does not exist,
  // AVERROR(EWOULDBLOCK) when another writer holds the file, others for the
  // rest (AVERROR_ENCODER_NOT_FOUND, AVERROR(EINVAL) for settings the encoder
  // refuses, a file that is not regular, ...).
  static int Create(const std::string& path, const WriterSettings& settings,
                    std::unique_ptr<MovieWriter>* out);

  virtual ~MovieWriter() = default;

  // Takes one frame held in a delivered layout (any of them: a layout the
  // encoder does not take is converted first). Its pixels are copied before
  // this returns, so the buffer may be released then; encoding and writing
  // follow in CompletePending, which a caller runs once it has answered for
  // the frame, so that its host makes the next frame while the encoder works.
  // A frame still pending is completed first. The colour and significant
  // bits of the first frame describe the whole movie (one sample
  // description), later ones are ignored. Negative status when the frame was
  // not taken (a size other than the movie's, an unknown layout, a failed
  // conversion), or when completing an earlier frame failed: an encoder that
  // refused that frame, or a file that can no longer be written (which fails
  // every later frame too).
  virtual int WriteFrame(const PixelBuffer& frame, const FrameTiming& timing,
                         const ColorDescription& color, int significantBits) = 0;

  // Encodes and writes the frame WriteFrame took, if any. A failure is kept
  // for the next WriteFrame to report, and returned here too.
  virtual int CompletePending() = 0;

  // Copies the audio of the movie at `source` between the movie times `start`
  // and `end` (see CopyAudio) into an audio track of this movie, starting at
  // its time 0. The track joins the movie when it is finished, cut to the
  // video's length. Negative status and nothing added on failure.
  virtual int AddAudio(const std::string& source, MediaTime start, MediaTime end,
                       AudioCopyResult* result) = 0;

  // Drains the encoder and finishes the file. Idempotent; the destructor
  // finishes an unfinished movie too. A negative status says what could not be
  // written; the movie is then as complete as the file allowed.
  virtual int Finish() = 0;

  // End of the last accepted frame, in the media time scale.
  virtual int64_t VideoEnd() const = 0;

  // Sets the start timecode ("hh:mm:ss:ff", ';' before the frames for
  // drop-frame; see ParseTimecode) of the timecode track the finished movie
  // gets. AVERROR(EINVAL), and the timecode as it was, for text that is no
  // timecode at the movie's rate.
  virtual int SetStartTimecode(std::string_view text) = 0;
};

}  // namespace mh::media
