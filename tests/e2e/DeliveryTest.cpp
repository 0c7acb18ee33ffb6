// What a delivery check reads in a written movie, written through the real
// helper and read by readers other than ours: fields and colour said alike by
// the coded pictures and by the container, HDR levels, the codec's name in
// the sample description, the start timecode, and the ProRes widths the
// encoder cannot code. ffprobe and our own box reader always; MediaInfo and
// GStreamer's discoverer where installed (scripts/install-deps installs them).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "media/BoxTree.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/surface/Surface.h"

namespace mh::testing {
namespace {

using client::Client;
using media::test::ShellQuote;
using media::test::Type;

// Standard output of a shell command; nothing when it fails.
std::optional<std::string> Output(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The answer of a word that says good or fail; no answer at all fails the test.
bool Said(const client::Result<bool>& answer) {
  EXPECT_TRUE(answer) << (answer ? std::string() : answer.error());
  return answer && *answer;
}

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// ffprobe's fields of the first `count` frames of the first video stream.
std::vector<std::map<std::string, std::string>> FrameFields(const std::string& path,
                                                            const std::string& entries, int count = 2) {
  std::vector<std::map<std::string, std::string>> frames;
  const auto out = Output("ffprobe -v error -select_streams v:0 -read_intervals %+#" + std::to_string(count) +
                          " -show_frames -show_entries frame=" + entries + " -of compact " + ShellQuote(path));
  if (!out) return frames;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    const std::string line = out->substr(start, end - start);
    start = end + 1;
    if (line.rfind("frame|", 0) != 0) continue;
    std::map<std::string, std::string> f;
    size_t at = 6;
    while (at < line.size()) {
      size_t bar = line.find('|', at);
      if (bar == std::string::npos) bar = line.size();
      const std::string kv = line.substr(at, bar - at);
      if (const size_t eq = kv.find('='); eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
      at = bar + 1;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// The coded stream alone, out of its container, so that what it says is
// not mixed with what the container says.
std::string ElementaryStream(const std::string& movie, const char* format, const TempDir& dir) {
  const std::string out = dir.File(std::string("stream.") + format);
  EXPECT_TRUE(MakeMovie(out, {"-i", movie, "-map", "0:v:0", "-c", "copy", "-f", format}));
  return out;
}

std::string MediaInfo(const std::string& path, const std::string& inform) {
  return Output("mediainfo --Inform=" + ShellQuote(inform) + " " + ShellQuote(path)).value_or("");
}

// The first video track's boxes, as our own box reader finds them.
std::optional<media::TrackBoxes> VideoBoxes(const std::string& path) {
  auto boxes = media::ReadMovieBoxesAt(path);
  if (!boxes) return std::nullopt;
  for (const media::TrackBoxes& t : boxes->tracks)
    if (t.handler == Code("vide")) return t;
  return std::nullopt;
}

// A video sample description's extension box, from the independent tree.
std::optional<std::vector<uint8_t>> Extension(const std::string& path, uint32_t type) {
  auto movie = media::test::MovieFile::Load(path);
  if (!movie) return std::nullopt;
  media::test::Box* entry = movie->VideoSampleEntry();
  if (!entry) return std::nullopt;
  if (media::test::Box* box = entry->Child(type)) return box->head;
  return std::nullopt;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY)); }
  void TearDown() override { helper.Stop(); }

  // Frames of a test picture in '2vuy', made once per size.
  const std::vector<std::vector<uint8_t>>& Frames(int width, int height) {
    auto& frames = frames_[{width, height}];
    if (frames.empty()) {
      const std::string source =
          dir.File("source-" + std::to_string(width) + "x" + std::to_string(height) + ".mkv");
      // The test source rounds odd sizes down: scaled to the size instead.
      const std::string size = std::to_string(width) + ":" + std::to_string(height);
      const std::vector<std::string> args = {
          "-f", "lavfi", "-i", "testsrc2=size=256x144:rate=25,scale=" + size + ",format=yuv444p",
          "-frames:v", "4", "-c:v", "ffv1"};
      EXPECT_TRUE(MakeMovie(source, args));
      ReferenceMovie ref = DecodeSequentially(source, Code("2vuy"));
      bytesPerRow_[{width, height}] = ref.bytesPerRow;
      frames = std::move(ref.frames);
    }
    return frames;
  }

  // Writes the test picture's frames; `afterOpen` runs between ofwr and the
  // first frame. False when ofwr fails (its code in *failCode).
  bool Write(const std::string& path, const std::string& codec, float rate, int width, int height,
             const std::function<void()>& afterOpen = {}, int32_t* failCode = nullptr) {
    const auto& frames = Frames(width, height);
    auto opened = helper.OpenWrite(path, width, height, rate, codec, 0, 0);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened || !opened->ok) {
      if (failCode && opened) *failCode = opened->failCode;
      return false;
    }
    if (afterOpen) afterOpen();
    for (size_t n = 0; n < frames.size(); ++n) {
      auto surface = Client::CreateSurface(uint32_t(width), uint32_t(height),
                                           uint32_t(bytesPerRow_[{width, height}]), Code("2vuy"));
      EXPECT_TRUE(surface);
      if (!surface) return false;
      std::memcpy(surface->data(), frames[n].data(), std::min(frames[n].size(), surface->dataSize()));
      auto written = helper.WriteFrame(int32_t(n), surface->id());
      EXPECT_TRUE(written && written->has_value()) << helper.process().StandardError();
    }
    return helper.Close() && helper.Version();
  }

  Client helper;
  TempDir dir;

 private:
  std::map<std::pair<int, int>, std::vector<std::vector<uint8_t>>> frames_;
  std::map<std::pair<int, int>, int> bytesPerRow_;
};

TEST_F(DeliveryTest, FieldsAreCodedInThePicturesAndSaidByTheContainer) {
  const struct {
    int32_t code;
    int detail;
    bool topFirst;
  } arrangements[] = {{4, 1, true}, {2, 6, false}, {16, 9, true}, {9, 14, false}};
  // The codecs whose pictures have interlaced coding, and some whose frames
  // are plain frames (the container alone says it).
  const struct {
    const char* codec;
    bool coded;
  } codecs[] = {{"apch", true}, {"apch:fast", true}, {"ap4h", true}, {"avc1", true}, {"mp4v", true},
                {"v210", false}, {"jpeg", false}, {"png ", false}};
  const bool mediainfo = Installed("mediainfo");
  const bool discoverer = Installed("gst-discoverer-1.0");
  for (const auto& c : codecs) {
    for (const auto& a : arrangements) {
      SCOPED_TRACE(std::string(c.codec) + " stil " + std::to_string(a.code));
      ASSERT_TRUE(helper.SetInterlace(a.code));
      const std::string path = dir.File("fields.mov");
      ASSERT_TRUE(Write(path, c.codec, 25, 128, 64));
      auto track = VideoBoxes(path);
      ASSERT_TRUE(track);
      EXPECT_TRUE(track->hasFiel);
      EXPECT_EQ(track->fielCount, 2);
      EXPECT_EQ(track->fielDetail, a.detail);
      // (GStreamer's demuxer passes the box on for coded pictures only, not
      // for uncompressed or PNG frames.)
      if (discoverer && a.code == 4 && c.coded) {
        const auto out = Output("gst-discoverer-1.0 -v " + ShellQuote(path));
        ASSERT_TRUE(out);
        EXPECT_NE(out->find("Interlaced: true"), std::string::npos) << *out;
      }
      if (!c.coded) continue;
      const auto frames = FrameFields(path, "interlaced_frame,top_field_first");
      ASSERT_EQ(frames.size(), 2u);
      for (const auto& f : frames) {
        EXPECT_EQ(f.at("interlaced_frame"), "1");
        EXPECT_EQ(f.at("top_field_first"), a.topFirst ? "1" : "0");
      }
      if (mediainfo) {
        // MediaInfo compares the stream's order with the container's and
        // names the stream's as the original when they differ.
        // (Its H.264 parser takes every MBAFF stream as top field first,
        // whatever the pictures' order, so only the scan type is asked there.)
        if (std::string(c.codec) == "avc1") {
          EXPECT_EQ(MediaInfo(path, "Video;%ScanType%"), "MBAFF");
        } else {
          EXPECT_EQ(MediaInfo(path, "Video;%ScanType%|%ScanOrder%|%ScanOrder_Original%"),
                    std::string("Interlaced|") + (a.topFirst ? "TFF" : "BFF") + "|");
        }
      }
    }
  }
  // Progressive: 'fiel' 1, 0 for every codec, and progressive pictures.
  for (const char* codec : {"apch", "avc1", "mp4v", "jpeg"}) {
    SCOPED_TRACE(codec);
    ASSERT_TRUE(helper.SetInterlace(0));
    const std::string path = dir.File("progressive.mov");
    ASSERT_TRUE(Write(path, codec, 25, 128, 64));
    auto track = VideoBoxes(path);
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->hasFiel);
    EXPECT_EQ(track->fielCount, 1);
    EXPECT_EQ(track->fielDetail, 0);
    for (const auto& f : FrameFields(path, "interlaced_frame")) EXPECT_EQ(f.at("interlaced_frame"), "0");
  }
}

TEST_F(DeliveryTest, FieldsAnEncoderCannotCodeAreRefused) {
  // DNxHR profiles and libx265 have no interlaced coding.
  for (const char* codec : {"hvc1", "AVdn"}) {
    SCOPED_TRACE(codec);
    ASSERT_TRUE(helper.SetInterlace(4));
    int32_t code = 0;
    EXPECT_FALSE(Write(dir.File("refused.mov"), codec, 25, 256, 144, {}, &code));
    EXPECT_EQ(code, 20);
    ASSERT_TRUE(helper.SetInterlace(0));
    EXPECT_TRUE(Write(dir.File("progressive.mov"), codec, 25, 256, 144));
  }
}

struct ColourCase {
  const char* codec;
  int32_t cols;                     // cols matrix code, or 0
  int primaries, transfer, matrix;  // colx codes when cols is 0; what is written either way
  const char* kind;                 // 'nclc' or 'nclx'
  const char* names[3];             // what ffprobe calls the codes
  const char* stream;               // elementary stream format to check the stream alone, or null
};

TEST_F(DeliveryTest, ColourIsSaidAlikeByTheStreamAndTheContainer) {
  const ColourCase cases[] = {
      {"apch", 2, 1, 1, 1, "nclc", {"bt709", "bt709", "bt709"}, nullptr},
      {"apch", 1, 6, 1, 6, "nclc", {"smpte170m", "bt709", "smpte170m"}, nullptr},
      {"apch", 0, 9, 16, 9, "nclx", {"bt2020", "smpte2084", "bt2020nc"}, nullptr},
      {"ap4h", 0, 9, 18, 9, "nclx", {"bt2020", "arib-std-b67", "bt2020nc"}, nullptr},
      {"avc1", 0, 9, 16, 9, "nclx", {"bt2020", "smpte2084", "bt2020nc"}, "h264"},
      {"avc1", 3, 6, 7, 7, "nclc", {"smpte170m", "smpte240m", "smpte240m"}, "h264"},
      {"hvc1", 0, 12, 16, 9, "nclx", {"smpte432", "smpte2084", "bt2020nc"}, "hevc"},
      {"hvc1", 0, 1, 1, 1, "nclc", {"bt709", "bt709", "bt709"}, "hevc"},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.names[0] + " " + c.names[1]);
    const std::string path = dir.File("colour.mov");
    ASSERT_TRUE(Write(path, c.codec, 25, 128, 64, [&] {
      if (c.cols) {
        ASSERT_TRUE(helper.SetColors(c.cols, 0));
      } else {
        ASSERT_TRUE(Said(helper.SetColourCodes(c.primaries, c.transfer, c.matrix)));
      }
    }));
    auto colr = Extension(path, Type("colr"));
    ASSERT_TRUE(colr);
    ASSERT_GE(colr->size(), 10u);
    EXPECT_EQ(std::string(colr->begin(), colr->begin() + 4), c.kind);
    EXPECT_EQ(colr->size(), std::string(c.kind) == "nclx" ? 11u : 10u);
    auto track = VideoBoxes(path);
    ASSERT_TRUE(track && track->hasColor);
    EXPECT_EQ(track->colorPrimaries, c.primaries);
    EXPECT_EQ(track->colorTransfer, c.transfer);
    EXPECT_EQ(track->colorMatrix, c.matrix);
    // The pictures say the same: ProRes in every frame header, H.264 and
    // HEVC in the stream's own video usability information.
    const std::string stream = c.stream ? ElementaryStream(path, c.stream, dir) : path;
    const auto frames = FrameFields(stream, "color_primaries,color_transfer,color_space");
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
      EXPECT_EQ(f.at("color_primaries"), c.names[0]);
      EXPECT_EQ(f.at("color_transfer"), c.names[1]);
      EXPECT_EQ(f.at("color_space"), c.names[2]);
    }
  }
}

