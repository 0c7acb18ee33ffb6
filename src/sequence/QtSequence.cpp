#include "sequence/QtSequence.h"

#include "image/Image.h"
#include "platform/media/MovieReader.h"

namespace mh {

// Placeholder until the media layer lands: nothing can be opened yet.
QtSequence::QtSequence() { codecName = "unknown"; }

QtSequence::~QtSequence() {
  if (mode != SequenceMode::Closed) Close();
}

bool QtSequence::Open(const std::string&, bool) {
  if (mode != SequenceMode::Closed) Close();
  lastError = kNoDataReference;
  return false;
}

bool QtSequence::ReadFrame(int32_t, std::unique_ptr<Image>*) { return false; }
bool QtSequence::WriteFrame(int32_t, const Image&) { return false; }
bool QtSequence::DecodeFrame(int32_t, uint32_t, PixelBuffer*, bool) { return false; }

bool QtSequence::Close() {
  currentImage.Release();
  movie.reset();
  frameTimes.clear();
  hasAudio = false;
  interlaceMode = 0;
  outputWidth = outputHeight = -1;
  mode = SequenceMode::Closed;
  return true;
}

void QtSequence::SetCodecByIndex(int32_t) {}
void QtSequence::SetCodec(const std::string&) {}

}  // namespace mh
