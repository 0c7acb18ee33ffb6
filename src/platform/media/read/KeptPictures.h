#pragma once
// Pictures a jump decoded on its way to the target, kept by presentation
// time. A host reading backwards through a long GOP asks next for the frame
// before the one just decoded; without these it would decode the GOP from its
// key frame again for every frame, n squared over the GOP. Bounded by bytes
// and by count; the first kept goes first, so that what stays is what lies
// just before the latest target.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

// What holding the picture keeps out of the decoder's pool.
size_t PictureBytesOf(const AVFrame& frame);

class KeptPictures {
 public:
  KeptPictures(size_t budgetBytes, size_t maxCount) : budget_(budgetBytes), maxCount_(maxCount) {}

  // Takes the picture (moved out of `frame`) unless one of that time is kept.
  void Keep(AVFrame* frame, int64_t pts);
  // The picture of time `pts`, or null. Stays kept.
  const AVFrame* Find(int64_t pts) const;
  void Clear();

  size_t bytes() const { return bytes_; }
  size_t count() const { return order_.size(); }

 private:
  struct Entry {
    FramePtr frame;
    size_t bytes = 0;
  };

  size_t budget_;
  size_t maxCount_;
  size_t bytes_ = 0;
  std::unordered_map<int64_t, Entry> byPts_;
  std::deque<int64_t> order_;  // pts, first kept first
};

}  // namespace mh::media
