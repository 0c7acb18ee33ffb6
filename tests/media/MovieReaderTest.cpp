#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "media/FrameMemory.h"
#include "media/MediaTestSupport.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

using test::C;
using test::DecodeAll;
using test::HoldsReference;
using test::Memory;
using test::Ffmpeg;
using test::TempDir;

struct MovieCase {
  const char* name;
  const char* file;
  const char* source;  // lavfi source size and length
  const char* encode;
  int frames;
  uint32_t codec;
  uint32_t preferred;
  int fieldCount;
  int fieldDetail;
  uint32_t audio;  // 0: none
  bool isMpeg;
};

const char* kSmall = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 24";
const char* kQvga = "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12";
const char* kQvgaAudio =
    "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=r=48000 -frames:v 12 -shortest";
const char* kWide = "-f lavfi -i testsrc2=size=256x144:rate=25 -frames:v 12";

const MovieCase kCases[] = {
    {"H264BFramesMov", "a.mov", kSmall, "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p", 24,
     C("avc1"), C("2vuy"), 0, 0, 0, false},
    {"H264EditListMp4", "a.mp4", kSmall, "-c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p", 24,
     C("avc1"), C("2vuy"), 0, 0, 0, false},
    {"ProResHQInterlacedPcm", "p.mov", kQvgaAudio,
     "-c:v prores_ks -profile:v 3 -flags +ildct+ilme -top 1 -c:a pcm_s16le", 12, C("apch"),
     C("v210"), 2, 1, C("lpcm"), false},
    {"ProRes4444Alpha", "p4.mov", kSmall, "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le", 24,
     C("ap4h"), C("b64a"), 1, 0, 0, false},
    {"V210", "v210.mov", kSmall, "-c:v v210", 24, C("v210"), C("v210"), 1, 0, 0, false},
    {"V410", "v410.mov", kSmall, "-c:v v410 -pix_fmt yuv444p10le", 24, C("v410"), C("v410"), 1, 0,
     0, false},
    {"V308", "v308.mov", kSmall, "-c:v v308", 24, C("v308"), C("v308"), 1, 0, 0, false},
    {"V408", "v408.mov", kSmall, "-c:v v408 -pix_fmt yuva444p", 24, C("v408"), C("v408"), 1, 0, 0,
     false},
    {"Uyvy2vuy", "2vuy.mov", kSmall, "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy", 24, C("2vuy"),
     C("2vuy"), 1, 0, 0, false},
    {"DnxhrSq", "dnx.mov", kWide, "-c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p", 12, C("AVdh"),
     C("2vuy"), 0, 0, 0, false},
    {"MotionJpeg", "mjpeg.mov", kSmall, "-c:v mjpeg -pix_fmt yuvj422p", 24, C("jpeg"), C("2vuy"), 1,
     0, 0, false},
    {"PngAlpha", "png.mov", kSmall, "-c:v png -pix_fmt rgba", 24, C("png "), C("BGRA"), 1, 0, 0,
     false},
    {"Animation", "rle.mov", kSmall, "-c:v qtrle", 24, C("rle "), 24, 1, 0, 0, false},
    {"RawRgb", "raw.mov", kSmall, "-c:v rawvideo -pix_fmt rgb24", 24, C("raw "), 24, 1, 0, 0,
     false},
    {"H264Deep", "h10.mov", kQvga, "-c:v libx264 -pix_fmt yuv422p10le -bf 2", 12, C("avc1"),
     C("v210"), 0, 0, 0, false},
    {"Mpeg2ProgramStream", "m2.mpg", kSmall, "-c:v mpeg2video -bf 2 -g 12 -f vob", 24, C("m2v1"),
     C("2vuy"), 1, 0, 0, true},
    {"Mpeg2TransportStreamAac", "m2.ts",
     "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=r=44100 -frames:v 24 -shortest",
     "-c:v mpeg2video -bf 2 -g 12 -c:a aac -f mpegts", 24, C("m2v1"), C("2vuy"), 1, 0, C("aac "),
     true},
    {"Mpeg4Matroska", "m4.mkv", kSmall, "-c:v mpeg4 -bf 2 -g 12", 24, C("mp4v"), C("2vuy"), 1, 0,
     0, false},
    // Movies left fragmented, as a writer that died leaves them: fragments of
    // one GOP, or of one frame with the edit list of the B-frames' delay.
    {"H264FragmentedAtKeys", "f.mov", kSmall,
     "-c:v libx264 -bf 3 -g 6 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+delay_moov", 24, C("avc1"),
     C("2vuy"), 0, 0, 0, false},
    {"H264FragmentPerFrame", "f1.mov", kSmall,
     "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p "
     "-movflags frag_every_frame+empty_moov+delay_moov+default_base_moof",
     24, C("avc1"), C("2vuy"), 0, 0, 0, false},
    {"ProResFragmented", "pf.mov", kQvga,
     "-c:v prores_ks -profile:v 3 -movflags frag_every_frame+empty_moov+default_base_moof", 12,
     C("apch"), C("v210"), 1, 0, 0, false},
    {"V210Fragmented", "vf.mov", kSmall, "-c:v v210 -movflags frag_keyframe+empty_moov -frag_size 4000",
     24, C("v210"), C("v210"), 1, 0, 0, false},
};