TEST_F(DeliveryTest, RgbFramesAreCodedWithTheMatrixTheColourNames) {
  // Pure red in 24-bit RGB: its 10-bit video-range luma is 250 through the
  // BT.709 matrix, 294 through BT.2020's, 326 through BT.601's.
  const struct {
    int matrix;
    int luma;
  } cases[] = {{9, 294}, {1, 250}, {6, 326}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matrix);
    const std::string path = dir.File("red.mov");
    auto opened = helper.OpenWrite(path, 64, 32, 25, "apch", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    ASSERT_TRUE(Said(helper.SetColourCodes(c.matrix == 6 ? 6 : c.matrix, 1, c.matrix)));
    auto surface = Client::CreateSurface(64, 32, 192, 24);
    ASSERT_TRUE(surface);
    for (size_t i = 0; i < surface->dataSize(); i += 3) {
      surface->data()[i] = 255;
      surface->data()[i + 1] = surface->data()[i + 2] = 0;
    }
    auto written = helper.WriteFrame(0, surface->id());
    ASSERT_TRUE(written && written->has_value());
    ASSERT_TRUE(helper.Close() && helper.Version());
    const auto frames = media::test::DecodeAll(path);
    ASSERT_EQ(frames.size(), 1u);
    const uint8_t* row = frames[0]->data[0] + frames[0]->linesize[0] * 16;
    const uint16_t luma = *reinterpret_cast<const uint16_t*>(row + 64);
    EXPECT_NEAR(luma, c.luma, 3);
  }
}

