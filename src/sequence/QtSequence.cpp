#include "sequence/QtSequence.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "cache/FrameCache.h"
#include "image/Image.h"
#include "image/PixelType.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"
#include "sequence/FourCharCode.h"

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

// Field detail of a two-field 'fiel' description -> interlace code.
int32_t InterlaceFromFieldDetail(int detail) {
  switch (detail) {
    case 1: return 4;
    case 6: return 2;
    case 9: return 16;
    case 14: return 9;
    default: return 0;
  }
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
  std::unique_ptr<media::MovieReader> reader = media::MovieReader::Open(path, &status);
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

bool QtSequence::OpenForWriting(const std::string&) {
  if (width == 0 || height == 0 || frameRate == 0.0f) {
    std::cerr << "QtSequence::Open - Basic stream info invalid; " << width << "x" << height << "@"
              << static_cast<double>(frameRate) << "\n";
    lastError = kBadStreamInfo;
    return false;
  }
  // Writing movies is not available in this build.
  lastError = kObjectFailed;
  return false;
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
  // prefetch, which is thread-safe, and the new surface.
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

bool QtSequence::WriteFrame(int32_t, const Image&) {
  return false;  // not open for writing: writing is not available in this build
}

bool QtSequence::Close() {
  if (mode == SequenceMode::Closed) return true;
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
