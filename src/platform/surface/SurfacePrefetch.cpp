#include "platform/surface/SurfacePrefetch.h"

#include <unistd.h>

#include <algorithm>

#include "platform/surface/Surface.h"

namespace mh {
namespace {

// Ready surfaces together hold at most this much, and there are never more
// than kMaxReady: three 1080p 10-bit frames, one 4K 16-bit RGBA frame.
constexpr size_t kReadyBytes = size_t{24} << 20;
constexpr size_t kMaxReady = 3;
// Faulting pages in is kernel work that scales with threads; one filler alone
// falls behind a fast decoder.
constexpr unsigned kFillers = 3;

// Writes one byte of every page so the kernel allocates them all now. The
// bytes are zero already; the store only makes the page present.
void TouchPages(uint8_t* data, size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
  volatile uint8_t* p = data;
  for (size_t offset = 0; offset < size; offset += step) p[offset] = 0;
  if (size > 0) p[size - 1] = 0;
}

}  // namespace

SurfacePrefetch::~SurfacePrefetch() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : fillers_) t.join();
}

bool SurfacePrefetch::WantsMore() const {
  return active_ && ready_.size() + making_ < target_;
}

std::shared_ptr<Surface> SurfacePrefetch::Take(uint32_t width, uint32_t height,
                                               uint32_t bytesPerRow, uint32_t pixelFormat) {
  const Geometry geometry{width, height, bytesPerRow, pixelFormat};
  std::deque<std::shared_ptr<Surface>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (active_ && want_ == geometry && !ready_.empty()) {
      std::shared_ptr<Surface> surface = std::move(ready_.front());
      ready_.pop_front();
      wake_.notify_one();
      return surface;
    }
    if (!active_ || !(want_ == geometry)) {
      active_ = true;
      want_ = geometry;
      ++generation_;
      dropped.swap(ready_);
      const size_t bytes = static_cast<size_t>(bytesPerRow) * height;
      target_ = std::clamp<size_t>(kReadyBytes / std::max<size_t>(bytes, 1), 1, kMaxReady);
      while (fillers_.size() < kFillers) fillers_.emplace_back([this] { Fill(); });
    }
  }
  wake_.notify_all();
  // None ready (the first of a geometry, or the fillers fell behind).
  return Surface::Create(width, height, bytesPerRow, pixelFormat);
}

void SurfacePrefetch::Clear() {
  std::deque<std::shared_ptr<Surface>> dropped;
  std::lock_guard lock(mutex_);
  active_ = false;
  ++generation_;
  dropped.swap(ready_);
}

size_t SurfacePrefetch::ReadyCount() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

void SurfacePrefetch::Fill() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || WantsMore(); });
    if (quit_) return;
    const Geometry g = want_;
    const uint64_t generation = generation_;
    ++making_;
    lock.unlock();
    std::shared_ptr<Surface> surface =
        Surface::Create(g.width, g.height, g.bytesPerRow, g.pixelFormat);
    if (surface) TouchPages(surface->data(), surface->dataSize() + kSurfaceTailSlack);
    lock.lock();
    --making_;
    if (!surface) {
      // No memory for more: stop until the next geometry is asked for.
      active_ = false;
      continue;
    }
    if (generation == generation_) {
      ready_.push_back(std::move(surface));
    } else {
      lock.unlock();
      surface.reset();  // made for a geometry no longer wanted
      lock.lock();
    }
  }
}

}  // namespace mh
