// Movies as cameras, broadcast tools and other projects store them, made
// here: field-coded H.264 (two field pictures a frame), VP9 with hidden
// pictures as packets of their own, MPEG-2 in MXF without an index table,
// H.264 elementary streams. Each is read through the helper in shuffled
// order; every frame must be the decoder's own output in display order, and
// count and times must be those of the frames, not of the packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>

#include "client/Client.h"
#include "e2e/FieldCoding.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "media/BoxTree.h"
#include "platform/surface/Surface.h"

namespace mh::testing {
namespace {

using client::Client;

// Video packets of the file as libavformat delivers them.
int VideoPackets(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return -1;
  media::FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return -1;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  media::PacketPtr pkt(av_packet_alloc());
  int count = 0;
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    count += pkt->stream_index == index;
    av_packet_unref(pkt.get());
  }
  return count;
}

// An MXF without index table: each index table segment of ffmpeg's file
// becomes a fill item of the same length, so every offset the partitions and
// the random index pack give stays right.
bool DropMxfIndex(const std::string& in, const std::string& out) {
  std::ifstream f(in, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
  static constexpr uint8_t kIndex[16] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x53, 0x01, 0x01,
                                         0x0d, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
  static constexpr uint8_t kFill[16] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x02,
                                        0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00};
  int dropped = 0;
  for (size_t i = 0; i + 17 <= d.size();) {
    if (!std::equal(kIndex, kIndex + 4, d.begin() + ptrdiff_t(i))) return false;  // lost the KLVs
    size_t p = i + 17;
    uint64_t length = d[i + 16];
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      length = 0;
      for (size_t k = 0; k < bytes && p < d.size(); ++k) length = length << 8 | d[p++];
    }
    if (std::equal(kIndex, kIndex + 4, d.begin() + ptrdiff_t(i)) &&
        std::equal(kIndex + 6, kIndex + 16, d.begin() + ptrdiff_t(i + 6))) {
      std::copy(kFill, kFill + 16, d.begin() + ptrdiff_t(i));
      ++dropped;
    }
    i = p + length;
  }
  std::ofstream o(out, std::ios::binary);
  o.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  return dropped > 0 && bool(o);
}

struct WildKind {
  const char* name;
  // Makes the movie in `dir`, returns its path (empty on failure).
  std::function<std::string(const TempDir& dir)> make;
  int frames;
  double rate;
  bool morePackets;  // the file stores more video packets than it shows frames
};
void PrintTo(const WildKind& kind, std::ostream* os) { *os << kind.name; }

// Half-height pictures at the field rate, as x264 makes them for FieldCodeH264.
std::string Fields(const TempDir& dir, int fieldRate, int fields) {
  const std::string progressive = dir.File("fields.264");
  std::vector<std::string> args = TestPicture(96, 32, fieldRate, fields);
  for (const std::string& a :
       Split("-threads 1 -c:v libx264 -profile:v main -pix_fmt yuv420p -x264-params "
             "cabac=0:keyint=8:min-keyint=8:scenecut=0:bframes=0:ref=1:8x8dct=0"))
    args.push_back(a);
  if (!MakeMovie(progressive, args)) return {};
  const std::string coded = dir.File("paff.264");
  return FieldCodeH264(progressive, coded) ? coded : std::string{};
}

std::string Remux(const std::string& in, const std::string& out,
                  const std::vector<std::string>& extra = {}) {
  if (in.empty()) return {};
  std::vector<std::string> args = {"-i", in, "-c", "copy"};
  args.insert(args.end(), extra.begin(), extra.end());
  return MakeMovie(out, args) ? out : std::string{};
}

