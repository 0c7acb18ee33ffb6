// A corpus of damaged movies, made here from good ones, read through the real
// helper: cut short, bits flipped in the box tree and in the samples, table
// counts no box can hold, box sizes of 0, 1 and more than the file, clean
// apertures near 2^31, tables of many thousand samples in orders no writer
// makes. Every ofrd must be answered (good or fail), every read of an opened
// movie answered, and the helper must neither crash nor hang. Run under the
// sanitizer build too (MH_SANITIZE=1 scripts/test), where undefined behaviour
// ends the helper.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "media/BoxTree.h"
#include "media/LargeTables.h"

namespace mh::testing {
namespace {

using namespace std::chrono_literals;
using client::Client;
using media::test::Type;

using Bytes = std::vector<uint8_t>;

Bytes Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void Save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Where a box lies in the file.
struct BoxAt {
  uint32_t type;
  size_t offset, size, header;
};

// The boxes of the movie box's tree, and the top-level ones, with their
// places: what the damage is aimed at.
void Walk(const Bytes& b, size_t from, size_t to, std::vector<BoxAt>& out) {
  size_t at = from;
  while (to - at >= 8) {
    size_t size = media::test::GetU32(&b[at]);
    const uint32_t type = media::test::GetU32(&b[at + 4]);
    size_t header = 8;
    if (size == 1) return;  // ffmpeg writes none inside the tree
    if (size == 0) size = to - at;
    if (size < header || size > to - at) return;
    out.push_back({type, at, size, header});
    switch (type) {
      case Type("moov"): case Type("trak"): case Type("mdia"): case Type("minf"):
      case Type("stbl"): case Type("edts"): case Type("dinf"):
        Walk(b, at + header, at + size, out);
        break;
      case Type("stsd"):
        if (size >= header + 16) {
          // The first sample entry; a video entry's extensions follow its 78 bytes.
          const size_t entry = at + header + 8;
          const size_t entrySize = media::test::GetU32(&b[entry]);
          if (entrySize >= 8 && entrySize <= at + size - entry) {
            out.push_back({media::test::GetU32(&b[entry + 4]), entry, entrySize, 8});
            if (entrySize > 8 + 78) Walk(b, entry + 8 + 78, entry + entrySize, out);
          }
        }
        break;
      default: break;
    }
    at += size;
  }
}

bool IsTable(uint32_t t) {
  for (uint32_t table : {Type("stts"), Type("ctts"), Type("stss"), Type("stsz"), Type("stsc"),
                         Type("stco"), Type("co64"), Type("elst"), Type("stsd"), Type("dref")})
    if (t == table) return true;
  return false;
}

struct Damaged {
  std::string what;
  Bytes bytes;
};

// Every kind of damage done to `good`, a movie of the QuickTime family when
// `boxes` is true (otherwise only cuts and flipped bits).
std::vector<Damaged> DamageOf(const Bytes& good, bool boxes, uint32_t seed) {
  std::vector<Damaged> out;
  std::mt19937 rng(seed);
  auto pick = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };

  // Cut short anywhere: in the header, in the first box, at the quarters, one byte before the end.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{17}, good.size() / 4, good.size() / 2,
                     good.size() * 3 / 4, good.size() - 1})
    out.push_back({"cut at " + std::to_string(cut),
                   Bytes(good.begin(), good.begin() + std::ptrdiff_t(cut))});

  std::vector<BoxAt> tree;
  if (boxes) Walk(good, 0, good.size(), tree);
  size_t movieFrom = 0, movieTo = good.size(), dataFrom = 0, dataTo = good.size();
  for (const BoxAt& box : tree) {
    if (box.type == Type("moov")) {
      movieFrom = box.offset;
      movieTo = box.offset + box.size;
    } else if (box.type == Type("mdat")) {
      dataFrom = box.offset + box.header;
      dataTo = box.offset + box.size;
    }
  }
  // Bits flipped: a few in the box tree, many in the samples (or anywhere in
  // a file without boxes).
  for (int i = 0; i < 24; ++i) {
    Damaged d{"", good};
    const bool inTree = boxes && i % 2 == 0;
    const int flips = inTree ? int(pick(1, 8)) : int(pick(20, 200));
    const size_t from = inTree ? movieFrom : dataFrom, to = inTree ? movieTo : dataTo;
    for (int f = 0; f < flips; ++f) d.bytes[pick(from, to - 1)] ^= uint8_t(1u << pick(0, 7));
    d.what = std::to_string(flips) + " bits flipped in the " + (inTree ? "box tree" : "samples") +
             " (round " + std::to_string(i) + ")";
    out.push_back(std::move(d));
  }
  if (!boxes) return out;

  for (const BoxAt& box : tree) {
    const std::string name(reinterpret_cast<const char*>(&good[box.offset + 4]), 4);
    // Sizes of 0 (to the end of what holds it), 1 (a 64-bit size follows),
    // smaller than a header, one byte too many, far more than the file.
    for (uint32_t size : {0u, 1u, 7u, uint32_t(box.size + 1), 0xFFFFFFFFu}) {
      Damaged d{"'" + name + "' of size " + std::to_string(size), good};
      Put32(d.bytes, box.offset, size);
      out.push_back(std::move(d));
    }
    // Entry counts no box can hold, and none.
    if (IsTable(box.type) && box.size >= box.header + 12) {
      const size_t count = box.offset + box.header + (box.type == Type("stsz") ? 8 : 4);
      for (uint32_t n : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Damaged d{"'" + name + "' counting " + std::to_string(n), good};
        Put32(d.bytes, count, n);
        out.push_back(std::move(d));
      }
    }
  }
  return out;
}

