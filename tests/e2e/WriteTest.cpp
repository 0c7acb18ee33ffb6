// Writing movies through the real helper, as a host does: gtcl, gpix, ofwr,
// frames handed over in the host's own surfaces with wrfr, cols, clof. Every
// written file is checked with independent readers: libavformat/libavcodec
// (ffprobe's libraries) and our own box reader for what the boxes say, and
// the frames read back both through the helper and through a plain decode.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <csignal>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "media/BoxTree.h"
#include "platform/media/FFmpegPtr.h"

extern "C" {
#include <libavutil/pixdesc.h>
}
#include "platform/media/boxes/BoxReader.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::testing {
namespace {

using client::Client;

bool Make(const std::string& path, const std::string& args) { return MakeMovie(path, Split(args)); }

// A lossless source picture sequence: testsrc2 with a moving alpha ramp, held
// at 10 bits in 4:4:4 with alpha, from which every layout a host may hand
// over is made by the media layer's own converter.
std::string SourceMovie(const TempDir& dir, int width, int height, int frames) {
  const std::string path = dir.File("source-" + std::to_string(width) + "x" +
                                    std::to_string(height) + "-" + std::to_string(frames) + ".mkv");
  if (std::filesystem::exists(path)) return path;
  const std::string picture = "testsrc2=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + ":rate=25,format=yuva444p10le," +
                              "geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='mod(X*37+N*50,1024)'";
  EXPECT_TRUE(Make(path, "-f lavfi -i " + picture + " -frames:v " + std::to_string(frames) +
                             " -c:v ffv1 -pix_fmt yuva444p10le"));
  return path;
}

// Frames of `path` in the delivered layout `format`, decoded in one pass.
std::vector<std::vector<uint8_t>> FramesIn(const std::string& path, uint32_t format,
                                           int* bytesPerRow = nullptr) {
  ReferenceMovie ref = DecodeSequentially(path, format);
  if (bytesPerRow) *bytesPerRow = ref.bytesPerRow;
  return std::move(ref.frames);
}

// A surface of the host's own holding one frame.
std::shared_ptr<Surface> HostSurface(const std::vector<uint8_t>& bytes, int width, int height,
                                     int bytesPerRow, uint32_t format) {
  auto surface = Client::CreateSurface(uint32_t(width), uint32_t(height), uint32_t(bytesPerRow), format);
  if (surface) std::memcpy(surface->data(), bytes.data(), std::min(bytes.size(), surface->dataSize()));
  return surface;
}

// Peak signal-to-noise ratio of two equally long byte strings of 8-bit samples.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY)); }
  void TearDown() override { helper.Stop(); }

  // Opens `path` for writing and hands every frame over in `format`.
  void WriteFrames(const std::string& path, const std::string& codec,
                   const std::vector<std::vector<uint8_t>>& frames, int width, int height,
                   int bytesPerRow, uint32_t format, int dataRate = 0) {
    auto opened = helper.OpenWrite(path, width, height, 25, codec, dataRate, 12);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->ok) << "ofwr fail " << opened->failCode;
    for (size_t n = 0; n < frames.size(); ++n) {
      auto surface = HostSurface(frames[n], width, height, bytesPerRow, format);
      ASSERT_TRUE(surface);
      auto written = helper.WriteFrame(int32_t(n), surface->id());
      ASSERT_TRUE(written) << written.error();
      ASSERT_EQ(*written, std::optional<int32_t>(int32_t(n))) << helper.process().StandardError();
    }
    ASSERT_TRUE(Finish());
  }

  // clof has no reply: a later answer shows it has run.
  bool Finish() { return helper.Close() && helper.Version(); }

  Client helper;
  TempDir dir;
};

TEST_F(WriteTest, CatalogueListsEachWritableCodeOnceInTheFixedOrder) {
  auto list = helper.CodecList();
  ASSERT_TRUE(list) << list.error();
  const std::vector<std::string> order = {"raw ", "2vuy", "v210", "v308", "v408", "v410", "jpeg",
                                          "png ", "rle ", "apco", "apcs", "apcn", "apch", "ap4h",
                                          "ap4x", "avc1", "hvc1", "mp4v", "AVdn", "CFHD", "Hap1"};
  // Debian's FFmpeg has every one of these encoders.
  EXPECT_EQ(*list, order);
}

struct ChoiceCase {
  const char* codec;
  int32_t type;
  bool ok;
  int32_t typeAfter;
  uint32_t format;
};

TEST_F(WriteTest, PixelFormatChoiceFollowsWhatTheEncoderTakes) {
  const ChoiceCase cases[] = {
      {"apch", 412, true, 410, Code("BGRA")},  // fixed, no encoder asked
      {"apch", 263, false, 0, 0},              // no encoder input format
      {"apch", 230, true, 230, Code("v210")},  // ProRes takes 'v210'
      {"xxxx", 230, true, 200, Code("2vuy")},  // no encoder: the last preference
      {"2vuy", 251, true, 431, Code("b48r")},  // takes only '2vuy'
      {"apch", 200, true, 200, Code("2vuy")},
      {"ap4h", 220, true, 220, Code("v408")},  // 4444 keeps alpha
      {"apch", 220, true, 200, Code("2vuy")},  // 422 cannot: alpha dropped, last choice
      {"avc1", 240, true, 240, Code("v410")},  // H.264 4:4:4 10-bit
      {"Hap1", 200, true, 401, 24},            // RGB only
      {"png ", 110, true, 431, Code("b48r")},  // grey 10 bits into 16-bit RGB
      {"raw ", 100, true, 401, 24},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.type));
    ASSERT_TRUE(helper.SetMeta(64, 48, 25, c.codec));
    auto choice = helper.ChoosePixelFormat(c.type);
    ASSERT_TRUE(choice) << choice.error();
    ASSERT_EQ(choice->has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ((*choice)->pixelType, c.typeAfter);
    EXPECT_EQ((*choice)->pixelFormat, c.format);
  }
}

TEST_F(WriteTest, OpenFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    std::string path;
    int width;
    float rate;
    const char* codec;
    int32_t code;
  };
  const Case cases[] = {
      {"zero rate", dir.File("a.mov"), 64, 0, "apch", 40},
      {"zero width", dir.File("a.mov"), 0, 25, "apch", 40},
      {"missing folder", dir.File("no/such/folder/a.mov"), 64, 25, "apch", 10},
      {"no encoder", dir.File("b.mov"), 64, 25, "xxxx", 20},
      {"a folder", dir.path().string(), 64, 25, "apch", 20},
      {"size the encoder refuses", dir.File("c.mov"), 6, 25, "Hap1", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = helper.OpenWrite(c.path, c.width, 48, c.rate, c.codec, 0, 0);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->failCode, c.code);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.mov"))) << "a refused encoder made a file";
}

TEST_F(WriteTest, ZeroRateWritesItsLineToStandardError) {
  auto opened = helper.OpenWrite(dir.File("a.mov"), 1920, 1080, 0, "apch", 0, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->failCode, 40);
  ASSERT_TRUE(helper.Version());  // the line is out by the next answer
  EXPECT_NE(helper.process().StandardError().find(
                "QtSequence::Open - Basic stream info invalid; 1920x1080@0\n"),
            std::string::npos)
      << helper.process().StandardError();
}

TEST_F(WriteTest, SecondWriterOfTheSameFileIsBusy) {
  const std::string path = dir.File("busy.mov");
  auto first = helper.OpenWrite(path, 64, 48, 25, "apch", 0, 0);
  ASSERT_TRUE(first && first->ok);
  Client other;
  ASSERT_TRUE(other.Start(MOVIE_HELPER_BINARY));
  auto second = other.OpenWrite(path, 64, 48, 25, "apch", 0, 0);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(second->failCode, 50);
  // Once the first writer is done the file is free again.
  ASSERT_TRUE(helper.Close());
  ASSERT_TRUE(helper.Version());
  auto third = other.OpenWrite(path, 64, 48, 25, "apch", 0, 0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->ok);
  other.Stop();
}

// Codes that must give back exactly what the host handed over.
struct LosslessCase {
  const char* codec;
  uint32_t layout;  // what the host hands over, and what reading gives back
};

class LosslessTest : public WriteTest, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(LosslessTest, FramesComeBackByteForByte) {
  const LosslessCase c = GetParam();
  const int width = 70, height = 40;  // odd pairs and partial 'v210' groups
  int bytesPerRow = 0;
  const auto frames = FramesIn(SourceMovie(dir, width, height, 5), c.layout, &bytesPerRow);
  ASSERT_EQ(frames.size(), 5u);
  const std::string path = dir.File("lossless.mov");
  WriteFrames(path, c.codec, frames, width, height, bytesPerRow, c.layout);

