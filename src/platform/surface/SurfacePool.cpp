#include "platform/surface/SurfacePool.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/surface/Surface.h"

namespace mh {
namespace {

constexpr size_t kReadyBytes = size_t{24} << 20;
constexpr size_t kMaxReady = 3;
// Free surfaces kept beyond the target: a reader converting several frames at
// once takes and gives back a few in a burst, and a shelf that is full then
// releases surfaces only to make them again, a page fault per page each time.
// Small frames get up to 8 (32 MiB of 1080p), a 4K deep one 2.
constexpr size_t kSpareBytes = size_t{32} << 20;
constexpr size_t kMinSpare = 2;
constexpr size_t kMaxSpare = 8;
constexpr size_t kMaxGeometries = 2;
constexpr size_t kMaxParked = 4;
// Faulting pages in is kernel work that scales with threads; one filler alone
// falls behind a fast decoder.
constexpr unsigned kFillers = 3;

struct Geometry {
  uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0;
  bool operator==(const Geometry&) const = default;
  static Geometry Of(const Surface& s) {
    return {s.width(), s.height(), s.bytesPerRow(), s.pixelFormat()};
  }
  size_t Target() const {
    const size_t bytes = size_t{bytesPerRow} * height;
    return std::clamp<size_t>(kReadyBytes / std::max<size_t>(bytes, 1), 1, kMaxReady);
  }
  // Free surfaces kept at most.
  size_t MaxFree() const {
    const size_t bytes = size_t{bytesPerRow} * height;
    return Target() +
           std::clamp<size_t>(kSpareBytes / std::max<size_t>(bytes, 1), kMinSpare, kMaxSpare);
  }
};

// Writes one byte of every page so the kernel allocates them all now. The
// bytes are zero already; the store only makes the page present.
void TouchPages(uint8_t* data, size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
  volatile uint8_t* p = data;
  for (size_t offset = 0; offset < size; offset += step) p[offset] = 0;
  if (size > 0) p[size - 1] = 0;
}

}  // namespace

struct SurfacePool::Core {
  using Owned = std::unique_ptr<Surface>;
  struct Shelf {
    Geometry geometry;
    // Taken from the back: the last one to come back first, and the ones made
    // ahead only when none is back. A surface named before is mapped by the
    // host already, one made ahead is not, so a host that keeps its mappings
    // sees as few ids as the reading needs.
    std::vector<Owned> free;
  };

  mutable std::mutex mutex;
  std::condition_variable fillWake;
  std::condition_variable disposeWake;
  bool closed = false;  // the pool is gone: everything that comes back is released

  bool active = false;  // want is being made ahead
  Geometry want;
  uint64_t generation = 0;  // changes whenever want or active does
  size_t making = 0;        // being made by a filler now

  std::deque<Shelf> shelves;  // most recently asked for first
  std::deque<Owned> parked;   // oldest first
  std::vector<Owned> toDispose;
  uint64_t made = 0;
  uint64_t released = 0;

  std::vector<std::thread> fillers;
  std::thread disposer;

  // A taken surface's way back: the deleter of the reference Take hands out.
  struct Return {
    std::shared_ptr<Core> core;
    uint64_t serialAtTake;
    void operator()(Surface* surface) const { core->Back(Owned(surface), serialAtTake); }
  };

  Shelf* Find(const Geometry& g) {
    for (Shelf& shelf : shelves)
      if (shelf.geometry == g) return &shelf;
    return nullptr;
  }

  // With mutex held: the name goes now, the unmap on the disposer thread
  // (milliseconds for a large frame, which the next read should not wait for).
  // Once the pool is gone the caller destroys `out` itself, outside the lock.
  void Release(Owned surface, std::vector<Owned>* out) {
    surface->Unlink();
    ++released;
    if (closed) {
      out->push_back(std::move(surface));
      return;
    }
    toDispose.push_back(std::move(surface));
    if (!disposer.joinable()) disposer = std::thread([this] { Dispose(); });
    disposeWake.notify_one();
  }

