#pragma once
// Holds the surfaces named in recent frame replies, so that a host finds each
// one, its pixels as they were, for a while after the reply that named it.
//
// Policy: a surface retained while the host has seen `delivered` frame replies
// is held until `keepDeliveries` more frame replies have been sent after the
// one that named it (at least 1, so a surface outlives the host's next read).
// Then this window's reference goes: a surface of a SurfacePool goes back to
// it, which may write a later frame into it; any other surface goes with its
// last reference.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace mh {

class Surface;

class SurfaceWindow {
 public:
  static constexpr size_t kDefaultKeepDeliveries = 3;

  explicit SurfaceWindow(size_t keepDeliveries = kDefaultKeepDeliveries);
  SurfaceWindow(const SurfaceWindow&) = delete;
  SurfaceWindow& operator=(const SurfaceWindow&) = delete;
  ~SurfaceWindow() { Clear(); }

  // Holds `surface` for the reply about to be sent. Retaining a surface that is
  // already held renews it, so a surface named again is not let go early.
  void Retain(std::shared_ptr<Surface> surface);
  // A frame reply naming the surfaces retained since the last call was sent.
  void OnFrameDelivered();
  // Lets every held surface go now.
  void Clear();

  size_t size() const { return held_.size(); }

 private:
  struct Entry {
    std::shared_ptr<Surface> surface;
    uint64_t delivery;  // number of frame replies sent before it was retained
  };

  size_t keepDeliveries_;
  uint64_t delivered_ = 0;
  std::deque<Entry> held_;  // oldest first
};

}  // namespace mh
