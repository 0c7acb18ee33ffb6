// Values in a movie's boxes that no writer would put there: each must be
// range-checked before it is used, so the reader neither overflows nor takes
// it at its word.

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <limits>

#include "media/BoxTree.h"
#include "media/FrameMemory.h"
#include "media/MediaTestSupport.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::Memory;
using test::TempDir;
using test::Type;

constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kMin = INT32_MIN;

struct ApertureCase {
  const char* name;
  int32_t clap[8];  // width, height, horizontal and vertical offset: numerator, denominator
  bool lastWithSizeZero;  // the box's size field 0: it runs to the end of the sample entry
  int width, height;      // what the reader reports for a 64 x 48 picture
};

const ApertureCase kApertures[] = {
    {"CentredPart", {32, 1, 24, 1, 0, 1, 0, 1}, false, 32, 24},
    {"MovedPart", {32, 1, 24, 1, 16, 1, -12, 1}, false, 32, 24},
    {"FractionsOfPixels", {65, 2, 47, 2, 1, 2, 0, 1}, false, 33, 24},
    {"WholePicture", {64, 1, 48, 1, 0, 1, 0, 1}, false, 64, 48},
    {"PartlyOutside", {32, 1, 24, 1, 17, 1, 0, 1}, false, 64, 48},
    {"LargestValues", {kMax, 1, kMax, 1, kMax, 1, kMax, 1}, false, 64, 48},
    {"LargestValuesLastWithSizeZero", {kMax, 1, kMax, 1, kMax, 1, kMax, 1}, true, 64, 48},
    {"LargestOffsetsOfAPart", {32, 1, 24, 1, kMax, 1, kMin, 1}, false, 64, 48},
    {"SmallestOffsets", {32, 1, 24, 1, kMin, 1, kMin, 1}, true, 64, 48},
    {"HugeSizeOverHugeDenominator", {kMax, kMax, kMax, kMax, kMax, kMax, kMin, kMax}, false, 1, 1},
    {"NegativeDenominators", {32, -1, 24, 1, 0, 1, 0, 1}, false, 64, 48},
    {"ZeroDenominators", {32, 1, 24, 0, 0, 1, 0, 1}, false, 64, 48},
    {"NegativeSize", {-32, 1, 24, 1, 0, 1, 0, 1}, false, 64, 48},
    {"NearlyEmpty", {1, 3, 1, 3, 0, 1, 0, 1}, false, 64, 48},
};

void PrintTo(const ApertureCase& c, std::ostream* os) { *os << c.name; }

class ApertureTest : public ::testing::TestWithParam<ApertureCase> {};

