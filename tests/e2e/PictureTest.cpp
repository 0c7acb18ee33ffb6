// What a host must know to show a phone's movie upright and in its colours:
// gtpd reports what the movie says of its picture, and uprt delivers frames
// turned as the movie says, checked frame by frame against the ffmpeg
// command's own turn of the same movie.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "client/Client.h"
#include "e2e/DisplayMatrix.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "media/BoxTree.h"
#include "platform/surface/Surface.h"

namespace mh::testing {
namespace {

using client::Client;

struct Turn {
  const char* name;
  int32_t a, b, c, d;
  int rotation;  // what gtpd must say
};
void PrintTo(const Turn& t, std::ostream* os) { *os << t.name; }

constexpr int32_t k1 = 0x10000;
const Turn kTurns[] = {
    {"QuarterClockwise", 0, k1, -k1, 0, 90},  // a phone held upright
    {"Half", -k1, 0, 0, -k1, 180},
    {"QuarterCounterclockwise", 0, -k1, k1, 0, 270},
};

class UprightTest : public ::testing::TestWithParam<Turn> {
 protected:
  static constexpr int kWidth = 96, kHeight = 64, kFrames = 12;
  void SetUp() override {
    const std::string made = dir_.File("made.mov");
    auto args = TestPicture(kWidth, kHeight, 25, kFrames);
    args.insert(args.end(), {"-c:v", "libx264", "-bf", "2", "-g", "6", "-pix_fmt", "yuv420p"});
    ASSERT_TRUE(MakeMovie(made, args));
    const Turn& t = GetParam();
    path_ = dir_.File("turned.mov");
    ASSERT_TRUE(SetDisplayMatrix(made, path_, t.a, t.b, t.c, t.d, kWidth, kHeight));
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY));
  }
  TempDir dir_;
  std::string path_;
  Client helper_;
};

TEST_P(UprightTest, RotationIsReportedAndFramesComeTurnedOnlyWhenAsked) {
  const Turn& t = GetParam();
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  // Off by default: the stored size, the stored pixels.
  EXPECT_EQ((*opened)->width, kWidth);
  EXPECT_EQ((*opened)->height, kHeight);
  auto picture = helper_.GetPicture();
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_TRUE(picture->has_value());
  EXPECT_EQ((*picture)->rotation, t.rotation);
  EXPECT_FALSE((*picture)->flip);
  auto read = helper_.ReadFrame(0);
  ASSERT_TRUE(read && read->surfaceId);
  EXPECT_EQ(Client::MapSurface(*read->surfaceId)->width(), uint32_t(kWidth));

  ASSERT_TRUE(helper_.SetUpright(true));
  opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  const bool quarter = t.rotation != 180;
  EXPECT_EQ((*opened)->width, quarter ? kHeight : kWidth);
  EXPECT_EQ((*opened)->height, quarter ? kWidth : kHeight);
  auto meta = helper_.GetMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->width, (*opened)->width);
  EXPECT_EQ(meta->height, (*opened)->height);
}

