// Writing as a hostile host or neighbour would: nonsense arguments, paths
// that lead elsewhere, surfaces that change under the helper, signals in the
// middle of a movie, a standard error nobody reads. The helper must never
// crash, never write a file but the one named, and every "wrfr good" must be
// a frame of the finished movie (an independent decode counts them).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "media/MediaTestSupport.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::testing {
namespace {

using client::Client;

// Frames an independent decoder reads from the movie.
size_t DecodableFrames(const std::string& path) { return media::test::DecodeAll(path).size(); }

// A host surface in `format` filled with noise, which no encoder finds easy.
std::shared_ptr<Surface> NoiseSurface(int width, int height, uint32_t format, uint32_t seed) {
  const auto bytesPerRow = static_cast<uint32_t>((MinBytesPerRow(format, uint32_t(width)) + 63) / 64 * 64);
  auto surface = Client::CreateSurface(uint32_t(width), uint32_t(height), bytesPerRow, format);
  if (!surface) return nullptr;
  std::mt19937 random(seed);
  for (size_t i = 0; i < surface->dataSize(); ++i) surface->data()[i] = uint8_t(random());
  return surface;
}

class HostileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY)); }
  void TearDown() override { helper.Stop(); }

  // clof has no reply: a later answer shows it has run, and that the helper lives.
  bool Finish() { return helper.Close() && helper.Version(); }

  // Opens `path`, hands over `frames` surfaces in turn, finishes; returns the
  // number of "wrfr good" replies.
  int WriteAll(const std::string& path, int width, int height, const std::string& codec,
               const std::vector<std::shared_ptr<Surface>>& frames) {
    auto opened = helper.OpenWrite(path, width, height, 25, codec, 0, 0);
    EXPECT_TRUE(opened && opened->ok) << codec << " " << width << "x" << height;
    int good = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      auto written = helper.WriteFrame(int32_t(n), frames[n]->id());
      EXPECT_TRUE(written) << written.error();
      if (written && *written) ++good;
    }
    EXPECT_TRUE(Finish()) << helper.process().StandardError();
    return good;
  }

  Client helper;
  TempDir dir;
};

// ---- Settings that cannot be written as asked -----------------------------

struct Refusal {
  const char* what;
  int width, height;
  float rate;
  const char* codec;
  int code;
};

TEST_F(HostileWriteTest, SettingsTheMovieCannotHoldAreRefusedWithTheirCode) {
  const Refusal cases[] = {
      {"width above 16 bits", 65536, 16, 25, "raw ", 40},
      {"height above 16 bits", 1, 65537, 25, "raw ", 40},
      {"width 65537", 65537, 1, 25, "raw ", 40},
      {"negative width", -16, 16, 25, "raw ", 40},
      {"rate 1e30", 16, 16, 1e30f, "avc1", 40},
      {"rate 1e-30", 16, 16, 1e-30f, "avc1", 40},
      {"rate 1e-5: frames longer than 32 bits", 16, 16, 1e-5f, "avc1", 40},
      {"rate 1e6", 16, 16, 1e6f, "avc1", 40},
      {"rate 60000: frames shorter than a unit", 16, 16, 60000, "avc1", 40},
      {"negative rate", 16, 16, -25, "avc1", 40},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("refused.mov");
    auto opened = helper.OpenWrite(path, c.width, c.height, c.rate, c.codec, 0, 0);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->failCode, c.code);
    ASSERT_TRUE(Finish()) << "the helper lives on";
  }
  // Host frame times spanning more than a 32-bit movie duration holds.
  ASSERT_TRUE(helper.SetFrameTimes(90000, {-2147483648LL, 0, 2147483647LL, 100}));
  auto spanning = helper.OpenWrite(dir.File("span.mov"), 16, 16, 25, "apcn", 0, 0);
  ASSERT_TRUE(spanning);
  EXPECT_FALSE(spanning->ok);
  EXPECT_EQ(spanning->failCode, 40);
  ASSERT_TRUE(Finish());
  ASSERT_TRUE(helper.SetFrameTimes(0, {}));  // the default timing again
  // The edge that still works: 30000 frames a second, one unit each.
  auto opened = helper.OpenWrite(dir.File("fast.mov"), 16, 16, 30000, "raw ", 0, 0);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->ok);
  ASSERT_TRUE(Finish());
}

