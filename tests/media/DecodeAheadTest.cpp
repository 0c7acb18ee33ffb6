// The decode-ahead reader must hand out exactly the frames the plain reader
// decodes, whatever the order of reads, while a worker decodes on behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/MediaTestSupport.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::TempDir;

constexpr uint32_t k2vuy = 0x32767579;
constexpr uint32_t kV210 = 0x76323130;
constexpr uint32_t kBGRA = 0x42475241;

// Heap buffers that count how many are alive; safe from the worker thread.
struct Buffers {
  std::atomic<int> live{0};
  BufferAllocator Allocator() {
    return [this](int w, int h, int bytesPerRow, uint32_t format) {
      auto* bytes = new uint8_t[size_t(bytesPerRow) * size_t(h) + kBufferTailSlack];
      ++live;
      return PixelBuffer(w, h, bytesPerRow, format, bytes, nullptr, [this, bytes] {
        delete[] bytes;
        --live;
      });
    };
  }
};

std::vector<uint8_t> Rows(const PixelBuffer& b) {
  return {b.base(), b.base() + size_t(b.bytesPerRow()) * size_t(b.height())};
}

class DecodeAheadTest : public ::testing::Test {
 protected:
  static constexpr int kFrames = 40;

  void SetUp() override {
    path_ = dir_.File("gop.mov");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 40 -c:v libx264 -bf 2 "
                       "-g 12 -keyint_min 12 -sc_threshold 0 -pix_fmt yuv420p",
                       path_));
    int status = 0;
    auto plain = MovieReader::Open(path_, &status);
    ASSERT_TRUE(plain);
    ASSERT_EQ(int(plain->Info().frameTimes.size()), kFrames);
    for (uint32_t format : {k2vuy, kV210, kBGRA}) {
      auto& frames = reference_[Index(format)];
      for (int n = 0; n < kFrames; ++n) {
        PixelBuffer out;
        ASSERT_EQ(plain->ReadFrame(n, format, buffers_.Allocator(), &out), 0);
        frames.push_back(Rows(out));
      }
    }
    ahead_ = WithDecodeAhead(MovieReader::Open(path_, &status));
    ASSERT_TRUE(ahead_);
  }

  static int Index(uint32_t format) { return format == k2vuy ? 0 : format == kV210 ? 1 : 2; }

  TempDir dir_;
  std::string path_;
  Buffers buffers_;
  std::vector<std::vector<uint8_t>> reference_[3];
  std::unique_ptr<MovieReader> ahead_;
};

TEST_F(DecodeAheadTest, EveryReadIsThePlainReadersFrame) {
  struct Read {
    int frame;
    uint32_t format;
    bool ahead;  // ReadFrameAhead, or the plain ReadFrame in between
  };
  std::vector<Read> reads;
  for (int n = 0; n < 15; ++n) reads.push_back({n, k2vuy, true});        // reading on
  reads.push_back({15, k2vuy, false});                                   // a plain read of the next
  reads.push_back({16, k2vuy, false});
  for (int n = 17; n < 20; ++n) reads.push_back({n, k2vuy, true});
  reads.push_back({19, k2vuy, true});                                    // the same again
  reads.push_back({30, k2vuy, true});                                    // a jump ahead
  reads.push_back({31, k2vuy, true});
  reads.push_back({5, k2vuy, true});                                     // and back
  reads.push_back({6, kV210, true});                                     // another format
  reads.push_back({7, kV210, true});
  reads.push_back({8, kBGRA, false});
  reads.push_back({9, kV210, true});
  reads.push_back({11, kV210, true});                                    // one skipped
  for (int n = kFrames - 3; n < kFrames; ++n) reads.push_back({n, k2vuy, true});  // to the end
  reads.push_back({kFrames - 1, k2vuy, true});
  reads.push_back({0, kBGRA, true});

  // Once with the worker's queue full before every read (Counts waits for it),
  // once racing it as a host does.
  for (bool settle : {true, false}) {
    int status = 0;
    ahead_ = WithDecodeAhead(MovieReader::Open(path_, &status));
    ASSERT_TRUE(ahead_);
    for (const Read& r : reads) {
      SCOPED_TRACE(testing::Message() << "frame " << r.frame << (r.ahead ? " ahead" : " plain")
                                      << (settle ? ", settled" : ""));
      if (settle) ahead_->Counts();
      PixelBuffer out;
      status = r.ahead ? ahead_->ReadFrameAhead(r.frame, r.format, buffers_.Allocator(), &out)
                       : ahead_->ReadFrame(r.frame, r.format, buffers_.Allocator(), &out);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(out.pixelFormat(), r.format);
      EXPECT_TRUE(Rows(out) == reference_[Index(r.format)][size_t(r.frame)]);
    }
  }
}