  // Through the helper.
  auto opened = helper.OpenRead(path);
  ASSERT_TRUE(opened && opened->has_value()) << helper.process().StandardError();
  EXPECT_EQ((*opened)->codec, c.codec);
  ASSERT_EQ((*opened)->frameCount, 5);
  for (int n = 0; n < 5; ++n) {
    auto read = helper.ReadFrame(n);
    ASSERT_TRUE(read && read->surfaceId);
    auto surface = Client::MapSurface(*read->surfaceId);
    ASSERT_TRUE(surface);
    ASSERT_EQ(surface->pixelFormat(), c.layout);
    ASSERT_EQ(int(surface->bytesPerRow()), bytesPerRow);
    EXPECT_EQ(std::vector<uint8_t>(surface->data(), surface->data() + surface->dataSize()), frames[n])
        << "frame " << n;
  }
  // Through libavcodec alone.
  const auto decoded = FramesIn(path, c.layout);
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t n = 0; n < frames.size(); ++n) EXPECT_EQ(decoded[n], frames[n]) << "frame " << n;
}

INSTANTIATE_TEST_SUITE_P(Codes, LosslessTest,
                         ::testing::Values(LosslessCase{"raw ", 24}, LosslessCase{"2vuy", Code("2vuy")},
                                           LosslessCase{"v210", Code("v210")},
                                           LosslessCase{"v308", Code("v308")},
                                           LosslessCase{"v408", Code("v408")},
                                           LosslessCase{"v410", Code("v410")},
                                           LosslessCase{"png ", 24}, LosslessCase{"png ", Code("BGRA")},
                                           LosslessCase{"png ", Code("b48r")},
                                           LosslessCase{"png ", Code("b64a")},
                                           LosslessCase{"rle ", 24}, LosslessCase{"rle ", Code("BGRA")}),
                         [](const auto& info) {
                           std::string name = info.param.codec;
                           name += "_" + std::to_string(info.param.layout);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// What an independent reader (libavformat) says of a written movie's video.
struct Probed {
  std::string tag;
  int width = 0, height = 0;
  std::string pixelFormat;  // what the decoder gives
  AVRational timeBase{0, 1};
  std::vector<int64_t> pts, dts, durations;  // packets in file order
  std::vector<uint8_t> firstPacket;
  bool ok = false;
};

// The file opened by libavformat alone, and the best stream of `type` in it.
media::FormatContextPtr OpenForProbe(const std::string& path, AVMediaType type, int* index) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  media::FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return nullptr;
  *index = av_find_best_stream(fmt.get(), type, -1, -1, nullptr, 0);
  return *index < 0 ? nullptr : std::move(fmt);
}

Probed Probe(const std::string& path) {
  Probed p;
  int index = -1;
  media::FormatContextPtr fmt = OpenForProbe(path, AVMEDIA_TYPE_VIDEO, &index);
  if (!fmt) return p;
  const AVStream* st = fmt->streams[index];
  char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
  av_fourcc_make_string(tag, st->codecpar->codec_tag);
  p.tag = tag;
  p.width = st->codecpar->width;
  if (const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(st->codecpar->format)))
    p.pixelFormat = name;
  p.height = st->codecpar->height;
  p.timeBase = st->time_base;
  media::PacketPtr pkt(av_packet_alloc());
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      p.pts.push_back(pkt->pts);
      p.dts.push_back(pkt->dts);
      p.durations.push_back(pkt->duration);
      if (p.pts.size() == 1) p.firstPacket.assign(pkt->data, pkt->data + pkt->size);
    }
    av_packet_unref(pkt.get());
  }
  p.ok = true;
  return p;
}

// The first video track's boxes, as our own box reader finds them.
std::optional<media::TrackBoxes> VideoBoxes(const std::string& path, uint32_t* movieTimeScale = nullptr) {
  auto boxes = media::ReadMovieBoxesAt(path);
  if (!boxes) return std::nullopt;
  if (movieTimeScale) *movieTimeScale = boxes->movieTimeScale;
  for (const media::TrackBoxes& t : boxes->tracks)
    if (t.handler == Code("vide")) return t;
  return std::nullopt;
}

// Writes `count` copies of one small '2vuy' frame into ProRes.
class TimingTest : public WriteTest {
 protected:
  // `afterOpen` runs between ofwr and the first frame (cols, for one).
  void WriteSome(const std::string& path, float rate, int count,
                 const std::function<void()>& afterOpen = {}) {
    const int width = 64, height = 32;
    auto frames = FramesIn(SourceMovie(dir, width, height, 1), Code("2vuy"), &bytesPerRow);
    auto surface = HostSurface(frames[0], width, height, bytesPerRow, Code("2vuy"));
    auto opened = helper.OpenWrite(path, width, height, rate, "apcn", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    if (afterOpen) afterOpen();
    for (int n = 0; n < count; ++n) {
      auto written = helper.WriteFrame(n, surface->id());
      ASSERT_TRUE(written && written->has_value());
    }
  }
  int bytesPerRow = 0;
};

TEST_F(TimingTest, DefaultTimingIsThirtyThousandUnitsAndTheRatesFrameLength) {
  const struct {
    float rate;
    int64_t length;
  } cases[] = {{25, 1200}, {29.97f, 1001}, {23.976f, 1251}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir.File("rate.mov");
    WriteSome(path, c.rate, 3);
    auto times = helper.GetFrameTimes();
    ASSERT_TRUE(times);
    EXPECT_EQ(times->timeScale, 30000);
    EXPECT_EQ(times->times, (std::vector<int64_t>{0, c.length, 2 * c.length, 3 * c.length}));
    ASSERT_TRUE(Finish());
    uint32_t movieScale = 0;
    auto track = VideoBoxes(path, &movieScale);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->mediaTimeScale, 30000u);
    EXPECT_EQ(track->durations, (std::vector<uint32_t>(3, uint32_t(c.length))));
    const Probed probed = Probe(path);
    ASSERT_TRUE(probed.ok);
    EXPECT_EQ(probed.timeBase.den, 30000);
    EXPECT_EQ(probed.pts, (std::vector<int64_t>{0, c.length, 2 * c.length}));
  }
}

TEST_F(TimingTest, HostFrameTimesGiveEachFrameItsOwnLength) {
  // 600 units a second; the last frame takes the rate's length, 600 / 25.
  ASSERT_TRUE(helper.SetFrameTimes(600, {0, 20, 60, 70}));
  const std::string path = dir.File("vfr.mov");
  WriteSome(path, 25, 4);
  ASSERT_TRUE(Finish());
  auto track = VideoBoxes(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->mediaTimeScale, 600u);
  EXPECT_EQ(track->durations, (std::vector<uint32_t>{20, 40, 10, 24}));
  // Read back, the frame times are the host's.
  auto opened = helper.OpenRead(path);
  ASSERT_TRUE(opened && opened->has_value());
  auto times = helper.GetFrameTimes();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->timeScale, 600);
  EXPECT_EQ(times->times, (std::vector<int64_t>{0, 20, 60, 70}));
  EXPECT_EQ(times->endTime, 94);
}

TEST_F(TimingTest, RefusedFrameTakesNoTimeAndIsNotCounted) {
  const std::string path = dir.File("gap.mov");
  WriteSome(path, 25, 2);
  auto wrong = Client::CreateSurface(32, 32, 128, Code("2vuy"));  // not the movie's size
  ASSERT_TRUE(wrong);
  auto refused = helper.WriteFrame(2, wrong->id());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  auto missing = helper.WriteFrame(2, 12345);  // names no surface
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto times = helper.GetFrameTimes();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->times, (std::vector<int64_t>{0, 1200, 2400}));
}

TEST_F(TimingTest, FieldArrangementIsWrittenForEveryInterlaceCode) {
  const struct {
    int32_t code;
    int count, detail;
  } cases[] = {{4, 2, 1}, {2, 2, 6}, {16, 2, 9}, {9, 2, 14}, {1, 1, 0}, {0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(helper.SetInterlace(c.code));
    const std::string path = dir.File("fields.mov");
    WriteSome(path, 25, 1);
    ASSERT_TRUE(Finish());
    auto track = VideoBoxes(path);
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->hasFiel);
    EXPECT_EQ(track->fielCount, c.count);
    EXPECT_EQ(track->fielDetail, c.detail);
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    EXPECT_EQ(helper.GetInterlace().value(), c.count == 2 ? c.code : 0);
    ASSERT_TRUE(Finish());
  }
}

