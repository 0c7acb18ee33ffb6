/*
 * Holds decoded pictures in a map by pts, while a queue of the same pts gives the eviction order
 * and a running total their bytes.
 */
#include "platform/media/read/KeptPictures.h"

namespace mh::media {

size_t PictureBytesOf(const AVFrame& frame) {
  size_t bytes = 0;
  for (const AVBufferRef* buf : frame.buf)
    if (buf) bytes += buf->size;
  for (int i = 0; i < frame.nb_extended_buf; ++i) bytes += frame.extended_buf[i]->size;
  return bytes;
}

void KeptPictures::Keep(AVFrame* frame, int64_t pts) {
  if (byPts_.count(pts)) return;
  const size_t bytes = PictureBytesOf(*frame);
  // Refused before the loop, which would otherwise evict everything for a picture that cannot fit.
  if (bytes > budget_ || maxCount_ == 0) return;
  while (!order_.empty() && (bytes_ + bytes > budget_ || order_.size() >= maxCount_)) {
    auto it = byPts_.find(order_.front());
    bytes_ -= it->second.bytes;
    byPts_.erase(it);
    order_.pop_front();
  }
  FramePtr kept(av_frame_alloc());
  if (!kept) return;
  // Leaves `frame` blank; after the early returns above, the caller still holds its picture.
  av_frame_move_ref(kept.get(), frame);
  byPts_.emplace(pts, Entry{std::move(kept), bytes});
  order_.push_back(pts);
  bytes_ += bytes;
}

// The pointer dies when Keep evicts the picture or Clear runs.
const AVFrame* KeptPictures::Find(int64_t pts) const {
  auto it = byPts_.find(pts);
  return it == byPts_.end() ? nullptr : it->second.frame.get();
}

void KeptPictures::Clear() {
  byPts_.clear();
  order_.clear();
  bytes_ = 0;
}

}  // namespace mh::media
