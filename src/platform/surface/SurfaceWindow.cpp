#include "platform/surface/SurfaceWindow.h"

#include <algorithm>

#include "platform/surface/Surface.h"

namespace mh {

SurfaceWindow::SurfaceWindow(size_t keepDeliveries)
    : keepDeliveries_(std::max<size_t>(keepDeliveries, 1)) {}

SurfaceWindow::~SurfaceWindow() {
  Clear();
  {
    std::lock_guard<std::mutex> guard(dropLock_);
    stopping_ = true;
  }
  dropWake_.notify_all();
  if (dropper_.joinable()) dropper_.join();
}

void SurfaceWindow::Retain(std::shared_ptr<Surface> surface) {
  if (!surface) return;
  auto same = std::find_if(held_.begin(), held_.end(),
                           [&](const Entry& e) { return e.surface == surface; });
  if (same != held_.end()) held_.erase(same);
  held_.push_back(Entry{std::move(surface), delivered_});
}

void SurfaceWindow::OnFrameDelivered() {
  ++delivered_;
  // An entry retained before reply number d (0-based) was named by it; it may
  // go once keepDeliveries_ further replies have been sent.
  while (!held_.empty() && delivered_ >= held_.front().delivery + 1 + keepDeliveries_) {
    Release(held_.front());
    held_.pop_front();
  }
}

void SurfaceWindow::Clear() {
  for (Entry& e : held_) Release(e);
  held_.clear();
}

void SurfaceWindow::Release(Entry& entry) {
  // Unlinked explicitly: another owner (the decoder's current buffer) may hold
  // the surface longer, but its name must not outlive the window.
  entry.surface->Unlink();
  {
    std::lock_guard<std::mutex> guard(dropLock_);
    toDrop_.push_back(std::move(entry.surface));
    if (!dropper_.joinable()) dropper_ = std::thread([this] { Drop(); });
  }
  dropWake_.notify_one();
}

void SurfaceWindow::Drop() {
  std::unique_lock<std::mutex> guard(dropLock_);
  for (;;) {
    dropWake_.wait(guard, [this] { return stopping_ || !toDrop_.empty(); });
    std::vector<std::shared_ptr<Surface>> batch;
    batch.swap(toDrop_);
    guard.unlock();
    batch.clear();  // the unmaps, outside the lock
    guard.lock();
    if (stopping_ && toDrop_.empty()) return;
  }
}

}  // namespace mh
