#pragma once
// The one movie the process works on: closed, open for reading or open for
// writing, with the stream information the host asks for. Failures are false
// results with the reason in QtSequence::lastError; nothing is thrown.

#include <cstdint>
#include <memory>
#include <string>

namespace mh {

class Image;
class FrameCache;

enum class SequenceMode : int32_t { Reading = 0, Writing = 1, Closed = 2 };

class Sequence {
 public:
  Sequence();
  virtual ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Makes the sequence ready for one movie file; closes any open movie first.
  virtual bool Open(const std::string& path, bool forWriting) = 0;
  // Decodes frame n into a new image the caller owns.
  virtual bool ReadFrame(int32_t frameNumber, std::unique_ptr<Image>* image) = 0;
  virtual bool WriteFrame(int32_t frameNumber, const Image& image) = 0;
  // Releases (reading) or finishes (writing) the movie. Always true.
  virtual bool Close() = 0;
  virtual void SetCodecByIndex(int32_t) {}
  virtual void SetCodec(const std::string&) {}
  virtual float GetFrameRate() const = 0;
  virtual void SetFrameRate(float rate) { frameRate = rate; }
  virtual void SetOutputSize(int32_t, int32_t) {}
  virtual int32_t GetInterlaceMode() const { return interlaceMode; }
  virtual void SetInterlaceMode(int32_t code) { interlaceMode = code; }

  int32_t width = 0;
  int32_t height = 0;
  int32_t firstFrame = 0;
  int32_t frameCount = 0;
  std::string codecName = "none";
  std::unique_ptr<FrameCache> frameCache;
  bool hasVideo = true;
  bool hasAudio = false;
  int32_t interlaceMode = 0;
  SequenceMode mode = SequenceMode::Closed;
  float frameRate = 0.0f;
};

}  // namespace mh
