#pragma once
// Fresh surfaces made ahead of need. Creating a frame-sized shared-memory
// object and faulting its pages in costs about as much as converting the
// frame; a background thread does it while the frame before is decoded and
// read, so a frame read takes a ready surface. Surfaces handed out are new:
// none is ever reused, since a host may still be mapping an old one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace mh {

class Surface;

class SurfaceSupply {
 public:
  explicit SurfaceSupply(size_t depth = 2);
  // Stops the thread; surfaces never handed out are removed.
  ~SurfaceSupply();
  SurfaceSupply(const SurfaceSupply&) = delete;
  SurfaceSupply& operator=(const SurfaceSupply&) = delete;

  // A new surface of this geometry: a ready one when there is one, otherwise
  // made now. Then keeps `depth` more of the same geometry in the making.
  // Safe to call from any thread. Null when no surface can be made.
  std::shared_ptr<Surface> Take(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                uint32_t pixelFormat);

 private:
  struct Geometry {
    uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0;
    bool operator==(const Geometry&) const = default;
  };
  void Make();

  const size_t depth_;
  std::mutex lock_;
  std::condition_variable wake_;
  Geometry wanted_;
  std::deque<std::shared_ptr<Surface>> ready_;
  bool stopping_ = false;
  std::thread maker_;
};

}  // namespace mh
