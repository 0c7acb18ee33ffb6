// Reading real movies through the real helper, as a host does: ofrd, the
// property queries, and rdfr with the frame looked up as a shared surface.
// Movies are made here with ffmpeg; frames are checked against one
// sequential libavcodec pass over the same file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "platform/surface/Surface.h"
#include "surface/ShmObjects.h"

namespace mh::testing {
namespace {

using client::Client;

// The bytes of a surface the helper named, mapped the way a host maps it.
struct Delivered {
  uint32_t format = 0;
  int width = 0, height = 0, bytesPerRow = 0;
  std::vector<uint8_t> bytes;
};

std::optional<Delivered> Fetch(Client& helper, int n) {
  auto read = helper.ReadFrame(n);
  if (!read || !read->surfaceId) return std::nullopt;
  auto surface = Client::MapSurface(*read->surfaceId);
  if (!surface) return std::nullopt;
  Delivered d;
  d.format = surface->pixelFormat();
  d.width = static_cast<int>(surface->width());
  d.height = static_cast<int>(surface->height());
  d.bytesPerRow = static_cast<int>(surface->bytesPerRow());
  d.bytes.assign(surface->data(), surface->data() + surface->dataSize());
  return d;
}

struct MovieKind {
  const char* name;
  const char* file;
  std::string input;   // ffmpeg input arguments
  std::string encode;  // ffmpeg output arguments
  int width, height, frames;
  const char* codec;       // as the ofrd reply carries it (quotes removed)
  uint32_t delivered;      // format of the frames with the preference rule
  int matrix;              // ofrd colour matrix code
  int interlace;           // gtil
  const char* audioFormat; // audn text; empty without audio
};

std::string Picture(int w, int h, int frames) {
  return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
         ":rate=25 -frames:v " + std::to_string(frames);
}
std::string PictureWithTone(int w, int h, int frames) {
  return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
         ":rate=25 -f lavfi -i sine=r=48000 -t " + std::to_string(frames / 25.0);
}

// The movies a host really has. Small pictures below 720x480 without colour
// information get Rec. 601; the NTSC-sized one gets Rec. 709.
const MovieKind kKinds[] = {
    {"H264BFramesMov", "h264.mov", Picture(96, 64, 30), "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p",
     96, 64, 30, "avc1", Code("2vuy"), 1, 0, ""},
    {"H264EditListMp4", "h264.mp4", Picture(96, 64, 30), "-c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p",
     96, 64, 30, "avc1", Code("2vuy"), 1, 0, ""},
    {"ProResHQInterlacedPcm", "prores.mov", PictureWithTone(320, 240, 12),
     "-c:v prores_ks -profile:v 3 -flags +ildct+ilme -top 1 -c:a pcm_s16le", 320, 240, 12, "apch",
     Code("v210"), 1, 4, "lpcm"},
    {"ProRes4444Alpha", "p4444.mov", Picture(64, 48, 12),
     "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le", 64, 48, 12, "ap4h", Code("b64a"), 1, 0, ""},
    {"V210", "v210.mov", Picture(64, 48, 12), "-c:v v210", 64, 48, 12, "v210", Code("v210"), 1, 0, ""},
    {"TwoVuy", "2vuy.mov", Picture(64, 48, 12), "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy", 64, 48,
     12, "2vuy", Code("2vuy"), 1, 0, ""},
    {"DnxhrSq", "dnxhr.mov", Picture(256, 144, 8), "-c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p",
     256, 144, 8, "AVdh", Code("2vuy"), 1, 0, ""},
    {"MotionJpeg", "mjpeg.mov", Picture(64, 48, 12), "-c:v mjpeg -pix_fmt yuvj422p", 64, 48, 12, "jpeg",
     Code("2vuy"), 1, 0, ""},
    {"PngAlpha", "png.mov", Picture(64, 48, 12), "-c:v png -pix_fmt rgba", 64, 48, 12, "png ",
     Code("BGRA"), 1, 0, ""},
    {"Animation", "rle.mov", Picture(64, 48, 12), "-c:v qtrle", 64, 48, 12, "rle ", 24, 1, 0, ""},
    {"RawRgb", "raw.mov", Picture(64, 48, 12), "-c:v rawvideo -pix_fmt rgb24", 64, 48, 12, "raw ", 24,
     1, 0, ""},
    {"Mpeg2ProgramStream", "mpeg2.mpg", Picture(64, 48, 24), "-c:v mpeg2video -bf 2 -g 12 -f vob", 64,
     48, 24, "m2v1", Code("2vuy"), 1, 0, ""},
    {"NtscH264NoColour", "ntsc.mov", Picture(720, 480, 6), "-c:v libx264 -bf 2 -pix_fmt yuv420p", 720,
     480, 6, "avc1", Code("2vuy"), 2, 0, ""},
    {"H264WithAac", "aac.mov", PictureWithTone(96, 64, 25), "-c:v libx264 -pix_fmt yuv420p -c:a aac",
     96, 64, 25, "avc1", Code("2vuy"), 1, 0, "aac "},
};

void PrintTo(const MovieKind& kind, std::ostream* os) { *os << kind.name; }

bool Make(const std::string& path, const std::string& input, const std::string& encode) {
  std::vector<std::string> args = Split(input);
  for (const std::string& a : Split(encode)) args.push_back(a);
  return MakeMovie(path, args);
}

class MovieKindTest : public ::testing::TestWithParam<MovieKind> {
 protected:
  void SetUp() override {
    const MovieKind& k = GetParam();
    path_ = dir_.File(k.file);
    ASSERT_TRUE(Make(path_, k.input, k.encode)) << "ffmpeg could not make " << k.file;
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY));
  }

