#include "sequence/QtSequence.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "cache/FrameCache.h"
#include "image/Image.h"
#include "image/PixelType.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/StatusText.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/write/EncoderTable.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"
#include "sequence/FourCharCode.h"

extern "C" {
#include <libavutil/error.h>
}

namespace mh {

namespace {

// How a delivered frame's bytes are put right once they sit in an image, which
// holds 16-bit words little-endian and ARGB where the decoder gave ABGR.
enum class ByteFix { None, Swap16, AbgrToArgb };

constexpr uint32_t kV216 = FourCC("v216");

// The pixel type a delivered format becomes, or Undefined when we do not read
// it. 'v216' frames take their depth from the significant bits.
PixelType DecodedPixelType(uint32_t format, int32_t significantBits, ByteFix* fix) {
  *fix = ByteFix::None;
  if (format == FourCC("ABGR")) {
    *fix = ByteFix::AbgrToArgb;
    return ARGB8;
  }
  const PixelTypeInfo* info = FindPixelTypeByPlatformFormat(format);
  if (!info) return Undefined;
  if (SwapsWordsOnPublish(format)) *fix = ByteFix::Swap16;
  if (format != kV216) return info->type;
  switch (significantBits) {
    case 10: return CbYCrY10;
    case 12: return CbYCrY12;
    case 14: return CbYCrY14;
    case 16: return CbYCrY16;
    default: return Undefined;
  }
}

void ApplyByteFix(Image& image, ByteFix fix) {
  if (fix == ByteFix::None) return;
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* row = image.rows[y];
    if (fix == ByteFix::Swap16) {
      SwapBytePairs(row, static_cast<size_t>(image.width) * static_cast<size_t>(image.bytesPerPixel));
    } else {
      for (int32_t x = 0; x < image.width; ++x) std::swap(row[4 * x + 1], row[4 * x + 3]);
    }
  }
}

// Interlace codes and the two-field 'fiel' descriptions they stand for; any
// other code is written as progressive (1, 0) and read from nothing.
struct FieldArrangement {
  int32_t interlaceMode;
  int fieldDetail;
};
constexpr FieldArrangement kFieldArrangements[] = {
    {4, 1},    // temporal, top field first
    {2, 6},    // temporal, bottom field first
    {16, 9},   // spatial, first line early
    {9, 14},   // spatial, first line late
};

int32_t InterlaceFromFieldDetail(int detail) {
  for (const FieldArrangement& f : kFieldArrangements)
    if (f.fieldDetail == detail) return f.interlaceMode;
  return 0;
}

// The 'colr' 'nclc' written for a matrix code: primaries, transfer function,
// matrix, in QuickTime's (and H.273's) numbers.
media::ColorDescription ColorFor(int32_t matrix) {
  media::ColorDescription c;
  if (matrix == kMatrixNone) return c;
  c.present = true;
  if (matrix == kMatrix240M) {
    c.primaries = 6, c.transfer = 7, c.matrix = 7;  // SMPTE C, SMPTE 240M, SMPTE 240M
  } else if (matrix == kMatrix709) {
    c.primaries = 1, c.transfer = 1, c.matrix = 1;  // ITU-R BT.709 throughout
  } else {
    c.primaries = 6, c.transfer = 1, c.matrix = 6;  // SMPTE C, BT.709, BT.601
  }
  return c;
}

// What the frames are written with: the full colour description when one
// was given, else what the matrix code stands for; HDR levels either way.
media::ColorDescription DescriptionOf(const EncodedFrameContext& context) {
  media::ColorDescription c = ColorFor(context.colorMatrix);
  if (context.hasColourCodes) {
    c.present = true;
    c.primaries = context.primaries, c.transfer = context.transfer, c.matrix = context.matrix;
  }
  c.mastering = context.mastering;
  c.light = context.light;
  return c;
}

// Pixel types whose encoder input format is fixed, whatever the codec.
struct FixedInput {
  PixelType given;
  PixelType after;
  uint32_t format;
};
constexpr FixedInput kFixedInputs[] = {
    {Grey8, RGB8, 24},
    {GreyAlpha8, ARGB8, 32},
    {Grey16, Grey16, FourCC("b16g")},
    {GreyAlpha16, GreyAlpha16, FourCC("b32a")},
    {BGR8, RGB8, 24},
    {RGB8, RGB8, 24},
    {BGRA8, BGRA8, FourCC("BGRA")},
    {ARGB8, ARGB8, 32},
    {RGBA8, BGRA8, FourCC("BGRA")},
    {RGB16, RGB16, FourCC("b48r")},
    {ARGB16, ARGB16, FourCC("b64a")},
    {RGBA16, ARGB16, FourCC("b64a")},
};

// Pixel types negotiated with the encoder: the formats it may take, most
// preferred first, and the significant bits the type sets (0: unchanged).
struct NegotiatedInput {
  PixelType given;
  int32_t significantBits;
  uint32_t preference[4];  // 0 ends a shorter list
};
constexpr NegotiatedInput kNegotiatedInputs[] = {
    {Grey10, 10, {FourCC("v410"), FourCC("v216"), FourCC("v210"), FourCC("b48r")}},
    {CbYCrY8, 0, {FourCC("2vuy"), FourCC("v308"), 24, 0}},
    {CrYCb8, 0, {FourCC("v308"), FourCC("v408"), FourCC("2vuy"), 24}},
    {CbYCrA8, 0, {FourCC("v408"), FourCC("RGBA"), FourCC("2vuy"), 0}},
    {CbYCrY10Packed, 10, {FourCC("v210"), FourCC("v216"), FourCC("v410"), FourCC("2vuy")}},
    {CbYCr10Packed, 10, {FourCC("v410"), FourCC("v216"), FourCC("v210"), FourCC("b48r")}},
    {CbYCrY10, 10, {FourCC("v216"), FourCC("v210"), FourCC("v410"), FourCC("2vuy")}},
    {CbYCrY12, 12, {FourCC("v216"), FourCC("b48r"), 0, 0}},
    {CbYCrY14, 14, {FourCC("v216"), FourCC("b48r"), 0, 0}},
    {CbYCrY16, 16, {FourCC("v216"), FourCC("b48r"), 0, 0}},
    {RGB10Packed, 10, {FourCC("v410"), FourCC("b48r"), 0, 0}},
};

// The pixel type a negotiated format gives ('v216' by the significant bits).
PixelType TypeForNegotiated(uint32_t format, int32_t significantBits, PixelType given) {
  if (format == kV216) {
    switch (significantBits) {
      case 10: return CbYCrY10;
      case 12: return CbYCrY12;
      case 14: return CbYCrY14;
      case 16: return CbYCrY16;
      default: return given;
    }
  }
  if (format == FourCC("RGBA")) return RGBA8;
  const PixelTypeInfo* info = FindPixelTypeByPlatformFormat(format);
  return info ? info->type : given;
}

// What the codec text says after the code: a chroma choice ("avc1:420") for
// codecs that offer several, or another encoder for the code ("apch:fast").
// False for a suffix that is neither; whether the codec has what the suffix
// asks for is the writer's to say.
bool SettingsFromCodecText(const std::string& text, media::WriterSettings* settings) {
  settings->subsampling = media::Subsampling::Any;
  settings->variant.clear();
  if (text.size() <= 4) return true;
  const std::string suffix = text.substr(4);
  if (suffix == ":420") settings->subsampling = media::Subsampling::S420;
  else if (suffix == ":422") settings->subsampling = media::Subsampling::S422;
  else if (suffix == ":444") settings->subsampling = media::Subsampling::S444;
  else if (suffix == ":fast") settings->variant = "fast";
  else return false;
  return true;
}

// The lastError a failed writer creation stands for.
int32_t WriteOpenError(int status) {
  // A missing folder, a path that may have been cut, a link not followed.
  if (status == AVERROR(ENOENT) || status == AVERROR(ENOTDIR) || status == AVERROR(ENAMETOOLONG) ||
      status == AVERROR(ELOOP))
    return kNoDataReference;
  if (status == AVERROR(EWOULDBLOCK)) return kFileBusy;
  return kObjectFailed;
}

int32_t MatrixFromColorInfo(const media::MovieInfo& info, int32_t width, int32_t height) {
  if (!info.hasColor) return (width < 720 || height < 480) ? kMatrix601 : kMatrix709;
  switch (info.colorMatrix) {
    case 7: return kMatrix240M;
    case 6: return kMatrix601;
    case 1: return kMatrix709;
    default: return kMatrixNone;
  }
}

// Y'CbCr codecs whose frames are delivered in their own layout.
bool IsCodecOwnFormat(uint32_t codec) {
  for (uint32_t f : {FourCC("v210"), FourCC("v216"), FourCC("v308"), FourCC("v408"), FourCC("v410")})
    if (codec == f) return true;
  return false;
}

}  // namespace