TEST_F(TimingTest, ColourMatrixIsWrittenAsNclc) {
  const struct {
    int32_t matrix;
    bool present;
    int primaries, transfer, code;
  } cases[] = {{3, true, 6, 7, 7}, {2, true, 1, 1, 1}, {1, true, 6, 1, 6}, {0, false, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matrix);
    const std::string path = dir.File("colour.mov");
    WriteSome(path, 25, 1, [&] { ASSERT_TRUE(helper.SetColors(c.matrix, 0)); });
    ASSERT_TRUE(Finish());
    auto track = VideoBoxes(path);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->hasColor, c.present);
    if (!c.present) continue;
    EXPECT_EQ(track->colorPrimaries, c.primaries);
    EXPECT_EQ(track->colorTransfer, c.transfer);
    EXPECT_EQ(track->colorMatrix, c.code);
  }
}

TEST_F(TimingTest, ColourSetBeforeOpeningHasNoEffect) {
  ASSERT_TRUE(helper.SetColors(2, 10));
  const std::string path = dir.File("early.mov");
  WriteSome(path, 25, 1);
  ASSERT_TRUE(Finish());
  auto track = VideoBoxes(path);
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->hasColor);
  EXPECT_EQ(track->significantBits, 0);
}

// Codes that compress with loss: frames come back within a stated PSNR,
// compared in 8 bits ('2vuy', or 24-bit RGB for RGB codecs).
struct LossyCase {
  const char* codec;
  const char* tag;    // what the sample description says
  uint32_t layout;    // what the host hands over
  uint32_t compare;   // the 8-bit layout both sides are compared in
  double minPsnr;     // dB, every frame
  bool reorders;      // B-frames: display offsets in the file
};

class LossyTest : public WriteTest, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(LossyTest, FramesComeBackCloseAndInOrder) {
  const LossyCase c = GetParam();
  const int width = 256, height = 144, count = 8;
  const std::string source = SourceMovie(dir, width, height, count);
  int bytesPerRow = 0;
  const auto frames = FramesIn(source, c.layout, &bytesPerRow);
  ASSERT_EQ(frames.size(), size_t(count));
  const std::string path = dir.File("lossy.mov");
  // A generous rate, so the figures say what the path loses, not the budget.
  WriteFrames(path, c.codec, frames, width, height, bytesPerRow, c.layout, 4'000'000);

  const Probed probed = Probe(path);
  ASSERT_TRUE(probed.ok);
  EXPECT_EQ(probed.tag, c.tag);
  EXPECT_EQ(probed.width, width);
  EXPECT_EQ(probed.height, height);
  // And the ffprobe command, a process of its own, agrees.
  auto fields = media::test::FfprobeStream(path, "v:0", "codec_tag_string,width,height,time_base");
  EXPECT_EQ(fields["codec_tag_string"], c.tag);
  EXPECT_EQ(fields["width"], std::to_string(width));
  EXPECT_EQ(fields["time_base"], "1/30000");
  auto track = VideoBoxes(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->sampleFormat, Code(*reinterpret_cast<const char(*)[5]>(c.tag)));
  EXPECT_EQ(!track->compositionOffsets.empty(), c.reorders);

  const auto reference = FramesIn(source, c.compare);
  // Through libavcodec alone and through the helper: each frame is closest to
  // its own original (so none came back out of order).
  const auto decoded = FramesIn(path, c.compare);
  ASSERT_EQ(decoded.size(), reference.size());
  auto opened = helper.OpenRead(path);
  ASSERT_TRUE(opened && opened->has_value());
  ASSERT_EQ((*opened)->frameCount, count);
  helper.SetPreview(c.compare == 24);
  for (int n = 0; n < count; ++n) {
    const double own = Psnr(decoded[n], reference[n]);
    EXPECT_GE(own, c.minPsnr) << "frame " << n;
    if (n > 0) {
      EXPECT_GT(own, Psnr(decoded[n], reference[n - 1]) + 3) << "frame " << n;
    }
    RecordProperty(std::string("psnr") + std::to_string(n), std::to_string(own));
    if (c.compare == Code("2vuy") || c.compare == 24) {
      auto read = helper.ReadFrame(n);
      ASSERT_TRUE(read && read->surfaceId);
      auto surface = Client::MapSurface(*read->surfaceId);
      ASSERT_TRUE(surface);
      if (surface->pixelFormat() != c.compare) continue;  // delivered deeper: checked above
      EXPECT_EQ(std::vector<uint8_t>(surface->data(), surface->data() + surface->dataSize()),
                decoded[n])
          << "frame " << n << ": the helper and libavcodec disagree";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LossyTest,
    ::testing::Values(LossyCase{"apco", "apco", Code("v210"), Code("2vuy"), 29, false},
                      LossyCase{"apcs", "apcs", Code("v210"), Code("2vuy"), 35, false},
                      LossyCase{"apcn", "apcn", Code("v210"), Code("2vuy"), 39, false},
                      LossyCase{"apch", "apch", Code("v210"), Code("2vuy"), 45, false},
                      LossyCase{"ap4h", "ap4h", Code("BGRA"), 24, 41, false},
                      LossyCase{"ap4x", "ap4x", 24, 24, 48, false},
                      LossyCase{"avc1", "avc1", Code("2vuy"), Code("2vuy"), 50, true},
                      LossyCase{"hvc1", "hvc1", Code("v210"), Code("2vuy"), 50, true},
                      LossyCase{"mp4v", "mp4v", Code("2vuy"), Code("2vuy"), 32, true},
                      LossyCase{"jpeg", "jpeg", Code("2vuy"), Code("2vuy"), 32, false},
                      LossyCase{"AVdn", "AVdh", Code("2vuy"), Code("2vuy"), 47, false},
                      LossyCase{"CFHD", "CFHD", Code("v210"), Code("2vuy"), 55, false},
                      LossyCase{"Hap1", "Hap1", Code("BGRA"), 24, 33, false}),
    [](const auto& info) { return std::string(info.param.codec) + "_" + std::to_string(info.index); });

TEST_F(WriteTest, EncoderFormatKeepsWhatTheFramesHoldUnlessTheCodecTextNamesOne) {
  const struct {
    const char* codec;
    uint32_t layout;
    const char* format;  // the written stream's; empty: ofwr fails with 20
  } cases[] = {
      {"avc1", Code("2vuy"), "yuv422p"},     {"avc1", Code("v210"), "yuv422p10le"},
      {"avc1", Code("v410"), "yuv444p10le"}, {"avc1", 24, "yuv420p"},
      {"avc1:420", Code("2vuy"), "yuv420p"}, {"avc1:444", Code("2vuy"), "yuv444p"},
            // FFmpeg's ProRes decoder gives 4444 with alpha at 12 bits.
      {"apch", Code("2vuy"), "yuv422p10le"}, {"ap4h", Code("v408"), "yuva444p12le"},
      {"AVdn", Code("v210"), "yuv422p10le"}, {"apch:444", Code("2vuy"), ""},
      {"avc1:4:2:0", Code("2vuy"), ""},      {"avc1:fast", Code("2vuy"), ""},
      {"apch:fast", Code("2vuy"), "yuv422p10le"}, {"ap4h:fast", Code("v408"), "yuva444p12le"},
  };
  const int width = 64, height = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " from " + std::to_string(c.layout));
    const std::string path = dir.File("format.mov");
    if (!*c.format) {
      auto opened = helper.OpenWrite(path, width, height, 25, c.codec, 0, 0);
      ASSERT_TRUE(opened);
      EXPECT_FALSE(opened->ok);
      EXPECT_EQ(opened->failCode, 20);
      continue;
    }
    int bytesPerRow = 0;
    const auto frames = FramesIn(SourceMovie(dir, width, height, 1), c.layout, &bytesPerRow);
    const int w = std::string(c.codec).rfind("AVdn", 0) == 0 ? 256 : width;
    const auto big = w == width ? frames : FramesIn(SourceMovie(dir, w, 144, 1), c.layout, &bytesPerRow);
    WriteFrames(path, c.codec, big, w, w == width ? height : 144, bytesPerRow, c.layout);
    EXPECT_EQ(Probe(path).pixelFormat, c.format);
  }
}