TEST_F(DeliveryTest, ColourCommandsNeedAMovieBeingWrittenAndComeBeforeTheFirstFrame) {
  EXPECT_FALSE(Said(helper.SetColourCodes(9, 16, 9)));
  EXPECT_FALSE(Said(helper.SetContentLight(1000, 400)));
  const std::string path = dir.File("late.mov");
  ASSERT_TRUE(Write(path, "apch", 25, 128, 64, [&] {
    EXPECT_FALSE(Said(helper.SetColourCodes(256, 1, 1)));
    // The darkest level must be below the brightest; chromaticities at most 1.
    Client::MasteringDisplay display{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 50, 50};
    EXPECT_FALSE(Said(helper.SetMasteringDisplay(display)));
    display.maxLuminance = 10000000;
    display.green[0] = 50001;
    EXPECT_FALSE(Said(helper.SetMasteringDisplay(display)));
  }));
  auto track = VideoBoxes(path);
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->hasColor);
  EXPECT_FALSE(Extension(path, Type("mdcv")));

  // After the first frame the movie's description is set: too late.
  const auto& frames = Frames(128, 64);
  auto opened = helper.OpenWrite(dir.File("after.mov"), 128, 64, 25, "apch", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  auto surface = Client::CreateSurface(128, 64, 256, Code("2vuy"));
  ASSERT_TRUE(surface);
  std::memcpy(surface->data(), frames[0].data(), std::min(frames[0].size(), surface->dataSize()));
  auto written = helper.WriteFrame(0, surface->id());
  ASSERT_TRUE(written && written->has_value());
  EXPECT_FALSE(Said(helper.SetColourCodes(9, 16, 9)));
  EXPECT_FALSE(Said(helper.SetContentLight(1000, 400)));
  EXPECT_TRUE(Said(helper.SetStartTimecode("00:00:10:00")));  // the timecode may come at any time
}