QtSequence::QtSequence() { codecName = "unknown"; }

QtSequence::~QtSequence() {
  if (mode != SequenceMode::Closed) Close();
}

uint32_t QtSequence::FormatToRequest() const {
  if (previewMode) return 24;
  if (IsCodecOwnFormat(codecType)) return codecType;
  return 0;
}

bool QtSequence::Open(const std::string& path, bool forWriting) {
  if (mode != SequenceMode::Closed) Close();
  lastError = kNoError;
  // Cached frames belong to the movie they were decoded from; a frame number of
  // the previous movie must never answer for the new one.
  frameCache->Clear();
  if (forWriting) return OpenForWriting(path);

  int status = 0;
  media::ReadOptions options;
  options.upright = uprightDelivery;
  std::unique_ptr<media::MovieReader> reader = media::MovieReader::Open(path, &status, options);
  if (!reader) {
    lastError = kNoDataReference;
    return false;
  }
  const media::MovieInfo& info = reader->Info();

  hasVideo = info.hasVideo;
  if (!hasVideo) {
    // Without a video track there is no frame timing to serve.
    lastError = kBadTiming;
    return false;
  }
  width = info.width;
  height = info.height;
  isMpeg = info.isMpeg;
  firstFrameTime = currentTime = info.frameTimes.empty() ? 0 : info.frameTimes.front();
  currentFrame = 0;
  firstFrame = 0;
  frameCount = 0;

  // The movie's own frame times always replace whatever the sequence held, so
  // times a host set up for writing never leak into the movie being read.
  frameTimes = info.frameTimes;
  endTime = info.endTime;
  const int32_t samples = static_cast<int32_t>(info.frameTimes.size());
  // The step positions of a table-less stream are the frame times and its end.
  if (isMpeg) frameTimes.push_back(info.endTime);
  // A video track without samples leaves the frame rate as it was.
  if (isMpeg || samples > 0) {
    frameRate = static_cast<float>(info.frameRate);
    frameCount = samples;
  }

  codecType = info.codecType;
  codecName = FourCharText(info.codecType);
  if (info.fieldCount == 2) interlaceMode = InterlaceFromFieldDetail(info.fieldDetail);
  significantBits = info.significantBits;
  colorMatrix = MatrixFromColorInfo(info, width, height);

  requestedPixelFormat = FormatToRequest();
  const uint32_t delivered = requestedPixelFormat ? requestedPixelFormat : reader->PreferredFormat();
  // 'v216' codes carry the depth the converter packs them at.
  if (delivered == kV216 && significantBits == 0)
    significantBits = media::ConversionFor(info).v216Bits;

  if (info.hasAudio) {
    hasAudio = true;
    audioFormat = FourCharText(info.audioFormat);
  }
  movie = media::WithDecodeAhead(std::move(reader));
  mode = SequenceMode::Reading;
  return true;
}