  TempDir dir_;
  std::string path_;
  Client helper_;
};

TEST_P(MovieKindTest, OpenReplyDescribesTheMovie) {
  const MovieKind& k = GetParam();
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->has_value()) << "ofrd fail";
  const client::StreamInfo& info = **opened;
  EXPECT_EQ(info.width, k.width);
  EXPECT_EQ(info.height, k.height);
  EXPECT_NEAR(info.frameRate, 25.0, 1e-3);
  EXPECT_EQ(info.firstFrame, 0);
  EXPECT_EQ(info.frameCount, k.frames);
  EXPECT_TRUE(info.hasVideo);
  EXPECT_EQ(info.hasAudio, k.audioFormat[0] != 0);
  EXPECT_EQ(info.codec, k.codec);
  EXPECT_EQ(info.colorMatrix, k.matrix);

  auto lace = helper_.GetInterlace();
  ASSERT_TRUE(lace) << lace.error();
  EXPECT_EQ(*lace, k.interlace);
  auto meta = helper_.GetMeta();
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->codec, k.codec);
  auto video = helper_.VideoCodecName();
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->utf8, k.codec);

  auto audio = helper_.GetAudioInfo();
  ASSERT_TRUE(audio) << audio.error();
  auto audioName = helper_.AudioFormatName();
  ASSERT_TRUE(audioName) << audioName.error();
  if (k.audioFormat[0]) {
    ASSERT_TRUE(audio->has_value()) << "gtad fail on a movie with audio";
    EXPECT_EQ((*audio)->timeScale, 48000);
    // The tone lasts as long as the picture, give or take the encoder's priming.
    EXPECT_NEAR(static_cast<double>((*audio)->duration) / 48000.0, k.frames / 25.0, 0.05);
    EXPECT_EQ(audioName->utf8, k.audioFormat);
  } else {
    EXPECT_FALSE(audio->has_value());
  }
}

