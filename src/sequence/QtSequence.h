#pragma once
// The sequence implementation on the media layer (FFmpeg's libraries and our
// own box reader in place of the platform's movie toolbox).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/PixelType.h"
#include "platform/surface/PixelBuffer.h"
#include "platform/surface/SurfacePool.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/write/MovieWriter.h"
#include "sequence/Sequence.h"

namespace mh {

// Reasons of the last failure, reported to the host by a failed open for writing.
enum LastError : int32_t {
  kNoError = 0,
  kDecodeFailed = 1,       // decoding could not run, or the frame came in a format we do not read
  kNoDataReference = 10,   // the movie could not be opened, or the path is unusable
  kObjectFailed = 20,      // a decoder, track, storage or image could not be made
  kBadTiming = 30,         // no usable video timing, frame out of range, positioning failed
  kBadStreamInfo = 40,     // zero width, height or frame rate when opening for writing
  kFileBusy = 50,          // the output file is held by another writer
};

// 0 none, 1 Rec. 601, 2 Rec. 709, 3 SMPTE 240M: the codes of the open reply.
enum YCbCrMatrixCode : int32_t { kMatrixNone = 0, kMatrix601 = 1, kMatrix709 = 2, kMatrix240M = 3 };

// What every frame handed to the encoder is written with, from opening for
// writing to closing. Times are in the sequence's timeScale.
struct EncodedFrameContext {
  int64_t nextDisplayTime = 0;  // display time of the next frame handed over
  int64_t frameDuration = 0;    // the default frame length when writing started
  int32_t significantBits = 0;  // 'sgbt' of the frames, 0 for none
  int32_t colorMatrix = kMatrixNone;  // 'nclc' of the frames, 0 for none
  int32_t interlaceMode = 0;    // the field arrangement when writing started
  // A full colour description and HDR levels, given after opening: they
  // take the place of what colorMatrix stands for.
  bool hasColourCodes = false;
  int32_t primaries = 0, transfer = 0, matrix = 0;  // H.273 code points
  media::MasteringDisplay mastering;
  media::ContentLight light;
};

// Information about the audio copied into the movie being written.
struct CopiedAudio {
  int32_t timeScale = 0;
  int64_t duration = 0;
};

class QtSequence final : public Sequence {
 public:
  QtSequence();
  ~QtSequence() override;

  bool Open(const std::string& path, bool forWriting) override;
  bool ReadFrame(int32_t frameNumber, std::unique_ptr<Image>* image) override;
  bool WriteFrame(int32_t frameNumber, const Image& image) override;
  bool Close() override;
  void SetCodecByIndex(int32_t index) override;
  void SetCodec(const std::string& text) override;
  float GetFrameRate() const override { return frameRate; }
  void SetOutputSize(int32_t w, int32_t h) override {
    outputWidth = w;
    outputHeight = h;
  }

  // The direct read: positions the movie at frame n and decodes it into a
  // shared surface from `surfaces`, which `out` then holds. Sets lastError on
  // failure.
  bool DecodeFrameToSurface(int32_t frameNumber, PixelBuffer* out);

  // Turns preview on (frames in 24-bit RGB) or off (the preference rule).
  void SetPreviewMode(bool on) {
    previewMode = on;
    requestedPixelFormat = on ? 24 : 0;
  }
  // Hands one frame in a delivered layout to the encoder as frame n of the
  // movie being written, by the frame-timing rules: the duration is the gap to
  // the next host frame time when the host supplied them, else frameDuration;
  // the display time advances by it whether or not the encoder takes the
  // frame; accepted frames append their end to frameTimes unless the host
  // supplied them. False when no movie is open for writing or the frame was
  // not accepted.
  // The frame's pixels are copied by then; encoding and writing it follow in
  // CompletePendingFrame, which a caller runs after answering for the frame
  // (a failure there fails the next frame).
  bool EncodeFrame(int32_t frameNumber, const PixelBuffer& frame);
  void CompletePendingFrame();

  // The pixel format an encoder of codecType takes for an image of `type`,
  // and the type the image must be converted to first (which may change
  // significantBits). False for a type with no encoder input format.
  bool ChooseEncoderInputFormat(PixelType* type, uint32_t* format);

  // The codes of the codecs this build can write, as texts, in a fixed order.
  static std::vector<std::string> CodecCatalogue();

  // Copies the audio of the movie at `path`, from the time of its frame
  // `first` to the end of frame `last` (-1: the last frame of the movie last
  // opened for reading), into the movie being written. False on failure,
  // with the movie unchanged.
  bool CopyAudioFrom(const std::string& path, int32_t first, int32_t last);

  // Delivery descriptions of the movie being written. Each is false, and
  // changes nothing, when no movie is open for writing or the value is not
  // one the file can carry; the colour ones also once a frame has been
  // written (the first frame's description is the movie's).
  bool SetStartTimecode(const std::string& text);
  bool SetColourCodes(int32_t primaries, int32_t transfer, int32_t matrix);
  bool SetMasteringDisplay(const media::MasteringDisplay& m);
  bool SetContentLight(const media::ContentLight& c);
  // The start timecode of the movie open for reading; empty when it has none.
  std::string StartTimecode() const;

  // The time scale of the frame times: the open movie's, the one a movie is
  // being written in; 0 with nothing open.
  int32_t MovieTimeScale() const {
    if (mode == SequenceMode::Writing) return timeScale;
    return movie ? movie->Info().timeScale : 0;
  }

  std::unique_ptr<media::MovieReader> movie;
  // The movie being written, and what its frames are written with.
  std::unique_ptr<media::MovieWriter> writer;
  std::unique_ptr<EncodedFrameContext> encodedFrameContext;
  CopiedAudio copiedAudio;
  // Where direct reads get their surfaces, and the replies too (the command
  // layer's publisher shares it); the allocator handed to the decode-ahead
  // thread holds a share of it, so none depends on the order in which they
  // are torn down.
  std::shared_ptr<SurfacePool> surfaces = std::make_shared<SurfacePool>();
  uint32_t codecType = 0x72617720;  // 'raw '
  int32_t lastError = kNoError;
  int32_t averageDataRate = 500000;
  int32_t maxKeyFrameInterval = 30;
  PixelBuffer currentImage;         // last buffer of the direct frame read
  int32_t firstFrameTime = 0;
  int32_t currentTime = 0;
  int32_t endTime = 0;
  bool previewMode = false;
  // Frames turned upright as the movie's display matrix says (uprt); applies
  // from the next movie opened for reading.
  bool uprightDelivery = false;
  int32_t currentFrame = 0;
  int32_t frameDuration = 0;
  int32_t timeScale = 0;
  bool frameTimesGiven = false;
  std::vector<int32_t> frameTimes;
  std::string audioFormat;
  bool isMpeg = false;
  int32_t colorMatrix = kMatrixNone;
  int32_t outputWidth = -1;
  int32_t outputHeight = -1;
  uint32_t decodedPixelFormat = 0;
  int32_t significantBits = 0;
  // FFmpeg status of the last failed decode, 0 when none was reported.
  int lastDecodeStatus = 0;
  // Format the decoder delivers: 24 in preview, a Y'CbCr codec's own format, or 0
  // for the preference rule.
  uint32_t requestedPixelFormat = 0;

 private:
  uint32_t FormatToRequest() const;
  bool OpenForWriting(const std::string& path);
  bool PositionAt(int32_t frameNumber);
  bool Decode(int32_t frameNumber, const media::BufferAllocator& allocate, PixelBuffer* out,
              bool decodeAhead);
};

}  // namespace mh
