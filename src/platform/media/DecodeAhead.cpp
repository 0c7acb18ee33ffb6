// Decoding the next frame while the host works on the current one: a frame
// read costs the host the round trip and a look-up instead of decode and
// conversion, once reading is under way.

#include <thread>

#include "platform/media/MovieReader.h"

namespace mh::media {
namespace {

class DecodeAheadReader final : public MovieReader {
 public:
  explicit DecodeAheadReader(std::unique_ptr<MovieReader> reader) : reader_(std::move(reader)) {}
  ~DecodeAheadReader() override { Settle(); }

  const MovieInfo& Info() const override { return reader_->Info(); }
  uint32_t PreferredFormat() const override { return reader_->PreferredFormat(); }
  // Includes what the background decode has done; call between reads.
  ReadCounts Counts() const override {
    const_cast<DecodeAheadReader*>(this)->Settle();
    return reader_->Counts();
  }

  int ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                PixelBuffer* out) override {
    Settle();
    ahead_ = {};
    return reader_->ReadFrame(n, pixelFormat, allocate, out);
  }

  int ReadFrameAhead(int n, uint32_t pixelFormat, BufferAllocator allocate,
                     PixelBuffer* out) override {
    Settle();
    int status;
    if (ahead_.buffer && ahead_.frame == n && ahead_.format == pixelFormat && ahead_.status == 0) {
      *out = std::move(ahead_.buffer);
      status = 0;
    } else {
      ahead_ = {};
      status = reader_->ReadFrame(n, pixelFormat, allocate, out);
    }
    ahead_ = {};
    const int next = n + 1;
    if (status == 0 && next < static_cast<int>(Info().frameTimes.size())) {
      ahead_.frame = next;
      ahead_.format = pixelFormat;
      worker_ = std::thread([this, next, pixelFormat, allocate = std::move(allocate)] {
        ahead_.status = reader_->ReadFrame(next, pixelFormat, allocate, &ahead_.buffer);
      });
    }
    return status;
  }

 private:
  // Waits for the background decode, if one is running.
  void Settle() {
    if (worker_.joinable()) worker_.join();
  }

  struct Ahead {
    int frame = -1;
    uint32_t format = 0;
    int status = -1;
    PixelBuffer buffer;
  };

  std::unique_ptr<MovieReader> reader_;
  Ahead ahead_;          // written by the worker only while it runs
  std::thread worker_;
};

}  // namespace

std::unique_ptr<MovieReader> WithDecodeAhead(std::unique_ptr<MovieReader> reader) {
  if (!reader) return nullptr;
  return std::make_unique<DecodeAheadReader>(std::move(reader));
}

}  // namespace mh::media
