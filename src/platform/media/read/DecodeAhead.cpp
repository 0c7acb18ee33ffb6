// Decoding ahead of a host that reads on: a worker thread keeps the next few
// frames decoded and converted, each in its own buffer, while the host works on
// the current one. One frame ahead is not enough: the conversion and the first
// touch of a fresh surface's pages take about as long as the host's own work on
// a frame, so a single slot leaves the two waiting on each other. A short queue
// lets the decoder's threads, the worker and the host all run at once.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

// Frames kept ready, at most, and the memory they may hold together: a 4K
// 16-bit RGBA movie gets one frame ahead, a 1080p 10-bit one the full queue.
constexpr size_t kMaxAhead = 3;
constexpr size_t kAheadBytes = size_t{48} << 20;

class DecodeAheadReader final : public MovieReader {
 public:
  explicit DecodeAheadReader(std::unique_ptr<MovieReader> reader) : reader_(std::move(reader)) {}

  ~DecodeAheadReader() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  const MovieInfo& Info() const override { return reader_->Info(); }
  // Waits for a decode still running; the frames ready stay ready.
  const PictureDescription& Picture() override {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return !busy_; });
    return reader_->Picture();
  }
  uint32_t PreferredFormat() const override { return reader_->PreferredFormat(); }

  // Includes what the worker has done: waits until it has filled its queue or
  // reached the end of the run.
  ReadCounts Counts() const override {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return !busy_ && !WantsMore(); });
    return reader_->Counts();
  }

  int ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                PixelBuffer* out) override {
    // A frame the worker already has is copied rather than decoded again: the
    // decoder is past it, so decoding it again would cost a seek.
    if (std::optional<Ahead> ahead = TakeReady(n, pixelFormat)) {
      const PixelBuffer& from = ahead->buffer;
      PixelBuffer into = allocate(from.width(), from.height(), from.bytesPerRow(),
                                  from.pixelFormat());
      if (!into) return -ENOMEM;
      if (into.bytesPerRow() < from.bytesPerRow() || into.width() != from.width() ||
          into.height() != from.height())
        return -EINVAL;
      const auto rowBytes = static_cast<size_t>(from.bytesPerRow());
      for (int y = 0; y < from.height(); ++y)
        std::memcpy(into.base() + static_cast<ptrdiff_t>(y) * into.bytesPerRow(),
                    from.base() + static_cast<ptrdiff_t>(y) * from.bytesPerRow(), rowBytes);
      *out = std::move(into);
      return 0;
    }
    Stop();
    return reader_->ReadFrame(n, pixelFormat, allocate, out);
  }

  // Decodes ahead once the host reads on: after a jump the next read is as
  // likely another jump, and frames decoded ahead of it would only keep the
  // cores busy and make that jump wait for them.
  int ReadFrameAhead(int n, uint32_t pixelFormat, BufferAllocator allocate,
                     PixelBuffer* out) override {
    const bool readingOn = n == lastAhead_ + 1;
    lastAhead_ = n;
    if (std::optional<Ahead> ahead = TakeReady(n, pixelFormat)) {
      *out = std::move(ahead->buffer);
      return 0;
    }
    Stop();
    const int status = reader_->ReadFrame(n, pixelFormat, allocate, out);
    if (status == 0 && readingOn) Start(n + 1, pixelFormat, std::move(allocate));
    return status;
  }

 private:
  struct Ahead {
    int frame = -1;
    PixelBuffer buffer;
  };

  // Called with mutex_ held.
  bool WantsMore() const {
    return running_ && next_ < end_ && ready_.size() < depth_;
  }

  // The frame the run has ready, or is decoding right now, if it is frame n in
  // this format; removes it from the queue so the worker goes on.
  std::optional<Ahead> TakeReady(int n, uint32_t pixelFormat) {
    std::unique_lock lock(mutex_);
    if (!running_ || format_ != pixelFormat) return std::nullopt;
    // Queue empty and frame n next in line: the worker is on it, or about to be.
    settled_.wait(lock, [&] { return !ready_.empty() || !running_ || next_ != n || n >= end_; });
    if (ready_.empty() || ready_.front().frame != n) return std::nullopt;
    Ahead ahead = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    work_.notify_one();
    return ahead;
  }

  // Ends the run: waits for a decode in progress and drops what is ready. The
  // reader is then the caller's alone until the next Start.
  void Stop() {
    std::deque<Ahead> dropped;
    {
      std::unique_lock lock(mutex_);
      running_ = false;
      settled_.wait(lock, [this] { return !busy_; });
      dropped.swap(ready_);
      allocate_ = nullptr;
    }
    // Buffers are released outside the lock: a surface's release may unmap.
  }

  void Start(int next, uint32_t pixelFormat, BufferAllocator allocate) {
    {
      std::lock_guard lock(mutex_);
      running_ = true;
      next_ = next;
      end_ = static_cast<int>(reader_->Info().frameTimes.size());
      format_ = pixelFormat;
      allocate_ = std::move(allocate);
      depth_ = kMaxAhead;
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    work_.notify_one();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return quit_ || WantsMore(); });
      if (quit_) return;
      const int n = next_;
      const uint32_t format = format_;
      const BufferAllocator allocate = allocate_;
      busy_ = true;
      lock.unlock();
      PixelBuffer buffer;
      const int status = reader_->ReadFrame(n, format, allocate, &buffer);
      lock.lock();
      busy_ = false;
      // A Stop in the meantime waits for this decode and then drops the
      // queue, so what is added here for an ended run goes with it.
      if (status == 0 && buffer) {
        const size_t bytes =
            static_cast<size_t>(buffer.bytesPerRow()) * static_cast<size_t>(buffer.height());
        depth_ = std::clamp<size_t>(kAheadBytes / std::max<size_t>(bytes, 1), 1, kMaxAhead);
        ready_.push_back({n, std::move(buffer)});
        next_ = n + 1;
      } else {
        // The run ends before this frame: the host's own read of it meets the
        // error, or succeeds by another route. The frames before it stay ready.
        end_ = n;
      }
      settled_.notify_all();
    }
  }

  std::unique_ptr<MovieReader> reader_;
  int lastAhead_ = -1;  // the frame the last ReadFrameAhead asked for (the caller's thread)

  mutable std::mutex mutex_;
  std::condition_variable work_;              // the worker waits here for room or a new run
  mutable std::condition_variable settled_;   // callers wait here for the worker
  bool quit_ = false;
  bool running_ = false;   // a run is wanted: frames next_, next_ + 1, ... in format_
  int next_ = 0;
  int end_ = 0;            // the run stops before this frame
  uint32_t format_ = 0;
  BufferAllocator allocate_;
  size_t depth_ = kMaxAhead;
  bool busy_ = false;      // the worker is inside the reader
  std::deque<Ahead> ready_;  // decoded frames of the run, in order
  std::thread worker_;
};

}  // namespace

std::unique_ptr<MovieReader> WithDecodeAhead(std::unique_ptr<MovieReader> reader) {
  if (!reader) return nullptr;
  return std::make_unique<DecodeAheadReader>(std::move(reader));
}

}  // namespace mh::media