const WildKind kWild[] = {
    {"FieldCodedH264Elementary", [](const TempDir& d) { return Fields(d, 60, 26); }, 13, 30, true},
    {"FieldCodedH264Transport",
     [](const TempDir& d) { return Remux(Fields(d, 50, 26), d.File("paff.ts")); }, 13, 25, true},
    {"H264ElementaryWithBFrames",
     [](const TempDir& d) {
       const std::string out = d.File("bframes.264");
       std::vector<std::string> args = TestPicture(96, 64, 30, 24);
       for (const std::string& a : Split("-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p")) args.push_back(a);
       return MakeMovie(out, args) ? out : std::string{};
     },
     24, 30, false},
    {"HevcElementaryWithBFrames",
     [](const TempDir& d) {
       const std::string out = d.File("bframes.265");
       std::vector<std::string> args = TestPicture(96, 64, 25, 24);
       for (const std::string& a : Split("-c:v libx265 -x265-params log-level=error:bframes=3 -pix_fmt yuv420p"))
         args.push_back(a);
       return MakeMovie(out, args) ? out : std::string{};
     },
     24, 25, false},
    {"Vp9HiddenPicturesWebm",
     [](const TempDir& d) {
       // Two passes give alternate references; the muxer would join them to
       // the next frame again unless told not to add its filters.
       const std::string log = d.File("vp9log"), joined = d.File("vp9.webm");
       std::vector<std::string> first = TestPicture(96, 64, 25, 48), second = first;
       for (const std::string& a : Split("-c:v libvpx-vp9 -b:v 300k -pass 1 -f null -passlogfile " + log))
         first.push_back(a);
       for (const std::string& a :
            Split("-c:v libvpx-vp9 -b:v 300k -auto-alt-ref 1 -lag-in-frames 25 -pass 2 -passlogfile " + log))
         second.push_back(a);
       if (!MakeMovie("-", first) || !MakeMovie(joined, second)) return std::string{};
       return Remux(joined, d.File("split.webm"),
                    {"-bsf:v", "vp9_superframe_split", "-fflags", "-autobsf"});
     },
     48, 25, true},
    {"Mpeg2MxfWithoutIndex",
     [](const TempDir& d) {
       const std::string with = d.File("index.mxf"), without = d.File("noindex.mxf");
       std::vector<std::string> args = TestPicture(720, 576, 25, 24);
       for (const std::string& a : Split("-c:v mpeg2video -bf 2 -g 12")) args.push_back(a);
       return MakeMovie(with, args) && DropMxfIndex(with, without) ? without : std::string{};
     },
     24, 25, false},
};

class WildMovieTest : public ::testing::TestWithParam<WildKind> {
 protected:
  void SetUp() override {
    path_ = GetParam().make(dir_);
    ASSERT_FALSE(path_.empty()) << "could not make the movie";
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY));
  }
  TempDir dir_;
  std::string path_;
  Client helper_;
};

TEST_P(WildMovieTest, CountAndTimesAreTheFramesOnes) {
  const WildKind& k = GetParam();
  // The movie holds what the case is about.
  if (k.morePackets) {
    EXPECT_GT(VideoPackets(path_), k.frames);
  }
  const ReferenceMovie ref = DecodeSequentially(path_, 0);
  ASSERT_EQ(ref.frames.size(), static_cast<size_t>(k.frames)) << "the decoder's own count";

  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->has_value()) << "ofrd fail";
  EXPECT_EQ((*opened)->frameCount, k.frames);
  EXPECT_NEAR((*opened)->frameRate, k.rate, 1e-3);

  auto times = helper_.GetFrameTimes();
  ASSERT_TRUE(times) << times.error();
  ASSERT_GE(times->times.size(), static_cast<size_t>(k.frames));
  // One frame period apart, in movie time.
  const double period = double(times->timeScale) / k.rate;
  for (int i = 0; i < k.frames; ++i)
    EXPECT_NEAR(double(times->times[size_t(i)] - times->times[0]), i * period, 1.0) << "frame " << i;
  EXPECT_NEAR(double(times->endTime - times->times[0]), k.frames * period, 1.0);
}