// ---- Movies whose header could not be written ------------------------------

TEST_F(HostileWriteTest, AFileThatTakesNoHeaderIsFinishedWithoutACrash) {
  // Written before the header fits: a size limit below it. The helper ignores
  // SIGXFSZ, so the write fails with EFBIG.
  Client limited;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const bool started = bool(limited.Start(MOVIE_HELPER_BINARY));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(started);
  auto opened = limited.OpenWrite(dir.File("limited.mov"), 32, 32, 25, "raw ", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  auto frame = NoiseSurface(32, 32, 32, 1);
  ASSERT_TRUE(frame);
  auto written = limited.WriteFrame(0, frame->id());
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(*written) << "a frame the file cannot take is no frame of the movie";
  ASSERT_TRUE(limited.Close() && limited.Version()) << limited.process().StandardError();
  EXPECT_EQ(limited.Stop(), std::optional<int>(0));

  // A path into the kernel's files: nothing written there, no crash at clof.
  for (const char* path : {"/proc/self/mem", "/proc/self/oom_score_adj", "/sys/kernel/mm/ksm/run"}) {
    SCOPED_TRACE(path);
    auto kernel = helper.OpenWrite(path, 16, 16, 25, "raw ", 0, 0);
    ASSERT_TRUE(kernel) << kernel.error();
    EXPECT_FALSE(kernel->ok);
    ASSERT_TRUE(Finish());
  }
}

// ---- Paths ------------------------------------------------------------------

TEST_F(HostileWriteTest, NoFileIsMadeThroughALinkAndACutPathIsRefused) {
  // Our own link that leads nowhere: refused, and its target not created.
  const std::string target = dir.File("target-never-made.mov");
  const std::string link = dir.File("dangling.mov");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto opened = helper.OpenWrite(link, 16, 16, 25, "raw ", 0, 0);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->ok);
  EXPECT_EQ(opened->failCode, 10);
  EXPECT_FALSE(std::filesystem::exists(target));

  // Our own link to a file of ours is followed: the movie is written there.
  const std::string real = dir.File("real.mov");
  { std::ofstream(real) << "old"; }
  const std::string ours = dir.File("ours.mov");
  ASSERT_EQ(::symlink(real.c_str(), ours.c_str()), 0);
  auto frame = NoiseSurface(16, 16, 32, 2);
  EXPECT_EQ(WriteAll(ours, 16, 16, "raw ", {frame}), 1);
  EXPECT_EQ(DecodableFrames(real), 1u);

  // A path as long as a token may be the cut start of a longer one.
  std::string longPath = dir.path().string() + "/";
  while (longPath.size() < 4095) longPath += "d/";
  longPath.resize(4095);
  auto cut = helper.OpenWrite(longPath + "tail.mov", 16, 16, 25, "raw ", 0, 0);
  ASSERT_TRUE(!cut);  // the client itself refuses to send such a token
  helper.process().Send("ofwr \"" + longPath + "tail.mov\" 16 16 25 \"raw \" 0 0");
  auto line = helper.process().ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ofwr fail 10 ");
  ASSERT_TRUE(Finish());
}

// Another user plants a link in a sticky folder we share: it is not followed,
// so the file it points at (one of ours) keeps its bytes.
TEST_F(HostileWriteTest, ALinkPlantedByAnotherUserInAStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root (setpriv)";
  // The other user must reach the shared folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.File("victim.txt");
  { std::ofstream(victim) << "keep me"; }
  const std::string planted = (shared / "render.mov").string();
  const std::string dangling = (shared / "dangling.mov").string();
  const std::string made = dir.File("made-by-link.mov");
  ASSERT_TRUE(RunQuietly({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ln", "-s",
                          victim, planted}));
  ASSERT_TRUE(RunQuietly({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ln", "-s",
                          made, dangling}));
  for (const std::string& path : {planted, dangling}) {
    SCOPED_TRACE(path);
    auto opened = helper.OpenWrite(path, 16, 16, 25, "raw ", 0, 0);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->ok);
    ASSERT_TRUE(Finish());
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_FALSE(std::filesystem::exists(made));
}

// ---- Surfaces that change under the helper ------------------------------------

