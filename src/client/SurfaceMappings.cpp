#include "client/SurfaceMappings.h"

#include <algorithm>
#include <utility>

#include "platform/surface/Surface.h"

namespace mh::client {

MappedFrame::MappedFrame(std::shared_ptr<Surface> surface, uint64_t serial)
    : surface_(std::move(surface)), serial_(serial) {}

MappedFrame::MappedFrame(MappedFrame&& other) noexcept
    : surface_(std::move(other.surface_)), serial_(other.serial_),
      kept_(std::exchange(other.kept_, false)) {}

MappedFrame& MappedFrame::operator=(MappedFrame&& other) noexcept {
  if (this != &other) {
    Release();
    surface_ = std::move(other.surface_);
    serial_ = other.serial_;
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

MappedFrame::~MappedFrame() { Release(); }

bool MappedFrame::Keep() {
  if (kept_) return true;
  if (!surface_ || !surface_->RaiseUseCount()) return false;
  // The helper raises the serial whenever it writes new pixels: a change
  // means this frame is gone already, and holding the surface would keep
  // another frame.
  if (surface_->frameSerial() != serial_) {
    surface_->LowerUseCount();
    return false;
  }
  kept_ = true;
  return true;
}

void MappedFrame::Release() {
  if (!kept_) return;
  kept_ = false;
  surface_->LowerUseCount();
}

SurfaceMappings::SurfaceMappings(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

MappedFrame SurfaceMappings::Map(uint32_t id) {
  if (id == 0) return {};
  // One other mapping a turn, in order: dropped once the helper has released
  // its name, so every kept mapping is looked at within `capacity_` calls.
  if (entries_.size() > 1) {
    sweep_ %= entries_.size();
    if (entries_[sweep_].id != id && !entries_[sweep_].surface->StillNamed()) {
      entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(sweep_));
    } else {
      ++sweep_;
    }
  }
  auto kept = std::find_if(entries_.begin(), entries_.end(),
                           [id](const Entry& e) { return e.id == id; });
  if (kept != entries_.end()) {
    const uint64_t serial = kept->surface->frameSerial();
    if (serial != kept->serial && kept->surface->StillNamed()) {
      kept->serial = serial;
      kept->lastUse = ++clock_;
      ++counts_.reused;
      return MappedFrame(kept->surface, serial);
    }
    // No new frame in the object we mapped, or the name leads elsewhere now:
    // the name was released and made anew (or this reply's id is mapped a
    // second time). Whatever the reply named is found by looking it up.
    entries_.erase(kept);
  }
  std::shared_ptr<Surface> surface = Surface::LookupToHold(id);
  if (!surface) return {};
  ++counts_.lookedUp;
  const uint64_t serial = surface->frameSerial();
  if (entries_.size() >= capacity_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{id, surface, serial, ++clock_});
  return MappedFrame(std::move(surface), serial);
}

void SurfaceMappings::Clear() {
  entries_.clear();
  sweep_ = 0;
}

}  // namespace mh::client