TEST_F(DecodeAheadTest, ReadingOnCostsNoSeeksAndHoldsAFewFramesAtMost) {
  const ReadCounts before = ahead_->Counts();
  for (int n = 0; n < kFrames; ++n) {
    PixelBuffer out;
    ASSERT_EQ(ahead_->ReadFrameAhead(n, k2vuy, buffers_.Allocator(), &out), 0);
    // This frame, and what the worker has decoded ahead (it is settled by
    // Counts): small frames, so six of them.
    const ReadCounts now = ahead_->Counts();
    EXPECT_LE(buffers_.live.load(), 1 + 6) << n;
    EXPECT_EQ(now.seeks - before.seeks, 1) << "only the first read positions the demuxer";
  }
  EXPECT_LE(ahead_->Counts().decodedFrames, kFrames + 4);
  ahead_.reset();
  EXPECT_EQ(buffers_.live.load(), 0) << "frames decoded ahead are released with the reader";
}

// How many buffers a run keeps going, from its first frame on (not only once
// a conversion has shown their size): frames of 18 MiB two ahead at most;
// frames read as stored come in their own buffers (the host's surfaces to
// be), three read ahead and three handed to converters at most.
struct HeldCase {
  const char* name;
  const char* encode;  // ffmpeg arguments for the movie
  uint32_t format;
  int frames;
  int held;  // buffers alive beside the one handed out
};

class DecodeAheadHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(DecodeAheadHeldTest, ARunHoldsFewBuffersAndGivesThePlainReadersFrames) {
  const HeldCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("held.mov");
  ASSERT_TRUE(Ffmpeg(c.encode, path));
  int status = 0;
  std::unique_ptr<MovieReader> plain = MovieReader::Open(path, &status);
  std::unique_ptr<MovieReader> ahead = WithDecodeAhead(MovieReader::Open(path, &status));
  ASSERT_TRUE(plain && ahead);
  Buffers buffers;
  for (int n = 0; n < c.frames; ++n) {
    PixelBuffer want, out;
    ASSERT_EQ(plain->ReadFrame(n, c.format, buffers.Allocator(), &want), 0);
    const std::vector<uint8_t> expected = Rows(want);
    want = {};
    ASSERT_EQ(ahead->ReadFrameAhead(n, c.format, buffers.Allocator(), &out), 0);
    EXPECT_EQ(Rows(out), expected) << n;
    ahead->Counts();  // settles what the run has decoded ahead
    EXPECT_LE(buffers.live.load(), 1 + c.held) << n;
  }
  ahead.reset();
  EXPECT_EQ(buffers.live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DecodeAheadHeldTest,
    ::testing::Values(
        HeldCase{"LargeFrames",
                 "-f lavfi -i testsrc2=size=2304x2048:rate=25 -frames:v 8 -c:v libx264 "
                 "-preset ultrafast -pix_fmt yuv420p",
                 kBGRA, 8, 2},
        HeldCase{"StoredFrames",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 30 -c:v rawvideo "
                 "-pix_fmt uyvy422 -tag:v 2vuy",
                 k2vuy, 30, 3 + 3}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(DecodeAheadTest, AJumpDropsWhatWasDecodedAhead) {
  PixelBuffer out;
  ASSERT_EQ(ahead_->ReadFrameAhead(0, k2vuy, buffers_.Allocator(), &out), 0);
  ahead_->Counts();  // the worker has filled its queue
  out.Release();
  EXPECT_GE(buffers_.live.load(), 1);
  ASSERT_EQ(ahead_->ReadFrame(25, k2vuy, buffers_.Allocator(), &out), 0);
  EXPECT_TRUE(Rows(out) == reference_[0][25]);
  ahead_->Counts();
  EXPECT_EQ(buffers_.live.load(), 1) << "only the frame just read is held";
}

}  // namespace
}  // namespace mh::media

namespace mh::media {
namespace {

// After a jump nothing is decoded ahead: the next read is as likely another
// jump. Reading on from there decodes ahead again.
TEST_F(DecodeAheadTest, DecodesAheadOnlyOnceTheHostReadsOn) {
  PixelBuffer out;
  ASSERT_EQ(ahead_->ReadFrameAhead(20, k2vuy, buffers_.Allocator(), &out), 0);
  const int64_t afterJump = ahead_->Counts().decodedFrames;
  EXPECT_EQ(buffers_.live.load(), 1) << "only the frame read is held";
  ASSERT_EQ(ahead_->ReadFrameAhead(21, k2vuy, buffers_.Allocator(), &out), 0);
  EXPECT_TRUE(Rows(out) == reference_[0][21]);
  EXPECT_GT(ahead_->Counts().decodedFrames, afterJump + 1) << "frames after 21 decoded ahead";
  EXPECT_GE(buffers_.live.load(), 2);
}

}  // namespace
}  // namespace mh::media

namespace mh::media {
namespace {

// Buffers for the pipeline's converters that are held at the door: every
// allocation from a thread other than the test's waits there until let go
// (or a limit passes), so a test can see what runs while conversions are in
// flight.
struct HeldBuffers {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;      // converters held right now
  int mostWaiting = 0;  // most held at once
  int allocations = 0;
  std::thread::id caller = std::this_thread::get_id();
  Buffers heap;