bool QtSequence::OpenForWriting(const std::string& path) {
  // The time scale the frames will be counted in: the host's, or the default.
  const int32_t scale = timeScale != 0 ? timeScale : 30000;
  // Truncated toward zero, as the default frame length always was. A rate
  // whose frames last less than one unit of the time scale, or more than a
  // 32-bit duration holds, cannot be written as asked: it is refused like a
  // zero rate, and so is a size the movie's 16-bit dimensions cannot hold.
  const double length = static_cast<double>(scale) / static_cast<double>(frameRate);
  if (width <= 0 || height <= 0 || width > media::kMaxMovieDimension ||
      height > media::kMaxMovieDimension || !(length >= 1 && length < 2147483648.0)) {
    std::cerr << "QtSequence::Open - Basic stream info invalid; " << width << "x" << height << "@"
              << static_cast<double>(frameRate) << "\n";
    lastError = kBadStreamInfo;
    return false;
  }
  if (outputWidth == -1) outputWidth = width;
  if (outputHeight == -1) outputHeight = height;

  // Host times whose span a 32-bit movie duration cannot hold would leave a
  // movie the muxer cannot finish.
  if (timeScale != 0 && !frameTimes.empty()) {
    const auto [low, high] = std::minmax_element(frameTimes.begin(), frameTimes.end());
    if (int64_t(*high) - int64_t(*low) > INT32_MAX) {
      std::cerr << "QtSequence::Open - the frame times given span " << int64_t(*high) - int64_t(*low)
                << " units, more than a movie holds\n";
      lastError = kBadStreamInfo;
      return false;
    }
  }
  if (timeScale == 0) {
    timeScale = 30000;
    frameTimes.assign(1, 0);
    frameTimesGiven = false;
  } else {
    frameTimesGiven = true;
  }
  frameDuration = static_cast<int32_t>(length);

  media::WriterSettings settings;
  settings.codec = codecType;
  if (!SettingsFromCodecText(codecName, &settings)) {
    lastError = kObjectFailed;
    return false;
  }
  settings.width = width;
  settings.height = height;
  settings.frameRate = frameRate;
  settings.timeScale = timeScale;
  settings.dataRate = averageDataRate;
  settings.keyFrameInterval = maxKeyFrameInterval;
  for (const FieldArrangement& f : kFieldArrangements)
    if (f.interlaceMode == interlaceMode) settings.fieldCount = 2, settings.fieldDetail = f.fieldDetail;
  const int status = media::MovieWriter::Create(path, settings, &writer);
  if (status < 0) {
    lastError = WriteOpenError(status);
    return false;
  }
  encodedFrameContext = std::make_unique<EncodedFrameContext>();
  encodedFrameContext->frameDuration = frameDuration;
  encodedFrameContext->interlaceMode = interlaceMode;
  copiedAudio = {};
  mode = SequenceMode::Writing;
  return true;
}

