// A movie being written is a fragmented movie behind a placeholder; finishing
// turns it into an ordinary one without moving a byte of its media. What a
// writer that dies at any moment leaves must read as the frames of every
// whole fragment, and a finish cut short as the fragmented movie.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "media/FrameMemory.h"
#include "media/MediaTestSupport.h"
#include "platform/media/FFmpegCompat.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/write/MovieWriter.h"

namespace mh::media {
namespace {

using test::C;
using test::Memory;
using test::ShellQuote;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 32, kHeight = 16, kFrames = 9;
constexpr int kRowBytes = kWidth * 2;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Frame n of the movie, in '2vuy': stored as it is, so it reads back exactly.
Bytes Picture(int n) {
  Bytes b(size_t(kRowBytes) * kHeight);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(16 + (i * 7 + size_t(n) * 29) % 220);
  return b;
}

uint32_t U32(const Bytes& b, size_t o) {
  return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
}

struct TopBox {
  uint32_t type;
  uint64_t offset, size;
};

// The top-level boxes, read here on their own; a box cut off ends the list.
std::vector<TopBox> TopLevel(const Bytes& b) {
  std::vector<TopBox> boxes;
  for (uint64_t o = 0; o + 8 <= b.size();) {
    uint64_t size = U32(b, o);
    if (size == 1) size = uint64_t(U32(b, o + 8)) << 32 | U32(b, o + 12);
    if (size < 8 || size > b.size() - o) break;
    boxes.push_back({U32(b, o + 4), o, size});
    o += size;
  }
  return boxes;
}

int PacketsByFfprobe(const std::string& path) {
  const std::string cmd = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                          "stream=nb_read_packets -of csv=p=0 " + ShellQuote(path);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  int n = -1;
  if (std::fscanf(pipe, "%d", &n) != 1) n = -1;
  return ::pclose(pipe) == 0 ? n : -1;
}

// '2vuy' at 25 frames a second, frames of 100 units.
WriterSettings Settings() {
  WriterSettings s;
  s.codec = FourCC("2vuy");
  s.width = kWidth;
  s.height = kHeight;
  s.frameRate = 25;
  s.timeScale = 2500;
  return s;
}

class HybridMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("m.mov");
    std::unique_ptr<MovieWriter> writer;
    ASSERT_EQ(MovieWriter::Create(path_, Settings(), &writer), 0);
    for (int n = 0; n < kFrames; ++n) {
      Bytes picture = Picture(n);
      const PixelBuffer frame(kWidth, kHeight, kRowBytes, C("2vuy"), picture.data());
      ASSERT_EQ(writer->WriteFrame(frame, {n * 100, 100}, {}, 0), 0);
      ASSERT_EQ(writer->CompletePending(), 0);
      // What a writer killed now leaves.
      written_.push_back(ReadAll(path_));
    }
    ASSERT_EQ(writer->Finish(), 0);
    finished_ = ReadAll(path_);
  }

  // Opens `bytes` as a movie and checks it holds exactly the first `frames`
  // frames, every one of them read back as written.
  void ExpectFrames(const Bytes& bytes, int frames, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string path = dir_.File("cut.mov");
    WriteAll(path, bytes);
    int status = 0;
    auto reader = MovieReader::Open(path, &status);
    ASSERT_TRUE(reader) << status;
    const MovieInfo& info = reader->Info();
    ASSERT_EQ(int(info.frameTimes.size()), frames);
    for (int n = 0; n < frames; ++n) EXPECT_EQ(info.frameTimes[size_t(n)], n * 100);
    if (frames) {
      EXPECT_EQ(info.endTime, frames * 100);
    }
    // Backwards, so that each read is a jump.
    for (int n = frames - 1; n >= 0; --n) {
      Memory got;
      PixelBuffer out;
      ASSERT_EQ(reader->ReadFrame(n, C("2vuy"), got.Allocator(), &out), 0) << n;
      ASSERT_EQ(out.bytesPerRow(), kRowBytes);
      EXPECT_EQ(got.Rows(), Picture(n)) << "frame " << n;
    }
  }

  TempDir dir_;
  std::string path_;
  std::vector<Bytes> written_;  // the file after each frame
  Bytes finished_;
};

TEST_F(HybridMovieTest, WhileWrittenTheFileIsAFragmentedMovieOfEveryFrameSoFar) {
  for (int n = 0; n < kFrames; ++n) {
    ExpectFrames(written_[size_t(n)], n + 1, "after frame " + std::to_string(n));
    const std::string path = dir_.File("so-far.mov");
    WriteAll(path, written_[size_t(n)]);
    EXPECT_EQ(PacketsByFfprobe(path), n + 1);
    // Each frame only appends: what was written before stays as it was.
    if (n > 0) {
      const Bytes& before = written_[size_t(n - 1)];
      EXPECT_TRUE(std::equal(before.begin(), before.end(), written_[size_t(n)].begin()));
    }
  }
}