TEST_P(WildMovieTest, EveryFrameInShuffledOrderIsTheDecodersFrame) {
  const WildKind& k = GetParam();
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  const ReferenceMovie ref = DecodeSequentially(path_, 0);
  ASSERT_EQ(ref.frames.size(), static_cast<size_t>(k.frames));
  std::vector<int> order(static_cast<size_t>(k.frames));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // Then reading on, and backwards from the end.
  for (int n = 0; n < k.frames; ++n) order.push_back(n);
  for (int n = k.frames - 1; n >= 0; --n) order.push_back(n);
  for (int n : order) {
    auto read = helper_.ReadFrame(n);
    ASSERT_TRUE(read && read->surfaceId) << "frame " << n;
    auto surface = Client::MapSurface(*read->surfaceId);
    ASSERT_TRUE(surface);
    ASSERT_EQ(int(surface->bytesPerRow()), ref.bytesPerRow);
    const std::vector<uint8_t> got(surface->data(), surface->data() + surface->dataSize());
    ASSERT_TRUE(got == ref.frames[size_t(n)]) << "frame " << n << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, WildMovieTest, ::testing::ValuesIn(kWild),
                         [](const auto& info) { return std::string(info.param.name); });

// An elementary stream whose parameters state no timing is read at 25 frames a
// second, and the helper says so on standard error.
TEST(ElementaryStream, WithoutTimingIsReadAtTheDefaultRateAndSaysSo) {
  TempDir dir;
  const std::string progressive = dir.File("fields.264"), bare = dir.File("bare.264");
  std::vector<std::string> args = TestPicture(96, 32, 60, 20);
  for (const std::string& a :
       Split("-threads 1 -c:v libx264 -profile:v main -pix_fmt yuv420p -x264-params "
             "cabac=0:keyint=8:min-keyint=8:scenecut=0:bframes=0:ref=1:8x8dct=0"))
    args.push_back(a);
  ASSERT_TRUE(MakeMovie(progressive, args));
  ASSERT_TRUE(FieldCodeH264(progressive, bare, false));
  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  auto opened = helper.OpenRead(bare);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->frameCount, 10);
  EXPECT_NEAR((*opened)->frameRate, 25, 1e-3);
  auto times = helper.GetFrameTimes();
  ASSERT_TRUE(times);
  ASSERT_EQ(times->times.size(), 11u);  // and the end time
  EXPECT_EQ(times->times[1] - times->times[0], times->timeScale / 25);
  helper.Stop();
  EXPECT_NE(helper.process().StandardError().find("25 frames a second"), std::string::npos)
      << helper.process().StandardError();
}

// Our own '2vuy' movies of odd widths come back with every stored sample:
// the last pair's Cr was cleared with the row's padding. Written through the
// helper from a host surface, read back, and checked against the host's bytes
// and the samples as libavcodec hands them over (not through our converter).
TEST(TwoVuyOddWidths, ReadBackInTwoVuyKeepsEveryStoredSample) {
  TempDir dir;
  for (int width : {3, 5, 17, 65, 15}) {
    SCOPED_TRACE(width);
    const int height = 4;
    const std::string path = dir.File("2vuy" + std::to_string(width) + ".mov");
    const size_t rowBytes = size_t(width + 1) / 2 * 4;
    const int bytesPerRow = media::BytesPerRowFor(Code("2vuy"), width);
    auto surface = Client::CreateSurface(uint32_t(width), height, uint32_t(bytesPerRow), Code("2vuy"));
    ASSERT_TRUE(surface);
    for (int y = 0; y < height; ++y)
      for (size_t x = 0; x < rowBytes; ++x)
        surface->data()[size_t(y) * size_t(bytesPerRow) + x] =
            x % 2 ? uint8_t(16 + 3 * x + y) : 128;  // Y' varies, Cb and Cr 128
    {
      Client writer;
      ASSERT_TRUE(writer.Start(MOVIE_HELPER_BINARY));
      auto opened = writer.OpenWrite(path, width, height, 25, "2vuy", 0, 0);
      ASSERT_TRUE(opened && opened->ok);
      auto written = writer.WriteFrame(0, surface->id());
      ASSERT_TRUE(written && written->has_value());
      ASSERT_TRUE(writer.Close());
      ASSERT_TRUE(writer.Stop().has_value());
    }
    const std::vector<media::FramePtr> stored = media::test::DecodeAll(path);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0]->width, width);
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened && opened->has_value());
    auto read = helper.ReadFrame(0);
    ASSERT_TRUE(read && read->surfaceId);
    auto back = Client::MapSurface(*read->surfaceId);
    ASSERT_EQ(back->pixelFormat(), Code("2vuy"));
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = back->data() + size_t(y) * back->bytesPerRow();
      EXPECT_EQ(std::memcmp(row, stored[0]->data[0] + ptrdiff_t(y) * stored[0]->linesize[0], rowBytes), 0)
          << "row " << y << " is not the stored one";
      EXPECT_EQ(std::memcmp(row, surface->data() + size_t(y) * size_t(bytesPerRow), rowBytes), 0)
          << "row " << y << " is not the one written";
    }
  }
}

