#pragma once
// Surfaces made ahead of need. A fresh shared-memory object costs a page fault
// per page the first time it is written, and on a busy machine that costs more
// than converting the frame into it. Background threads therefore make the
// next few surfaces of the geometry last asked for and touch their pages, so a
// frame is written into memory that is already there. Every surface handed out
// is still a new object under a new id: nothing a host holds is ever reused.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mh {

class Surface;

class SurfacePrefetch {
 public:
  SurfacePrefetch() = default;
  ~SurfacePrefetch();
  SurfacePrefetch(const SurfacePrefetch&) = delete;
  SurfacePrefetch& operator=(const SurfacePrefetch&) = delete;

  // A new surface as Surface::Create makes it: one made ahead when one of this
  // geometry is ready, otherwise made now. Asking for a geometry starts making
  // the next ones of it. Safe from any thread.
  std::shared_ptr<Surface> Take(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                uint32_t pixelFormat);

  // Drops the surfaces made ahead and stops making more until the next Take.
  void Clear();

  // Surfaces ready now (for tests).
  size_t ReadyCount() const;

 private:
  struct Geometry {
    uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0;
    bool operator==(const Geometry&) const = default;
  };

  void Fill();
  bool WantsMore() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool active_ = false;     // want_ is being made ahead
  Geometry want_;
  uint64_t generation_ = 0; // changes whenever want_ or active_ does
  size_t target_ = 0;       // surfaces to keep ready
  size_t making_ = 0;       // being made by a filler now
  std::deque<std::shared_ptr<Surface>> ready_;
  std::vector<std::thread> fillers_;
};

}  // namespace mh