TEST_F(HybridMovieTest, EveryCutOfTheUnfinishedMovieReadsTheFramesOfItsWholeFragments) {
  const Bytes& all = written_.back();
  const std::vector<TopBox> boxes = TopLevel(all);
  // ftyp, the two free boxes of the placeholder, moov, the room for movie
  // boxes to come, then moof + mdat a frame.
  ASSERT_EQ(boxes.size(), 5u + 2 * kFrames);
  EXPECT_EQ(boxes[0].type, FourCC("ftyp"));
  EXPECT_EQ(boxes[1].type, FourCC("free"));
  EXPECT_EQ(boxes[3].type, FourCC("moov"));
  EXPECT_EQ(boxes[4].type, FourCC("free"));
  const uint64_t movieEnd = boxes[3].offset + boxes[3].size;
  std::vector<uint64_t> cuts;
  for (const TopBox& b : boxes)
    for (int64_t d = -2; d <= 2; ++d) cuts.push_back(uint64_t(int64_t(b.offset + b.size) + d));
  std::mt19937 random(17);
  for (int i = 0; i < 60; ++i) cuts.push_back(movieEnd + random() % (all.size() - movieEnd));
  for (uint64_t cut : cuts) {
    if (cut < movieEnd || cut > all.size()) continue;
    int whole = 0;
    Bytes left(all.begin(), all.begin() + std::ptrdiff_t(cut));
    for (size_t i = 5; i + 1 < boxes.size(); i += 2) {
      const TopBox& moof = boxes[i];
      const TopBox& mdat = boxes[i + 1];
      ASSERT_EQ(moof.type, FourCC("moof"));
      if (mdat.offset + mdat.size <= cut) {
        ++whole;
      } else if (cut >= moof.offset + 8) {
        // The fragment the writer was writing: its box is marked only once
        // all of it is in the file.
        std::memcpy(left.data() + moof.offset + 4, "free", 4);
      }
    }
    ExpectFrames(left, whole, "cut at " + std::to_string(cut));
  }
}

TEST_F(HybridMovieTest, FinishingAppendsOneMovieBoxAndTurnsThePlaceholderIntoTheMediaData) {
  const Bytes& before = written_.back();
  const std::vector<TopBox> boxes = TopLevel(finished_);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, FourCC("ftyp"));
  EXPECT_EQ(boxes[1].type, FourCC("mdat"));
  EXPECT_EQ(boxes[1].offset + boxes[1].size, before.size());
  EXPECT_EQ(boxes[2].type, FourCC("moov"));
  // Not one byte of the fragments moved: only the placeholder changed.
  ASSERT_GT(finished_.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (i < boxes[1].offset || i >= boxes[1].offset + 16) {
      ASSERT_EQ(finished_[i], before[i]) << i;
    }
  }
  const auto movie = ReadMovieBoxes(finished_.data(), finished_.size());
  ASSERT_TRUE(movie);
  EXPECT_FALSE(movie->fragmented);
  ASSERT_EQ(movie->tracks.size(), 1u);
  EXPECT_EQ(movie->tracks[0].sampleCount, uint32_t(kFrames));
  EXPECT_EQ(movie->tracks[0].mediaDuration, uint64_t(kFrames) * 100);
  ExpectFrames(finished_, kFrames, "finished");
  EXPECT_EQ(PacketsByFfprobe(path_), kFrames);
}

TEST_F(HybridMovieTest, AFinishCutShortReadsAsTheFragmentedMovie) {
  const Bytes& before = written_.back();
  const uint64_t placeholder = TopLevel(finished_)[1].offset;
  // The complete movie box appended, in part or whole, and the placeholder
  // not turned yet.
  for (uint64_t extra : {uint64_t(1), uint64_t(8), uint64_t(100),
                         uint64_t(finished_.size() - before.size())}) {
    Bytes state(finished_.begin(), finished_.begin() + std::ptrdiff_t(before.size() + extra));
    std::copy(before.begin() + std::ptrdiff_t(placeholder),
              before.begin() + std::ptrdiff_t(placeholder + 16),
              state.begin() + std::ptrdiff_t(placeholder));
    ExpectFrames(state, kFrames, "appended " + std::to_string(extra));
    const std::string path = dir_.File("short.mov");
    WriteAll(path, state);
    EXPECT_EQ(PacketsByFfprobe(path), kFrames);
  }
}

// A file that stops growing in the middle of a fragment (a file size limit
// here, a full disk alike): what of the fragment got out is padding, not a
// movie fragment box cut short, and finishing makes a movie of the frames
// before it.
TEST_F(HybridMovieTest, AFragmentCutOffByAFullFileIsPaddingAndTheFramesBeforeItAMovie) {
  const std::vector<TopBox> boxes = TopLevel(written_.back());
  for (int cutFragment : {0, 2}) {
    SCOPED_TRACE("cut in fragment " + std::to_string(cutFragment));
    const TopBox& moof = boxes[5 + 2 * size_t(cutFragment)];
    ASSERT_EQ(moof.type, FourCC("moof"));
    const std::string path = dir_.File("full-" + std::to_string(cutFragment) + ".mov");
    std::unique_ptr<MovieWriter> writer;
    ASSERT_EQ(MovieWriter::Create(path, Settings(), &writer), 0);
    void (*before)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = moof.offset + 50;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int failedAt = -1;
    for (int n = 0; n < kFrames && failedAt < 0; ++n) {
      Bytes picture = Picture(n);
      const PixelBuffer frame(kWidth, kHeight, kRowBytes, C("2vuy"), picture.data());
      if (writer->WriteFrame(frame, {n * 100, 100}, {}, 0) < 0 || writer->CompletePending() < 0)
        failedAt = n;
    }
    const Bytes left = ReadAll(path);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, before);
    EXPECT_EQ(failedAt, cutFragment);
    ASSERT_EQ(left.size(), moof.offset + 50);
    EXPECT_EQ(U32(left, moof.offset + 4), FourCC("free"));
    ExpectFrames(left, cutFragment, "cut off");
    EXPECT_EQ(writer->Finish(), AVERROR(EFBIG));
    ExpectFrames(ReadAll(path), cutFragment, "finished");
    EXPECT_EQ(TopLevel(ReadAll(path))[1].type, FourCC("mdat"));
  }
}

}  // namespace
}  // namespace mh::media