// ":fast" after a ProRes code writes the same code with libavcodec's other
// ProRes encoder (its frames name their creator "fmpg", prores_ks's "Lavc"):
// the frames come back as close, in more bytes.
TEST_F(WriteTest, FastProResIsTheOtherEncoderForEveryProResCode) {
  const int width = 256, height = 144, count = 3;
  const std::string source = SourceMovie(dir, width, height, count);
  for (const char* code : {"apco", "apcs", "apcn", "apch", "ap4h", "ap4x"}) {
    SCOPED_TRACE(code);
    const bool full = code[2] == '4';
    const uint32_t layout = full ? Code("v410") : Code("v210");
    int bytesPerRow = 0;
    const auto frames = FramesIn(source, layout, &bytesPerRow);
    struct Written {
      Probed probed;
      double psnr = 99;
      uintmax_t bytes = 0;
    } written[2];
    for (int fast = 0; fast < 2; ++fast) {
      const std::string path = dir.File(std::string(code) + (fast ? "-fast" : "") + ".mov");
      WriteFrames(path, std::string(code) + (fast ? ":fast" : ""), frames, width, height,
                  bytesPerRow, layout);
      Written& w = written[fast];
      w.probed = Probe(path);
      ASSERT_TRUE(w.probed.ok);
      ASSERT_GE(w.probed.firstPacket.size(), 16u);
      w.bytes = std::filesystem::file_size(path);
      const auto back = FramesIn(path, Code("2vuy"));
      const auto reference = FramesIn(source, Code("2vuy"));
      ASSERT_EQ(back.size(), reference.size());
      for (size_t n = 0; n < back.size(); ++n) w.psnr = std::min(w.psnr, Psnr(back[n], reference[n]));
    }
    const auto creator = [](const Probed& p) {
      return std::string(p.firstPacket.begin() + 12, p.firstPacket.begin() + 16);
    };
    EXPECT_EQ(creator(written[0].probed), "Lavc");
    EXPECT_EQ(creator(written[1].probed), "fmpg");
    EXPECT_EQ(written[1].probed.tag, code);
    EXPECT_EQ(written[1].probed.pixelFormat, written[0].probed.pixelFormat);
    EXPECT_EQ(written[1].probed.pts, written[0].probed.pts);
    EXPECT_GE(written[1].psnr, written[0].psnr - 1);
    RecordProperty(std::string(code) + "_bytes", std::to_string(written[0].bytes) + " " +
                                                     std::to_string(written[1].bytes));
  }
}

// Per-plane PSNR of two runs of planar frames: yuv422p10le (little-endian
// 10-bit samples) or yuv420p (8-bit).
std::array<double, 3> PlanePsnr(const PlanarFrames& a, const PlanarFrames& b) {
  const bool deep = a.format == AV_PIX_FMT_YUV422P10LE;
  const size_t luma = size_t(a.width) * size_t(a.height), chroma = deep ? luma / 2 : luma / 4;
  const size_t starts[4] = {0, luma, luma + chroma, luma + 2 * chroma};
  const double peak = deep ? 1023.0 : 255.0;
  std::array<double, 3> psnr{};
  for (int k = 0; k < 3; ++k) {
    double sum = 0;
    size_t count = 0;
    for (size_t n = 0; n < std::min(a.frames.size(), b.frames.size()); ++n)
      for (size_t i = starts[k]; i < starts[k + 1]; ++i, ++count) {
        const auto sample = [&](const std::vector<uint8_t>& f) {
          return deep ? int(f[2 * i] | f[2 * i + 1] << 8) : int(f[i]);
        };
        const double d = sample(a.frames[n]) - sample(b.frames[n]);
        sum += d * d;
      }
    psnr[size_t(k)] = sum == 0 ? 99 : 10 * std::log10(peak * peak * double(count) / sum);
  }
  return psnr;
}

// The demo's transcode, H.264 4:2:0 into ProRes 422 HQ as a host does it
// (frames read through one helper, their surfaces handed to another), is as
// clean on every plane, within 1 dB, as the ffmpeg command's own transcode
// with the same encoder and its scaler told to interpolate chroma the same
// way; both against libswscale's 4:2:2 10-bit picture of the source.
TEST_F(WriteTest, TranscodeIsAsCleanAsTheFfmpegCommandsOnEveryPlane) {
  const int width = 1280, height = 720, count = 6;
  const std::string source = dir.File("demo.mov");
  ASSERT_TRUE(Make(source, "-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                               std::to_string(count) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p"));
  const std::string ours = dir.File("ours.mov"), theirs = dir.File("theirs.mov");
  {
    Client reader;
    ASSERT_TRUE(reader.Start(MOVIE_HELPER_BINARY));
    auto opened = reader.OpenRead(source);
    ASSERT_TRUE(opened && opened->has_value());
    auto writing = helper.OpenWrite(ours, width, height, 25, "apch", 0, 0);
    ASSERT_TRUE(writing && writing->ok);
    for (int n = 0; n < count; ++n) {
      auto frame = reader.ReadFrame(n);
      ASSERT_TRUE(frame && frame->surfaceId);
      auto written = helper.WriteFrame(n, *frame->surfaceId);
      ASSERT_TRUE(written && written->has_value()) << "frame " << n;
    }
    ASSERT_TRUE(Finish());
  }
  ASSERT_TRUE(RunQuietly({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", source, "-sws_flags",
                          kExactBilinear, "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt",
                          "yuv422p10le", theirs}));
  const std::string scratch = dir.File("frames.yuv");
  const PlanarFrames reference =
      DecodeWithFfmpegCommand(source, std::string("scale=flags=") + kExactBilinear, "yuv422p10le",
                              width, height, scratch);
  const PlanarFrames mine = DecodeWithFfmpegCommand(ours, "null", "yuv422p10le", width, height, scratch);
  const PlanarFrames command = DecodeWithFfmpegCommand(theirs, "null", "yuv422p10le", width, height, scratch);
  ASSERT_EQ(reference.frames.size(), size_t(count));
  ASSERT_EQ(mine.frames.size(), size_t(count));
  ASSERT_EQ(command.frames.size(), size_t(count));
  const std::array<double, 3> helperPsnr = PlanePsnr(mine, reference);
  const std::array<double, 3> commandPsnr = PlanePsnr(command, reference);
  const char* names[3] = {"Y'", "Cb", "Cr"};
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(helperPsnr[size_t(k)], commandPsnr[size_t(k)] - 1) << names[k];
    RecordProperty(std::string("psnr_") + (k ? (k == 1 ? "cb" : "cr") : "y"),
                   std::to_string(helperPsnr[size_t(k)]) + " vs " + std::to_string(commandPsnr[size_t(k)]));
    std::printf("%s: helper %.2f dB, ffmpeg command %.2f dB\n", names[k], helperPsnr[size_t(k)],
                commandPsnr[size_t(k)]);
  }
}

// An H.264 4:2:0 movie written from '2vuy' frames is as clean on every plane,
// within half a dB, as the ffmpeg command's own libx264 transcode of the same
// 4:2:2 picture, its scaler averaging each pair of chroma rows; both against
// libswscale's 4:2:0 of the source, chroma midway between the rows it
// serves. With fields the pairs are rows of one field: averaging neighbours
// instead mixes the two fields' colour.
TEST_F(WriteTest, FourTwoZeroFromTwoVuyIsAsCleanAsTheFfmpegCommands) {
  const int width = 640, height = 360, count = 4;
  const std::string source = dir.File("source422.mkv");
  // Two pictures woven as fields (a moving pattern, and the same shifted), so
  // that the fields differ as a camera's do.
  ASSERT_TRUE(Make(source, "-f lavfi -i testsrc2=size=640x360:rate=50 -vf "
                           "tinterlace=mode=interleave_top,format=yuv422p -frames:v " +
                               std::to_string(count) + " -c:v ffv1"));
  int bytesPerRow = 0;
  const auto frames = FramesIn(source, Code("2vuy"), &bytesPerRow);
  ASSERT_EQ(frames.size(), size_t(count));
  const std::string scratch = dir.File("frames.yuv");
  for (const bool fields : {false, true}) {
    SCOPED_TRACE(fields ? "fields" : "progressive");
    // Told both sitings: for fields the filter's own default would site the
    // two fields' chroma a quarter and three quarters of a field row down.
    const std::string scale =
        std::string("scale=flags=area+accurate_rnd+bitexact:in_v_chr_pos=0:out_v_chr_pos=128") +
        (fields ? ":interl=1" : "") + ",format=yuv420p";
    const std::string ours = dir.File(fields ? "ours-fields.mov" : "ours.mov");
    const std::string theirs = dir.File(fields ? "theirs-fields.mov" : "theirs.mov");
    if (fields) {
      ASSERT_TRUE(helper.SetInterlace(4));  // two fields, top first
    }
    WriteFrames(ours, "avc1:420", frames, width, height, bytesPerRow, Code("2vuy"));
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", source,
                                        "-vf", scale, "-c:v", "libx264"};
    if (fields) command.insert(command.end(), {"-flags", "+ildct+ilme", "-top", "1"});
    command.push_back(theirs);
    ASSERT_TRUE(RunQuietly(command));
    const PlanarFrames reference =
        DecodeWithFfmpegCommand(source, scale, "yuv420p", width, height, scratch);
    const PlanarFrames mine = DecodeWithFfmpegCommand(ours, "null", "yuv420p", width, height, scratch);
    const PlanarFrames peer = DecodeWithFfmpegCommand(theirs, "null", "yuv420p", width, height, scratch);
    ASSERT_EQ(reference.frames.size(), size_t(count));
    ASSERT_EQ(mine.frames.size(), size_t(count));
    ASSERT_EQ(peer.frames.size(), size_t(count));
    const std::array<double, 3> helperPsnr = PlanePsnr(mine, reference);
    const std::array<double, 3> commandPsnr = PlanePsnr(peer, reference);
    const char* names[3] = {"Y'", "Cb", "Cr"};
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(helperPsnr[size_t(k)], commandPsnr[size_t(k)] - 0.5) << names[k];
      std::printf("%s %s: helper %.2f dB, ffmpeg command %.2f dB\n", fields ? "fields" : "frames",
                  names[k], helperPsnr[size_t(k)], commandPsnr[size_t(k)]);
    }
  }
}

