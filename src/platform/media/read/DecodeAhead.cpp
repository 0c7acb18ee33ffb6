// Decoding ahead of a host that reads on, as a pipeline of stages joined by
// short queues. One thread feeds the decoder, which runs its own threads on
// every core, and queues each picture it gives (a reference to the decoder's
// own, not a copy; the queue is bounded in bytes). Converter threads take the
// pictures in order and convert each straight into the buffer the host is
// handed, several frames at once, each on its own converter, their rows
// spread over the shared row workers too while the host waits for
// conversions. The host takes the finished frames in order. A slow stage
// shows as a full queue before it and stops nothing else: the decoder's
// threads no longer drain while a frame converts, nor do the row workers
// idle while a picture decodes.
//
// Any other read cancels the run: pictures not yet converted are dropped,
// conversions in flight finish on their own threads and are dropped there,
// and only a decode step in progress is waited for, since the read needs the
// decoder.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/RowWorkers.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/DecodedFrame.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

// Frames converting or converted, at most, and the memory they may hold
// together: a 1080p movie gets up to six, a 4K one two (one converting while
// the host reads the last). Their buffers are the host's surfaces to be.
// Six ride over a conversion or a host's read that the machine's load
// stretches to several frames' time, which three did not: the decoder's
// threads then ran dry behind a full queue.
constexpr size_t kMaxReady = 6;
constexpr size_t kMinReady = 2;
constexpr size_t kReadyBytes = size_t{48} << 20;
// Decoded pictures waiting for a converter: enough to ride over a conversion
// that takes longer than a decode, few enough that a jump drops little. The
// decoder holds a picture per thread of its own besides.
constexpr size_t kMaxPictures = 5;
constexpr size_t kPictureBytes = size_t{96} << 20;
// Frames read as stored are in their surfaces from the start and convert in
// no time: a deeper run only keeps more surfaces going round, each faulted in
// once by the helper and once by the host, so they keep the shallower queues.
constexpr size_t kStoredPictures = 3;
constexpr size_t kStoredReady = 3;
// Converter threads; no more convert at once than the frames' depth allows.
constexpr unsigned kConverters = 4;

// Frames converting or converted a run may hold, for frames of this size.
size_t DepthFor(const PixelBuffer& frame) {
  const size_t bytes =
      static_cast<size_t>(frame.bytesPerRow()) * static_cast<size_t>(frame.height());
  return std::clamp<size_t>(kReadyBytes / std::max<size_t>(bytes, 1), kMinReady, kMaxReady);
}

class DecodeAheadReader final : public MovieReader {
 public:
  explicit DecodeAheadReader(std::unique_ptr<MovieReader> reader) : reader_(std::move(reader)) {}