class MovieCaseTest : public ::testing::TestWithParam<MovieCase> {
 protected:
  void SetUp() override {
    const MovieCase& c = GetParam();
    path_ = dir_.File(c.file);
    ASSERT_TRUE(Ffmpeg(std::string(c.source) + " " + c.encode, path_));
    int status = 1;
    reader_ = MovieReader::Open(path_, &status);
    ASSERT_TRUE(reader_) << status;
    EXPECT_EQ(status, 0);
  }

  // Reads frame n in `format` with the reader and checks it against the
  // reference frame converted the same way.
  void ExpectFrame(int n, const std::vector<FramePtr>& reference, uint32_t format) {
    Memory got;
    PixelBuffer out;
    ASSERT_EQ(reader_->ReadFrame(n, format, got.Allocator(), &out), 0) << "frame " << n;
    ASSERT_TRUE(out);
    const int bpr = BytesPerRowFor(format, out.width());
    ASSERT_EQ(out.bytesPerRow(), bpr);
    EXPECT_TRUE(HoldsReference(got, *reference[size_t(n)], format, ConversionFor(reader_->Info()),
                               bpr))
        << "frame " << n;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<MovieReader> reader_;
};

TEST_P(MovieCaseTest, ReportsStreamInformation) {
  const MovieCase& c = GetParam();
  const MovieInfo& info = reader_->Info();
  const AVCodecParameters* par = nullptr;
  std::vector<FramePtr> reference = DecodeAll(path_);
  ASSERT_FALSE(reference.empty());
  (void)par;
  EXPECT_TRUE(info.hasVideo);
  EXPECT_EQ(info.width, reference[0]->width);
  EXPECT_EQ(info.height, reference[0]->height);
  EXPECT_EQ(info.codecType, c.codec);
  EXPECT_EQ(reader_->PreferredFormat(), c.preferred);
  EXPECT_EQ(info.frameTimes.size(), size_t(c.frames));
  EXPECT_NEAR(info.frameRate, 25.0, 1e-6);
  EXPECT_EQ(info.isMpeg, c.isMpeg);
  EXPECT_EQ(info.fieldCount, c.fieldCount);
  EXPECT_EQ(info.fieldDetail, c.fieldDetail);
  EXPECT_EQ(info.hasAudio, c.audio != 0);
  EXPECT_EQ(info.audioFormat, c.audio);
  ASSERT_FALSE(info.frameTimes.empty());
  EXPECT_EQ(info.frameTimes.front(), 0);
  EXPECT_TRUE(std::is_sorted(info.frameTimes.begin(), info.frameTimes.end()));
  // 25 frames per second: every frame lasts timeScale / 25.
  const double frame = info.timeScale / 25.0;
  EXPECT_NEAR(info.endTime, frame * c.frames, 1.0);
  for (size_t i = 0; i < info.frameTimes.size(); ++i)
    EXPECT_NEAR(info.frameTimes[i], frame * double(i), 1.0) << i;
}

TEST_P(MovieCaseTest, FrameTimesAreThePacketTimesThroughTheEditList) {
  // libavformat's own edit-list handling gives the shown packets' pts; in
  // movie time they are our frame times (MPEG: from the first frame on).
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, path_.c_str(), nullptr, nullptr), 0);
  FormatContextPtr fmt(raw);
  ASSERT_GE(avformat_find_stream_info(fmt.get(), nullptr), 0);
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(index, 0);
  std::vector<int64_t> pts;
  PacketPtr pkt(av_packet_alloc());
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index && !(pkt->flags & AV_PKT_FLAG_DISCARD) &&
        pkt->pts != AV_NOPTS_VALUE)
      pts.push_back(pkt->pts);
    av_packet_unref(pkt.get());
  }
  std::sort(pts.begin(), pts.end());
  const MovieInfo& info = reader_->Info();
  const AVRational tb = fmt->streams[index]->time_base;
  std::vector<int32_t> expected;
  for (int64_t p : pts)
    expected.push_back(int32_t(av_rescale_q(p - (GetParam().isMpeg ? pts.front() : 0), tb,
                                            AVRational{1, info.timeScale})));
  if (GetParam().isMpeg) {
    // MPEG streams leave some pts out; those frames must fill the gaps.
    for (int32_t t : expected)
      EXPECT_TRUE(std::binary_search(info.frameTimes.begin(), info.frameTimes.end(), t)) << t;
  } else {
    EXPECT_EQ(info.frameTimes, expected);
  }
}