TEST_F(TimingTest, SignificantBitsAreWrittenAsSgbt) {
  const std::string path = dir.File("bits.mov");
  WriteSome(path, 25, 1, [&] { ASSERT_TRUE(helper.SetColors(2, 10)); });
  ASSERT_TRUE(Finish());
  auto track = VideoBoxes(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->significantBits, 10);
  EXPECT_TRUE(track->hasColor);
  auto read = helper.OpenRead(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->significantBits, 10);
  EXPECT_EQ((*read)->colorMatrix, 2);
  EXPECT_TRUE(Probe(path).ok);
}

// The audio of another movie copied into the one being written.
struct AudioSource {
  const char* name;
  const char* file;
  const char* audio;   // ffmpeg audio output arguments
  const char* format;  // what audn names
  bool pcm;            // cut exactly rather than within a packet
};

class AudioCopyTest : public WriteTest, public ::testing::WithParamInterface<AudioSource> {
 protected:
  // A movie of `seconds` of testsrc2 at 25 frames per second with a tone.
  // Its sound starts `delay` seconds after its pictures when that is not 0.
  std::string MakeSource(const AudioSource& a, double seconds, double delay = 0) {
    const std::string path = dir.File((delay > 0 ? "delayed-" : "") + std::string(a.file));
    const std::string t = std::to_string(seconds);
    // MPEG containers carry MPEG video; the QuickTime family anything.
    const std::string file = a.file;
    const bool mpeg = file.ends_with(".ts") || file.ends_with(".mpg");
    const std::string offset = delay > 0 ? "-itsoffset " + std::to_string(delay) + " " : "";
    EXPECT_TRUE(Make(path, "-f lavfi -i testsrc2=size=64x48:rate=25 " + offset +
                               "-f lavfi -i sine=r=48000:f=440 -t " + t +
                               (mpeg ? " -c:v mpeg2video " : " -c:v mjpeg ") + a.audio));
    return path;
  }
  // Writes `frames` frames of 'v210' and copies the source's audio of frames
  // first..last into it.
  bool WriteWithAudio(const std::string& out, const std::string& source, int frames, int first,
                      int last) {
    int bytesPerRow = 0;
    const auto picture = FramesIn(SourceMovie(dir, 64, 48, 1), Code("v210"), &bytesPerRow);
    auto surface = HostSurface(picture[0], 64, 48, bytesPerRow, Code("v210"));
    auto opened = helper.OpenWrite(out, 64, 48, 25, "v210", 0, 0);
    if (!opened || !opened->ok) return false;
    for (int n = 0; n < frames; ++n)
      if (!helper.WriteFrame(n, surface->id()).value().has_value()) return false;
    auto copied = helper.CopyAudio(source, first, last);
    return copied && *copied;
  }
};

// Audio stream facts of a file, by libavformat.
struct ProbedAudio {
  bool present = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int sampleRate = 0;
  double seconds = 0;  // from the packets: end of the last one
  double packet = 0;   // the longest packet's length, in seconds
};

ProbedAudio ProbeAudio(const std::string& path) {
  ProbedAudio a;
  int index = -1;
  media::FormatContextPtr fmt = OpenForProbe(path, AVMEDIA_TYPE_AUDIO, &index);
  if (!fmt) return a;
  a.present = true;
  const AVStream* st = fmt->streams[index];
  a.codec = st->codecpar->codec_id;
  a.sampleRate = st->codecpar->sample_rate;
  media::PacketPtr pkt(av_packet_alloc());
  int64_t end = 0;
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      end = std::max(end, pkt->pts + pkt->duration);
      a.packet = std::max(a.packet, double(pkt->duration) * av_q2d(st->time_base));
    }
    av_packet_unref(pkt.get());
  }
  a.seconds = double(end) * av_q2d(st->time_base);
  return a;
}

// A track's chunk as its tables say: when it starts and how long it lasts,
// in seconds, and where its bytes lie in the file.
struct ChunkAt {
  double start = 0;
  double seconds = 0;
  uint64_t offset = 0;
};

// The chunks of the first track with media handler `handler`.
std::vector<ChunkAt> TrackChunks(const std::string& path, uint32_t handler) {
  using media::test::GetU32;
  using media::test::Type;
  std::vector<ChunkAt> chunks;
  auto file = media::test::MovieFile::Load(path);
  if (!file) return chunks;
  media::test::Box* track = file->Track(handler);
  media::test::Box* stbl = file->SampleTable(handler);
  if (!track || !stbl) return chunks;
  const media::test::Box* mdhd = track->Find({Type("mdia"), Type("mdhd")});
  const media::test::Box* stts = stbl->Child(Type("stts"));
  const media::test::Box* stsc = stbl->Child(Type("stsc"));
  const media::test::Box* stco = stbl->Child(Type("stco"));
  const bool wide = !stco;
  if (!stco) stco = stbl->Child(Type("co64"));
  if (!mdhd || !stts || !stsc || !stco) return chunks;
  const double scale = GetU32(mdhd->head.data() + (mdhd->head[0] == 1 ? 20 : 12));
  std::vector<uint32_t> durations;
  for (uint32_t i = 0, n = GetU32(stts->head.data() + 4); i < n; ++i)
    durations.insert(durations.end(), GetU32(stts->head.data() + 8 + 8 * i),
                     GetU32(stts->head.data() + 12 + 8 * i));
  const uint32_t count = GetU32(stco->head.data() + 4), runs = GetU32(stsc->head.data() + 4);
  size_t sample = 0;
  uint64_t at = 0;
  for (uint32_t c = 0, run = 0; c < count; ++c) {
    while (run + 1 < runs && GetU32(stsc->head.data() + 8 + 12 * (run + 1)) <= c + 1) ++run;
    uint64_t time = 0;
    for (uint32_t k = GetU32(stsc->head.data() + 12 + 12 * run); k > 0 && sample < durations.size();
         --k)
      time += durations[sample++];
    const uint8_t* o = stco->head.data() + 8 + (wide ? 8 : 4) * size_t(c);
    const uint64_t offset = wide ? (uint64_t(GetU32(o)) << 32) | GetU32(o + 4) : GetU32(o);
    chunks.push_back({double(at) / scale, double(time) / scale, offset});
    at += time;
  }
  return chunks;
}

// The sound track's chunks as its tables say, in seconds of sound each.
std::vector<double> SoundChunkSeconds(const std::string& path) {
  std::vector<double> seconds;
  for (const ChunkAt& c : TrackChunks(path, media::test::Type("soun"))) seconds.push_back(c.seconds);
  return seconds;
}