bool QtSequence::EncodeFrame(int32_t frameNumber, const PixelBuffer& frame) {
  if (mode != SequenceMode::Writing || !writer || !encodedFrameContext) return false;
  // A frame of another size, or in a layout we do not know, is refused before
  // it reaches the encoder: it takes no time in the movie.
  if (frame.width() != width || frame.height() != height ||
      !media::FindDeliveredFormat(frame.pixelFormat())) {
    std::cerr << "movie-helper: frame " << frameNumber << " is " << frame.width() << "x" << frame.height()
              << " in format " << frame.pixelFormat() << ", the movie is " << width << "x" << height
              << "\n";
    return false;
  }
  EncodedFrameContext& context = *encodedFrameContext;
  int64_t duration = frameDuration;
  if (frameTimesGiven && frameNumber >= 0 &&
      static_cast<size_t>(frameNumber) + 1 < frameTimes.size())
    duration = int64_t(frameTimes[size_t(frameNumber) + 1]) - frameTimes[size_t(frameNumber)];
  // Host times that do not increase give no length to show the frame for: it
  // is refused rather than written on top of its neighbours.
  int status = AVERROR(EINVAL);
  // A sample's duration is a 32-bit number in the movie.
  if (duration > 0 && duration <= INT32_MAX) {
    const media::FrameTiming timing{context.nextDisplayTime, duration};
    status = writer->WriteFrame(frame, timing, DescriptionOf(context), context.significantBits);
    context.nextDisplayTime += duration;
  }
  if (status < 0) {
    std::cerr << "movie-helper: frame " << frameNumber << " was not written: "
              << (status == AVERROR(EFAULT) ? "its surface was shrunk while it was read"
                                            : media::StatusText(status))
              << "\n";
    return false;
  }
  if (!frameTimesGiven) frameTimes.push_back(static_cast<int32_t>(context.nextDisplayTime));
  return true;
}