TEST_P(MovieCaseTest, EveryFrameInAnyOrderIsTheSequentiallyDecodedFrame) {
  std::vector<FramePtr> reference = DecodeAll(path_);
  const int n = int(reader_->Info().frameTimes.size());
  ASSERT_EQ(int(reference.size()), n);
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);                // forward
  for (int i = n - 1; i >= 0; i -= 3) order.push_back(i);        // backward
  for (int i = n - 1; i >= 0; --i) order.push_back(i);           // backward, every frame
  std::vector<int> shuffled(order.begin(), order.begin() + n);  // random, with repeats
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(GetParam().frames));
  for (int i : shuffled) {
    order.push_back(i);
    if (i % 4 == 0) order.push_back(i);
  }
  for (int i : {n / 2, n - 3, n - 2, n - 1}) order.push_back(i);  // the last frames after a jump
  const uint32_t format = reader_->PreferredFormat();
  for (int i : order) ExpectFrame(i, reference, format);
}

TEST_P(MovieCaseTest, DeliversEveryFormat) {
  std::vector<FramePtr> reference = DecodeAll(path_);
  const int last = int(reader_->Info().frameTimes.size()) - 1;
  for (uint32_t format : {C("2vuy"), C("v210"), C("v216"), C("v308"), C("v408"), C("v410"),
                          C("BGRA"), C("RGBA"), uint32_t(32), C("ABGR"), uint32_t(24), C("24BG"),
                          C("b48r"), C("b64a"), C("b16g"), C("b32a")})
    ExpectFrame(last, reference, format);
}

std::string CaseName(const ::testing::TestParamInfo<MovieCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Movies, MovieCaseTest, ::testing::ValuesIn(kCases), CaseName);

// A long GOP (one key frame in 60): random access and the last frames decode
// from the key frame without being lost at the end of the file.
TEST(MovieReaderLongGop, LastFramesAndRandomAccess) {
  TempDir dir;
  const std::string path = dir.File("long.mp4");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 60 -c:v libx264 -bf 3 "
                     "-g 60 -pix_fmt yuv420p",
                     path));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  std::vector<FramePtr> reference = DecodeAll(path);
  ASSERT_EQ(reference.size(), 60u);
  const ConversionParams params = ConversionFor(reader->Info());
  for (int n : {59, 58, 30, 59, 0, 57, 1, 2, 3, 59}) {
    Memory got;
    PixelBuffer out;
    ASSERT_EQ(reader->ReadFrame(n, C("2vuy"), got.Allocator(), &out), 0) << n;
    EXPECT_TRUE(HoldsReference(got, *reference[size_t(n)], C("2vuy"), params, out.bytesPerRow()))
        << n;
  }
}