  // With mutex held: a surface nobody holds goes free, or is released when its
  // geometry is not kept. On a full shelf, one that comes back displaces the
  // one taken last (made ahead, or back the longest); one made ahead is
  // released itself.
  void AddFree(Owned surface, bool madeAhead, std::vector<Owned>* out) {
    const Geometry g = Geometry::Of(*surface);
    Shelf* shelf = closed ? nullptr : Find(g);
    if (!shelf || (madeAhead && shelf->free.size() >= g.MaxFree())) {
      Release(std::move(surface), out);
      return;
    }
    if (madeAhead) {
      shelf->free.insert(shelf->free.begin(), std::move(surface));
      return;
    }
    if (shelf->free.size() >= g.MaxFree()) {
      Release(std::move(shelf->free.front()), out);
      shelf->free.erase(shelf->free.begin());
    }
    shelf->free.push_back(std::move(surface));
  }

  // With mutex held.
  void Park(Owned surface, std::vector<Owned>* out) {
    parked.push_back(std::move(surface));
    while (parked.size() > kMaxParked) {
      Owned oldest = std::move(parked.front());
      parked.pop_front();
      Release(std::move(oldest), out);
    }
  }

  // With mutex held: parked surfaces a host has let go become free.
  void Unpark(std::vector<Owned>* out) {
    for (auto it = parked.begin(); it != parked.end();) {
      if ((*it)->useCount() == 0) {
        Owned surface = std::move(*it);
        it = parked.erase(it);
        AddFree(std::move(surface), false, out);
      } else {
        ++it;
      }
    }
  }

  void Back(Owned surface, uint64_t serialAtTake) {
    if (surface->frameSerial() == serialAtTake) surface->RaiseFrameSerial();
    std::vector<Owned> destroy;
    {
      std::lock_guard lock(mutex);
      if (closed || surface->unlinked()) {
        Release(std::move(surface), &destroy);
      } else if (surface->useCount() > 0) {
        Park(std::move(surface), &destroy);
      } else {
        AddFree(std::move(surface), false, &destroy);
      }
    }
  }

  bool WantsMore() const {
    if (!active) return false;
    for (const Shelf& shelf : shelves)
      if (shelf.geometry == want) return shelf.free.size() + making < want.Target();
    return false;
  }

  void Fill() {
    std::unique_lock lock(mutex);
    for (;;) {
      fillWake.wait(lock, [this] { return closed || WantsMore(); });
      if (closed) return;
      const Geometry g = want;
      const uint64_t asked = generation;
      ++making;
      lock.unlock();
      Owned surface = Surface::CreateUnique(g.width, g.height, g.bytesPerRow, g.pixelFormat);
      if (surface) TouchPages(surface->data(), surface->dataSize() + kSurfaceTailSlack);
      lock.lock();
      --making;
      if (!surface) {
        // No memory for more: stop until the next geometry is asked for.
        if (asked == generation) active = false;
        continue;
      }
      ++made;
      std::vector<Owned> destroy;
      AddFree(std::move(surface), true, &destroy);
      if (!destroy.empty()) {
        lock.unlock();
        destroy.clear();
        lock.lock();
      }
    }
  }