TEST_P(MovieKindTest, FrameTimesAreThePacketTimesInMovieTime) {
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  auto times = helper_.GetFrameTimes();
  ASSERT_TRUE(times) << times.error();
  ASSERT_GT(times->timeScale, 0);

  const ReferenceMovie ref = DecodeSequentially(path_, 0);
  ASSERT_EQ(ref.frameTimes.size(), static_cast<size_t>(GetParam().frames));
  // Table-less streams list their end time after the frame times.
  const size_t listed = times->times.size();
  ASSERT_TRUE(listed == ref.frameTimes.size() || listed == ref.frameTimes.size() + 1) << listed;
  const AVRational movieUnit{1, static_cast<int>(times->timeScale)};
  // Movies with sample tables place the first frame where libavformat's edit
  // list handling puts it; table-less streams start at 0.
  if (listed == ref.frameTimes.size())
    EXPECT_NEAR(times->times[0], av_rescale_q(ref.frameTimes[0], ref.timeBase, movieUnit), 1);
  else
    EXPECT_EQ(times->times[0], 0);
  for (size_t i = 0; i < ref.frameTimes.size(); ++i) {
    if (ref.frameTimes[i] == AV_NOPTS_VALUE) continue;  // the stream does not say
    const int64_t want = av_rescale_q(ref.frameTimes[i] - ref.frameTimes[0], ref.timeBase, movieUnit);
    EXPECT_NEAR(times->times[i] - times->times[0], want, 1) << "frame " << i;
  }
  EXPECT_GT(times->endTime, times->times[ref.frameTimes.size() - 1]);
}

TEST_P(MovieKindTest, EveryFrameInShuffledOrderIsTheSequentiallyDecodedFrame) {
  const MovieKind& k = GetParam();
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  const ReferenceMovie ref = DecodeSequentially(path_, k.delivered);
  ASSERT_EQ(ref.frames.size(), static_cast<size_t>(k.frames));

  std::vector<int> order(static_cast<size_t>(k.frames));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int n : order) {
    auto got = Fetch(helper_, n);
    ASSERT_TRUE(got) << "frame " << n;
    EXPECT_EQ(got->format, k.delivered);
    EXPECT_EQ(got->width, k.width);
    EXPECT_EQ(got->height, k.height);
    ASSERT_EQ(got->bytesPerRow, ref.bytesPerRow);
    EXPECT_TRUE(got->bytes == ref.frames[static_cast<size_t>(n)]) << "frame " << n << " differs";
  }
}

// A frame served from the read-ahead's cache went through an image and back
// (byte order fixes included); it must be the frame a direct read gives.
TEST_P(MovieKindTest, FrameFromTheReadAheadCacheIsTheDirectlyReadFrame) {
  const MovieKind& k = GetParam();
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  const ReferenceMovie ref = DecodeSequentially(path_, k.delivered);
  ASSERT_EQ(ref.frames.size(), static_cast<size_t>(k.frames));
  ASSERT_TRUE(helper_.SetReadAhead(2));
  for (int n : {2, 3}) {
    auto got = Fetch(helper_, n);
    ASSERT_TRUE(got) << "frame " << n;
    // Idle turns: the read-ahead decodes frame n + 1 into the cache.
    usleep(150 * 1000);
    EXPECT_EQ(got->format, k.delivered);
    EXPECT_TRUE(got->bytes == ref.frames[static_cast<size_t>(n)]) << "frame " << n << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, MovieKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A long-GOP H.264 movie read the ways a host reads: forward, backward,
// repeated, its last frames, jumps into the middle.
class LongGopTest : public ::testing::Test {
 protected:
  static constexpr int kFrames = 60;
  void SetUp() override {
    path_ = dir_.File("long.mov");
    ASSERT_TRUE(Make(path_, Picture(96, 64, kFrames), "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p"));
    ref_ = DecodeSequentially(path_, Code("2vuy"));
    ASSERT_EQ(ref_.frames.size(), static_cast<size_t>(kFrames));
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY));
    auto opened = helper_.OpenRead(path_);
    ASSERT_TRUE(opened && opened->has_value());
  }

  void ExpectFrames(const std::vector<int>& order) {
    for (int n : order) {
      auto got = Fetch(helper_, n);
      ASSERT_TRUE(got) << "frame " << n;
      EXPECT_TRUE(got->bytes == ref_.frames[static_cast<size_t>(n)]) << "frame " << n << " differs";
    }
  }

  TempDir dir_;
  std::string path_;
  ReferenceMovie ref_;
  Client helper_;
};

TEST_F(LongGopTest, ReadOrdersGiveTheRightFrames) {
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5},                     // forward from the start
      {59, 58, 57, 31, 30, 29, 1, 0},         // backward across key frames
      {17, 17, 17, 18, 18},                   // repeated
      {57, 58, 59},                           // the last frames, after B-frame reordering
      {45, 12, 44, 29, 30, 0, 59, 31},        // jumps
      {50, 20, 40, 41, 42, 43},               // scrubbing, then reading on
  };
  for (const auto& order : orders) ExpectFrames(order);
  std::vector<int> backward;                  // every frame, last to first
  for (int n = kFrames - 1; n >= 0; --n) backward.push_back(n);
  ExpectFrames(backward);
}

