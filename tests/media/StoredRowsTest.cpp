// Uncompressed movies delivered in their own layout are read from the file
// without the decoder, and give exactly the bytes the decoder and the
// converter give: row strides, partial 'v210' groups, row padding and bits the
// decoder ignores included.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "media/FrameMemory.h"
#include "media/MediaTestSupport.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/read/StoredRows.h"

namespace mh::media {
namespace {

using test::C;
using test::DecodeAll;
using test::HoldsReference;
using test::Memory;
using test::Ffmpeg;
using test::TempDir;

// Where each video sample lies in the file, as libavformat indexes it.
std::vector<std::pair<int64_t, int>> SamplePlaces(const std::string& path) {
  // An empty list means the file could not be opened or probed. Otherwise each pair holds a
  // sample's byte offset in the file and its size, in index order.
  std::vector<std::pair<int64_t, int>> places;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return places;
  FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return places;
  AVStream* st = fmt->streams[0];
  for (int i = 0; i < avformat_index_get_entries_count(st); ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    places.emplace_back(e->pos, e->size);
  }
  return places;
}

// One movie to make and read back. The delivered layout is a four-character code, or a plain bit
// depth such as 24 or 32 for raw RGB. The name becomes the test's suffix, so it keeps to letters
// and digits.
struct StoredCase {
  const char* name;
  int width;
  const char* encode;
  uint32_t delivered;
  // Bits set in every 32-bit word of each stored sample before reading: bits
  // the decoder ignores, which must not reach the frame either.
  uint32_t strayBits;
};

// v210 packs six pixels into 16 bytes, so the width decides how the last group ends: 96 is 16
// whole groups, 62 is 10 groups and 2 pixels, 64 is 10 groups and 4. Its three 10-bit values fill
// the low 30 bits of a word, which leaves the top two for 0xC0000000; v410 leaves the lowest two,
// 0x00000003.
const StoredCase kStoredCases[] = {
    {"V210WholeGroups", 96, "-c:v v210", C("v210"), 0},
    {"V210TwoLeft", 62, "-c:v v210", C("v210"), 0},
    {"V210FourLeft", 64, "-c:v v210", C("v210"), 0},
    {"V210StrayTopBits", 64, "-c:v v210", C("v210"), 0xC0000000u},
    {"V410", 62, "-c:v v410 -pix_fmt yuv444p10le", C("v410"), 0},
    {"V410StrayLowBits", 62, "-c:v v410 -pix_fmt yuv444p10le", C("v410"), 0x00000003u},
    {"V308RowsShorterThanDelivered", 62, "-c:v v308", C("v308"), 0},
    {"V408", 62, "-c:v v408 -pix_fmt yuva444p", C("v408"), 0},
    {"TwoVuyRowsShorterThanDelivered", 62, "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy",
     C("2vuy"), 0},
    {"TwoVuy", 64, "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy", C("2vuy"), 0},
    {"RawRgbUnpaddedRows", 62, "-c:v rawvideo -pix_fmt rgb24", 24, 0},
    {"RawArgb", 62, "-c:v rawvideo -pix_fmt argb", 32, 0},
};

class StoredRowsTest : public ::testing::TestWithParam<StoredCase> {};

// Pixels alone would match whichever way a frame was read, so the reader's counters at the end are
// what tells that the decoder was passed by.
TEST_P(StoredRowsTest, EveryFrameIsReadWithoutTheDecoderAndIsTheDecodedFrame) {
  const StoredCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("u.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(c.width) +
                         "x18:rate=25 -frames:v 6 " + c.encode,
                     path));
  // The samples are changed before the reference is decoded and before the reader opens the file,
  // so both see the stray bits. Rows copied without clearing them would differ from the reference.
  if (c.strayBits) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [pos, size] : SamplePlaces(path)) {
      std::vector<char> bytes(size_t(size), 0);
      file.seekg(pos);
      ASSERT_TRUE(file.read(bytes.data(), size));
      // Only whole words are changed; a tail of fewer than four bytes stays as it was.
      for (int i = 0; i + 4 <= size; i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + i, 4);
        w |= c.strayBits;
        std::memcpy(bytes.data() + i, &w, 4);
      }
      // The read left the position past the sample. Seeking back puts the write over the same
      // bytes, and a file stream needs a seek between a read and a write in any case.
      file.seekp(pos);
      ASSERT_TRUE(file.write(bytes.data(), size));
    }
  }
  std::vector<FramePtr> reference = DecodeAll(path);
  ASSERT_EQ(reference.size(), 6u);
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader) << status;
  const ConversionParams params = ConversionFor(reader->Info());
  // Two frames in order, a jump ahead to the last of the six, then a step back: none of these may
  // count as a seek.
  for (int n : {0, 1, 5, 2}) {
    Memory got;
    PixelBuffer out;
    ASSERT_EQ(reader->ReadFrame(n, c.delivered, got.Allocator(), &out), 0) << n;
    ASSERT_EQ(out.bytesPerRow(), BytesPerRowFor(c.delivered, c.width));
    EXPECT_TRUE(
        HoldsReference(got, *reference[size_t(n)], c.delivered, params, out.bytesPerRow()))
        << "frame " << n;
  }
  EXPECT_EQ(reader->Counts().decodedFrames, 0) << "no frame went through the decoder";
  EXPECT_EQ(reader->Counts().seeks, 0);
}

