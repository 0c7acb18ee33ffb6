#pragma once
// Decoded frames by frame number with least-recently-used replacement, bounded
// by a frame count and by the bytes the frames hold.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/Image.h"

namespace mh {

// Bytes the frames of a cache may hold unless told otherwise. The count a host
// asks for (rdex) is not a bound on memory: frames range from kilobytes to
// 66 MB (4K, 16-bit RGBA). 256 MiB keeps the helper's usual depth of ten
// frames for 4K Y'CbCr 4:2:2 up to 10 bits ('v210', 22 MB a frame) and two
// seconds of 1080p '2vuy', while a host asking for a million frames of a 4K
// movie no longer takes gigabytes from the machine.
inline constexpr int64_t kDefaultFrameCacheBytes = int64_t{256} << 20;

class FrameCache {
 public:
  FrameCache();  // empty, capacity 100, budget kDefaultFrameCacheBytes

  // The cached image of the frame, made the most recently used, or nullptr
  // (nothing changes on a miss). The image stays the cache's; the pointer is
  // good until the next cache operation.
  Image* Find(int32_t frameNumber);
  // Takes ownership. A frame already present has its image replaced. Room is
  // made by dropping the least recently used entries until both the count and
  // the bytes fit; an image larger than the whole budget is not kept (and the
  // frame's earlier image is gone too).
  void Store(int32_t frameNumber, std::unique_ptr<Image> image);
  // A capacity below the count drops the least recently used entries first.
  void SetCapacity(int32_t capacity);
  // A budget below the bytes held drops the least recently used entries first.
  void SetByteBudget(int64_t bytes);
  // Destroys every image; the capacity and the budget are kept.
  void Clear();

  int32_t count() const { return static_cast<int32_t>(entries_.size()); }
  int32_t capacity() const { return capacity_; }
  int64_t byteBudget() const { return byteBudget_; }
  // What the kept images hold: pixel blocks, row tables and the images themselves.
  int64_t bytes() const { return bytes_; }

 private:
  struct Entry {
    int32_t frameNumber;
    std::unique_ptr<Image> image;
    int32_t recency;  // 0 = most recently used, count - 1 = least
    int64_t bytes;
  };
  void MakeMostRecent(Entry& entry);
  void Erase(std::vector<Entry>::iterator entry);
  void DropLeastRecent();

  std::vector<Entry> entries_;
  int32_t capacity_ = 100;
  int64_t byteBudget_ = kDefaultFrameCacheBytes;
  int64_t bytes_ = 0;
};

}  // namespace mh
