#pragma once
// The helper's own surfaces, written frame after frame. A fresh shared-memory
// object costs a page fault per page the first time each side touches it, and
// an unmap (with its TLB shootdowns) when it goes; a surface written again
// costs neither, and a host that keeps its mapping of the id reads the next
// frame in it without a fault either.
//
// Every surface Take hands out comes back here when its last reference in this
// process goes (the reply window's, the decoder's, the decode-ahead queue's).
// A caller that names a surface in a reply holds it for the reply window, so a
// surface only comes back once the window has let it go. Then:
//   - use count 0: it is free, and a later Take of its geometry writes a new
//     frame into it under the same id;
//   - use count above 0 (a host keeps the frame): it is parked and never
//     written; it becomes free once the count is back to 0;
//   - beyond the bounds below, or once the pool is cleared or gone: released,
//     its name removed and our mapping dropped (a host's mapping keeps its
//     pages). A released surface is never written again.
// A surface that comes back without its frame serial raised since it was
// taken (written, perhaps, but never named) has it raised then, so the serial
// changes whenever the pixels may have.
//
// Bounds, and why:
//   - made ahead: background threads keep `target` free surfaces of the
//     geometry last asked for, their pages present, so that the first frames
//     of a geometry and a decoder running ahead find one ready; target is
//     24 MiB worth of frames, 1 to 3 (three 1080p 10-bit frames, one 4K one);
//   - free: at most target + spare of a geometry, spare being 32 MiB worth of
//     frames, 2 to 8. In steady reading one surface is taken and one comes back
//     per frame, but a reader converting several frames at once takes and
//     gives back a few in a burst; the spare ones absorb that, so that no
//     surface is released only to be made again a few frames later;
//   - geometries: the free surfaces of the two last asked for are kept (a host
//     switching the preview on and off reuses both); older ones are released;
//   - parked: at most 4, the oldest released first, so that a host keeping many
//     frames does not make this process hold more than a few.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mh {

class Surface;

class SurfacePool {
 public:
  SurfacePool();
  // Releases the free and parked surfaces and waits until their memory is
  // given back. Surfaces still taken are released when they come back.
  ~SurfacePool();
  SurfacePool(const SurfacePool&) = delete;
  SurfacePool& operator=(const SurfacePool&) = delete;

  // A writable surface of this geometry: a free one made before, holding an
  // earlier frame's pixels (writers write every byte of every row), or a new
  // one, pixels zeroed. Null when none can be made. Its frame serial is for the
  // caller to raise once the new pixels are in. Safe from any thread.
  std::shared_ptr<Surface> Take(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                uint32_t pixelFormat);

  // Releases every free and parked surface, and those still taken as they
  // come back, until a Take asks for their geometry again; stops making ahead
  // until the next Take.
  void Clear();

  struct Counts {
    size_t free = 0;      // ready for a Take, all geometries
    size_t parked = 0;    // back, but held by a host
    size_t making = 0;    // being made ahead right now
    uint64_t made = 0;    // surfaces made since the pool was
    uint64_t released = 0;
  };
  Counts counts() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace mh
