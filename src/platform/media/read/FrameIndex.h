#pragma once
// Pure steps of building a reader's frame index from what is known of its
// samples. A damaged or hostile file can hold millions of samples, so each
// step is at worst n log n in their number.

#include <cstdint>
#include <span>
#include <vector>

namespace mh::media {

// Finds where decoding starts to reach a frame: the last key sample at or
// before the frame in decode order that is not shown after it, so that the
// leading pictures of an open GOP are decoded from the GOP before; sample 0
// when there is none. O(log n) a question.
class KeyFinder {
 public:
  // `keys`: the key samples' numbers in decode order, ascending; `keyPts`:
  // their presentation times, in the same order.
  KeyFinder(std::vector<int> keys, const std::vector<int64_t>& keyPts);
  int StartKey(int sample, int64_t pts) const;
  // The key sample before `sample` in decode order, or 0.
  int KeyBefore(int sample) const;

 private:
  int Rightmost(size_t node, size_t lo, size_t hi, size_t end, int64_t pts) const;

  std::vector<int> keys_;
  size_t leaves_ = 1;
  std::vector<int64_t> minPts_;  // a tree of the least key pts, leaves_ leaves
};

// MPEG streams leave the pts out of some reference pictures. A reference
// picture is shown when the next one is decoded, so its pts is the dts of the
// next packet that is not a B picture (B pictures carry pts == dts); the last
// reference picture is shown after every other picture. Fills the missing
// entries of `pts` (AV_NOPTS_VALUE) in decode order; entries without a dts and
// no later reference stay missing. All spans have one entry per packet.
void FillMissingPts(std::span<int64_t> pts, std::span<const int64_t> dts,
                    std::span<const int64_t> durations);

}  // namespace mh::media