bool QtSequence::SetStartTimecode(const std::string& text) {
  if (mode != SequenceMode::Writing || !writer) return false;
  return writer->SetStartTimecode(text) >= 0;
}

bool QtSequence::SetColourCodes(int32_t p, int32_t t, int32_t m) {
  // Code points are bytes; 0 and 3 are reserved primaries and transfer codes.
  auto valid = [](int32_t v) { return v >= 0 && v <= 255; };
  EncodedFrameContext* c = encodedFrameContext.get();
  if (mode != SequenceMode::Writing || !c || c->nextDisplayTime != 0 || !valid(p) || !valid(t) || !valid(m))
    return false;
  c->hasColourCodes = true;
  c->primaries = p, c->transfer = t, c->matrix = m;
  return true;
}

bool QtSequence::SetMasteringDisplay(const media::MasteringDisplay& m) {
  EncodedFrameContext* c = encodedFrameContext.get();
  if (mode != SequenceMode::Writing || !c || c->nextDisplayTime != 0) return false;
  // Chromaticities are at most 1.0 (50000 units); the darkest level is below the brightest.
  for (const auto& xy : m.primaries)
    if (xy[0] > 50000 || xy[1] > 50000) return false;
  if (m.whitePoint[0] > 50000 || m.whitePoint[1] > 50000 || m.minLuminance >= m.maxLuminance) return false;
  c->mastering = m;
  c->mastering.present = true;
  return true;
}

bool QtSequence::SetContentLight(const media::ContentLight& l) {
  EncodedFrameContext* c = encodedFrameContext.get();
  if (mode != SequenceMode::Writing || !c || c->nextDisplayTime != 0) return false;
  c->light = l;
  c->light.present = true;
  return true;
}

std::string QtSequence::StartTimecode() const {
  return mode == SequenceMode::Reading && movie ? movie->Info().timecode : std::string();
}

void QtSequence::CompletePendingFrame() {
  if (!writer) return;
  if (const int status = writer->CompletePending(); status < 0)
    std::cerr << "movie-helper: a frame could not be encoded or written: "
              << media::StatusText(status) << "\n";
}

bool QtSequence::ChooseEncoderInputFormat(PixelType* type, uint32_t* format) {
  *format = codecType;
  for (const FixedInput& f : kFixedInputs) {
    if (f.given != *type) continue;
    *type = f.after;
    *format = f.format;
    return true;
  }
  const NegotiatedInput* negotiated = nullptr;
  for (const NegotiatedInput& n : kNegotiatedInputs)
    if (n.given == *type) negotiated = &n;
  if (!negotiated) return false;
  if (negotiated->significantBits) significantBits = negotiated->significantBits;
  const std::vector<uint32_t> takes = media::EncoderInputFormats(codecType);
  uint32_t chosen = 0;
  uint32_t last = 0;
  for (uint32_t candidate : negotiated->preference) {
    if (candidate == 0) break;
    last = candidate;
    if (!chosen && std::find(takes.begin(), takes.end(), candidate) != takes.end()) chosen = candidate;
  }
  *format = chosen ? chosen : last;
  *type = TypeForNegotiated(*format, significantBits, *type);
  return true;
}

std::vector<std::string> QtSequence::CodecCatalogue() {
  std::vector<std::string> list;
  for (uint32_t code : media::WritableCodes()) list.push_back(FourCharText(code));
  return list;
}