TEST_F(DeliveryTest, HdrLevelsAreWrittenAsBoxesAndInTheStreamsThatCarryThem) {
  const Client::MasteringDisplay display{
      {34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50};
  const std::vector<uint8_t> mdcv = {0x33, 0xC2, 0x86, 0xC4, 0x1D, 0x4C, 0x0B, 0xB8, 0x84, 0xD0, 0x3E, 0x80,
                                     0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x32};
  const std::vector<uint8_t> clli = {0x03, 0xE8, 0x01, 0x90};
  const bool mediainfo = Installed("mediainfo");
  for (const char* codec : {"hvc1", "avc1", "apch"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir.File("hdr.mov");
    ASSERT_TRUE(Write(path, codec, 25, 128, 64, [&] {
      ASSERT_TRUE(Said(helper.SetColourCodes(9, 16, 9)));
      ASSERT_TRUE(Said(helper.SetMasteringDisplay(display)));
      ASSERT_TRUE(Said(helper.SetContentLight(1000, 400)));
    }));
    EXPECT_EQ(Extension(path, Type("mdcv")), mdcv);
    EXPECT_EQ(Extension(path, Type("clli")), clli);
    // The helper's own picture report reads back what was given, in the
    // order and units mdcv took it.
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    auto picture = helper.GetPicture();
    ASSERT_TRUE(picture && picture->has_value());
    const client::PictureInfo& p = **picture;
    EXPECT_EQ(std::vector<int>({p.primaries, p.transfer, p.matrix}), std::vector<int>({9, 16, 9}));
    ASSERT_TRUE(p.hasMastering);
    EXPECT_EQ(p.displayPrimaries[0][0], display.red[0]);
    EXPECT_EQ(p.displayPrimaries[1][1], display.green[1]);
    EXPECT_EQ(p.displayPrimaries[2][0], display.blue[0]);
    EXPECT_EQ(p.whitePoint[1], display.whitePoint[1]);
    EXPECT_EQ(p.maxLuminance, display.maxLuminance);
    EXPECT_EQ(p.minLuminance, display.minLuminance);
    ASSERT_TRUE(p.hasLightLevel);
    EXPECT_EQ(p.maxContentLight, 1000);
    EXPECT_EQ(p.maxFrameAverageLight, 400);
    ASSERT_TRUE(helper.Close());
    if (std::string(codec) == "hvc1") {
      // FFmpeg's HEVC decoder hands the SEI on as frame side data.
      const auto out = Output("ffprobe -v error -read_intervals %+#1 -show_frames " +
                              ShellQuote(ElementaryStream(path, "hevc", dir)));
      ASSERT_TRUE(out);
      EXPECT_NE(out->find("red_x=34000/50000"), std::string::npos);
      EXPECT_NE(out->find("max_luminance=10000000/10000"), std::string::npos);
      EXPECT_NE(out->find("max_content=1000"), std::string::npos);
      EXPECT_NE(out->find("max_average=400"), std::string::npos);
    }
    if (std::string(codec) == "avc1") {
      // FFmpeg's H.264 decoder drops these SEI messages: their bytes are
      // looked for instead (payload type 137 of 24 bytes, 144 of 4; the
      // mastering payload up to its smallest luminance, whose zero bytes
      // the stream escapes).
      std::ifstream in(ElementaryStream(path, "h264", dir), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      const std::string mastering = std::string("\x89\x18") + std::string(mdcv.begin(), mdcv.begin() + 20);
      const std::string light = std::string("\x90\x04") + std::string(clli.begin(), clli.end());
      EXPECT_NE(bytes.find(mastering), std::string::npos);
      EXPECT_NE(bytes.find(light), std::string::npos);
    }
    if (mediainfo) {
      EXPECT_EQ(MediaInfo(path, "Video;%MaxCLL%|%MaxFALL%"), "1000 cd/m2|400 cd/m2");
      EXPECT_NE(MediaInfo(path, "Video;%MasteringDisplay_Luminance%").find("max: 1000"), std::string::npos);
    }
  }
  if (Installed("gst-discoverer-1.0")) {
    const auto out = Output("gst-discoverer-1.0 -v " + ShellQuote(dir.File("hdr.mov")));
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("bt2100-pq"), std::string::npos) << *out;
  }
}

TEST_F(DeliveryTest, SampleDescriptionNamesTheCodecAndWhoMadeTheData) {
  const struct {
    const char* codec;
    const char* name;
    const char* vendor;
  } cases[] = {
      {"apco", "ProRes 422 Proxy", "Lavc"}, {"apch", "ProRes 422 HQ", "Lavc"},
      {"ap4x", "ProRes 4444 XQ", "Lavc"},   {"apcn:fast", "ProRes 422", "fmpg"},
      {"avc1", "H.264", "FFMP"},
      {"hvc1", "HEVC", "FFMP"},             {"AVdn", "DNxHR HQ", "FFMP"},
      {"2vuy", "Component Y'CbCr 8-bit 4:2:2", "FFMP"}, {"jpeg", "Photo - JPEG", "FFMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string path = dir.File("named.mov");
    ASSERT_TRUE(Write(path, c.codec, 25, 256, 144));
    // libavformat reads the compressor name as the stream's encoder tag.
    EXPECT_EQ(media::test::FfprobeStream(path, "v:0", "codec_tag_string:stream_tags=encoder")["TAG:encoder"],
              c.name);
    auto movie = media::test::MovieFile::Load(path);
    ASSERT_TRUE(movie);
    media::test::Box* entry = movie->VideoSampleEntry();
    ASSERT_TRUE(entry);
    // The vendor after reserved bytes, data reference index, version, revision.
    EXPECT_EQ(std::string(entry->head.begin() + 12, entry->head.begin() + 16), c.vendor);
    EXPECT_EQ(entry->head[42], std::strlen(c.name));
  }
  if (Installed("gst-discoverer-1.0")) {
    const auto out = Output("gst-discoverer-1.0 " + ShellQuote(dir.File("named.mov")));
    EXPECT_TRUE(out);
  }
}

TEST_F(DeliveryTest, StartTimecodeGivesATimecodeTrackEveryReaderFinds) {
  const struct {
    float rate;
    const char* timecode;
    uint32_t frame;   // the sample: frames counted from midnight
    int fps;
    bool drop;
  } cases[] = {
      {29.97f, "01:00:00;02", 107894, 30, true},
      {29.97f, "00:10:00:00", 18000, 30, false},
      {25, "10:00:00:00", 900000, 25, false},
      {23.976f, "00:59:59:23", 86399, 24, false},
      {59.94f, "00:01:00;04", 3600, 60, true},
  };
  const bool mediainfo = Installed("mediainfo");
  const bool discoverer = Installed("gst-discoverer-1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timecode);
    const std::string path = dir.File("timecode.mov");
    ASSERT_TRUE(Write(path, "apcn", c.rate, 64, 32, [&] {
      ASSERT_TRUE(Said(helper.SetStartTimecode(c.timecode)));
    }));
    EXPECT_EQ(media::test::FfprobeStream(path, "v:0", "codec_name:stream_tags=timecode")["TAG:timecode"],
              c.timecode);
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    EXPECT_EQ(helper.StartTimecode().value(), std::optional<std::string>(c.timecode));
    ASSERT_TRUE(helper.Close());
    if (mediainfo) {
      EXPECT_EQ(MediaInfo(path, "Other;%TimeCode_FirstFrame%"), c.timecode);
    }
    if (discoverer) {
      // GStreamer passes over timecode tracks (any writer's); the movie
      // still plays as the video it is.
      const auto out = Output("gst-discoverer-1.0 " + ShellQuote(path));
      ASSERT_TRUE(out);
      EXPECT_NE(out->find("video #1: Apple ProRes"), std::string::npos) << *out;
    }

    // The boxes: the video track refers to the timecode track, whose one
    // sample is the start as a frame count.
    auto movie = media::test::MovieFile::Load(path);
    ASSERT_TRUE(movie);
    media::test::Box* tmcd = movie->Track(Type("tmcd"));
    ASSERT_TRUE(tmcd);
    media::test::Box* tkhd = tmcd->Child(Type("tkhd"));
    ASSERT_TRUE(tkhd && tkhd->head.size() >= 16);
    const uint32_t tmcdId = media::test::GetU32(tkhd->head.data() + 12);
    media::test::Box* video = movie->Track(Type("vide"));
    ASSERT_TRUE(video);
    media::test::Box* tref = video->Child(Type("tref"));
    ASSERT_TRUE(tref);
    const std::vector<uint8_t>& refs = tref->head;
    ASSERT_EQ(refs.size(), 12u);
    EXPECT_EQ(media::test::GetU32(refs.data() + 4), Type("tmcd"));
    EXPECT_EQ(media::test::GetU32(refs.data() + 8), tmcdId);
    media::test::Box* stsd = tmcd->Find({Type("mdia"), Type("minf"), Type("stbl"), Type("stsd")});
    ASSERT_TRUE(stsd && stsd->children.size() == 1);
    // Reserved, data reference, reserved, flags, time scale, frame duration, frames.
    const media::test::Box& entry = stsd->children[0];
    EXPECT_EQ(entry.type, Type("tmcd"));
    ASSERT_GE(entry.head.size(), 25u);
    EXPECT_EQ(media::test::GetU32(entry.head.data() + 12) & 1, c.drop ? 1u : 0u);
    EXPECT_EQ(entry.head[24], c.fps);
  }
}

TEST_F(DeliveryTest, TimecodesThatDoNotCountAtTheMoviesRateAreRefused) {
  auto early = helper.SetStartTimecode("01:00:00:00");
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);  // no movie is being written
  const struct {
    float rate;
    const char* timecode;
  } cases[] = {
      {25, "24:00:00:00"},   {25, "01:60:00:00"},  {25, "01:00:00:25"},  {25, "01:00:00;00"},
      {29.97f, "00:01:00;00"}, {29.97f, "00:01:00;01"}, {29.97f, "1:00:00:00"}, {29.97f, "01-00-00-00"},
      {12.5f, "00:00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timecode) + " at " + std::to_string(c.rate));
    const std::string path = dir.File("refused.mov");
    ASSERT_TRUE(Write(path, "apcn", c.rate, 64, 32, [&] {
      EXPECT_FALSE(Said(helper.SetStartTimecode(c.timecode)));
    }));
    auto movie = media::test::MovieFile::Load(path);
    ASSERT_TRUE(movie);
    EXPECT_FALSE(movie->Track(Type("tmcd")));
  }
}

TEST_F(DeliveryTest, StartTimecodeIsReadFromWhatTheContainerSays) {
  const struct {
    const char* file;
    std::vector<std::string> args;
    std::optional<std::string> timecode;
  } cases[] = {
      {"tc.mxf", {"-c:v", "mpeg2video", "-timecode", "10:00:00:00"}, "10:00:00:00"},
      {"tc.mov", {"-c:v", "mpeg4", "-timecode", "00:00:05;10", "-r", "30000/1001"}, "00:00:05;10"},
      {"tc.mkv", {"-c:v", "mpeg4", "-timecode", "02:00:00:00"}, "02:00:00:00"},  // a file tag
      {"none.mov", {"-c:v", "mpeg4"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = TestPicture(64, 32, 25, 3);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string path = dir.File(c.file);
    ASSERT_TRUE(MakeMovie(path, args));
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    EXPECT_EQ(helper.StartTimecode().value(), c.timecode);
  }
  ASSERT_TRUE(helper.Close());
  EXPECT_EQ(helper.StartTimecode().value(), std::nullopt);  // nothing open
}

TEST_F(DeliveryTest, ProResWidthsTheEncoderCodesWronglyAreRefused) {
  // prores_ks codes the last chroma sample of an odd 4:2:2 width wrongly
  // (none at all at 16n + 1: a green last column).
  for (int width : {1, 17, 19, 33, 35, 1921}) {
    for (const char* codec : {"apco", "apch", "apch:fast"}) {
      SCOPED_TRACE(std::string(codec) + " " + std::to_string(width));
      auto opened = helper.OpenWrite(dir.File("narrow.mov"), width, 16, 25, codec, 0, 0);
      ASSERT_TRUE(opened);
      EXPECT_FALSE(opened->ok);
      EXPECT_EQ(opened->failCode, 20);
    }
  }
  // Even widths, and 4:4:4 at any width, come back right to the last column.
  const struct {
    const char* codec;
    int width;
  } kept[] = {{"apch", 18}, {"apch", 34}, {"ap4h", 17}, {"ap4h", 19}, {"ap4h", 33}};
  for (const auto& k : kept) {
    SCOPED_TRACE(std::string(k.codec) + " " + std::to_string(k.width));
    const std::string path = dir.File("odd.mov");
    ASSERT_TRUE(Write(path, k.codec, 25, k.width, 16));
    const auto& original = Frames(k.width, 16);
    int bytesPerRow = 0;
    ReferenceMovie back = DecodeSequentially(path, Code("2vuy"));
    bytesPerRow = back.bytesPerRow;
    ASSERT_EQ(back.frames.size(), original.size());
    // The last pixel pair's bytes (Cb Y Cr Y) in every row.
    const int last = (k.width - 1) / 2 * 4;
    int worst = 0;
    for (size_t n = 0; n < original.size(); ++n)
      for (int y = 0; y < 16; ++y)
        for (int b = 0; b < (k.width % 2 ? 3 : 4); ++b) {  // an odd width's last Y is padding
          const size_t at = size_t(y) * size_t(bytesPerRow) + size_t(last + b);
          worst = std::max(worst, std::abs(int(back.frames[n][at]) - int(original[n][at])));
        }
    EXPECT_LE(worst, 40);  // coding loss; a wrong chroma sample is off by 100 and more here
  }
}

}  // namespace
}  // namespace mh::testing