// A QuickTime alias record naming another file, as a reference movie's data
// reference holds it: the fixed part, then the absolute path, then the end.
std::vector<uint8_t> AliasReference(const std::string& path) {
  using media::test::PutU16;
  using media::test::PutU32;
  std::vector<uint8_t> record(150, 0);
  record[10] = 4;  // volume name "Disk"
  std::copy_n("Disk", 4, record.begin() + 11);
  record[50] = 9;  // file name
  std::copy_n("other.mov", 9, record.begin() + 51);
  PutU16(record, 2);  // absolute path
  PutU16(record, uint16_t(path.size()));
  record.insert(record.end(), path.begin(), path.end());
  if (path.size() % 2) record.push_back(0);
  PutU16(record, 0xFFFF);
  PutU16(record, 0);
  std::vector<uint8_t> dref;
  PutU32(dref, 0);  // version, flags
  PutU32(dref, 1);  // one entry
  PutU32(dref, uint32_t(12 + record.size()));
  PutU32(dref, media::test::Type("alis"));
  PutU32(dref, 0);  // not self-contained
  dref.insert(dref.end(), record.begin(), record.end());
  return dref;
}

// A movie whose video cannot be decoded here opens fail, whatever the reason,
// and the helper says why on standard error; the helper serves on.
TEST(UndecodableVideo, OpensFailAndSaysWhy) {
  TempDir dir;
  const std::string made = dir.File("made.mov");
  auto args = TestPicture(64, 48, 25, 6);
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  ASSERT_TRUE(MakeMovie(made, args));

  struct Case {
    const char* name;
    std::function<bool(media::test::MovieFile&)> change;
  };
  const Case cases[] = {
      {"NoDecoderForTheCodec",
       [](media::test::MovieFile& m) {
         media::test::Box* entry = m.VideoSampleEntry();
         if (!entry) return false;
         entry->type = media::test::Type("zq9x");
         return true;
       }},
      {"SamplesInAnotherFile",
       [](media::test::MovieFile& m) {
         media::test::Box* track = m.Track(media::test::Type("vide"));
         media::test::Box* dinf =
             track ? track->Find({media::test::Type("mdia"), media::test::Type("minf"),
                                  media::test::Type("dinf")})
                   : nullptr;
         if (!dinf) return false;
         dinf->children = {media::test::Leaf(media::test::Type("dref"),
                                             AliasReference("Disk:Movies:other.mov"))};
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto movie = media::test::MovieFile::Load(made);
    ASSERT_TRUE(movie);
    ASSERT_TRUE(c.change(*movie));
    const std::string path = dir.File(std::string(c.name) + ".mov");
    ASSERT_TRUE(movie->Save(path));
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto opened = helper.OpenRead(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->has_value()) << "ofrd good";
    auto good = helper.OpenRead(made);
    ASSERT_TRUE(good && good->has_value());
    helper.Stop();
    EXPECT_NE(helper.process().StandardError().find("cannot be decoded here"), std::string::npos)
        << helper.process().StandardError();
  }
}

}  // namespace
}  // namespace mh::testing