  void Dispose() {
    std::unique_lock lock(mutex);
    for (;;) {
      disposeWake.wait(lock, [this] { return closed || !toDispose.empty(); });
      std::vector<Owned> batch;
      batch.swap(toDispose);
      lock.unlock();
      batch.clear();  // the unmaps, outside the lock
      lock.lock();
      if (closed && toDispose.empty()) return;
    }
  }
};

SurfacePool::SurfacePool() : core_(std::make_shared<Core>()) {}

SurfacePool::~SurfacePool() {
  std::vector<std::thread> fillers;
  std::thread disposer;
  std::vector<Core::Owned> destroy;
  {
    std::lock_guard lock(core_->mutex);
    // Closed first: what is released from here on is destroyed here, and
    // what comes back later is destroyed by whoever gives it back.
    core_->closed = true;
    for (Core::Shelf& shelf : core_->shelves)
      for (Core::Owned& surface : shelf.free) core_->Release(std::move(surface), &destroy);
    core_->shelves.clear();
    for (Core::Owned& surface : core_->parked) core_->Release(std::move(surface), &destroy);
    core_->parked.clear();
    fillers.swap(core_->fillers);
    disposer.swap(core_->disposer);
  }
  core_->fillWake.notify_all();
  core_->disposeWake.notify_all();
  destroy.clear();
  for (std::thread& t : fillers) t.join();
  if (disposer.joinable()) disposer.join();
}

std::shared_ptr<Surface> SurfacePool::Take(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                           uint32_t pixelFormat) {
  const Geometry g{width, height, bytesPerRow, pixelFormat};
  Core& core = *core_;
  Core::Owned surface;
  std::vector<Core::Owned> destroy;
  bool wake = false;
  {
    std::lock_guard lock(core.mutex);
    if (!core.closed) {
      // The geometry asked for moves to the front; the shelves of geometries
      // asked for longer ago than the last two are released.
      auto it = std::find_if(core.shelves.begin(), core.shelves.end(),
                             [&](const Core::Shelf& s) { return s.geometry == g; });
      if (it == core.shelves.end() || it != core.shelves.begin()) {
        Core::Shelf shelf;
        if (it != core.shelves.end()) {
          shelf = std::move(*it);
          core.shelves.erase(it);
        } else {
          shelf.geometry = g;
        }
        core.shelves.push_front(std::move(shelf));
        while (core.shelves.size() > kMaxGeometries) {
          for (Core::Owned& s : core.shelves.back().free) core.Release(std::move(s), &destroy);
          core.shelves.pop_back();
        }
      }
      if (!core.active || !(core.want == g)) {
        core.active = true;
        core.want = g;
        ++core.generation;
        while (core.fillers.size() < kFillers)
          core.fillers.emplace_back([&core] { core.Fill(); });
      }
      core.Unpark(&destroy);
      std::vector<Core::Owned>& free = core.shelves.front().free;
      while (!free.empty() && !surface) {
        Core::Owned candidate = std::move(free.back());
        free.pop_back();
        // Held by a host that raised the count late: not ours to write.
        if (candidate->useCount() > 0) {
          core.Park(std::move(candidate), &destroy);
        } else {
          surface = std::move(candidate);
        }
      }
      wake = core.WantsMore();
    }
  }
  // Most frames find the shelf full enough: no filler is woken for nothing.
  if (wake) core.fillWake.notify_all();
  destroy.clear();
  if (!surface) {
    // None free: the first of a geometry, or the fillers fell behind.
    surface = Surface::CreateUnique(width, height, bytesPerRow, pixelFormat);
    if (!surface) return nullptr;
    std::lock_guard lock(core.mutex);
    ++core.made;
  }
  const uint64_t serial = surface->frameSerial();
  return std::shared_ptr<Surface>(surface.release(), Core::Return{core_, serial});
}

void SurfacePool::Clear() {
  std::vector<Core::Owned> destroy;
  std::lock_guard lock(core_->mutex);
  core_->active = false;
  ++core_->generation;
  for (Core::Shelf& shelf : core_->shelves)
    for (Core::Owned& surface : shelf.free) core_->Release(std::move(surface), &destroy);
  core_->shelves.clear();
  for (Core::Owned& surface : core_->parked) core_->Release(std::move(surface), &destroy);
  core_->parked.clear();
}

SurfacePool::Counts SurfacePool::counts() const {
  std::lock_guard lock(core_->mutex);
  Counts c;
  for (const Core::Shelf& shelf : core_->shelves) c.free += shelf.free.size();
  c.parked = core_->parked.size();
  c.making = core_->making;
  c.made = core_->made;
  c.released = core_->released;
  return c;
}

}  // namespace mh