// Jumps through long GOPs, each frame checked byte for byte against one
// sequential decode: a jump ahead within the GOP while reading on, a jump to
// another GOP right after reading on and reading on from it, stepping
// backwards across a key frame, and random frames, some of which the jumps
// before them decoded on their way. Referenced B-frames, and an open GOP,
// whose leading pictures refer to the GOP before their key frame.
struct JumpMovie {
  const char* name;
  const char* encode;
};

const JumpMovie kJumpMovies[] = {
    {"ClosedGopBPyramid",
     "-c:v libx264 -bf 3 -b_strategy 0 -g 24 -keyint_min 24 -sc_threshold 0 -pix_fmt yuv420p"},
    {"OpenGop",
     "-c:v libx264 -bf 3 -b_strategy 0 -g 24 -keyint_min 24 -sc_threshold 0 -x264-params "
     "open-gop=1 -pix_fmt yuv420p"},
    {"OpenGopMpeg2", "-c:v mpeg2video -bf 2 -g 24 -sc_threshold 1000000000 -pix_fmt yuv420p"},
};

class JumpTest : public ::testing::TestWithParam<JumpMovie> {};

TEST_P(JumpTest, EveryJumpGivesTheSequentiallyDecodedFrame) {
  TempDir dir;
  const std::string path = dir.File("jumps.mov");
  ASSERT_TRUE(Make(path, Picture(96, 64, 72), GetParam().encode));
  const ReferenceMovie ref = DecodeSequentially(path, Code("2vuy"));
  ASSERT_EQ(ref.frames.size(), 72u);
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25},  // ahead within the GOP
      {0, 1, 2, 3, 4, 5, 40, 41, 42, 43, 44},                  // another GOP, reading on
      {0, 1, 2, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20},   // backwards over a key
      {30, 23, 22, 21, 47, 26, 40, 25, 70, 49, 50, 3, 46, 31, 2, 71, 20, 48, 45},  // random
      {47, 46, 25, 26, 27, 28, 60, 61, 62},                    // reading on after jumps
  };
  // A fresh helper for each order: its frame cache would serve frames read
  // before without reaching the reader.
  for (const std::vector<int>& order : orders) {
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    for (int n : order) {
      auto got = Fetch(helper, n);
      ASSERT_TRUE(got) << "frame " << n;
      EXPECT_TRUE(got->bytes == ref.frames[static_cast<size_t>(n)])
          << "frame " << n << " differs, order from " << order.front();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, JumpTest, ::testing::ValuesIn(kJumpMovies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongGopTest, FrameNumbersOutsideTheMovieFail) {
  for (int n : {-1, kFrames, kFrames + 100}) {
    auto read = helper_.ReadFrame(n);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->frame, n);
    EXPECT_FALSE(read->surfaceId) << "frame " << n;
  }
  ExpectFrames({kFrames - 1});  // still serving
}

TEST_F(LongGopTest, ReadAheadServesTheNextFrameFromTheCache) {
  ASSERT_TRUE(helper_.SetReadAhead(3));
  ExpectFrames({10});
  // The read-ahead decodes frame 11 on the second idle turn (about 20 ms).
  usleep(200 * 1000);
  ExpectFrames({11, 12});
  usleep(200 * 1000);
  ExpectFrames({13, 40});
}

// Regression: a frame cached or decoded for one movie must never answer for
// the next movie opened.
TEST_F(LongGopTest, OpeningAnotherMovieNeverServesTheOldOnesFrames) {
  const std::string other = dir_.File("other.mov");
  ASSERT_TRUE(Make(other, "-f lavfi -i mandelbrot=size=96x64:rate=25 -frames:v 20",
                   "-c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p"));
  const ReferenceMovie otherRef = DecodeSequentially(other, Code("2vuy"));
  ASSERT_EQ(otherRef.frames.size(), 20u);

  ASSERT_TRUE(helper_.SetReadAhead(5));
  ExpectFrames({4});
  usleep(200 * 1000);  // frame 5 of the first movie is now cached
  auto opened = helper_.OpenRead(other);
  ASSERT_TRUE(opened && opened->has_value());
  for (int n : {5, 4, 19, 6}) {
    auto got = Fetch(helper_, n);
    ASSERT_TRUE(got) << "frame " << n;
    EXPECT_TRUE(got->bytes == otherRef.frames[static_cast<size_t>(n)]) << "frame " << n;
  }
}

TEST_F(LongGopTest, PreviewDeliversRgbAndCanBeSwitchedOff) {
  const ReferenceMovie rgb = DecodeSequentially(path_, 24);
  ASSERT_TRUE(helper_.SetPreview(true));
  for (int n : {0, 33}) {
    auto got = Fetch(helper_, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->format, 24u);
    EXPECT_TRUE(got->bytes == rgb.frames[static_cast<size_t>(n)]) << "frame " << n;
  }
  ASSERT_TRUE(helper_.SetPreview(false));
  auto got = Fetch(helper_, 34);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, Code("2vuy"));
  EXPECT_TRUE(got->bytes == ref_.frames[34]);
}

