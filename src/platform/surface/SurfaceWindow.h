#pragma once
// Keeps the surfaces named in recent replies alive and releases older ones, so
// that reading a long movie holds a bounded number of frames.
//
// Policy: a surface retained while the host has seen `delivered` frame replies
// stays findable until `keepDeliveries` more frame replies have been sent after
// the one that named it (at least 1, so a surface outlives the host's next
// read). Then its name is removed and this window's reference dropped; a host
// that mapped it keeps its pages.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mh {

class Surface;

class SurfaceWindow {
 public:
  static constexpr size_t kDefaultKeepDeliveries = 3;

  explicit SurfaceWindow(size_t keepDeliveries = kDefaultKeepDeliveries);
  SurfaceWindow(const SurfaceWindow&) = delete;
  SurfaceWindow& operator=(const SurfaceWindow&) = delete;
  // Removes the names of everything still held, and waits until their memory
  // is given back.
  ~SurfaceWindow();

  // Holds `surface` for the reply about to be sent. Retaining a surface that is
  // already held renews it, so a surface named again is not released early.
  void Retain(std::shared_ptr<Surface> surface);
  // A frame reply naming the surfaces retained since the last call was sent.
  void OnFrameDelivered();
  // Removes every held name now.
  void Clear();

  size_t size() const { return held_.size(); }

 private:
  struct Entry {
    std::shared_ptr<Surface> surface;
    uint64_t delivery;  // number of frame replies sent before it was retained
  };
  void Release(Entry& entry);
  void Drop();

  size_t keepDeliveries_;
  uint64_t delivered_ = 0;
  std::deque<Entry> held_;  // oldest first

  // Giving a frame's pages back to the kernel (the unmap of a released
  // surface) takes milliseconds; a thread of its own does it, so that the
  // next frame read does not wait for it. Names are removed at once.
  std::mutex dropLock_;
  std::condition_variable dropWake_;
  std::vector<std::shared_ptr<Surface>> toDrop_;
  bool stopping_ = false;
  std::thread dropper_;
};

}  // namespace mh