// Five GOPs of 24 frames with B-frames, for what accesses cost.
struct GopMovie {
  static constexpr int kGop = 24;
  bool Open() {
    const std::string path = dir.File("gop.mov");
    if (!Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 120 -c:v libx264 -bf 3 "
                "-g 24 -keyint_min 24 -sc_threshold 0 -pix_fmt yuv420p",
                path))
      return false;
    int status = 0;
    reader = MovieReader::Open(path, &status);
    return reader != nullptr;
  }
  void Read(int n) {
    PixelBuffer out;
    EXPECT_EQ(reader->ReadFrame(n, C("2vuy"), memory.Allocator(), &out), 0) << n;
  }
  TempDir dir;
  std::unique_ptr<MovieReader> reader;
  Memory memory;
};

// What an access costs, in seeks and decoded pictures: reading on never
// seeks (also into the frames the decoder still holds when the file has been
// read to its end), a jump costs one seek and at most one GOP, and reading
// backwards seeks to a key frame instead of starting over.
TEST(MovieReaderCost, SeeksOnlyWhenDecodingOnCannotReachTheFrame) {
  GopMovie movie;
  ASSERT_TRUE(movie.Open());
  MovieReader* reader = movie.reader.get();
  constexpr int kGop = GopMovie::kGop;
  auto read = [&](int n) { movie.Read(n); };
  struct Step {
    std::vector<int> frames;
    int64_t seeks;           // exactly
    int64_t decodedAtMost;   // pictures the decoder may produce for them
  };
  const Step steps[] = {
      {{0}, 1, 1 + 4},                    // the first read positions the demuxer
      {{1, 2, 3, 4, 5}, 0, 5},            // reading on
      {{80}, 1, kGop + 4},                // a jump: one seek, at most a GOP
      // The jump drained the decoder, so that its target came out at once:
      // reading on from it decodes from the key frame (72) once more, and
      // then reads on without seeking.
      {{81, 82}, 1, 82 - 72 + 1 + 4},
      {{83, 84, 85}, 0, 3},
      {{30}, 1, kGop + 4},                // backwards: to the key frame before, not to 0
      {{31}, 1, 31 - 24 + 1 + 4},
      // Ahead within the GOP of the decoder reading on: it decodes on, no seek,
      // and is not drained, so reading on from there costs nothing more.
      {{40}, 0, 40 - 31 + 4},
      {{41, 42}, 0, 2},
      // On to the last frame: the jump and reading on from it seek once each,
      // then the decoder is drained at the end of the file, no re-seek.
      {{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117,
        118, 119},
       2, kGop + 4 + kGop + 4},
      {{60}, 1, kGop + 4},
      // A jump after a jump decodes only what its target refers to: the last
      // frame of a GOP without the pictures nothing refers to (-bf 3: half).
      {{71}, 1, kGop - kGop / 4},
      // Its decoder was drained for it, so reading on from there decodes from
      // the key frame once more.
      {{72}, 1, 1 + 4},
      // A jump to a key frame decodes its sample alone: no seek, one picture.
      {{48}, 0, 1},
      {{96}, 0, 1},
      // Reading on from there positions the reading decoder once.
      {{97, 98}, 1, 1 + 2 + 4},
  };
  for (const Step& step : steps) {
    const ReadCounts before = reader->Counts();
    for (int n : step.frames) read(n);
    const ReadCounts after = reader->Counts();
    SCOPED_TRACE(step.frames.front());
    EXPECT_EQ(after.seeks - before.seeks, step.seeks);
    EXPECT_LE(after.decodedFrames - before.decodedFrames, step.decodedAtMost);
  }
}

// A jump that seeks gives the decoder the packets its target needs and not
// one more, after reading on too (a frame-threaded decoder would otherwise
// hold the target back until each of its threads had a packet past it).
// Each target is the last frame of its GOP, which needs the whole GOP.
TEST(MovieReaderCost, AJumpGivesTheDecoderOnlyThePacketsItsTargetNeeds) {
  GopMovie movie;
  ASSERT_TRUE(movie.Open());
  MovieReader* reader = movie.reader.get();
  constexpr int kGop = GopMovie::kGop;
  auto read = [&](int n) { movie.Read(n); };
  struct Step {
    const char* what;
    std::vector<int> before;
    int target;
  };
  const Step steps[] = {
      {"after reading on", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 95},
      {"after a jump", {}, 47},
      {"backwards after reading on", {48, 49, 50, 51}, 23},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int n : step.before) read(n);
    const ReadCounts before = reader->Counts();
    read(step.target);
    const ReadCounts after = reader->Counts();
    EXPECT_EQ(after.seeks - before.seeks, 1);
    EXPECT_EQ(after.packets - before.packets, kGop);
  }
}

