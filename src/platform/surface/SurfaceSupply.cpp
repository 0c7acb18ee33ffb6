/*
 * Hands out surfaces from a small queue that one background thread refills. Take and Make share
 * wanted_ and ready_ under lock_, and both create surfaces with it released, so a slow creation
 * blocks neither.
 */
#include "platform/surface/SurfaceSupply.h"

#include "platform/surface/Surface.h"

namespace mh {

SurfaceSupply::SurfaceSupply(size_t depth) : depth_(depth) {}

SurfaceSupply::~SurfaceSupply() {
  {
    // Set under the lock, so Make cannot miss the wake-up between testing stopping_ and going to
    // sleep.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (maker_.joinable()) maker_.join();
}

std::shared_ptr<Surface> SurfaceSupply::Take(uint32_t width, uint32_t height,
                                             uint32_t bytesPerRow, uint32_t pixelFormat) {
  const Geometry g{width, height, bytesPerRow, pixelFormat};
  std::shared_ptr<Surface> surface;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(g == wanted_)) {
      wanted_ = g;
      ready_.clear();  // of another geometry: removed unused
    }
    if (!ready_.empty()) {
      surface = std::move(ready_.front());
      ready_.pop_front();
    }
    // Started under the lock, so concurrent first Takes start one thread; with depth 0 none
    // starts.
    if (!maker_.joinable() && depth_ > 0) maker_ = std::thread([this] { Make(); });
  }
  wake_.notify_one();
  if (!surface) surface = Surface::Create(width, height, bytesPerRow, pixelFormat);
  return surface;
}

void SurfaceSupply::Make() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || ready_.size() < depth_; });
    if (stopping_) return;
    const Geometry g = wanted_;
    guard.unlock();
    std::shared_ptr<Surface> made =
        Surface::Create(g.width, g.height, g.bytesPerRow, g.pixelFormat, /*populate=*/true);
    guard.lock();
    // Further Takes of the same geometry wake this wait without ending it.
    if (!made) {
      // Out of shared memory: stop making ahead; Take still tries on its own.
      wake_.wait(guard, [this, g] { return stopping_ || !(wanted_ == g); });
      continue;
    }
    // A Take may have changed wanted_ while the lock was released; a surface of the old geometry
    // is then dropped.
    if (g == wanted_ && !stopping_) ready_.push_back(std::move(made));
  }
}

}  // namespace mh