TEST_P(AudioCopyTest, AudioIsCopiedAndCutToTheVideo) {
  const AudioSource a = GetParam();
  const std::string source = MakeSource(a, 2.0);  // 50 frames, 2 s of audio
  // The source is read first, as a host does, so -1 means its last frame.
  auto read = helper.OpenRead(source);
  ASSERT_TRUE(read && read->has_value());
  const std::string out = dir.File("with-audio.mov");
  // 25 frames of video: one second, half of the audio.
  ASSERT_TRUE(WriteWithAudio(out, source, 25, 0, -1)) << helper.process().StandardError();
  auto gtad = helper.GetAudioInfo();
  ASSERT_TRUE(gtad && gtad->has_value());
  EXPECT_EQ((*gtad)->timeScale, 48000);
  ASSERT_TRUE(Finish());

  const ProbedAudio probed = ProbeAudio(out);
  ASSERT_TRUE(probed.present);
  EXPECT_EQ(probed.sampleRate, 48000);
  if (a.pcm)
    EXPECT_DOUBLE_EQ(probed.seconds, 1.0);
  else
    EXPECT_NEAR(probed.seconds, 1.0, 0.05);  // within one packet
  const Probed video = Probe(out);
  ASSERT_TRUE(video.ok);
  EXPECT_EQ(video.pts.size(), 25u);
  // A second of sound in chunks of at most half a second (a packet over it
  // for compressed sound cut within a packet).
  const std::vector<double> chunks = SoundChunkSeconds(out);
  EXPECT_GE(chunks.size(), 2u);
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_LE(chunks[i], 0.5) << "chunk " << i;
  if (a.pcm) {
    // libavformat reads PCM a chunk at a time: ffprobe's packets are the chunks.
    const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries "
                            "packet=duration_time -of csv=p=0 " + media::test::ShellQuote(out);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[128];
    int packets = 0;
    while (std::fgets(line, sizeof line, pipe)) {
      ++packets;
      EXPECT_LE(std::atof(line), 0.5) << "packet " << packets;
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_GE(packets, 2);
  }
  // Read back through the helper.
  auto back = helper.OpenRead(out);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->hasAudio);
  EXPECT_EQ((*back)->frameCount, 25);
  auto name = helper.AudioFormatName();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->utf8, a.format);
  auto info = helper.GetAudioInfo();
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->timeScale, 48000);
  if (a.pcm) {
    EXPECT_EQ((*info)->duration, 48000);
  }
  // Nothing is left beside the movie.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".mov" || e.path().filename().string()[0] == '.')
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const std::string& n) { return n[0] == '.'; }))
      << "a temporary file was left beside the movie";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AudioCopyTest,
    ::testing::Values(AudioSource{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true},
                      AudioSource{"MovAac", "aac.mov", "-c:a aac", "aac ", false},
                      AudioSource{"Mp4Alac", "alac.mp4", "-c:a alac", "alac", false},
                      AudioSource{"MovAc3", "ac3.mov", "-c:a ac3", "ac-3", false},
                      AudioSource{"Mp4Mp3", "mp3.mp4", "-c:a libmp3lame", ".mp3", false},
                      AudioSource{"TsAac", "aac.ts", "-c:a aac", "aac ", false},
                      AudioSource{"ProgramStreamMp2", "mp2.mpg", "-c:a mp2 -f vob", ".mp2", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioCopyTest, RangeOfFramesGivesTheirAudioExactlyForPcm) {
  const AudioSource pcm{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true};
  const std::string source = MakeSource(pcm, 2.0);
  const std::string out = dir.File("range.mov");
  // Frames 5 to 14 of the source: 0.2 s to 0.6 s.
  ASSERT_TRUE(WriteWithAudio(out, source, 25, 5, 14));
  ASSERT_TRUE(Finish());
  const ProbedAudio probed = ProbeAudio(out);
  ASSERT_TRUE(probed.present);
  EXPECT_DOUBLE_EQ(probed.seconds, 0.4);
}

// The sound of a file decoded by the ffmpeg command (edit lists and encoder
// delay applied), its first channel as floats from movie time 0.
std::vector<float> DecodedSound(const std::string& path, const std::string& scratch) {
  std::vector<float> samples;
  if (!RunQuietly({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", path, "-map", "0:a:0", "-ac",
                   "1", "-f", "f32le", "-c:a", "pcm_f32le", scratch}))
    return samples;
  std::ifstream in(scratch, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  samples.resize(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// A range copied from the middle of compressed audio starts with the packet
// before it, hidden by the edit list: without it the decoder has nothing to
// overlap the first packet with and its samples come out faded.
TEST_P(AudioCopyTest, AMiddleRangeDecodesFromItsFirstSampleAsTheSourceDoes) {
  const AudioSource a = GetParam();
  if (a.pcm) GTEST_SKIP() << "PCM needs no priming";
  // The ffmpeg command decodes an MPEG stream from its audio's own start,
  // not from the video's, which is the movie's time 0.
  if (!std::string_view(a.file).ends_with(".mov") && !std::string_view(a.file).ends_with(".mp4"))
    GTEST_SKIP() << "times of MPEG streams are compared elsewhere";
  const std::string source = MakeSource(a, 2.0);
  auto read = helper.OpenRead(source);
  ASSERT_TRUE(read && read->has_value());
  const std::string out = dir.File("middle.mov");
  // Frames 13 to 37 (0.52 s to 1.52 s) beside 25 frames: cut again at clof.
  ASSERT_TRUE(WriteWithAudio(out, source, 25, 13, 37)) << helper.process().StandardError();
  ASSERT_TRUE(Finish());

  const std::vector<float> whole = DecodedSound(source, dir.File("whole.raw"));
  const std::vector<float> copied = DecodedSound(out, dir.File("copied.raw"));
  const size_t offset = 13 * 48000 / 25;
  ASSERT_GE(whole.size(), offset + 4096);
  ASSERT_GE(copied.size(), 4096u);
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < 4096; ++i) {
    const double d = std::fabs(double(copied[i]) - double(whole[offset + i]));
    if (d > worst) worst = d, at = i;
  }
  // The same packets through the same decoder: the same samples.
  EXPECT_LT(worst, 1e-4) << "sample " << at << " of the copy differs";

  // The priming is hidden by the sound track's edit; ffprobe's stream starts
  // at time 0 all the same.
  const auto boxes = media::ReadMovieBoxesAt(out);
  ASSERT_TRUE(boxes);
  int64_t hidden = -1;
  for (const auto& track : boxes->tracks)
    if (track.handler == Code("soun") && !track.edits.empty())
      hidden = track.edits.front().mediaTime;
  EXPECT_GT(hidden, 0);
  auto probe = media::test::FfprobeStream(out, "a:0", "start_pts");
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe["start_pts"], "0");
}

// Audio sent before the first frame is stored, once the movie is finished,
// beside the pictures of its time: a player reading the file in order finds
// both together. The sound decodes as it does when sent after the frames,
// and sound longer than the video ends with it as a cut copy of it would.
TEST_P(AudioCopyTest, AudioSentBeforeTheFramesIsInterleavedWithThem) {
  const AudioSource a = GetParam();
  if (!std::string_view(a.file).ends_with(".mov") && !std::string_view(a.file).ends_with(".mp4"))
    GTEST_SKIP() << "one source per codec is enough here";
  int bytesPerRow = 0;
  const auto picture = FramesIn(SourceMovie(dir, 64, 48, 1), Code("v210"), &bytesPerRow);
  auto surface = HostSurface(picture[0], 64, 48, bytesPerRow, Code("v210"));
  struct Case {
    const char* name;
    int frames;           // of the movie written, at 25 a second
    int lastSourceFrame;  // the sound copied: the source's frames 0 up to this one
    double delay;         // of the source's sound after its pictures
  };
  // 2 s of pictures with 1 s of sound; 0.92 s of pictures with 2 s of sound,
  // cut inside a chunk of it (for PCM inside a run of equal samples too),
  // also when the sound starts after the pictures (an empty edit before it).
  for (const Case c : {Case{"shorter", 50, 24, 0}, Case{"longer", 23, 49, 0}, Case{"delayed", 23, 49, 0.1}}) {
    SCOPED_TRACE(c.name);
    const std::string source = MakeSource(a, 2.0, c.delay);
    auto read = helper.OpenRead(source);
    ASSERT_TRUE(read && read->has_value());
    const double videoEnd = c.frames / 25.0;
    const std::string out = dir.File(std::string(c.name) + "-before.mov");
    const std::string after = dir.File(std::string(c.name) + "-after.mov");
    // Sent before the frames in one movie and after them in the other.
    for (const bool before : {true, false}) {
      auto opened = helper.OpenWrite(before ? out : after, 64, 48, 25, "v210", 0, 0);
      ASSERT_TRUE(opened && opened->ok);
      if (before) { auto copied = helper.CopyAudio(source, 0, c.lastSourceFrame); ASSERT_TRUE(copied && *copied) << helper.process().StandardError(); }
      for (int n = 0; n < c.frames; ++n) ASSERT_TRUE(helper.WriteFrame(n, surface->id()).value().has_value());
      if (!before) { auto copied = helper.CopyAudio(source, 0, c.lastSourceFrame); ASSERT_TRUE(copied && *copied) << helper.process().StandardError(); }
      ASSERT_TRUE(Finish()) << helper.process().StandardError();
    }

    // Every chunk of either track lies after those that start before it (before
    // the change, the sound lay all together after the first frame, or after
    // the last when it was cut).
    const std::vector<ChunkAt> sound = TrackChunks(out, media::test::Type("soun"));
    const std::vector<ChunkAt> video = TrackChunks(out, media::test::Type("vide"));
    ASSERT_GE(sound.size(), 2u);
    ASSERT_EQ(video.size(), size_t(c.frames));
    std::vector<std::pair<ChunkAt, char>> all;
    // At the same time the picture comes first: its fragment is written first.
    for (const ChunkAt& chunk : video) all.push_back({chunk, 'v'});
    for (const ChunkAt& chunk : sound) all.push_back({chunk, 's'});
    std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first.start < y.first.start; });
    for (size_t i = 1; i < all.size(); ++i)
      EXPECT_GT(all[i].first.offset, all[i - 1].first.offset)
          << all[i].second << " chunk at " << all[i].first.start << " s lies before the "
          << all[i - 1].second << " chunk at " << all[i - 1].first.start << " s";
    // The last sound chunk has pictures after it: the sound is not all at one end.
    EXPECT_LT(sound.back().offset, video.back().offset);
    for (size_t i = 0; i < sound.size(); ++i) EXPECT_LE(sound[i].seconds, 0.5) << "chunk " << i;

    // The same samples, the same length, as the sound sent after the frames.
    const std::vector<float> interleaved = DecodedSound(out, dir.File("before.raw"));
    const std::vector<float> apart = DecodedSound(after, dir.File("after.raw"));
    ASSERT_FALSE(apart.empty());
    EXPECT_EQ(interleaved, apart);
    const ProbedAudio probed = ProbeAudio(out);
    ASSERT_TRUE(probed.present);
    const double soundEnd = std::min(videoEnd, (c.lastSourceFrame + 1) / 25.0);
    // Within one packet; a cut one ends within its last packet.
    const double packet = c.frames < 25 ? probed.packet : 0.05;
    // The ffprobe command reads the same start and length from the tables as
    // from the cut copy's.
    const auto length = media::test::FfprobeStream(out, "a:0", "start_time,duration");
    ASSERT_EQ(length.size(), 2u);
    EXPECT_EQ(length, media::test::FfprobeStream(after, "a:0", "start_time,duration"));
    EXPECT_NEAR(std::atof(length.at("start_time").c_str()) + std::atof(length.at("duration").c_str()),
                soundEnd, a.pcm ? 1e-6 : packet);
    if (a.pcm && c.delay == 0)
      EXPECT_DOUBLE_EQ(probed.seconds, soundEnd);
    else if (a.pcm)
      EXPECT_NEAR(probed.seconds, soundEnd, 1.0 / 48000);
    else
      EXPECT_NEAR(probed.seconds, soundEnd, packet);
    if (c.frames < 25) {
      // No sound past the cut is referenced: its chunks start before the
      // video's end and hold no more than a packet past it (the hidden
      // priming aside).
      const auto boxes = media::ReadMovieBoxesAt(out);
      ASSERT_TRUE(boxes);
      double hidden = -1, empty = 0;
      for (const auto& track : boxes->tracks)
        if (track.handler == Code("soun") && !track.edits.empty()) {
          hidden = double(track.edits.back().mediaTime) / track.mediaTimeScale;
          if (track.edits.front().mediaTime == -1)
            empty = double(track.edits.front().segmentDuration) / boxes->movieTimeScale;
        }
      ASSERT_GE(hidden, 0);
      EXPECT_EQ(empty > 0, c.delay > 0);
      double held = 0;
      for (const ChunkAt& chunk : sound) {
        EXPECT_LT(empty + chunk.start - hidden, videoEnd) << "chunk at " << chunk.start << " s";
        held += chunk.seconds;
      }
      // Exact for PCM, to a sample where an empty edit (counted in the movie's
      // time scale) comes first.
      if (a.pcm && empty == 0)
        EXPECT_DOUBLE_EQ(held, videoEnd);
      else if (a.pcm)
        EXPECT_NEAR(empty + held, videoEnd, 1.0 / 48000);
      else
        EXPECT_NEAR(empty + held - hidden, videoEnd, probed.packet);
    }
    EXPECT_EQ(Probe(out).pts.size(), size_t(c.frames));
    auto back = helper.OpenRead(out);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_TRUE((*back)->hasAudio);
    EXPECT_EQ((*back)->frameCount, c.frames);
  }
}