// Regression: frame times set by the host while a movie is open for reading
// replace the listed times, not the movie's; reading goes on unharmed.
TEST_F(LongGopTest, HostFrameTimesDoNotDisturbReading) {
  ASSERT_TRUE(helper_.SetFrameTimes(600, {0, 20}));
  auto times = helper_.GetFrameTimes();
  ASSERT_TRUE(times) << times.error();
  EXPECT_EQ(times->times, (std::vector<int64_t>{0, 20}));
  ExpectFrames({0, 5, 40, 59});
}

TEST_F(LongGopTest, ClosedMovieServesNoNewFrames) {
  ExpectFrames({3});
  ASSERT_TRUE(helper_.Close());
  auto read = helper_.ReadFrame(20);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->surfaceId);
  auto audio = helper_.GetAudioInfo();
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->has_value());
}

// A host keeping a frame keeps its pixels, and the helper does not pile up
// frames in shared memory over a long read, nor leave any behind.
TEST_F(LongGopTest, SharedMemoryStaysBoundedAndIsCleanedUp) {
  const pid_t helperPid = helper_.process().pid();
  auto helperSurfaces = [helperPid] { return mh::testing::SurfacesMadeBy(helperPid); };
  auto first = helper_.ReadFrame(0);
  ASSERT_TRUE(first && first->surfaceId);
  client::MappedFrame held = helper_.MapFrame(*first->surfaceId);
  ASSERT_TRUE(held && held.Keep());
  for (int n = 1; n < kFrames; ++n) {
    auto read = helper_.ReadFrame(n);
    ASSERT_TRUE(read && read->surfaceId);
  }
  // A handful, whatever the movie's length: the reply window (the last three
  // or four replies), the frames decoded ahead (three at most, one of them in
  // the making), the free surfaces of the pool (five at most) and the kept one.
  EXPECT_LE(helperSurfaces(), 14u);
  // The first frame's pages are still the host's to read.
  std::vector<uint8_t> bytes(held->data(), held->data() + held->dataSize());
  EXPECT_TRUE(bytes == ref_.frames[0]);
  ASSERT_TRUE(helper_.Stop().has_value());
  EXPECT_EQ(helperSurfaces(), 0u);
}

// Full-range sources (a yuvj decoder format, a full-range flag in the
// bitstream, a 'colr' nclx full-range flag in the container), their pictures
// holding the full range's black and white: the Y'CbCr layouts arrive in
// video range, code for code what the ffmpeg command's scaler makes of the
// same file when told it is full range, in the planar layout of the source's
// chroma. Within a code or three: the scaler's fixed-point arithmetic rounds
// two of the 256 8-bit chroma codes the other way, and it scales 10-bit codes
// with 8-bit factors (full white becomes 943, past video range's 940).
struct FullRangeKind {
  const char* name;
  const char* file;
  const char* encode;
  uint32_t delivered;
  const char* planar;  // what the ffmpeg command decodes into
  int tolerance;       // codes the command's scaler is off by
};