// Every frame, upright, is the ffmpeg command's own turn of the decoded frame
// (its autorotation moves samples exactly), laid out as the helper lays it.
TEST_P(UprightTest, EveryUprightFrameIsTheFfmpegCommandsTurn) {
  const std::string raw = dir_.File("turned.yuv");
  ASSERT_TRUE(RunQuietly({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", path_, "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", raw}));
  const bool quarter = GetParam().rotation != 180;
  const int w = quarter ? kHeight : kWidth, h = quarter ? kWidth : kHeight;
  std::ifstream in(raw, std::ios::binary);
  const size_t frameBytes = size_t(w) * h * 3 / 2;

  media::ReadOptions upright;
  upright.upright = true;
  int status = 0;
  auto reader = media::MovieReader::Open(path_, &status, upright);
  ASSERT_TRUE(reader);
  const media::ConversionParams params = media::ConversionFor(reader->Info());
  const uint32_t format = reader->PreferredFormat();
  const int bytesPerRow = media::BytesPerRowFor(format, w);

  ASSERT_TRUE(helper_.SetUpright(true));
  auto opened = helper_.OpenRead(path_);
  ASSERT_TRUE(opened && opened->has_value());
  media::FrameConverter converter;
  std::vector<std::vector<uint8_t>> want;
  for (int n = 0; n < kFrames; ++n) {
    std::vector<uint8_t> yuv(frameBytes);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(yuv.data()), std::streamsize(frameBytes)));
    media::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    frame->color_range = AVCOL_RANGE_MPEG;
    // The command's raw frames do not say where the turned chroma sits: a
    // quarter turn puts the stream's left-sited chroma on the top (clockwise)
    // or bottom rows of each pair, where the helper interpolates from.
    const int rotation = GetParam().rotation;
    frame->chroma_location = rotation == 90    ? AVCHROMA_LOC_TOP
                             : rotation == 270 ? AVCHROMA_LOC_BOTTOM
                                               : AVCHROMA_LOC_LEFT;
    ASSERT_GE(av_image_fill_arrays(frame->data, frame->linesize, yuv.data(), AV_PIX_FMT_YUV420P, w,
                                   h, 1),
              0);
    std::vector<uint8_t> bytes(size_t(bytesPerRow) * h + media::kBufferTailSlack);
    ASSERT_EQ(converter.Convert(*frame, format, params, bytes.data(), bytesPerRow), 0);
    bytes.resize(size_t(bytesPerRow) * h);
    want.push_back(std::move(bytes));
  }
  // The turn is not the stored picture (the ffmpeg command did turn it).
  const ReferenceMovie stored = DecodeSequentially(path_, format);
  ASSERT_EQ(stored.frames.size(), size_t(kFrames));
  EXPECT_FALSE(stored.frames[0] == want[0]);
  // Reading on, backwards (every read a step back), and jumps.
  std::vector<int> order;
  for (int n = 0; n < kFrames; ++n) order.push_back(n);
  for (int n = kFrames - 1; n >= 0; --n) order.push_back(n);
  for (int n : {7, 2, 11, 5}) order.push_back(n);
  for (int n : order) {
    auto read = helper_.ReadFrame(n);
    ASSERT_TRUE(read && read->surfaceId) << "frame " << n;
    auto surface = Client::MapSurface(*read->surfaceId);
    ASSERT_EQ(int(surface->width()), w);
    ASSERT_EQ(int(surface->height()), h);
    ASSERT_EQ(int(surface->bytesPerRow()), bytesPerRow);
    const std::vector<uint8_t> got(surface->data(), surface->data() + surface->dataSize());
    ASSERT_TRUE(got == want[size_t(n)]) << "frame " << n << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, UprightTest, ::testing::ValuesIn(kTurns),
                         [](const auto& info) { return std::string(info.param.name); });

// Colour beyond the three matrices of ofrd: BT.2020 with HLG and with PQ, the
// mastering display and light levels the stream's own messages carry, the
// sample aspect ratio of the container.
TEST(PictureDescription, ColourCodePointsMasteringAndAspect) {
  TempDir dir;
  const std::string hlg = dir.File("hlg.mov"), pq = dir.File("pq.mov"), plain = dir.File("plain.mov");
  auto hlgArgs = TestPicture(64, 48, 25, 3);
  for (const std::string& a :
       Split("-c:v libx265 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 "
             "-colorspace bt2020nc -tag:v hvc1 -x265-params log-level=error:master-display="
             "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400"))
    hlgArgs.push_back(a);
  ASSERT_TRUE(MakeMovie(hlg, hlgArgs));
  auto pqArgs = TestPicture(64, 48, 25, 3);
  for (const std::string& a :
       Split("-vf setsar=4/3 -c:v libx264 -pix_fmt yuv420p -color_primaries bt2020 -color_trc "
             "smpte2084 -colorspace bt2020nc -color_range pc"))
    pqArgs.push_back(a);
  ASSERT_TRUE(MakeMovie(pq, pqArgs));
  auto plainArgs = TestPicture(64, 48, 25, 3);
  plainArgs.insert(plainArgs.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  ASSERT_TRUE(MakeMovie(plain, plainArgs));

  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  auto added = helper.AddedWords();
  ASSERT_TRUE(added) << added.error();
  for (const char* word : {"gtpd", "uprt"})
    EXPECT_NE(std::find(added->begin(), added->end(), client::AddedWord{word, "1.2"}), added->end())
        << word;
  auto none = helper.GetPicture();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value()) << "gtpd good with no movie open";

  ASSERT_TRUE(helper.OpenRead(hlg));
  auto p = helper.GetPicture();
  ASSERT_TRUE(p && p->has_value());
  const client::PictureInfo& h = **p;
  EXPECT_EQ(h.primaries, 9);
  EXPECT_EQ(h.transfer, 18);
  EXPECT_EQ(h.matrix, 9);
  EXPECT_FALSE(h.fullRange);
  ASSERT_TRUE(h.hasMastering);
  // x265 names them G, B, R; the reply red, green, blue.
  EXPECT_EQ(h.displayPrimaries[0][0], 34000);
  EXPECT_EQ(h.displayPrimaries[0][1], 16000);
  EXPECT_EQ(h.displayPrimaries[1][0], 13250);
  EXPECT_EQ(h.displayPrimaries[1][1], 34500);
  EXPECT_EQ(h.displayPrimaries[2][0], 7500);
  EXPECT_EQ(h.displayPrimaries[2][1], 3000);
  EXPECT_EQ(h.whitePoint[0], 15635);
  EXPECT_EQ(h.whitePoint[1], 16450);
  EXPECT_EQ(h.maxLuminance, 10000000);
  EXPECT_EQ(h.minLuminance, 50);
  ASSERT_TRUE(h.hasLightLevel);
  EXPECT_EQ(h.maxContentLight, 1000);
  EXPECT_EQ(h.maxFrameAverageLight, 400);
  // The open reply keeps its meaning: none of its three matrices.
  auto again = helper.OpenRead(hlg);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->colorMatrix, 0);

  ASSERT_TRUE(helper.OpenRead(pq));
  p = helper.GetPicture();
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->transfer, 16);
  EXPECT_EQ((*p)->primaries, 9);
  EXPECT_TRUE((*p)->fullRange);
  EXPECT_EQ((*p)->sarNum, 4);
  EXPECT_EQ((*p)->sarDen, 3);
  EXPECT_FALSE((*p)->hasMastering);
  EXPECT_FALSE((*p)->hasLightLevel);

  ASSERT_TRUE(helper.OpenRead(plain));
  p = helper.GetPicture();
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->rotation, 0);
  EXPECT_EQ((*p)->sarNum, 1);
  EXPECT_EQ((*p)->sarDen, 1);
  EXPECT_EQ((*p)->transfer, 2);
}

}  // namespace
}  // namespace mh::testing