  BufferAllocator Allocator() {
    return [this, inner = heap.Allocator()](int w, int h, int bytesPerRow, uint32_t format) {
      {
        std::unique_lock lock(m);
        ++allocations;
        if (std::this_thread::get_id() != caller) {
          ++waiting;
          mostWaiting = std::max(mostWaiting, waiting);
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
          --waiting;
        }
      }
      return inner(w, h, bytesPerRow, format);
    };
  }
  // Waits until `count` converters are held; false past the limit.
  bool AwaitWaiting(int count) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
  }
  void Open() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// The reader goes before the buffers its run allocates from, however the test
// ends: the run converts on into them until then.
struct EndOfRun {
  std::unique_ptr<MovieReader>& reader;
  ~EndOfRun() { reader.reset(); }
};

// Reading on, the frames after the one read convert at once, on converters of
// their own (a single worker converting one frame after another would never
// have two of them in flight).
TEST_F(DecodeAheadTest, SeveralFramesConvertAtOnce) {
  HeldBuffers held;
  const EndOfRun end{ahead_};
  PixelBuffer out;
  ASSERT_EQ(ahead_->ReadFrameAhead(0, k2vuy, held.Allocator(), &out), 0);
  EXPECT_TRUE(held.AwaitWaiting(2)) << "two conversions in flight together";
  held.Open();
  for (int n = 1; n < 8; ++n) {
    ASSERT_EQ(ahead_->ReadFrameAhead(n, k2vuy, held.Allocator(), &out), 0);
    EXPECT_TRUE(Rows(out) == reference_[0][size_t(n)]) << n;
  }
}

// A jump neither waits for the conversions in flight nor converts the
// pictures decoded ahead: it decodes its own frame and returns while the
// conversions it cancelled are still held.
TEST_F(DecodeAheadTest, AJumpWaitsForNoConversionAndConvertsNoPictureDecodedAhead) {
  HeldBuffers held;
  const EndOfRun end{ahead_};
  PixelBuffer out;
  ASSERT_EQ(ahead_->ReadFrameAhead(0, k2vuy, held.Allocator(), &out), 0);
  ASSERT_TRUE(held.AwaitWaiting(1));
  ASSERT_EQ(ahead_->ReadFrameAhead(30, k2vuy, held.Allocator(), &out), 0);
  EXPECT_TRUE(Rows(out) == reference_[0][30]);
  int inFlight = 0;
  {
    std::lock_guard lock(held.m);
    inFlight = held.waiting;
  }
  EXPECT_GE(inFlight, 1) << "the jump returned while the cancelled conversions were still held";
  held.Open();
  ahead_->Counts();  // settled: the cancelled conversions have come back
  // Frames 0 and 30 read directly, plus the conversions that had started
  // before the jump; the pictures still queued were never converted.
  {
    std::lock_guard lock(held.m);
    EXPECT_EQ(held.allocations, 2 + held.mostWaiting);
  }
  ahead_.reset();
  EXPECT_EQ(held.heap.live.load(), 1) << "only the frame in hand is held";
}

}  // namespace
}  // namespace mh::media
