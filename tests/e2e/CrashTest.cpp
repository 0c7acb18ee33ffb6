// A movie being written survives the helper's death: killed at any moment
// (SIGKILL, as an out-of-memory kill does it), the file opens in libavformat,
// GStreamer, MediaInfo and the helper's own reader, with every frame it was
// answered for read back exactly; a file being finished reads as the
// fragmented movie or as the finished one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "platform/surface/Surface.h"

namespace mh::testing {
namespace {

using client::Client;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 64, kHeight = 32, kRowBytes = kWidth * 2;

// Frame n in '2vuy', which the helper stores as it is: it reads back exactly.
Bytes Picture(int n) {
  Bytes b(size_t(kRowBytes) * kHeight);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(16 + (i * 13 + size_t(n) * 31) % 220);
  return b;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The output of a shell command, or nothing when it fails.
std::optional<std::string> Output(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool Installed(const char* tool) {
  return Output(std::string("command -v ") + tool).has_value();
}

int FfprobePackets(const std::string& path) {
  auto out = Output("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                    "stream=nb_read_packets -of csv=p=0 " + Quote(path));
  return out ? std::atoi(out->c_str()) : -1;
}

// Buffers GStreamer's QuickTime demuxer hands out.
int GstreamerBuffers(const std::string& path) {
  auto out = Output("gst-launch-1.0 -v filesrc location=" + Quote(path) +
                    " ! qtdemux ! fakesink silent=false");
  if (!out) return -1;
  int n = 0;
  for (size_t at = 0; (at = out->find("chain   ***", at)) != std::string::npos; ++at) ++n;
  return n;
}

int MediaInfoFrames(const std::string& path) {
  auto out = Output("mediainfo '--Inform=Video;%FrameCount%' " + Quote(path));
  return out && !out->empty() ? std::atoi(out->c_str()) : -1;
}

enum class Layout { Other, Fragmented, Finished };

// What the top-level boxes say, read here on their own.
Layout LayoutOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Layout::Other;
  std::vector<std::string> types;
  uint8_t h[16];
  long at = 0;
  while (types.size() < 8 && std::fseek(f, at, SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8) {
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    types.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    if (size == 1) {
      if (std::fread(h + 8, 1, 8, f) != 8) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    }
    if (size < 8) break;
    at += long(size);
  }
  std::fclose(f);
  if (types.size() >= 3 && types[0] == "ftyp" && types[1] == "mdat" && types[2] == "moov")
    return Layout::Finished;
  // The placeholder, then the movie box readers take: behind the 'free' boxes
  // of those it replaced.
  if (types.size() >= 4 && types[0] == "ftyp" && types[1] == "free" && types[2] == "free") {
    const auto movie = std::find_if(types.begin() + 3, types.end(),
                                    [](const std::string& t) { return t != "free"; });
    if (movie != types.end() && *movie == "moov") return Layout::Fragmented;
  }
  return Layout::Other;
}

class CrashTest : public ::testing::Test {
 protected:
  // Reads the movie at `path` through a helper of its own and checks that its
  // frames are pictures 0 to count - 1 exactly; the count, or -1.
  int ReadBack(const std::string& path) {
    Client reader;
    if (!reader.Start(MOVIE_HELPER_BINARY)) return -1;
    auto info = reader.OpenRead(path);
    if (!info || !*info) return -1;
    const int count = (*info)->frameCount;
    EXPECT_EQ((*info)->codec, "2vuy");
    // Backwards: every read a jump.
    for (int n = count - 1; n >= 0; --n) {
      auto read = reader.ReadFrame(n);
      if (!read || !read->surfaceId) {
        ADD_FAILURE() << "frame " << n << " of " << count << " not read";
        return -1;
      }
      auto surface = Client::MapSurface(*read->surfaceId);
      if (!surface) return -1;
      const Bytes want = Picture(n);
      bool same = surface->width() == uint32_t(kWidth) && surface->height() == uint32_t(kHeight);
      for (int y = 0; same && y < kHeight; ++y)
        same = std::memcmp(surface->data() + size_t(y) * surface->bytesPerRow(),
                           want.data() + size_t(y) * kRowBytes, kRowBytes) == 0;
      EXPECT_TRUE(same) << "frame " << n;
    }
    reader.Stop();
    return count;
  }

  void TearDown() override {
    if (heldFd >= 0) ::close(heldFd);
  }
  TempDir dir;
  int heldFd = -1;
};

// One write: `frames` frames, then clof. With `killAfter`, SIGKILL that long
// after the start. Returns the frames answered good.
int WriteKilled(const std::string& path, int frames, std::optional<std::chrono::microseconds> killAfter,
                bool* closed, std::chrono::microseconds* took = nullptr) {
  Client writer;
  if (!writer.Start(MOVIE_HELPER_BINARY)) return -1;
  std::vector<std::shared_ptr<Surface>> surfaces;
  for (int n = 0; n < frames; ++n) {
    surfaces.push_back(Client::CreateSurface(kWidth, kHeight, kRowBytes, Code("2vuy")));
    const Bytes p = Picture(n);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(surfaces.back()->data() + size_t(y) * surfaces.back()->bytesPerRow(),
                  p.data() + size_t(y) * kRowBytes, kRowBytes);
  }
  std::thread killer;
  int good = 0;
  *closed = false;
  // The clock runs from the movie's creation: a kill before it leaves no movie.
  auto opened = writer.OpenWrite(path, kWidth, kHeight, 25, "2vuy", 0, 0);
  const auto start = Clock::now();
  if (killAfter)
    killer = std::thread([&writer, wait = *killAfter] {
      std::this_thread::sleep_for(wait);
      writer.process().Kill(SIGKILL);
    });
  if (opened && opened->ok) {
    for (int n = 0; n < frames; ++n) {
      auto written = writer.WriteFrame(n, surfaces[size_t(n)]->id());
      if (!written || !written->has_value()) break;
      ++good;
    }
    if (good == frames) *closed = writer.Close() && writer.Version();
  }
  if (took) *took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  if (killer.joinable()) killer.join();
  writer.process().Kill(SIGKILL);
  writer.process().Wait(std::chrono::seconds(10));
  return good;
}

TEST_F(CrashTest, KilledAtRandomMomentsTheMovieHoldsEveryFrameAnsweredFor) {
  constexpr int kFramesPerRun = 12, kRounds = 40;
  // How long a whole run takes here, unkilled.
  bool closed = false;
  std::chrono::microseconds whole{};
  ASSERT_EQ(WriteKilled(dir.File("whole.mov"), kFramesPerRun, std::nullopt, &closed, &whole),
            kFramesPerRun);
  ASSERT_TRUE(closed);
  EXPECT_EQ(LayoutOf(dir.File("whole.mov")), Layout::Finished);
  EXPECT_EQ(ReadBack(dir.File("whole.mov")), kFramesPerRun);

  std::mt19937 random(20261219);
  int fragmented = 0, finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Timed again now and then: under a load that changes, kills drawn from
    // an old time would all land before the finish, or all after it.
    if (round > 0 && round % 8 == 0) {
      const std::string again = dir.File("whole-" + std::to_string(round) + ".mov");
      ASSERT_EQ(WriteKilled(again, kFramesPerRun, std::nullopt, &closed, &whole), kFramesPerRun);
      ASSERT_TRUE(closed);
    }
    const std::string folder = dir.File("round-" + std::to_string(round));
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/killed.mov";
    // Over the whole run, the start and the finish included, a little past it.
    const auto after = std::chrono::microseconds(random() % uint64_t(whole.count() * 5 / 4 + 1));
    const int good = WriteKilled(path, kFramesPerRun, after, &closed);
    const Layout layout = LayoutOf(path);
    if (layout == Layout::Other) {
      // Killed before the first frame's fragment: no frame was in it yet.
      EXPECT_LE(good, 1);
      continue;
    }
    const int count = ReadBack(path);
    EXPECT_EQ(FfprobePackets(path), count);
    // The frame answered last may still have been on its way to the file.
    EXPECT_GE(count, good - 1);
    EXPECT_LE(count, kFramesPerRun);
    if (layout == Layout::Finished) {
      ++finished;
      EXPECT_EQ(count, kFramesPerRun);
    } else {
      ++fragmented;
    }
    // Nothing but the movie is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
  }
  EXPECT_GT(fragmented, 0);
  EXPECT_GT(finished, 0);
}

TEST_F(CrashTest, OtherReadersOpenTheMovieWhileItIsWrittenAndOnceFinished) {
  Client writer;
  ASSERT_TRUE(writer.Start(MOVIE_HELPER_BINARY));
  const std::string path = dir.File("open.mov");
  auto opened = writer.OpenWrite(path, kWidth, kHeight, 25, "2vuy", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  std::vector<std::shared_ptr<Surface>> surfaces;
  const bool gstreamer = Installed("gst-launch-1.0"), mediaInfo = Installed("mediainfo");
  for (int n = 0; n < 6; ++n) {
    surfaces.push_back(Client::CreateSurface(kWidth, kHeight, kRowBytes, Code("2vuy")));
    const Bytes p = Picture(n);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(surfaces.back()->data() + size_t(y) * surfaces.back()->bytesPerRow(),
                  p.data() + size_t(y) * kRowBytes, kRowBytes);
    auto written = writer.WriteFrame(n, surfaces.back()->id());
    ASSERT_TRUE(written && written->has_value());
    if (n < 3) continue;
    // Frames up to n - 1 are in the file by the time frame n is answered.
    SCOPED_TRACE("while writing, after frame " + std::to_string(n));
    EXPECT_EQ(LayoutOf(path), Layout::Fragmented);
    const int count = ReadBack(path);
    EXPECT_GE(count, n);
    EXPECT_EQ(FfprobePackets(path), count);
    if (gstreamer) {
      EXPECT_EQ(GstreamerBuffers(path), count);
    }
    if (mediaInfo) {
      EXPECT_EQ(MediaInfoFrames(path), count);
    }
  }
  ASSERT_TRUE(writer.Close() && writer.Version());
  EXPECT_EQ(LayoutOf(path), Layout::Finished);
  EXPECT_EQ(ReadBack(path), 6);
  EXPECT_EQ(FfprobePackets(path), 6);
  if (gstreamer) {
    EXPECT_EQ(GstreamerBuffers(path), 6);
  }
  if (mediaInfo) {
    EXPECT_EQ(MediaInfoFrames(path), 6);
  }
  if (!gstreamer || !mediaInfo) GTEST_SKIP() << "GStreamer or MediaInfo is not installed";
}

// Seconds of audio libavformat finds in the file's first audio stream, or -1.
double AudioSeconds(const std::string& path) {
  auto out = Output("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
                    Quote(path));
  return out && !out->empty() && (*out)[0] != 'N' ? std::atof(out->c_str()) : -1;
}

// Audio copied with cpst is in the file once cpst has answered: a helper
// killed then leaves a movie with its sound, copied before the first frame or
// after frames.
TEST_F(CrashTest, AudioCopiedIsInTheFileOnceAnswered) {
  const std::string source = dir.File("sound.mov");
  ASSERT_TRUE(MakeMovie(source, Split("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                                      "sine=r=48000 -t 2 -c:v mjpeg -c:a pcm_s16le")));
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "copied before the first frame" : "copied after frames");
    const std::string path = dir.File(first ? "before.mov" : "after.mov");
    Client writer;
    ASSERT_TRUE(writer.Start(MOVIE_HELPER_BINARY));
    auto opened = writer.OpenWrite(path, kWidth, kHeight, 25, "2vuy", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    auto surface = Client::CreateSurface(kWidth, kHeight, kRowBytes, Code("2vuy"));
    if (first) {
      auto copied = writer.CopyAudio(source, 0, 9);  // 0.4 s
      ASSERT_TRUE(copied && *copied);
    }
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(writer.WriteFrame(n, surface->id()).value().has_value());
    if (!first) {
      auto copied = writer.CopyAudio(source, 0, 9);
      ASSERT_TRUE(copied && *copied);
    }
    writer.process().Kill(SIGKILL);
    writer.process().Wait(std::chrono::seconds(10));
    EXPECT_EQ(LayoutOf(path), Layout::Fragmented);
    EXPECT_NEAR(AudioSeconds(path), 0.4, 1e-6);
    EXPECT_GE(FfprobePackets(path), 5);
    Client reader;
    ASSERT_TRUE(reader.Start(MOVIE_HELPER_BINARY));
    auto info = reader.OpenRead(path);
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->hasAudio);
    EXPECT_GE((*info)->frameCount, 5);
    auto audio = reader.GetAudioInfo();
    ASSERT_TRUE(audio && *audio);
    EXPECT_EQ((*audio)->timeScale, 48000);
    EXPECT_EQ((*audio)->duration, 19200);
    reader.Stop();
  }
}

// The hidden temporaries beside `movie` (the copied audio waiting for the
// movie's end).
std::vector<std::string> TemporariesOf(const std::string& movie) {
  const std::filesystem::path m(movie);
  const std::string prefix = "." + m.filename().string() + ".";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(m.parent_path()))
    if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CrashTest, AudioTemporariesAreUnguessableAndTheNextWriterRemovesThoseOfADeadOne) {
  const std::string source = dir.File("sound.mov");
  ASSERT_TRUE(MakeMovie(source, Split("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                                      "sine=r=48000 -t 1 -c:v mjpeg -c:a pcm_s16le")));
  const std::string path = dir.File("render.mov");
  std::vector<std::string> made;
  for (int run = 0; run < 2; ++run) {
    Client writer;
    ASSERT_TRUE(writer.Start(MOVIE_HELPER_BINARY));
    auto opened = writer.OpenWrite(path, kWidth, kHeight, 25, "2vuy", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    if (run == 1) {
      // The dead writer's temporary went when this one took the movie; one
      // that a live process holds locked, and a link, stay.
      EXPECT_EQ(TemporariesOf(path), (std::vector<std::string>{".render.mov.audio-held.mov",
                                                               ".render.mov.audio-link.mov"}));
    }
    auto copied = writer.CopyAudio(source, 0, 9);
    ASSERT_TRUE(copied && *copied);
    std::vector<std::string> now = TemporariesOf(path);
    std::erase_if(now, [](const std::string& n) { return n.find("held") != n.npos || n.find("link") != n.npos; });
    ASSERT_EQ(now.size(), 1u);
    // ".render.mov.audio-" and sixteen hex digits of chance, not the process id.
    const std::string tag = now[0].substr(18, now[0].size() - 18 - 4);
    EXPECT_EQ(tag.size(), 16u) << now[0];
    EXPECT_EQ(tag.find(std::to_string(writer.process().pid())), std::string::npos);
    made.push_back(now[0]);
    writer.process().Kill(SIGKILL);
    writer.process().Wait(std::chrono::seconds(10));
    if (run == 0) {
      EXPECT_EQ(TemporariesOf(path).size(), 1u);  // left by the dead writer
      const std::string held = dir.File(".render.mov.audio-held.mov");
      heldFd = ::open(held.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(heldFd, 0);
      ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
      std::filesystem::create_symlink(source, dir.File(".render.mov.audio-link.mov"));
    }
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_TRUE(std::filesystem::exists(source));  // what the link names is not touched
}
}  // namespace
}  // namespace mh::testing