// A run ended by a signal still finishes the movie with its audio, cut to the
// video: the stop request must not stop the reads that the cut makes.
TEST_F(AudioCopyTest, AudioIsKeptAndCutWhenASignalEndsTheRun) {
  const AudioSource pcm{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true};
  const std::string source = MakeSource(pcm, 2.0);
  const std::string out = dir.File("signalled.mov");
  // 25 frames of video get the 2 s of audio of frames 0 to 49.
  ASSERT_TRUE(WriteWithAudio(out, source, 25, 0, 49));
  helper.process().Kill(SIGTERM);
  EXPECT_EQ(helper.process().ReadLine(std::chrono::seconds(10)), std::optional<std::string>("done"));
  EXPECT_EQ(helper.process().Wait(std::chrono::seconds(10)), std::optional<int>(0));
  const ProbedAudio probed = ProbeAudio(out);
  ASSERT_TRUE(probed.present) << helper.process().StandardError();
  EXPECT_DOUBLE_EQ(probed.seconds, 1.0);
}

// A signal or the parent's end arriving while clof finishes the movie: the
// movie is finished all the same, with its audio, whenever it comes.
TEST_F(AudioCopyTest, ASignalDuringTheFinishKeepsTheAudio) {
  const AudioSource pcm{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true};
  const std::string source = MakeSource(pcm, 2.0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string out = dir.File("during-" + std::to_string(round) + ".mov");
    ASSERT_TRUE(WriteWithAudio(out, source, 25, 0, 49));
    ASSERT_TRUE(helper.Close());
    // From at once to well after the finish.
    std::this_thread::sleep_for(std::chrono::microseconds(round * round * 40));
    helper.process().Kill(round % 3 == 0 ? SIGTERM : round % 3 == 1 ? SIGHUP : SIGINT);
    EXPECT_EQ(helper.process().ReadLine(std::chrono::seconds(10)), std::optional<std::string>("done"));
    EXPECT_EQ(helper.process().Wait(std::chrono::seconds(10)), std::optional<int>(0));
    const ProbedAudio probed = ProbeAudio(out);
    EXPECT_TRUE(probed.present) << helper.process().StandardError();
    EXPECT_DOUBLE_EQ(probed.seconds, 1.0);
    EXPECT_EQ(Probe(out).pts.size(), 25u);
    helper.Stop();
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  }
}

TEST_F(AudioCopyTest, SourceWithoutUsableAudioFailsAndLeavesTheVideo) {
  const std::string silent = dir.File("silent.mov");
  ASSERT_TRUE(Make(silent, "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v mjpeg"));
  const std::string opus = dir.File("opus.mkv");
  ASSERT_TRUE(Make(opus, "-f lavfi -i sine=r=48000 -t 1 -c:a libopus"));
  const std::string out = dir.File("video-only.mov");
  EXPECT_FALSE(WriteWithAudio(out, silent, 10, 0, 9));
  for (const std::string& source : {opus, dir.File("missing.mov")}) {
    auto copied = helper.CopyAudio(source, 0, 9);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(*copied) << source;
  }
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(ProbeAudio(out).present);
  EXPECT_EQ(Probe(out).pts.size(), 10u);
  // And without a movie open for writing at all.
  auto copied = helper.CopyAudio(silent, 0, 9);
  ASSERT_TRUE(copied);
  EXPECT_FALSE(*copied);
}

// Starts `helper` again with a file size limit of `bytes`, which it inherits.
::testing::AssertionResult RestartWithFileSizeLimit(Client& helper, rlim_t bytes) {
  helper.Stop();
  rlimit old{};
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) return ::testing::AssertionFailure() << "getrlimit";
  rlimit limited = old;
  limited.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limited) != 0) return ::testing::AssertionFailure() << "setrlimit";
  const bool started = bool(helper.Start(MOVIE_HELPER_BINARY));
  if (setrlimit(RLIMIT_FSIZE, &old) != 0) return ::testing::AssertionFailure() << "setrlimit back";
  return started ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not started";
}

