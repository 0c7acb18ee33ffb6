/*
 * Entries sit in no order of use; their recency ranks run from 0 to count - 1 without gaps or
 * repeats. Store, SetCapacity and SetByteBudget evict through DropLeastRecent, which finds its
 * victim by the last rank and so depends on that numbering. Each change to the entries also keeps
 * bytes_ equal to the sum of their recorded sizes.
 */
#include "cache/FrameCache.h"

#include <algorithm>
#include <utility>

namespace mh {

namespace {

int64_t BytesHeld(const Image* image) {
  if (!image) return 0;
  const int64_t table = image->rows ? int64_t{image->height} * int64_t{sizeof(uint8_t*)} : 0;
  // Pixels the image does not own add nothing, and a negative block size counts as 0.
  const int64_t block = image->ownsStorage ? std::max<int64_t>(image->BlockSize(), 0) : 0;
  return int64_t{sizeof(Image)} + table + block;
}

}  // namespace

FrameCache::FrameCache() = default;

void FrameCache::MakeMostRecent(Entry& entry) {
  // Only more recent entries age: touching rank 2 of 0, 1, 2, 3 gives 1, 2, 0, 3.
  const int32_t r = entry.recency;
  for (Entry& e : entries_) {
    if (e.recency < r) ++e.recency;
  }
  entry.recency = 0;
}

void FrameCache::Erase(std::vector<Entry>::iterator entry) {
  // Read first, because erasing invalidates the iterator.
  const int32_t r = entry->recency;
  bytes_ -= entry->bytes;
  entries_.erase(entry);
  for (Entry& e : entries_) {
    if (e.recency > r) --e.recency;
  }
}

void FrameCache::DropLeastRecent() {
  const int32_t last = count() - 1;
  Erase(std::find_if(entries_.begin(), entries_.end(),
                     [last](const Entry& e) { return e.recency == last; }));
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
  const auto present = std::find_if(entries_.begin(), entries_.end(),
                                    [frameNumber](const Entry& e) { return e.frameNumber == frameNumber; });
  if (present != entries_.end()) Erase(present);
  const int64_t size = BytesHeld(image.get());
  // Past this check the image fits an empty cache, so the dropping below can end.
  if (capacity_ <= 0 || size > byteBudget_) return;
  while (!entries_.empty() && (count() >= capacity_ || bytes_ + size > byteBudget_)) DropLeastRecent();
  for (Entry& e : entries_) ++e.recency;
  entries_.push_back({frameNumber, std::move(image), 0, size});
  bytes_ += size;
}

void FrameCache::SetCapacity(int32_t newCapacity) {
  capacity_ = newCapacity;
  const int32_t keep = std::max(newCapacity, 0);
  while (count() > keep) DropLeastRecent();
}

void FrameCache::SetByteBudget(int64_t newBudget) {
  byteBudget_ = newBudget;
  while (!entries_.empty() && bytes_ > byteBudget_) DropLeastRecent();
}

void FrameCache::Clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace mh
