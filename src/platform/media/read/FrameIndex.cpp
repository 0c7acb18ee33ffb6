#include "platform/media/read/FrameIndex.h"

#include <algorithm>
#include <limits>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/Saturating.h"

namespace mh::media {

KeyFinder::KeyFinder(std::vector<int> keys, const std::vector<int64_t>& keyPts)
    : keys_(std::move(keys)) {
  while (leaves_ < keys_.size()) leaves_ *= 2;
  minPts_.assign(2 * leaves_, std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < keys_.size() && i < keyPts.size(); ++i) minPts_[leaves_ + i] = keyPts[i];
  for (size_t n = leaves_ - 1; n >= 1; --n)
    minPts_[n] = std::min(minPts_[2 * n], minPts_[2 * n + 1]);
}

// The last leaf below `end` under `node` (covering [lo, hi)) whose pts is at
// most `pts`, or -1. Only the nodes along the `end` boundary can fail after
// being entered, so a question visits O(log n) nodes.
int KeyFinder::Rightmost(size_t node, size_t lo, size_t hi, size_t end, int64_t pts) const {
  if (lo >= end || minPts_[node] > pts) return -1;
  if (hi - lo == 1) return static_cast<int>(lo);
  const size_t mid = (lo + hi) / 2;
  const int right = Rightmost(2 * node + 1, mid, hi, end, pts);
  return right >= 0 ? right : Rightmost(2 * node, lo, mid, end, pts);
}

int KeyFinder::StartKey(int sample, int64_t pts) const {
  const auto after = std::upper_bound(keys_.begin(), keys_.end(), sample);
  const size_t end = static_cast<size_t>(after - keys_.begin());
  const int found = Rightmost(1, 0, leaves_, end, pts);
  return found < 0 ? 0 : keys_[static_cast<size_t>(found)];
}

int KeyFinder::KeyBefore(int sample) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), sample);
  return it == keys_.begin() ? 0 : *std::prev(it);
}

void FillMissingPts(std::span<int64_t> pts, std::span<const int64_t> dts,
                    std::span<const int64_t> durations) {
  const size_t n = pts.size();
  // Looking forward from a packet, only packets not yet filled are seen: the
  // pts as the stream gave them.
  const std::vector<int64_t> given(pts.begin(), pts.end());
  // nextReference[i]: the first packet after i with a dts that is not a B
  // picture; laterMax[i]: the latest given pts from packet i on.
  std::vector<int64_t> nextReference(n + 1, AV_NOPTS_VALUE);
  std::vector<int64_t> laterMax(n + 1, AV_NOPTS_VALUE);
  for (size_t i = n; i-- > 0;) {
    const bool reference =
        dts[i] != AV_NOPTS_VALUE && (given[i] == AV_NOPTS_VALUE || given[i] != dts[i]);
    nextReference[i] = reference ? dts[i] : nextReference[i + 1];
    // AV_NOPTS_VALUE is the least int64, so a missing pts never wins a max.
    laterMax[i] = std::max(given[i], laterMax[i + 1]);
  }
  int64_t earlierMax = AV_NOPTS_VALUE;  // the latest pts before i, as filled
  for (size_t i = 0; i < n; ++i) {
    if (given[i] == AV_NOPTS_VALUE) {
      if (nextReference[i + 1] != AV_NOPTS_VALUE) {
        pts[i] = nextReference[i + 1];
      } else if (dts[i] != AV_NOPTS_VALUE) {
        // The last reference picture: shown after every other picture.
        const int64_t latest = std::max(earlierMax, laterMax[i + 1]);
        pts[i] = latest != AV_NOPTS_VALUE && latest >= dts[i]
                     ? SatAdd(latest, std::max<int64_t>(durations[i], 1))
                     : dts[i];
      }
    }
    earlierMax = std::max(earlierMax, pts[i]);
  }
}

}  // namespace mh::media
