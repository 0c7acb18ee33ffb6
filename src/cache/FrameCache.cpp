#include "cache/FrameCache.h"

#include <algorithm>
#include <utility>

namespace mh {

FrameCache::FrameCache() = default;

void FrameCache::MakeMostRecent(Entry& entry) {
  const int32_t r = entry.recency;
  for (Entry& e : entries_) {
    if (e.recency < r) ++e.recency;
  }
  entry.recency = 0;
}

Image* FrameCache::Find(int32_t frameNumber) {
  for (Entry& e : entries_) {
    if (e.frameNumber == frameNumber) {
      MakeMostRecent(e);
      return e.image.get();
    }
  }
  return nullptr;
}

void FrameCache::Store(int32_t frameNumber, std::unique_ptr<Image> image) {
  for (Entry& e : entries_) {
    if (e.frameNumber == frameNumber) {
      e.image = std::move(image);
      MakeMostRecent(e);
      return;
    }
  }
  if (count() < capacity_) {
    for (Entry& e : entries_) ++e.recency;
    entries_.push_back({frameNumber, std::move(image), 0});
    return;
  }
  if (entries_.empty()) return;  // capacity 0 or below: nothing can be kept
  const int32_t last = count() - 1;
  for (Entry& e : entries_) {
    if (e.recency == last) {
      e.frameNumber = frameNumber;
      e.image = std::move(image);
      MakeMostRecent(e);
      return;
    }
  }
}

void FrameCache::SetCapacity(int32_t newCapacity) {
  capacity_ = newCapacity;
  // A shrink below the count drops the least recently used entries first;
  // the survivors keep their order and their recency ranks 0..count-1.
  const int32_t keep = std::max(newCapacity, 0);
  if (count() <= keep) return;
  std::erase_if(entries_, [keep](const Entry& e) { return e.recency >= keep; });
}

void FrameCache::Clear() { entries_.clear(); }

}  // namespace mh