// Reading backwards through long GOPs, frame by frame: the pictures decoded
// on the way to one frame serve the frames before it, so each GOP is decoded
// about once, not once a frame (5 GOPs of 24 would be 1500 pictures).
TEST(MovieReaderCost, ReadingBackwardsDecodesEachGopAboutOnce) {
  TempDir dir;
  const std::string path = dir.File("back.mov");
  constexpr int kFrames = 120;
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 120 -c:v libx264 -bf 3 "
                     "-g 24 -keyint_min 24 -sc_threshold 0 -pix_fmt yuv420p",
                     path));
  const std::vector<FramePtr> reference = DecodeAll(path);
  ASSERT_EQ(reference.size(), size_t(kFrames));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  const ConversionParams params = ConversionFor(reader->Info());
  for (int n = kFrames - 1; n >= 0; --n) {
    Memory got;
    PixelBuffer out;
    ASSERT_EQ(reader->ReadFrame(n, C("2vuy"), got.Allocator(), &out), 0) << n;
    ASSERT_TRUE(HoldsReference(got, *reference[size_t(n)], C("2vuy"), params, out.bytesPerRow()))
        << n;
  }
  const ReadCounts counts = reader->Counts();
  EXPECT_LE(counts.decodedFrames, 2 * kFrames);
  EXPECT_LE(counts.seeks, 2 * kFrames / 24);
}

// An intra-only movie: a jump decodes its target alone and leaves the decoder
// reading on where it was, so reading on after coming back costs nothing more.
TEST(MovieReaderCost, AJumpInAnIntraOnlyMovieDecodesJustItsTarget) {
  TempDir dir;
  const std::string path = dir.File("intra.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 40 -c:v prores_ks "
                     "-profile:v 3",
                     path));
  const std::vector<FramePtr> reference = DecodeAll(path);
  ASSERT_EQ(reference.size(), 40u);
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  const ConversionParams params = ConversionFor(reader->Info());
  struct Step {
    int frame;
    int64_t seeks;    // exactly
    int64_t decoded;  // at most
  };
  // After the jumps to 33, 7 and 2, reading on to 3 goes back to the decoder
  // that read 0 and 1: it decodes on through 2, without a seek.
  const Step steps[] = {{0, 1, 40}, {1, 0, 1}, {33, 0, 1}, {7, 0, 1}, {2, 0, 1}, {3, 0, 2}};
  for (const Step& step : steps) {
    const ReadCounts before = reader->Counts();
    Memory got;
    PixelBuffer out;
    ASSERT_EQ(reader->ReadFrame(step.frame, C("v210"), got.Allocator(), &out), 0);
    EXPECT_TRUE(HoldsReference(got, *reference[size_t(step.frame)], C("v210"), params,
                               out.bytesPerRow()))
        << step.frame;
    const ReadCounts after = reader->Counts();
    EXPECT_EQ(after.seeks - before.seeks, step.seeks) << step.frame;
    EXPECT_LE(after.decodedFrames - before.decodedFrames, step.decoded) << step.frame;
  }
}