bool QtSequence::CopyAudioFrom(const std::string& path, int32_t first, int32_t last) {
  if (mode != SequenceMode::Writing || !writer) return false;
  QtSequence source;
  if (!source.Open(path, false)) {
    // An audio-only file (WAV, FLAC, ...) opens, but has no frames for the
    // range's frame numbers to count in.
    std::cerr << "movie-helper: no audio copied from " << path << ": "
              << (source.lastError == kBadTiming
                      ? "it has no video track, whose frames the range is counted in"
                      : "it cannot be opened as a movie")
              << "\n";
    return false;
  }
  // Times of the source's frames, and past its last frame its end.
  auto timeOf = [&](int64_t i) -> int64_t {
    const std::vector<int32_t>& times = source.movie->Info().frameTimes;
    if (i < static_cast<int64_t>(times.size())) return times[size_t(i)];
    return source.endTime;
  };
  int64_t start = 0;
  if (first > 0 && first >= source.firstFrame) start = timeOf(int64_t(first) - source.firstFrame);
  if (last == -1) last = firstFrame + frameCount - 1;
  int64_t end = 0;
  if (int64_t(last) + 1 >= source.firstFrame) end = timeOf(int64_t(last) + 1 - source.firstFrame);
  const int32_t scale = source.MovieTimeScale();
  source.Close();
  media::AudioCopyResult result;
  const int status = writer->AddAudio(path, {start, scale}, {end, scale}, &result);
  if (status < 0) {
    std::cerr << "movie-helper: no audio copied from " << path << ": " << media::StatusText(status) << "\n";
    return false;
  }
  copiedAudio = {result.timeScale, result.duration};
  hasAudio = true;
  return true;
}

bool QtSequence::PositionAt(int32_t frameNumber) {
  if (frameNumber < firstFrame || frameNumber >= frameCount) {
    lastError = kBadTiming;
    return false;
  }
  // The movie's own times: the frameTimes field is the host's to replace
  // (stfd) and may hold fewer entries than the movie has frames.
  const std::vector<int32_t>& times = movie->Info().frameTimes;
  if (static_cast<size_t>(frameNumber) >= times.size()) {
    lastError = kBadTiming;
    return false;
  }
  currentFrame = frameNumber;
  currentTime = times[static_cast<size_t>(frameNumber)];
  return true;
}

bool QtSequence::Decode(int32_t frameNumber, const media::BufferAllocator& allocate,
                        PixelBuffer* out, bool decodeAhead) {
  if (!PositionAt(frameNumber)) return false;
  const int status = decodeAhead
                         ? movie->ReadFrameAhead(frameNumber, requestedPixelFormat, allocate, out)
                         : movie->ReadFrame(frameNumber, requestedPixelFormat, allocate, out);
  lastDecodeStatus = status;
  if (status < 0 || !*out) {
    lastError = (status == -ENOMEM) ? kObjectFailed : kDecodeFailed;
    out->Release();
    return false;
  }
  decodedPixelFormat = out->pixelFormat();
  return true;
}

bool QtSequence::ReadFrame(int32_t frameNumber, std::unique_ptr<Image>* result) {
  if (mode != SequenceMode::Reading) return false;
  auto image = std::make_unique<Image>();
  ByteFix fix = ByteFix::None;
  bool unreadable = false;
  // The decoder writes straight into the image's own storage: no copy.
  auto intoImage = [&](int w, int h, int bytesPerRow, uint32_t format) -> PixelBuffer {
    const PixelType type = DecodedPixelType(format, significantBits, &fix);
    if (type == Undefined) {
      unreadable = true;
      return {};
    }
    image->SetType(type);
    image->tailPadding = std::max(image->tailPadding, media::kBufferTailSlack);
    image->stride = bytesPerRow;
    if (!image->Allocate(w, h, bytesPerRow)) return {};
    return PixelBuffer(w, h, bytesPerRow, format, image->rows[0]);
  };
  PixelBuffer buffer;
  if (!Decode(frameNumber, intoImage, &buffer, false)) {
    if (unreadable) lastError = kDecodeFailed;
    return false;
  }
  buffer.Release();
  ApplyByteFix(*image, fix);
  if (IsYCbCr(image->type)) image->SetMatrix(static_cast<YCbCrMatrix>(colorMatrix));
  *result = std::move(image);
  return true;
}