const FullRangeKind kFullRangeKinds[] = {
    {"MotionJpegYuvj422", "mjpeg.mov", "-c:v mjpeg -pix_fmt yuvj422p", Code("2vuy"), "yuv422p", 1},
    // 4:2:0 arrives with its chroma interpolated between rows, as the
    // command's bilinear filter brings it to 4:2:2.
    {"H264FullRangeFlag", "h264.mov", "-c:v libx264 -pix_fmt yuv420p -color_range pc",
     Code("2vuy"), "yuv422p", 1},
    {"Mpeg4NclxFullRangeFlag", "mpeg4.mp4",
     "-c:v mpeg4 -color_range pc -colorspace bt709 -color_primaries bt709 -color_trc bt709",
     Code("2vuy"), "yuv422p", 1},
    {"H264TenBitFullRange", "h264-10.mov", "-c:v libx264 -pix_fmt yuv422p10le -color_range pc",
     Code("v210"), "yuv422p10le", 3},
};

void PrintTo(const FullRangeKind& kind, std::ostream* os) { *os << kind.name; }

// One picture's codes: luma per pixel, chroma per pair of pixels.
struct Codes {
  std::vector<int> y, cb, cr;
};

Codes Unpack(const Delivered& d) {
  Codes c;
  for (int row = 0; row < d.height; ++row) {
    const uint8_t* p = d.bytes.data() + size_t(row) * size_t(d.bytesPerRow);
    if (d.format == Code("2vuy")) {
      for (int x = 0; x < d.width; x += 2, p += 4) {
        c.cb.push_back(p[0]), c.y.push_back(p[1]), c.cr.push_back(p[2]);
        if (x + 1 < d.width) c.y.push_back(p[3]);
      }
      continue;
    }
    // 'v210': six pixels in four little-endian words of three 10-bit codes.
    std::vector<int> fields;
    for (int g = 0; g < (d.width + 5) / 6; ++g, p += 16)
      for (int w = 0; w < 4; ++w) {
        const uint32_t word = uint32_t(p[4 * w]) | uint32_t(p[4 * w + 1]) << 8 |
                              uint32_t(p[4 * w + 2]) << 16 | uint32_t(p[4 * w + 3]) << 24;
        for (int f = 0; f < 3; ++f) fields.push_back(int((word >> (10 * f)) & 0x3FF));
      }
    for (int x = 0; x < d.width; x += 2) {
      const size_t at = size_t(x / 6) * 12 + size_t(x % 6) * 2;  // Cb Y Cr Y of the pair
      c.cb.push_back(fields[at]), c.y.push_back(fields[at + 1]), c.cr.push_back(fields[at + 2]);
      if (x + 1 < d.width) c.y.push_back(fields[at + 3]);
    }
  }
  return c;
}

// The same codes from a planar frame: chroma of each pixel pair from its row
// (4:2:2), or the row pair's row (4:2:0).
Codes FromPlanar(const PlanarFrames& ref, const std::vector<uint8_t>& bytes) {
  Codes c;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(ref.format);
  const bool wide = d->comp[0].depth > 8;
  const int cw = (ref.width + 1) / 2, chromaRows = AV_CEIL_RSHIFT(ref.height, d->log2_chroma_h);
  auto at = [&](size_t offset, int i) {
    return wide ? int(bytes[offset + 2 * size_t(i)] | bytes[offset + 2 * size_t(i) + 1] << 8)
                : int(bytes[offset + size_t(i)]);
  };
  const size_t unit = wide ? 2 : 1;
  const size_t lumaSize = size_t(ref.width) * size_t(ref.height) * unit;
  const size_t chromaSize = size_t(cw) * size_t(chromaRows) * unit;
  for (int row = 0; row < ref.height; ++row) {
    for (int x = 0; x < ref.width; ++x) c.y.push_back(at(0, row * ref.width + x));
    const int crow = row >> d->log2_chroma_h;
    for (int x = 0; x < cw; ++x) {
      c.cb.push_back(at(lumaSize, crow * cw + x));
      c.cr.push_back(at(lumaSize + chromaSize, crow * cw + x));
    }
  }
  return c;
}

int LargestDifference(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size()) return std::numeric_limits<int>::max();
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