// The host's surface is shrunk and grown again from another thread in a loop
// while the helper copies it: the helper lives, a frame it could not copy
// whole fails, and every frame it acknowledged is in the movie.
TEST_F(HostileWriteTest, ASurfaceShrunkWhileItIsCopiedFailsTheFrameNotTheHelper) {
  const int width = 640, height = 360;
  auto steady = NoiseSurface(width, height, Code("2vuy"), 3);
  auto shaky = NoiseSurface(width, height, Code("2vuy"), 4);
  ASSERT_TRUE(steady && shaky);
  const off_t full = static_cast<off_t>(64 + shaky->dataSize() + kSurfaceTailSlack);
  const int fd = ::shm_open(shaky->name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread shrinker([&] {
    for (int round = 0; !stop; ++round) {
      (void)::ftruncate(fd, round % 2 ? 4096 : full);
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
    }
  });
  const std::string path = dir.File("shaky.mov");
  auto opened = helper.OpenWrite(path, width, height, 25, "apcn", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  int good = 0;
  for (int n = 0; n < 120; ++n) {
    auto written = helper.WriteFrame(n, (n % 3 ? shaky : steady)->id());
    ASSERT_TRUE(written) << "the helper ended: " << written.error();
    if (*written) ++good;
  }
  stop = true;
  shrinker.join();
  ::close(fd);
  ASSERT_TRUE(Finish()) << helper.process().StandardError();
  EXPECT_GE(good, 40) << "the steady surface's frames are all taken";
  EXPECT_EQ(DecodableFrames(path), size_t(good));
}

// A surface the helper has taken a frame from (and keeps mapped) is shrunk
// before it is sent again: the kept mapping is not used blindly.
TEST_F(HostileWriteTest, AKeptSurfaceShrunkBeforeItIsSentAgainFailsThatFrameOnly) {
  auto frame = NoiseSurface(320, 180, Code("2vuy"), 6);
  ASSERT_TRUE(frame);
  const off_t full = static_cast<off_t>(64 + frame->dataSize() + kSurfaceTailSlack);
  const int fd = ::shm_open(frame->name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const std::string path = dir.File("kept.mov");
  auto opened = helper.OpenWrite(path, 320, 180, 25, "apcn", 0, 0);
  ASSERT_TRUE(opened && opened->ok);
  ASSERT_EQ(helper.WriteFrame(0, frame->id()).value(), std::optional<int32_t>(0));
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  auto shrunk = helper.WriteFrame(1, frame->id());
  ASSERT_TRUE(shrunk) << "the helper ended: " << shrunk.error();
  EXPECT_FALSE(*shrunk);
  EXPECT_NE(helper.process().StandardError().find("frame 1: no valid surface"), std::string::npos);
  ASSERT_EQ(::ftruncate(fd, full), 0);
  ::close(fd);
  // Whole again (the pixels it lost are zeros now, as the host left them).
  EXPECT_EQ(helper.WriteFrame(2, frame->id()).value(), std::optional<int32_t>(2));
  ASSERT_TRUE(Finish());
  EXPECT_EQ(DecodableFrames(path), 2u);
}

// ---- Every acknowledged frame is in the movie ------------------------------------

struct FramesCase {
  const char* codec;
  int width, height;
  std::vector<uint32_t> layouts;  // one frame in each, in turn
  bool opens = true;
};

TEST_F(HostileWriteTest, EveryAcknowledgedFrameIsInTheFinishedMovie) {
  const uint32_t rgb = 24, argb = 32, yuv = Code("2vuy"), v210 = Code("v210"), v408 = Code("v408");
  const FramesCase cases[] = {
      // Noise that overflows DNxHR's packet, then a frame in another layout.
      {"AVdn", 256, 144, {rgb, v408, rgb}},
      {"AVdn", 256, 144, {v408, yuv, argb}},
      // HEVC movies of one and two frames.
      {"hvc1", 64, 64, {yuv}},
      {"hvc1", 64, 64, {yuv, yuv}},
      {"hvc1", 64, 64, {yuv, yuv, yuv, yuv, yuv, yuv, yuv, yuv}},
      // Sizes an encoder cannot take are refused at ofwr: nothing acknowledged.
      {"hvc1", 17, 5, {yuv, yuv, yuv}, false},
      // Odd sizes converted on the way.
      {"raw ", 1, 1, {rgb, rgb}},
      {"raw ", 3, 3, {rgb}},
      {"raw ", 17, 5, {rgb, yuv}},
      {"v210", 1, 1, {yuv}, false},
      {"v210", 3, 3, {yuv, v210}, false},
      {"v210", 18, 5, {yuv, v210, rgb}},
      {"2vuy", 17, 5, {v210, rgb}},
      {"v410", 3, 3, {v210}, false},
      {"v410", 4, 3, {v210, yuv}},
      // ProRes 422 codes an odd width's last chroma wrongly: refused; the
      // even width next to it converts the same layouts.
      {"apcn", 17, 5, {v210, yuv}, false},
      {"apcn", 18, 5, {v210, yuv}},
      {"ap4h", 17, 5, {v210, yuv}},
      {"avc1", 3, 3, {yuv, rgb}, false},
      {"avc1", 18, 6, {v210, rgb, yuv}},
      {"jpeg", 17, 5, {yuv, argb}},
      {"png ", 1, 1, {argb, rgb}},
      // CineForm at 32 wide writes 4:2:2 frames no decoder reads: refused.
      {"CFHD", 32, 32, {v210, v408}, false},
      {"CFHD", 17, 5, {yuv}, false},
      {"CFHD", 48, 32, {v210, rgb, v408}},
      {"CFHD", 64, 32, {v408, rgb}},
  };
  for (const FramesCase& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<std::shared_ptr<Surface>> frames;
    for (size_t n = 0; n < c.layouts.size(); ++n) {
      frames.push_back(NoiseSurface(c.width, c.height, c.layouts[n], uint32_t(n)));
      ASSERT_TRUE(frames.back());
    }
    const std::string path = dir.File("frames-" + std::to_string(&c - cases) + ".mov");
    const size_t said = helper.process().StandardError().size();
    if (!c.opens) {
      auto opened = helper.OpenWrite(path, c.width, c.height, 25, c.codec, 0, 0);
      ASSERT_TRUE(opened);
      EXPECT_FALSE(opened->ok);
      auto written = helper.WriteFrame(0, frames[0]->id());
      ASSERT_TRUE(written);
      EXPECT_FALSE(*written);
      ASSERT_TRUE(Finish());
      continue;
    }
    const int good = WriteAll(path, c.width, c.height, c.codec, frames);
    EXPECT_EQ(DecodableFrames(path), size_t(good)) << helper.process().StandardError().substr(said);
  }
}

// Every codec at the odd sizes, fed frames in layouts it must convert: a
// codec either refuses the size at ofwr or holds every frame it acknowledged.
TEST_F(HostileWriteTest, OddSizesConvertedOnTheWayAreRefusedOrKept) {
  const uint32_t layouts[] = {24, 32, Code("2vuy"), Code("v210"), Code("v216"), Code("v408"), Code("b64a")};
  auto list = helper.CodecList();
  ASSERT_TRUE(list);
  for (const std::string& codec : *list) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{17, 5}}) {
      SCOPED_TRACE(codec + " " + std::to_string(width) + "x" + std::to_string(height));
      const std::string path = dir.File("odd.mov");
      std::filesystem::remove(path);
      auto opened = helper.OpenWrite(path, width, height, 25, codec, 0, 0);
      ASSERT_TRUE(opened);
      int good = 0;
      for (size_t n = 0; n < std::size(layouts); ++n) {
        auto frame = NoiseSurface(width, height, layouts[n], uint32_t(n));
        ASSERT_TRUE(frame);
        auto written = helper.WriteFrame(int32_t(n), frame->id());
        ASSERT_TRUE(written) << written.error();
        good += *written ? 1 : 0;
      }
      ASSERT_TRUE(Finish()) << helper.process().StandardError();
      if (!opened->ok) {
        EXPECT_EQ(good, 0);
        continue;
      }
      EXPECT_EQ(DecodableFrames(path), size_t(good));
    }
  }
}