  ~DecodeAheadReader() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    decodeWake_.notify_all();
    convertWake_.notify_all();
    if (decoder_.joinable()) decoder_.join();
    for (std::thread& t : converters_) t.join();
  }

  const MovieInfo& Info() const override { return reader_->Info(); }
  // Pauses the decode stage while the reader describes the picture; the run
  // and its frames stay. The description is settled once a frame has been
  // decoded, so the decode stage going on does not change what it returns.
  const PictureDescription& Picture() override {
    std::unique_lock lock(mutex_);
    ++paused_;
    settled_.wait(lock, [this] { return !decoding_; });
    lock.unlock();
    const PictureDescription& picture = reader_->Picture();
    lock.lock();
    --paused_;
    lock.unlock();
    decodeWake_.notify_one();
    return picture;
  }
  uint32_t PreferredFormat() const override { return reader_->PreferredFormat(); }
  const ConversionParams& Conversion() const override { return reader_->Conversion(); }

  // Includes what the pipeline has done: waits until it has filled its queues
  // or reached the end of the run, and every conversion has come back.
  ReadCounts Counts() const override {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] {
      return !decoding_ && converting_ == 0 && !DecodeWantsMore() && !ConvertWantsMore();
    });
    return reader_->Counts();
  }

  int ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                PixelBuffer* out) override {
    // A frame the run already has is copied rather than decoded again: the
    // decoder is past it, so decoding it again would cost a seek.
    if (std::optional<PixelBuffer> ready = TakeReady(n, pixelFormat)) {
      const PixelBuffer& from = *ready;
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

  int DecodeFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                  DecodedFrame* out) override {
    Stop();
    return reader_->DecodeFrame(n, pixelFormat, allocate, out);
  }

  // Decodes ahead once the host reads on: after a jump the next read is as
  // likely another jump, and frames decoded ahead of it would only keep the
  // cores busy and make that jump wait for them.
  int ReadFrameAhead(int n, uint32_t pixelFormat, BufferAllocator allocate,
                     PixelBuffer* out) override {
    const bool readingOn = n == lastAhead_ + 1;
    lastAhead_ = n;
    if (std::optional<PixelBuffer> ready = TakeReady(n, pixelFormat)) {
      *out = std::move(*ready);
      return 0;
    }
    Stop();
    const int status = reader_->ReadFrame(n, pixelFormat, allocate, out);
    if (status == 0 && readingOn) Start(n + 1, pixelFormat, std::move(allocate), DepthFor(*out));
    return status;
  }

 private:
  struct Decoded {
    int frame = -1;
    size_t bytes = 0;
    DecodedFrame decoded;
  };
  // A frame a converter has taken: converting until done.
  struct Slot {
    int frame = -1;
    bool done = false;
    int status = 0;
    PixelBuffer buffer;
  };

  // Called with mutex_ held.
  bool DecodeWantsMore() const {
    const size_t maxPictures = stored_ ? kStoredPictures : kMaxPictures;
    return running_ && paused_ == 0 && next_ < end_ && pictures_.size() < maxPictures &&
           (pictures_.empty() || pictureBytes_ < kPictureBytes) &&
           pictures_.size() + slots_.size() < maxPictures + depth_;
  }
  bool ConvertWantsMore() const {
    return running_ && !pictures_.empty() && slots_.size() < depth_;
  }

  // Frame n in this format if it is the next the run hands out: waits for its
  // conversion. Nothing when the run holds another frame, or frame n failed
  // in it (the caller's own read then meets the error, or gets the frame by
  // another route).
  std::optional<PixelBuffer> TakeReady(int n, uint32_t pixelFormat) {
    std::unique_lock lock(mutex_);
    if (!running_ || format_ != pixelFormat || n != head_ || n >= end_) return std::nullopt;
    // The host found its frame still converting: the conversions are what
    // the run waits for, so the next ones spread their rows.
    spread_ = !slots_.empty() && !slots_.front().done;
    // The next frame out is the oldest slot once a converter has taken it.
    settled_.wait(lock, [&] { return end_ <= n || (!slots_.empty() && slots_.front().done); });
    if (slots_.empty() || !slots_.front().done) return std::nullopt;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++head_;
    lock.unlock();
    convertWake_.notify_one();
    decodeWake_.notify_one();
    if (slot.status < 0 || !slot.buffer) return std::nullopt;
    return std::move(slot.buffer);
  }

  // Ends the run: waits for a decode step in progress (the caller needs the
  // reader next) and drops the pictures and frames the run holds. Conversions
  // in flight are not waited for; their frames are dropped when they come
  // back. The reader is then the caller's alone until the next Start.
  void Stop() {
    std::deque<Decoded> pictures;
    std::deque<Slot> slots;
    {
      std::unique_lock lock(mutex_);
      running_ = false;
      ++run_;
      settled_.wait(lock, [this] { return !decoding_; });
      pictures.swap(pictures_);
      pictureBytes_ = 0;
      // Slots still converting are found by run number when they come back.
      slots.swap(slots_);
      allocate_.reset();
    }
    // Pictures and buffers are released outside the lock: a surface's
    // release may unmap.
  }

  // `depth`: for frames the size of the one just read.
  void Start(int next, uint32_t pixelFormat, BufferAllocator allocate, size_t depth) {
    {
      std::lock_guard lock(mutex_);
      running_ = true;
      ++run_;
      spread_ = true;  // the first frames' conversions are waited for
      stored_ = false;
      head_ = next_ = next;
      end_ = static_cast<int>(reader_->Info().frameTimes.size());
      format_ = pixelFormat;
      allocate_ = std::make_shared<const BufferAllocator>(std::move(allocate));
      depth_ = depth;
      if (!decoder_.joinable()) {
        decoder_ = std::thread([this] { Decode(); });
        for (unsigned i = 0; i < kConverters; ++i)
          converters_.emplace_back([this] { Convert(); });
      }
    }
    decodeWake_.notify_one();
  }

  // The decode stage: the only thread that uses the reader while a run is on.
  void Decode() {
    std::unique_lock lock(mutex_);
    for (;;) {
      decodeWake_.wait(lock, [this] { return quit_ || DecodeWantsMore(); });
      if (quit_) return;
      const int n = next_;
      const uint32_t format = format_;
      const std::shared_ptr<const BufferAllocator> allocate = allocate_;
      decoding_ = true;
      lock.unlock();
      Decoded picture{n, 0, {}};
      const int status = reader_->DecodeFrame(n, format, *allocate, &picture.decoded);
      picture.bytes = picture.decoded.PictureBytes();
      lock.lock();
      decoding_ = false;
      // A Stop in the meantime waited for this step and ended the run; the
      // picture is then dropped below, outside the lock.
      if (running_) {
        if (status == 0) {
          if (!picture.decoded.picture) {
            stored_ = true;
            depth_ = std::min(depth_, kStoredReady);
          }
          pictureBytes_ += picture.bytes;
          pictures_.push_back(std::move(picture));
          next_ = n + 1;
          convertWake_.notify_one();
        } else {
          // The run ends before this frame. The frames before it stay.
          end_ = n;
        }
      }
      settled_.notify_all();
      if (picture.decoded.picture || picture.decoded.buffer) {
        lock.unlock();
        picture = {};
        lock.lock();
      }
    }
  }

  // A conversion stage: each converter thread has a converter of its own.
  void Convert() {
    FrameConverter converter;
    FrameTurner turner;
    std::unique_lock lock(mutex_);
    for (;;) {
      convertWake_.wait(lock, [this] { return quit_ || ConvertWantsMore(); });
      if (quit_) return;
      Decoded picture = std::move(pictures_.front());
      pictures_.pop_front();
      pictureBytes_ -= picture.bytes;
      // Whole frames convert beside each other, each on its converter alone,
      // unless the host last found its frame still converting; then each
      // frame's rows are spread over the row workers too.
      const bool spread = spread_;
      slots_.emplace_back().frame = picture.frame;
      const uint64_t run = run_;
      const std::shared_ptr<const BufferAllocator> allocate = allocate_;
      ++converting_;
      lock.unlock();
      decodeWake_.notify_one();
      const int frame = picture.frame;
      PixelBuffer buffer;
      const RowWorkers::Alone alone(!spread);
      const int status =
          FinishFrame(picture.decoded, converter, turner, reader_->Conversion(), *allocate, &buffer);
      picture = {};  // the picture's reference goes outside the lock
      lock.lock();
      // A Stop in the meantime took this run's slots away: the frame is dropped.
      if (run == run_) {
        if (status == 0 && buffer)
          depth_ = std::min(DepthFor(buffer), stored_ ? kStoredReady : kMaxReady);
        for (Slot& slot : slots_) {
          if (slot.frame != frame) continue;
          slot.done = true;
          slot.status = status;
          slot.buffer = std::move(buffer);
          break;
        }
      }
      if (buffer) {
        lock.unlock();
        buffer.Release();
        lock.lock();
      }
      --converting_;
      settled_.notify_all();
    }
  }

  std::unique_ptr<MovieReader> reader_;
  int lastAhead_ = -1;  // the frame the last ReadFrameAhead asked for (the caller's thread)

  mutable std::mutex mutex_;
  std::condition_variable decodeWake_;       // the decode stage waits here for room
  std::condition_variable convertWake_;      // converters wait here for pictures and room
  mutable std::condition_variable settled_;  // callers wait here for the stages
  bool quit_ = false;
  bool running_ = false;  // a run is wanted: frames head_, head_ + 1, ... in format_
  uint64_t run_ = 0;      // raised by every Start and Stop
  int head_ = 0;          // the next frame the run hands out
  int next_ = 0;          // the next frame the decode stage decodes
  int end_ = 0;           // the run stops before this frame
  uint32_t format_ = 0;
  std::shared_ptr<const BufferAllocator> allocate_;
  size_t depth_ = kMaxReady;  // slots the run may hold, by the frames' size
  bool decoding_ = false;     // the decode stage is inside the reader
  bool spread_ = true;        // conversions spread their rows over the row workers
  bool stored_ = false;       // the run's frames are read as stored, not decoded
  int paused_ = 0;            // callers using the reader beside a run
  int converting_ = 0;        // conversions in flight, of any run
  std::deque<Decoded> pictures_;  // decoded, waiting for a converter, in order
  size_t pictureBytes_ = 0;
  std::deque<Slot> slots_;  // taken by a converter, in order: converting or done
  std::thread decoder_;
  std::vector<std::thread> converters_;
};

}  // namespace

std::unique_ptr<MovieReader> WithDecodeAhead(std::unique_ptr<MovieReader> reader) {
  if (!reader) return nullptr;
  return std::make_unique<DecodeAheadReader>(std::move(reader));
}

}  // namespace mh::media
