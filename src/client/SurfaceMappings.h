#pragma once
// A host's mappings of the helper's frame surfaces, kept by id.
//
// The helper writes later frames into surfaces it made before, under the same
// ids. A host that keeps its mapping of an id reads each later frame in it
// without mapping (and faulting in) the pages again; one that maps every
// reply's surface afresh pays for every page of every frame. A frame's pixels
// stay as they are until three more frame replies have arrived; a host that
// needs them longer keeps the frame (MappedFrame::Keep) before its next read,
// which raises the surface's use count so that the helper writes nothing into
// it until the frame is released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mh {
class Surface;
}

namespace mh::client {

// One frame in a surface of the helper's, as a host holds it. Move-only.
class MappedFrame {
 public:
  MappedFrame() = default;
  MappedFrame(std::shared_ptr<Surface> surface, uint64_t serial);
  MappedFrame(MappedFrame&& other) noexcept;
  MappedFrame& operator=(MappedFrame&& other) noexcept;
  MappedFrame(const MappedFrame&) = delete;
  MappedFrame& operator=(const MappedFrame&) = delete;
  // Releases a kept frame.
  ~MappedFrame();

  explicit operator bool() const { return surface_ != nullptr; }
  // The mapping: pixels read-only, readable for as long as this handle (or
  // another reference) lives, also after the helper has released the name.
  // The pixels are this frame's until three more frame replies have arrived,
  // or until Release when kept.
  const Surface& surface() const { return *surface_; }
  const Surface* operator->() const { return surface_.get(); }
  const std::shared_ptr<Surface>& shared() const { return surface_; }
  // The surface's frame serial when this frame was mapped.
  uint64_t serial() const { return serial_; }

  // Keeps this frame's pixels as they are past the next frame read, until
  // Release or the handle goes: raises the surface's use count, once however
  // often it is called. Call it before the next ReadFrame. False when the
  // surface already holds a later frame (kept too late) or cannot be held.
  bool Keep();
  bool kept() const { return kept_; }
  // Lowers the use count if Keep raised it; the mapping stays readable, but
  // the helper may write a later frame into it from now on.
  void Release();

 private:
  std::shared_ptr<Surface> surface_;
  uint64_t serial_ = 0;
  bool kept_ = false;
};

class SurfaceMappings {
 public:
  // The helper writes frames into about a dozen surfaces in turn while a
  // movie is read in order (the reply window, the frames it decodes ahead,
  // a few spare); 16 covers them with room for a preview switch.
  static constexpr size_t kDefaultCapacity = 16;

  explicit SurfaceMappings(size_t capacity = kDefaultCapacity);

  // The surface a frame reply has just named, as a frame: the kept mapping of
  // the id when the helper has written a new frame into the same object since
  // (its frame serial has changed and the name still leads to the object we
  // mapped), else the surface looked up afresh (a released name made anew is
  // another object). Empty when no valid surface has the id. Map each reply's
  // id once: the same id mapped twice for one reply is looked up afresh.
  //
  // Each call also checks one other kept mapping and drops it when its name
  // has gone, so that the pages of surfaces the helper has released are not
  // held here for long; beyond the capacity, the mapping used longest ago goes.
  MappedFrame Map(uint32_t id);

  // Drops every kept mapping (frames still held elsewhere stay readable).
  void Clear();

  size_t size() const { return entries_.size(); }
  struct Counts {
    uint64_t lookedUp = 0;  // mapped afresh
    uint64_t reused = 0;    // served from a kept mapping
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Entry {
    uint32_t id;
    std::shared_ptr<Surface> surface;
    uint64_t serial;  // the frame serial when last mapped
    uint64_t lastUse;
  };

  size_t capacity_;
  std::vector<Entry> entries_;
  size_t sweep_ = 0;
  uint64_t clock_ = 0;
  Counts counts_;
};

}  // namespace mh::client
