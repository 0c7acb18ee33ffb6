#include <gtest/gtest.h>

#include "platform/media/read/KeptPictures.h"

namespace mh::media {
namespace {

// A picture whose buffer is `bytes` long, marked with `tag` in its first byte.
FramePtr Picture(int bytes, uint8_t tag) {
  FramePtr frame(av_frame_alloc());
  frame->buf[0] = av_buffer_alloc(static_cast<size_t>(bytes));
  frame->data[0] = frame->buf[0]->data;
  frame->data[0][0] = tag;
  return frame;
}

bool Holds(const KeptPictures& kept, int64_t pts, uint8_t tag) {
  const AVFrame* f = kept.Find(pts);
  return f && f->data[0][0] == tag;
}

TEST(KeptPictures, KeepsByTimeAndLetsTheFirstKeptGoFirst) {
  KeptPictures kept(1000, 10);
  for (int64_t pts : {10, 20, 30}) {
    FramePtr p = Picture(300, uint8_t(pts));
    kept.Keep(p.get(), pts);
    EXPECT_EQ(p->buf[0], nullptr) << "the picture is taken, not copied";
  }
  EXPECT_TRUE(Holds(kept, 10, 10) && Holds(kept, 20, 20) && Holds(kept, 30, 30));
  EXPECT_EQ(kept.Find(15), nullptr);

  // 300 more bytes do not fit in 1000: the first kept goes.
  FramePtr p = Picture(300, 40);
  kept.Keep(p.get(), 40);
  EXPECT_EQ(kept.Find(10), nullptr);
  EXPECT_TRUE(Holds(kept, 20, 20) && Holds(kept, 40, 40));
  EXPECT_EQ(kept.count(), 3u);
  EXPECT_LE(kept.bytes(), 1000u);

  // A time already kept keeps its picture; one larger than the budget is not
  // kept.
  FramePtr again = Picture(100, 99);
  kept.Keep(again.get(), 20);
  EXPECT_TRUE(Holds(kept, 20, 20));
  FramePtr huge = Picture(2000, 7);
  kept.Keep(huge.get(), 50);
  EXPECT_EQ(kept.Find(50), nullptr);
  EXPECT_NE(huge->buf[0], nullptr);

  kept.Clear();
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_EQ(kept.bytes(), 0u);
}

TEST(KeptPictures, CountIsBoundedToo) {
  KeptPictures kept(1 << 20, 4);
  for (int64_t pts = 0; pts < 10; ++pts) {
    FramePtr p = Picture(16, uint8_t(pts));
    kept.Keep(p.get(), pts);
  }
  EXPECT_EQ(kept.count(), 4u);
  for (int64_t pts = 0; pts < 6; ++pts) EXPECT_EQ(kept.Find(pts), nullptr) << pts;
  for (int64_t pts = 6; pts < 10; ++pts) EXPECT_TRUE(Holds(kept, pts, uint8_t(pts))) << pts;
}

}  // namespace
}  // namespace mh::media