bool QtSequence::DecodeFrameToSurface(int32_t frameNumber, PixelBuffer* out) {
  if (mode != SequenceMode::Reading || !movie) return false;
  // Called from the decode-ahead thread too: it touches nothing but the
  // pool, which is thread-safe, and the surface it hands out.
  auto intoSurface = [surfaces = surfaces](int w, int h, int bytesPerRow,
                                           uint32_t format) -> PixelBuffer {
    std::shared_ptr<Surface> surface =
        surfaces->Take(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                       static_cast<uint32_t>(bytesPerRow), format);
    if (!surface) return {};
    uint8_t* base = surface->data();
    return PixelBuffer(w, h, bytesPerRow, format, base, std::move(surface));
  };
  return Decode(frameNumber, intoSurface, out, true);
}

bool QtSequence::WriteFrame(int32_t frameNumber, const Image& image) {
  if (mode != SequenceMode::Writing || !encodedFrameContext) return false;
  PixelType type = image.type;
  uint32_t format = 0;
  if (!ChooseEncoderInputFormat(&type, &format)) return false;
  const bool swapped = type == GreyAlpha16 || type == RGB16 || type == ARGB16;
  // The frame the encoder gets: the image itself when it is already in the
  // type and byte order asked for, otherwise a working copy or conversion.
  Image working;
  const Image* source = &image;
  if (type != image.type) {
    if (!working.Resize(image.width, image.height, type)) return false;
    working.SetMatrix(MatrixNone);
    image.ConvertTo(working);
    source = &working;
  } else if (swapped) {
    if (!working.CopyFrom(image)) return false;
    source = &working;
  }
  // Images hold 16-bit RGB and grey words in host order, the layouts big-endian.
  if (swapped)
    for (int32_t y = 0; y < working.height; ++y)
      SwapBytePairs(working.rows[y], size_t(working.width) * size_t(working.bytesPerPixel));
  encodedFrameContext->significantBits = significantBits;
  if (IsYCbCr(type)) encodedFrameContext->colorMatrix = source->matrix;
  const PixelBuffer buffer(width, height, source->stride, format, source->rows[0]);
  if (!EncodeFrame(frameNumber, buffer)) return false;
  // No host waits on this path: the frame is encoded before the answer.
  return writer->CompletePending() >= 0;
}

bool QtSequence::Close() {
  if (mode == SequenceMode::Closed) return true;
  if (mode == SequenceMode::Writing && writer) {
    if (const int status = writer->Finish(); status < 0)
      std::cerr << "movie-helper: the movie could not be finished: " << media::StatusText(status) << "\n";
  }
  if (mode == SequenceMode::Writing) {
    // Host frame times belong to the movie they were given for: a later movie
    // written without its own times gets the default timing, not a stale
    // time scale (which would give it the wrong frame length).
    timeScale = 0;
    frameTimesGiven = false;
  }
  writer.reset();
  encodedFrameContext.reset();
  currentImage.Release();
  movie.reset();
  surfaces->Clear();
  frameTimes.clear();
  hasAudio = false;
  interlaceMode = 0;
  outputWidth = outputHeight = -1;
  mode = SequenceMode::Closed;
  return true;
}

void QtSequence::SetCodecByIndex(int32_t index) {
  static constexpr const char* kByIndex[] = {"avc1", "h263", "h261", "mp4v", "raw ", "raw ", "mjpa"};
  SetCodec((index >= 0 && index < 7) ? kByIndex[index] : "raw ");
}

void QtSequence::SetCodec(const std::string& text) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t byte = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    code = (code << 8) | byte;
  }
  codecType = code;
  codecName = text;
}

}  // namespace mh