// Reading movies first leaves nothing behind that a short HEVC movie
// written next trips over (its packets' decode times once came from memory
// the encoder never wrote, whatever the reads had left there).
TEST_F(HostileWriteTest, AShortHevcMovieAfterReadingOthersHoldsItsFrames) {
  for (const char* codec : {"mjpeg", "png"}) {
    const std::string source = dir.File(std::string("source-") + codec + ".mov");
    std::vector<std::string> args = TestPicture(64, 64, 25, 5);
    args.insert(args.end(), {"-c:v", codec});
    ASSERT_TRUE(MakeMovie(source, args));
    auto opened = helper.OpenRead(source);
    ASSERT_TRUE(opened && opened->has_value());
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(helper.ReadFrame(n));
  }
  for (int frames = 1; frames <= 3; ++frames) {
    SCOPED_TRACE(frames);
    std::vector<std::shared_ptr<Surface>> surfaces;
    for (int n = 0; n < frames; ++n) surfaces.push_back(NoiseSurface(64, 64, Code("2vuy"), uint32_t(n)));
    const std::string path = dir.File("short-" + std::to_string(frames) + ".mov");
    EXPECT_EQ(WriteAll(path, 64, 64, "hvc1", surfaces), frames);
    EXPECT_EQ(DecodableFrames(path), size_t(frames)) << helper.process().StandardError();
  }
}

