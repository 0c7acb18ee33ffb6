#include "platform/surface/SurfaceWindow.h"

#include <algorithm>

#include "platform/surface/Surface.h"

namespace mh {

SurfaceWindow::SurfaceWindow(size_t keepDeliveries)
    : keepDeliveries_(std::max<size_t>(keepDeliveries, 1)) {}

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
  while (!held_.empty() && delivered_ >= held_.front().delivery + 1 + keepDeliveries_)
    held_.pop_front();
}

void SurfaceWindow::Clear() { held_.clear(); }

}  // namespace mh