INSTANTIATE_TEST_SUITE_P(Movies, StoredRowsTest, ::testing::ValuesIn(kStoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Asked for another layout, an uncompressed movie is decoded and converted.
TEST(StoredRowsOtherLayout, GoesThroughTheDecoder) {
  TempDir dir;
  const std::string path = dir.File("v.mov");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x18:rate=25 -frames:v 3 -c:v v210", path));
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  ASSERT_TRUE(reader);
  Memory got;
  PixelBuffer out;
  // The source is v210 and the request 2vuy, so the stored rows cannot serve as they are. The
  // check below fixes no exact count, only that the decoder was used.
  ASSERT_EQ(reader->ReadFrame(1, C("2vuy"), got.Allocator(), &out), 0);
  EXPECT_GT(reader->Counts().decodedFrames, 0);
}

// Which samples are plain copies of the delivered rows: those of exactly the
// size the decoder reads them at, and no others.
TEST(StoredRowsFor, OnlySamplesTheDecoderReadsAsPlainRows) {
  // The size is that of the whole sample. The stride is the distance from one stored row to the
  // next, padding included, and rowBytes is the part of it to be delivered.
  struct Case {
    const char* name;
    AVCodecID codec;
    uint32_t tag;  // as libavformat stores it (little-endian)
    AVPixelFormat decoded;
    int width, height;
    uint32_t delivered;
    int64_t size;
    int64_t stride;  // 0: not a plain copy
    int rowBytes;
  };
  constexpr uint32_t kV210 = MKTAG('v', '2', '1', '0');
  constexpr uint32_t kRaw = MKTAG('r', 'a', 'w', ' ');
  constexpr uint32_t k2vuy = MKTAG('2', 'v', 'u', 'y');
  // The v210 sizes come from rows padded to 48 pixels, 128 bytes each: 1920 pixels are 40 such
  // blocks, 5120 bytes; 1280 need 27 blocks, 3456 bytes, of which 214 groups of 16 bytes, 3424,
  // hold pixels. At 1272 wide, padding to 24 pixels gives 3392 bytes where 48 gives 3456, so that
  // sample is refused. Raw 24-bit rows of 62 pixels take 186 bytes, or 188 when padded to a
  // multiple of 4; 192 fits neither.
  const Case cases[] = {
      {"v210 1080p", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1920, 1080, C("v210"),
       5120 * 1080, 5120, 5120},
      {"v210 rows padded to 48 pixels", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1280, 720,
       C("v210"), 3456 * 720, 3456, 3424},
      {"v210 one byte short", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1920, 1080,
       C("v210"), 5120 * 1080 - 1, 0, 0},
      {"v210 one byte over", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1920, 1080,
       C("v210"), 5120 * 1080 + 1, 0, 0},
      {"v210 rows padded to 24 pixels", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1272,
       720, C("v210"), 3392 * 720, 0, 0},
      {"v210 under another tag", AV_CODEC_ID_V210, MKTAG('C', '2', '1', '0'),
       AV_PIX_FMT_YUV422P10LE, 1920, 1080, C("v210"), 5120 * 1080, 0, 0},
      {"v210 odd width", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 63, 4, C("v210"),
       256 * 4, 0, 0},
      {"v210 asked as 2vuy", AV_CODEC_ID_V210, kV210, AV_PIX_FMT_YUV422P10LE, 1920, 1080,
       C("2vuy"), 5120 * 1080, 0, 0},
      {"v410", AV_CODEC_ID_V410, 0, AV_PIX_FMT_YUV444P10LE, 62, 4, C("v410"), 62 * 4 * 4, 248,
       248},
      {"v410 short", AV_CODEC_ID_V410, 0, AV_PIX_FMT_YUV444P10LE, 62, 4, C("v410"), 62 * 4 * 4 - 4,
       0, 0},
      {"v308", AV_CODEC_ID_V308, 0, AV_PIX_FMT_YUV444P, 62, 4, C("v308"), 62 * 3 * 4, 186, 186},
      {"2vuy", AV_CODEC_ID_RAWVIDEO, k2vuy, AV_PIX_FMT_UYVY422, 62, 4, C("2vuy"), 124 * 4, 124,
       124},
      {"2vuy with padded rows", AV_CODEC_ID_RAWVIDEO, k2vuy, AV_PIX_FMT_UYVY422, 62, 4, C("2vuy"),
       128 * 4, 0, 0},
      {"2vuy odd width", AV_CODEC_ID_RAWVIDEO, k2vuy, AV_PIX_FMT_UYVY422, 61, 4, C("2vuy"),
       124 * 4, 0, 0},
      {"yuv2 inverts chroma", AV_CODEC_ID_RAWVIDEO, MKTAG('y', 'u', 'v', '2'), AV_PIX_FMT_UYVY422,
       62, 4, C("2vuy"), 124 * 4, 0, 0},
      {"raw 24-bit rows", AV_CODEC_ID_RAWVIDEO, kRaw, AV_PIX_FMT_RGB24, 62, 4, 24, 186 * 4, 186,
       186},
      {"raw 24-bit rows padded to 4 bytes", AV_CODEC_ID_RAWVIDEO, kRaw, AV_PIX_FMT_RGB24, 62, 4,
       24, 188 * 4, 188, 186},
      {"raw 24-bit, padding the decoder does not infer", AV_CODEC_ID_RAWVIDEO, kRaw,
       AV_PIX_FMT_RGB24, 62, 4, 24, 192 * 4, 0, 0},
      {"raw 24-bit asked as BGRA", AV_CODEC_ID_RAWVIDEO, kRaw, AV_PIX_FMT_RGB24, 62, 4,
       C("BGRA"), 186 * 4, 0, 0},
      {"compressed", AV_CODEC_ID_PRORES, MKTAG('a', 'p', 'c', 'h'), AV_PIX_FMT_YUV422P10LE, 1920,
       1080, C("v210"), 5120 * 1080, 0, 0},
  };
  for (const Case& c : cases) {
    AVCodecParameters par{};
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.codec_id = c.codec;
    par.codec_tag = c.tag;
    par.format = c.decoded;
    par.width = c.width;
    par.height = c.height;
    const std::optional<StoredRows> rows = StoredRowsFor(par, c.delivered, c.size);
    // A refused case ends here, because the checks below dereference the result.
    if (c.stride == 0) {
      EXPECT_FALSE(rows) << c.name;
      continue;
    }
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(rows->stride, c.stride) << c.name;
    EXPECT_EQ(rows->rowBytes, c.rowBytes) << c.name;
  }
  // A flip marker at the end of the extradata.
  AVCodecParameters par{};
  // These are the values of the accepted "raw 24-bit rows" case, and the zeroed codec_type is
  // already AVMEDIA_TYPE_VIDEO, so only the extradata can cause the refusal.
  par.codec_id = AV_CODEC_ID_RAWVIDEO;
  par.codec_tag = kRaw;
  par.format = AV_PIX_FMT_RGB24;
  par.width = 62;
  par.height = 4;
  uint8_t marker[] = "BottomUp";
  par.extradata = marker;
  // The size is 9, as sizeof counts the closing zero byte too. The parameters only borrow the
  // local array.
  par.extradata_size = sizeof marker;
  EXPECT_FALSE(StoredRowsFor(par, 24, 186 * 4)) << "rows stored bottom up";
}

}  // namespace
}  // namespace mh::media