class FullRangeTest : public ::testing::TestWithParam<FullRangeKind> {};

TEST_P(FullRangeTest, YCbCrArrivesInVideoRangeAsTheFfmpegCommandScalesIt) {
  const FullRangeKind& k = GetParam();
  TempDir dir;
  const std::string path = dir.File(k.file);
  const std::string picture =
      "-f lavfi -i testsrc2=size=96x64:rate=25,"
      "drawbox=x=0:y=0:w=24:h=24:color=white:t=fill,"
      "drawbox=x=24:y=0:w=24:h=24:color=black:t=fill,scale=out_range=pc -frames:v 6";
  ASSERT_TRUE(Make(path, picture, k.encode)) << "ffmpeg could not make " << k.file;
  const PlanarFrames ref = DecodeFullRangeWithFfmpegCommand(path, k.planar, 96, 64, dir.File("ref.yuv"));
  ASSERT_EQ(ref.frames.size(), 6u);
  const bool tenBit = k.delivered == Code("v210");
  const int black = tenBit ? 64 : 16, white = tenBit ? 940 : 235;

  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  auto opened = helper.OpenRead(path);
  ASSERT_TRUE(opened && opened->has_value());
  for (int n : {0, 5, 2}) {
    auto got = Fetch(helper, n);
    ASSERT_TRUE(got) << "frame " << n;
    ASSERT_EQ(got->format, k.delivered);
    const Codes helperCodes = Unpack(*got);
    const Codes want = FromPlanar(ref, ref.frames[size_t(n)]);
    EXPECT_LE(LargestDifference(helperCodes.y, want.y), k.tolerance) << "luma of frame " << n;
    EXPECT_LE(LargestDifference(helperCodes.cb, want.cb), k.tolerance) << "Cb of frame " << n;
    EXPECT_LE(LargestDifference(helperCodes.cr, want.cr), k.tolerance) << "Cr of frame " << n;
    // The test picture holds black and white: its luma spans video range.
    const auto [low, high] = std::minmax_element(helperCodes.y.begin(), helperCodes.y.end());
    EXPECT_GE(*low, black) << "frame " << n;
    EXPECT_LE(*high, white) << "frame " << n;
    EXPECT_LE(*low, black + (tenBit ? 8 : 2)) << "frame " << n;
    EXPECT_GE(*high, white - (tenBit ? 8 : 2)) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, FullRangeTest, ::testing::ValuesIn(kFullRangeKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// 4:2:0 movies as phones, cameras and the web make them arrive in '2vuy' and
// 'v210' with chroma interpolated between rows where the stream says it sits:
// as the ffmpeg command's bilinear scaler makes them, told the same siting
// (fields scaled apart for interlaced pictures).
TEST(FourTwoZeroChroma, InterpolatedWhereTheStreamSitesIt) {
  const struct {
    const char* name;
    const char* encode;
    uint32_t delivered;
    const char* planar;
    const char* scale;  // the command's scale options besides the flags
  } cases[] = {
      {"progressive H.264", "-c:v libx264 -pix_fmt yuv420p", Code("2vuy"), "yuv422p", ""},
      {"H.264 sited top left", "-c:v libx264 -pix_fmt yuv420p -x264-params chromaloc=2",
       Code("2vuy"), "yuv422p", ":in_v_chr_pos=0"},
      {"interlaced H.264", "-c:v libx264 -pix_fmt yuv420p -flags +ildct+ilme", Code("2vuy"),
       "yuv422p", ":interl=1"},
      {"10-bit HEVC sited top left",
       "-c:v libx265 -pix_fmt yuv420p10le -x265-params chromaloc=2:log-level=error", Code("v210"),
       "yuv422p10le", ":in_v_chr_pos=0"},
  };
  TempDir dir;
  const int width = 128, height = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("chroma.mov");
    ASSERT_TRUE(Make(path, Picture(width, height, 3), c.encode));
    const PlanarFrames ref =
        DecodeWithFfmpegCommand(path, std::string("scale=flags=") + kExactBilinear + c.scale,
                                c.planar, width, height, dir.File("ref.yuv"));
    ASSERT_EQ(ref.frames.size(), 3u);
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    for (int n = 0; n < 3; ++n) {
      auto got = Fetch(helper, n);
      ASSERT_TRUE(got) << "frame " << n;
      ASSERT_EQ(got->format, c.delivered);
      const Codes helperCodes = Unpack(*got);
      const Codes want = FromPlanar(ref, ref.frames[size_t(n)]);
      EXPECT_EQ(helperCodes.y, want.y) << "frame " << n;
      for (const auto& [mine, theirs] : {std::pair{&helperCodes.cb, &want.cb}, {&helperCodes.cr, &want.cr}}) {
        ASSERT_EQ(mine->size(), theirs->size());
        double sum = 0;
        for (size_t i = 0; i < mine->size(); ++i) sum += std::abs((*mine)[i] - (*theirs)[i]);
        EXPECT_LE(sum / double(mine->size()), 1.0) << "frame " << n;
        EXPECT_LE(LargestDifference(*mine, *theirs), 2) << "frame " << n;
      }
    }
  }
}

TEST(StaleSurfaceSweepOnStart, SurfacesOfAKilledHelperAreRemovedByTheNextOne) {
  TempDir dir;
  const std::string path = dir.File("m.mov");
  ASSERT_TRUE(Make(path, Picture(64, 48, 5), "-c:v libx264 -pix_fmt yuv420p"));
  uint32_t id = 0;
  {
    Client killed;
    ASSERT_TRUE(killed.Start(MOVIE_HELPER_BINARY));
    ASSERT_TRUE(killed.OpenRead(path));
    auto read = killed.ReadFrame(0);
    ASSERT_TRUE(read && read->surfaceId);
    id = *read->surfaceId;
    ASSERT_TRUE(killed.process().Kill(SIGKILL));
    ASSERT_TRUE(killed.process().Wait(std::chrono::seconds(10)));
  }
  EXPECT_TRUE(Surface::Lookup(id, false)) << "a killed helper cannot clean up after itself";
  Client next;
  ASSERT_TRUE(next.Start(MOVIE_HELPER_BINARY));
  ASSERT_TRUE(next.Version());  // start-up has run
  EXPECT_FALSE(Surface::Lookup(id, false));
}

// Input that is not a readable movie gives the fail reply and the helper goes on.
TEST(BadInput, EachFailsAndTheHelperKeepsServing) {
  TempDir dir;
  const std::string text = dir.File("notes.mov");
  std::ofstream(text) << "this is not a movie\n";
  const std::string good = dir.File("good.mov");
  ASSERT_TRUE(Make(good, Picture(64, 48, 10), "-c:v libx264 -pix_fmt yuv420p"));
  // Cut short: the movie header at the end of the file is lost.
  const std::string truncated = dir.File("truncated.mov");
  std::filesystem::copy_file(good, truncated);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(good) / 2);
  const std::string folder = dir.File("folder.mov");
  std::filesystem::create_directory(folder);

  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  for (const std::string& path :
       {text, truncated, folder, std::string("/dev/zero"), dir.File("missing.mov"),
        std::string("http://127.0.0.1:9/x.mov"), std::string("concat:") + good}) {
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->has_value()) << path << " opened";
    auto read = helper.ReadFrame(0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->surfaceId) << path;
    auto version = helper.Version();
    ASSERT_TRUE(version) << "after " << path << ": " << version.error();
  }
}

TEST(BadInput, PathsWithBlanksAndQuotesOpen) {
  TempDir dir;
  const std::string blanks = dir.File("my holiday movie.mov");
  ASSERT_TRUE(Make(blanks, Picture(64, 48, 4), "-c:v libx264 -pix_fmt yuv420p"));
  {
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto opened = helper.OpenRead(blanks);
    ASSERT_TRUE(opened && opened->has_value()) << blanks;
    EXPECT_EQ((*opened)->frameCount, 4);
  }
  // Quotes cannot travel on the command input, but a command-line token keeps them.
  const std::string quoted = dir.File("the \"best\" take.mov");
  std::filesystem::copy_file(blanks, quoted);
  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY, {"ofrd", quoted}));
  auto line = helper.process().ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("ofrd good 64 48 25 0 4 ", 0), 0u) << *line;
}

}  // namespace
}  // namespace mh::testing