TEST(MovieReaderColour, ReadsNclcAndLeavesUnlabelledMoviesWithout) {
  TempDir dir;
  struct Case {
    const char* args;
    bool hasColor;
    int primaries, transfer, matrix;
  } cases[] = {
      {"-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v libx264 -color_primaries bt709 "
       "-color_trc bt709 -colorspace bt709",
       true, 1, 1, 1},
      {"-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v libx264 -color_primaries "
       "smpte170m -color_trc smpte170m -colorspace smpte170m",
       true, 6, 6, 6},
      {"-f lavfi -i testsrc2=size=720x480:rate=25 -frames:v 3 -c:v libx264", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("c.mov");
    ASSERT_TRUE(Ffmpeg(c.args, path));
    int status = 0;
    auto reader = MovieReader::Open(path, &status);
    ASSERT_TRUE(reader) << c.args;
    const MovieInfo& info = reader->Info();
    EXPECT_EQ(info.hasColor, c.hasColor) << c.args;
    EXPECT_EQ(info.colorPrimaries, c.primaries) << c.args;
    EXPECT_EQ(info.colorTransfer, c.transfer) << c.args;
    EXPECT_EQ(info.colorMatrix, c.matrix) << c.args;
    // Without colour information, 720 × 480 and larger is Rec. 709.
    if (!c.hasColor) {
      EXPECT_EQ(info.width, 720);
      EXPECT_EQ(ConversionFor(info).matrix, 1);
    }
  }
}

TEST(MovieReaderAudio, AudioTimeScaleIsTheTrackMediaScale) {
  TempDir dir;
  const std::string path = dir.File("a.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=r=44100 "
                     "-frames:v 25 -t 1 -c:v mjpeg -c:a pcm_s24le",
                     path));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  const MovieInfo& info = reader->Info();
  EXPECT_TRUE(info.hasAudio);
  EXPECT_EQ(info.audioFormat, C("lpcm"));
  EXPECT_EQ(info.audioTimeScale, 44100);
  // The duration libavformat reads from the same track.
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
  FormatContextPtr fmt(raw);
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  ASSERT_GE(index, 0);
  const AVStream* st = fmt->streams[index];
  EXPECT_EQ(info.audioDuration, av_rescale_q(st->duration, st->time_base, AVRational{1, 44100}));
  EXPECT_GT(info.audioDuration, 40000);
}

// Bad inputs fail cleanly with a negative status.
TEST(MovieReaderBadInput, FailsCleanly) {
  TempDir dir;
  const std::string text = dir.File("notes.txt");
  std::ofstream(text) << "this is not a movie\n";
  const std::string folder = dir.File("folder.mov");
  std::filesystem::create_directory(folder);
  for (const std::string& path :
       {text, folder, std::string("/dev/null"), dir.File("missing.mov"), std::string("")}) {
    int status = 0;
    EXPECT_FALSE(MovieReader::Open(path, &status)) << path;
    EXPECT_LT(status, 0) << path;
  }
}

TEST(MovieReaderBadInput, OtherProtocolsAreNotReached) {
  TempDir dir;
  // A file whose name looks like another protocol's URL is still a file name.
  const std::string path = dir.File("http:example.mov");
  int status = 0;
  EXPECT_FALSE(MovieReader::Open(path, &status));
  EXPECT_LT(status, 0);
}

TEST(MovieReaderPaths, BlanksAndQuotesInThePath) {
  TempDir dir;
  const std::string path = dir.File("my \"best\" 'movie' #1.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -c:v mjpeg", path));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader) << status;
  EXPECT_EQ(reader->Info().frameTimes.size(), 4u);
  Memory got;
  PixelBuffer out;
  EXPECT_EQ(reader->ReadFrame(3, 0, got.Allocator(), &out), 0);
}

TEST(MovieReaderBadInput, TruncatedMovieFailsFramesWithoutCrashing) {
  TempDir dir;
  const std::string path = dir.File("t.mov");
  // The movie box first, so that the tables survive and the data does not.
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 24 -c:v libx264 -bf 2 "
                     "-g 6 -movflags +faststart",
                     path));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader) << status;
  ASSERT_EQ(reader->Info().frameTimes.size(), 24u);
  Memory got;
  PixelBuffer out;
  EXPECT_EQ(reader->ReadFrame(0, 0, got.Allocator(), &out), 0);
  EXPECT_LT(reader->ReadFrame(23, 0, got.Allocator(), &out), 0);
  EXPECT_LT(reader->ReadFrame(22, 0, got.Allocator(), &out), 0);
  EXPECT_EQ(reader->ReadFrame(1, 0, got.Allocator(), &out), 0);
  EXPECT_LT(reader->ReadFrame(24, 0, got.Allocator(), &out), 0);
  EXPECT_LT(reader->ReadFrame(-1, 0, got.Allocator(), &out), 0);
  EXPECT_LT(reader->ReadFrame(0, C("what"), got.Allocator(), &out), 0);
}

TEST(MovieReaderAllocation, NoMemoryIsAnError) {
  TempDir dir;
  const std::string path = dir.File("m.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -c:v mjpeg", path));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  PixelBuffer out;
  EXPECT_EQ(reader->ReadFrame(0, 0, [](int, int, int, uint32_t) { return PixelBuffer(); }, &out),
            AVERROR(ENOMEM));
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace mh::media
