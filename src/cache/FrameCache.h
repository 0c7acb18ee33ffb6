#pragma once
// Decoded frames by frame number with least-recently-used replacement.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/Image.h"

namespace mh {

class FrameCache {
 public:
  FrameCache();  // empty, capacity 100

  // The cached image of the frame, made the most recently used, or nullptr
  // (nothing changes on a miss). The image stays the cache's; the pointer is
  // good until the next cache operation.
  Image* Find(int32_t frameNumber);
  // Takes ownership. A frame already present has its image replaced; a full
  // cache reuses the least recently used entry's place.
  void Store(int32_t frameNumber, std::unique_ptr<Image> image);
  // A capacity below the count drops the least recently used entries first.
  void SetCapacity(int32_t capacity);
  // Destroys every image; the capacity is kept.
  void Clear();

  int32_t count() const { return static_cast<int32_t>(entries_.size()); }
  int32_t capacity() const { return capacity_; }

 private:
  struct Entry {
    int32_t frameNumber;
    std::unique_ptr<Image> image;
    int32_t recency;  // 0 = most recently used, count - 1 = least
  };
  void MakeMostRecent(Entry& entry);

  std::vector<Entry> entries_;  // in creation order; a reused entry keeps its place
  int32_t capacity_ = 100;
};

}  // namespace mh