TEST_P(ApertureTest, IsUsedOnlyWhenItLiesInThePicture) {
  const ApertureCase& c = GetParam();
  TempDir dir;
  const std::string made = dir.File("made.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v mjpeg", made));
  auto movie = test::MovieFile::Load(made);
  ASSERT_TRUE(movie);
  test::Box* entry = movie->VideoSampleEntry();
  ASSERT_TRUE(entry);
  entry->children.push_back(test::CleanApertureBox(c.clap));
  std::vector<uint8_t> bytes = movie->Bytes();
  if (c.lastWithSizeZero) {
    // The clap box ends its sample entry: size 0 says the same.
    size_t at = bytes.size() - 8;
    while (at > 0 && test::GetU32(&bytes[at + 4]) != Type("clap")) --at;
    ASSERT_EQ(test::GetU32(&bytes[at]), 40u);
    for (int i = 0; i < 4; ++i) bytes[at + i] = 0;
  }
  const std::string path = dir.File("clap.mov");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader) << status;
  EXPECT_EQ(reader->Info().width, c.width);
  EXPECT_EQ(reader->Info().height, c.height);
  Memory memory;
  PixelBuffer out;
  ASSERT_EQ(reader->ReadFrame(2, 0, memory.Allocator(), &out), 0);
  EXPECT_EQ(out.width(), c.width);
  EXPECT_EQ(out.height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(Boxes, ApertureTest, ::testing::ValuesIn(kApertures),
                         [](const auto& info) { return std::string(info.param.name); });

// Edit lists whose times and durations add up past the 64-bit range: the
// times that come out are clamped, never wrapped round to negative ones.
TEST(DamagedEditList, TimesNeverWrapRound) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max() / 2 + 1;
  const struct {
    const char* name;
    std::vector<EditEntry> edits;
    size_t shown;  // samples the edits show
  } cases[] = {
      {"EmptyEditsPastTheRange", {{kBig, -1, 0x10000}, {kBig, -1, 0x10000}, {100, 0, 0x10000}}, 4},
      {"SegmentsPastTheRange", {{kBig, 0, 0x10000}, {kBig, 0, 0x10000}, {kBig, 0, 0x10000}}, 4},
      {"MediaTimeAtTheEndOfTheRange", {{0, std::numeric_limits<int64_t>::max() - 1, 0x10000}}, 0},
      {"NegativeDurations", {{-kBig, -1, 0x10000}, {-5, 0, 0x10000}}, 4},
  };
  TrackBoxes track;
  track.mediaTimeScale = 600;
  track.durations.assign(4, 20);
  track.sampleCount = 4;
  for (const auto& c : cases) {
    track.edits = c.edits;
    int64_t end = -1;
    const std::vector<DisplayedSample> shown = DisplayOrder(track, 600, &end);
    EXPECT_EQ(shown.size(), c.shown) << c.name;
    for (const DisplayedSample& s : shown) EXPECT_GE(s.movieTime, 0) << c.name;
    EXPECT_GE(end, 0) << c.name;
  }
}

// Counts that promise more entries than the box holds, or more samples than
// any movie has, are not believed.
TEST(DamagedSampleTables, HugeCountsAreBounded) {
  TempDir dir;
  const std::string made = dir.File("made.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v mjpeg", made));
  auto movie = test::MovieFile::Load(made);
  ASSERT_TRUE(movie);
  test::Box* stbl = movie->SampleTable();
  ASSERT_TRUE(stbl);
  // One run of 2^32 - 1 samples, then entry counts far past the box's end.
  std::vector<uint8_t> stts = test::FullBoxHead(1);
  test::PutU32(stts, 0xFFFFFFFF);
  test::PutU32(stts, 1);
  stbl->Child(Type("stts"))->head = stts;
  std::vector<uint8_t> stss = test::FullBoxHead(0xFFFFFFFF);
  test::PutU32(stss, 1);
  stbl->children.push_back(test::Leaf(Type("stss"), stss));
  std::vector<uint8_t>& stsz = stbl->Child(Type("stsz"))->head;
  stsz[8] = stsz[9] = stsz[10] = stsz[11] = 0xFF;
  const std::vector<uint8_t> bytes = movie->Bytes();
  auto boxes = ReadMovieBoxes(bytes.data(), bytes.size());
  ASSERT_TRUE(boxes);
  const TrackBoxes* video = nullptr;
  for (const TrackBoxes& t : boxes->tracks)
    if (t.handler == Type("vide")) video = &t;
  ASSERT_TRUE(video);
  EXPECT_LE(video->durations.size(), 10'000'000u);
  EXPECT_EQ(video->syncSamples.size(), 1u);
  EXPECT_LE(video->sampleCount, 10'000'000u);
}