// ---- Signals ------------------------------------------------------------------

TEST(HostileWriteSignals, EverySignalThatEndsAProcessFinishesTheMovie) {
  const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                         SIGTRAP, SIGIO,   SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMAX, SIGBUS};
  TempDir dir;
  auto frame = NoiseSurface(32, 32, 32, 5);
  ASSERT_TRUE(frame);
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    Client helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    const std::string path = dir.File("signal-" + std::to_string(signal) + ".mov");
    auto opened = helper.OpenWrite(path, 32, 32, 25, "apcn", 0, 0);
    ASSERT_TRUE(opened && opened->ok);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(helper.WriteFrame(n, frame->id()).value(), std::optional<int32_t>(n));
    ASSERT_TRUE(helper.process().Kill(signal));
    EXPECT_EQ(helper.process().Wait(std::chrono::seconds(20)), std::optional<int>(0));
    EXPECT_EQ(DecodableFrames(path), 3u);
  }
}

// ---- Standard error nobody reads -------------------------------------------------

// A helper whose standard error goes into a pipe that is read only when asked
// (the client library drains it all along, so this one is started by hand).
class UnreadStandardError {
 public:
  UnreadStandardError() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err_) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err_[0], err_[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    char* argv[] = {const_cast<char*>(MOVIE_HELPER_BINARY), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err_[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~UnreadStandardError() {
    ::close(toChild_);
    ::close(fromChild_);
    ::close(err_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // Sends one line and waits up to 10 s for the reply line.
  std::optional<std::string> Ask(const std::string& line) {
    const std::string bytes = line + "\n";
    if (::write(toChild_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return std::nullopt;
    std::string reply;
    for (;;) {
      pollfd fd{fromChild_, POLLIN, 0};
      if (::poll(&fd, 1, 10000) != 1) return std::nullopt;
      char c;
      if (::read(fromChild_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return reply;
      reply += c;
    }
  }
  // Everything standard error holds now.
  std::string Drain() {
    std::string text;
    char buffer[65536];
    for (;;) {
      pollfd fd{err_[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) != 1) return text;
      const ssize_t n = ::read(err_[0], buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  int err_[2] = {-1, -1};
};

TEST(HostileWriteDiagnostics, AFullStandardErrorNeverHoldsTheProtocolUp) {
  UnreadStandardError helper;
  ASSERT_TRUE(helper.started());
  // Each failing ofwr writes a line; a pipe holds 64 KiB, some 1,100 of them.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(helper.Ask("ofwr missing/x.mov 0 0 25 apcn 0 0"), std::optional<std::string>("ofwr fail 40 "))
        << "no reply to command " << i;
  EXPECT_NE(helper.Drain().find("Basic stream info invalid"), std::string::npos);
  // Drained now: the next diagnostic is preceded by the count of those lost.
  ASSERT_EQ(helper.Ask("ofwr missing/x.mov 0 0 25 apcn 0 0"), std::optional<std::string>("ofwr fail 40 "));
  const std::string after = helper.Drain();
  EXPECT_NE(after.find("lines of diagnostics dropped"), std::string::npos) << after;
  EXPECT_EQ(helper.Ask("quit"), std::optional<std::string>("done"));
}

}  // namespace
}  // namespace mh::testing