// A file that can no longer grow (a file size limit here; a full disk is the
// same error to the writer) fails the frames from then on, never answers
// good for a frame it could not write, and leaves the helper serving.
TEST_F(WriteTest, FileThatCannotGrowFailsFramesAndTheHelperGoesOn) {
  ASSERT_TRUE(RestartWithFileSizeLimit(helper, 2 << 20));

  const int width = 640, height = 480;  // 840 KiB a frame in 'v210'
  int bytesPerRow = 0;
  const auto frames = FramesIn(SourceMovie(dir, width, height, 1), Code("v210"), &bytesPerRow);
  auto surface = HostSurface(frames[0], width, height, bytesPerRow, Code("v210"));
  const std::string path = dir.File("limited.mov");
  auto opened = helper.OpenWrite(path, width, height, 25, "v210", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  int good = 0, firstFail = -1;
  for (int n = 0; n < 10; ++n) {
    auto written = helper.WriteFrame(n, surface->id());
    ASSERT_TRUE(written) << written.error();
    if (written->has_value()) {
      EXPECT_EQ(firstFail, -1) << "frame " << n << " answered good after a failure";
      ++good;
    } else if (firstFail < 0) {
      firstFail = n;
    }
  }
  // Two MiB hold two frames; the third cannot be written after its answer,
  // which the next frame's answer says.
  EXPECT_EQ(firstFail, 3);
  EXPECT_EQ(good, 3);
  ASSERT_TRUE(Finish());  // still answering
  EXPECT_NE(helper.process().StandardError().find("File too large"), std::string::npos)
      << helper.process().StandardError();
  // The frames written before the file stopped growing are a movie.
  const Probed probed = Probe(path);
  ASSERT_TRUE(probed.ok);
  EXPECT_EQ(probed.pts, (std::vector<int64_t>{0, 1200}));
  auto read = helper.OpenRead(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->frameCount, 2);
  for (int n = 0; n < 2; ++n) {
    auto frame = helper.ReadFrame(n);
    ASSERT_TRUE(frame && frame->surfaceId) << n;
  }
  EXPECT_EQ(helper.Stop(), std::optional<int>(0));
}

// Audio that cannot be cut when the movie is finished (the file cannot grow
// by the cut copy) costs the cut, not the movie or its sound.
TEST_F(AudioCopyTest, AudioThatCannotBeCutLeavesTheFinishedMovieWithItsSoundUncut) {
  const AudioSource pcm{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true};
  const std::string source = MakeSource(pcm, 4.0);  // 96 000 bytes of sound a second
  ASSERT_TRUE(RestartWithFileSizeLimit(helper, 1 << 20));
  const std::string out = dir.File("no-room.mov");
  // 50 frames of 'v210' (12 KiB each) and three seconds of sound fit in
  // 1 MiB, but not with the sound cut to the video's two seconds as well.
  ASSERT_TRUE(WriteWithAudio(out, source, 50, 0, 74)) << helper.process().StandardError();
  ASSERT_TRUE(Finish());
  EXPECT_NE(helper.process().StandardError().find("File too large"), std::string::npos)
      << helper.process().StandardError();
  EXPECT_EQ(Probe(out).pts.size(), 50u);
  const ProbedAudio audio = ProbeAudio(out);
  EXPECT_TRUE(audio.present);
  EXPECT_DOUBLE_EQ(audio.seconds, 3.0);  // as copied
  auto read = helper.OpenRead(out);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->frameCount, 50);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left beside the movie: " << e.path();
  EXPECT_EQ(helper.Stop(), std::optional<int>(0));
}

// Audio sent before the frames and longer than the video is cut by the
// finishing edit itself, which needs no room in the file: where a cut copy
// would not fit, the sound still ends with the video.
TEST_F(AudioCopyTest, AudioSentBeforeTheFramesIsCutWithoutRoomForACutCopy) {
  const AudioSource pcm{"MovPcm", "pcm.mov", "-c:a pcm_s16le", "lpcm", true};
  const std::string source = MakeSource(pcm, 4.0);  // 96 000 bytes of sound a second
  int bytesPerRow = 0;
  const auto picture = FramesIn(SourceMovie(dir, 64, 48, 1), Code("v210"), &bytesPerRow);
  // 50 frames (2 s) with 3 s of sound, sent before or after the frames.
  const auto write = [&](const std::string& out, bool before) {
    auto surface = HostSurface(picture[0], 64, 48, bytesPerRow, Code("v210"));
    const auto copy = [&] {
      auto copied = helper.CopyAudio(source, 0, 74);
      return copied && *copied;
    };
    auto opened = helper.OpenWrite(out, 64, 48, 25, "v210", 0, 0);
    if (!opened || !opened->ok) return false;
    if (before && !copy()) return false;
    for (int n = 0; n < 50; ++n)
      if (!helper.WriteFrame(n, surface->id()).value().has_value()) return false;
    if (!before && !copy()) return false;
    return Finish();
  };
  // Sent after the frames, the movie holds the sound as copied and its cut
  // copy; sent before, the sound as copied and its pieces beside the frames.
  const std::string after = dir.File("after.mov");
  ASSERT_TRUE(write(after, false)) << helper.process().StandardError();
  const uint64_t room = std::filesystem::file_size(after);
  // Less room than a cut copy (two seconds, 192 000 bytes) would take more.
  ASSERT_TRUE(RestartWithFileSizeLimit(helper, room + (64 << 10)));
  const std::string out = dir.File("before.mov");
  ASSERT_TRUE(write(out, true)) << helper.process().StandardError();
  EXPECT_EQ(helper.process().StandardError().find("File too large"), std::string::npos)
      << helper.process().StandardError();
  EXPECT_LE(std::filesystem::file_size(out), room + (64 << 10));
  EXPECT_EQ(Probe(out).pts.size(), 50u);
  const ProbedAudio audio = ProbeAudio(out);
  EXPECT_TRUE(audio.present);
  EXPECT_DOUBLE_EQ(audio.seconds, 2.0);  // cut
  EXPECT_EQ(DecodedSound(out, dir.File("before.raw")), DecodedSound(after, dir.File("after.raw")));
  EXPECT_EQ(helper.Stop(), std::optional<int>(0));
}

// However the run ends, the movie open for writing is finished.
class FinishTest : public WriteTest {
 protected:
  // Opens a movie and writes three frames; the surface stays alive with the test.
  void Begin(const std::string& path) {
    frames = FramesIn(SourceMovie(dir, 64, 32, 1), Code("2vuy"), &bytesPerRow);
    surface = HostSurface(frames[0], 64, 32, bytesPerRow, Code("2vuy"));
    auto opened = helper.OpenWrite(path, 64, 32, 25, "apcn", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(helper.WriteFrame(n, surface->id()).value().has_value());
  }
  void ExpectComplete(const std::string& path) {
    const Probed probed = Probe(path);
    ASSERT_TRUE(probed.ok) << "the movie was not finished";
    EXPECT_EQ(probed.pts, (std::vector<int64_t>{0, 1200, 2400}));
  }
  std::vector<std::vector<uint8_t>> frames;
  std::shared_ptr<Surface> surface;
  int bytesPerRow = 0;
};

TEST_F(FinishTest, EveryWayTheRunEndsFinishesTheMovie) {
  const struct {
    const char* name;
    std::function<void(Client&)> end;
  } ways[] = {
      {"quit", [](Client& c) { c.Quit(); }},
      {"hang-up", [](Client& c) { c.process().CloseInput(); }},
      {"SIGTERM", [](Client& c) { c.process().Kill(SIGTERM); }},
      {"SIGINT", [](Client& c) { c.process().Kill(SIGINT); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string path = dir.File(std::string("end-") + way.name + ".mov");
    Begin(path);
    way.end(helper);
    EXPECT_EQ(helper.process().ReadLine(std::chrono::seconds(10)), std::optional<std::string>("done"));
    EXPECT_EQ(helper.process().Wait(std::chrono::seconds(10)), std::optional<int>(0));
    ExpectComplete(path);
    helper.Stop();
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  }
}

// The parent of the helper goes away while a movie is being written: the
// helper notices, finishes the movie and ends.
TEST_F(FinishTest, ParentEndingFinishesTheMovie) {
  helper.Stop();
  const std::string path = dir.File("orphan.mov");
  frames = FramesIn(SourceMovie(dir, 64, 32, 1), Code("2vuy"), &bytesPerRow);
  surface = HostSurface(frames[0], 64, 32, bytesPerRow, Code("2vuy"));
  int input[2], output[2], release[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    if (fork() == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      for (int fd : {input[0], input[1], output[0], output[1], release[0], release[1]}) close(fd);
      execl(MOVIE_HELPER_BINARY, MOVIE_HELPER_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(release[1]);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(input[0]);
  close(output[1]);
  close(release[0]);
  const std::string commands = "ofwr " + path + " 64 32 25 apcn 0 0\nwrfr 0 " +
                               std::to_string(surface->id()) + "\nwrfr 1 " +
                               std::to_string(surface->id()) + "\nwrfr 2 " +
                               std::to_string(surface->id()) + "\n";
  ASSERT_EQ(write(input[1], commands.data(), commands.size()), ssize_t(commands.size()));
  std::string seen;
  char buffer[256];
  while (std::count(seen.begin(), seen.end(), '\n') < 4) {
    const ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, size_t(n));
  }
  EXPECT_EQ(seen, "ofwr good\nwrfr good 0\nwrfr good 1\nwrfr good 2\n");
  close(release[1]);  // the parent ends
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  // The helper's output ends when it has exited, after finishing the movie.
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, size_t(n));
  EXPECT_NE(seen.find("done\n"), std::string::npos);
  close(output[0]);
  close(input[1]);
  ExpectComplete(path);
}

}  // namespace
}  // namespace mh::testing