// How many samples a track has comes from its sample size table, 'stsz' or
// the compact 'stz2'; without one the track has no samples, whatever its time
// table says.
TEST(SampleCount, ComesFromEitherSizeTable) {
  TempDir dir;
  const std::string made = dir.File("made.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v mjpeg", made));
  for (const char* form : {"stsz", "stz2", "none"}) {
    auto movie = test::MovieFile::Load(made);
    ASSERT_TRUE(movie);
    test::Box* stbl = movie->SampleTable();
    ASSERT_TRUE(stbl && stbl->Child(Type("stsz")));
    test::Box& stsz = *stbl->Child(Type("stsz"));
    const std::vector<uint8_t> sizes = stsz.head;  // flags, one size or 0, count, sizes
    ASSERT_GE(sizes.size(), 12u);
    const uint32_t count = test::GetU32(&sizes[8]);
    if (std::string(form) == "stz2") {
      // 16-bit sizes: reserved bytes, the field size, the count, the sizes.
      std::vector<uint8_t> p = {0, 0, 0, 0, 0, 0, 0, 16};
      test::PutU32(p, count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = test::GetU32(&sizes[4]) ? test::GetU32(&sizes[4])
                                                      : test::GetU32(&sizes[12 + 4 * i]);
        test::PutU16(p, uint16_t(size));
      }
      stsz = test::Leaf(Type("stz2"), p);
    } else if (std::string(form) == "none") {
      stsz.type = Type("free");
    }
    const std::vector<uint8_t> bytes = movie->Bytes();
    auto boxes = ReadMovieBoxes(bytes.data(), bytes.size());
    ASSERT_TRUE(boxes) << form;
    ASSERT_EQ(boxes->tracks.size(), 1u);
    const uint32_t want = std::string(form) == "none" ? 0 : 3;
    EXPECT_EQ(boxes->tracks[0].sampleCount, want) << form;
    EXPECT_EQ(boxes->tracks[0].durations.size(), want) << form;
  }
}

// The top level of a file: box sizes that the file cannot hold, the 64-bit
// and the to-the-end forms, an empty movie box.
TEST(DamagedTopLevel, TheMovieBoxIsReadOnlyWhenTheFileHoldsIt) {
  TempDir dir;
  const std::string made = dir.File("made.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v mjpeg", made));
  auto movie = test::MovieFile::Load(made);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> moov;
  test::Serialize(*movie->Moov(), moov);
  const std::vector<uint8_t> payload(moov.begin() + 8, moov.end());
  std::vector<uint8_t> ftyp;
  test::Serialize(test::Leaf(Type("ftyp"), {'q', 't', ' ', ' ', 0, 0, 2, 0}), ftyp);
  auto header = [](uint32_t size, uint32_t type) {
    std::vector<uint8_t> h;
    test::PutU32(h, size);
    test::PutU32(h, type);
    return h;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<uint8_t> large = header(1, Type("moov"));
  test::PutU32(large, 0);
  test::PutU32(large, uint32_t(payload.size() + 16));
  std::vector<uint8_t> huge = header(1, Type("moov"));
  test::PutU32(huge, 0xFFFFFFFF);
  test::PutU32(huge, 0xFFFFFFF0);
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    bool read;
  } cases[] = {
      {"AsWritten", join({ftyp, moov}), true},
      {"SizeZeroRunsToTheEnd", join({ftyp, header(0, Type("moov")), payload}), true},
      {"SixtyFourBitSize", join({ftyp, large, payload}), true},
      {"AfterAnEmptyBoxToTheEnd", join({ftyp, header(0, Type("free")), moov}), false},
      {"EmptyMovieBox", join({ftyp, header(8, Type("moov"))}), false},
      {"LargerThanTheFile", join({ftyp, header(uint32_t(moov.size() + 1), Type("moov")), payload}), false},
      {"SixtyFourBitSizeLargerThanTheFile", join({ftyp, huge, payload}), false},
      {"SizeBelowItsHeader", join({ftyp, header(4, Type("moov")), payload}), false},
      {"BehindACutHeader", join({ftyp, {0, 0, 0}, moov}), false},
      {"NothingButHeaders", join({header(8, Type("free")), header(8, Type("mdat"))}), false},
  };
  for (const auto& c : cases) {
    const auto boxes = ReadMovieBoxes(c.file.data(), c.file.size());
    EXPECT_EQ(boxes.has_value(), c.read) << c.name;
    if (boxes) {
      EXPECT_EQ(boxes->tracks.size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace mh::media