// Movies damaged in their meaning rather than their bytes, made from the
// one-frame movie `one`: clean apertures near 2^31, and tables of many
// thousand samples whose key frames lie in the first half, shown last first,
// or cut into thousands of edits.
std::vector<Damaged> MeaningDamageOf(const std::string& one, const TempDir& dir) {
  std::vector<Damaged> out;
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  const int32_t apertures[][8] = {
      {kMax, 1, kMax, 1, kMax, 1, kMax, 1},
      {kMax, kMax, kMax, kMax, kMax, kMax, kMin, kMax},
      {8, 1, 8, 1, kMin, 1, kMax, 1},
      {1, kMax, 1, kMax, 0, 1, 0, 1},
  };
  for (const auto& clap : apertures) {
    auto movie = media::test::MovieFile::Load(one);
    if (!movie || !movie->VideoSampleEntry()) continue;
    movie->VideoSampleEntry()->children.push_back(media::test::CleanApertureBox(clap));
    out.push_back(
        {"clap " + std::to_string(clap[0]) + "/" + std::to_string(clap[1]), movie->Bytes()});
  }
  const media::test::TableShape shapes[] = {
      {20000, 10000, 0, true},
      {20000, 0, 5000, false},
      {20000, 1, 3, true},
  };
  for (const auto& shape : shapes) {
    const std::string path = dir.File("table.mov");
    if (!media::test::MakeLargeTableMovie(one, path, shape)) continue;
    out.push_back({std::to_string(shape.samples) + " samples, " + std::to_string(shape.keys) +
                       " keys, " + std::to_string(shape.edits) + " edits" +
                       (shape.reversed ? ", reversed" : ""),
                   Load(path)});
  }
  return out;
}

struct BaseMovie {
  const char* name;
  const char* file;
  std::vector<std::string> encode;  // ffmpeg arguments after the test picture
  bool boxes;                       // of the QuickTime family
  bool withAudio;
};

const BaseMovie kBases[] = {
    {"H264AacMov", "h264.mov",
     {"-c:v", "libx264", "-bf", "2", "-g", "6", "-pix_fmt", "yuv420p", "-c:a", "aac"}, true, true},
    {"H264FaststartMp4", "h264.mp4",
     {"-c:v", "libx264", "-bf", "3", "-g", "8", "-movflags", "+faststart"}, true, false},
    {"ProResInterlacedPcmMov", "prores.mov",
     {"-c:v", "prores_ks", "-profile:v", "2", "-flags", "+ildct+ilme", "-c:a", "pcm_s16le"}, true,
     true},
    {"MotionJpegMov", "mjpeg.mov", {"-c:v", "mjpeg"}, true, false},
    {"Mpeg2TransportStream", "mpeg2.ts", {"-c:v", "mpeg2video", "-bf", "2", "-f", "mpegts"}, false,
     false},
    {"Mpeg4Matroska", "mpeg4.mkv", {"-c:v", "mpeg4", "-bf", "2"}, false, false},
};

void PrintTo(const BaseMovie& base, std::ostream* os) { *os << base.name; }

class DamagedMovieTest : public ::testing::TestWithParam<BaseMovie> {};

TEST_P(DamagedMovieTest, EveryCommandIsAnsweredAndTheHelperLives) {
  const BaseMovie& base = GetParam();
  TempDir dir;
  const std::string good = dir.File(base.file);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25"};
  if (base.withAudio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=r=48000"});
  args.insert(args.end(), {"-frames:v", "12"});
  if (base.withAudio) args.insert(args.end(), {"-t", "0.48"});
  args.insert(args.end(), base.encode.begin(), base.encode.end());
  ASSERT_TRUE(MakeMovie(good, args)) << "ffmpeg could not make " << base.file;

  std::vector<Damaged> corpus = DamageOf(Load(good), base.boxes, 10 + uint32_t(base.name[0]));
  if (std::string(base.name) == "MotionJpegMov") {
    const std::string one = dir.File("one.mov");
    ASSERT_TRUE(MakeMovie(one, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v",
                                "1", "-c:v", "mjpeg"}));
    for (Damaged& d : MeaningDamageOf(one, dir)) corpus.push_back(std::move(d));
  }

  const std::string path = dir.File(std::string("damaged-") + base.file);
  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  // Generous: the sanitizer build is slow, and only a helper that hangs or
  // has died runs into it.
  helper.setReplyTimeout(30s);
  int opened = 0;
  for (const Damaged& d : corpus) {
    SCOPED_TRACE(d.what);
    Save(path, d.bytes);
    auto reply = helper.OpenRead(path);
    ASSERT_TRUE(reply) << "ofrd not answered: " << reply.error();
    if (reply->has_value()) {
      ++opened;
      const int count = (*reply)->frameCount;
      for (int n : {0, count - 1, count / 2, 1, count}) {
        auto read = helper.ReadFrame(n);
        ASSERT_TRUE(read) << "rdfr " << n << " of " << count << " not answered: " << read.error();
        EXPECT_EQ(read->frame, n);
      }
    }
    ASSERT_TRUE(helper.Version()) << "the helper no longer answers";
  }
  // The good movie still opens in the same helper.
  Save(path, Load(good));
  auto reply = helper.OpenRead(path);
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ((*reply)->frameCount, 12);
  EXPECT_EQ(helper.Stop(), std::optional<int>(0));
  // Some damage leaves a movie that still opens: the reads were tried too.
  EXPECT_GT(opened, 0);
  RecordProperty("damaged", int(corpus.size()));
  RecordProperty("opened", opened);
}

INSTANTIATE_TEST_SUITE_P(Movies, DamagedMovieTest, ::testing::ValuesIn(kBases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mh::testing
