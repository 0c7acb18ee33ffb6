// Movies and paths made to hurt the helper, through the real process: paths that change
// under it, files that name other files. Every command must be answered, and
// the helper must go on serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "media/BoxTree.h"
#include "platform/media/FFmpegLog.h"

namespace mh::testing {
namespace {

using namespace std::chrono_literals;
using client::Client;

// The path is switched back and forth between a movie and a FIFO (each an
// atomic rename) while the helper opens it again and again. An open of the
// FIFO would wait for a writer that never comes; the helper must answer each
// ofrd with the movie or a fail.
TEST(HostilePaths, APathSwappedToAFifoNeverHangsTheOpen) {
  TempDir dir;
  const std::string movie = dir.File("movie.mov");
  ASSERT_TRUE(MakeMovie(movie, [] {
    auto args = TestPicture(64, 48, 25, 5);
    args.insert(args.end(), {"-c:v", "mjpeg"});
    return args;
  }()));
  const std::string path = dir.File("swapped.mov");
  ASSERT_EQ(::link(movie.c_str(), path.c_str()), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string link = dir.File("link.tmp");
    const std::string fifo = dir.File("fifo.tmp");
    while (!stop) {
      ::unlink(link.c_str());
      if (::link(movie.c_str(), link.c_str()) == 0) ::rename(link.c_str(), path.c_str());
      if (::mkfifo(fifo.c_str(), 0600) == 0) ::rename(fifo.c_str(), path.c_str());
    }
  });

  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  helper.setReplyTimeout(10s);
  // At least 400 opens, and on until both outcomes have been seen: on a busy
  // machine the swapping thread may get little time at first.
  constexpr int kOpens = 400, kMostOpens = 4000;
  int answered = 0, opened = 0;
  for (int i = 0; i < kMostOpens && (i < kOpens || opened == 0 || opened == answered); ++i) {
    auto reply = helper.OpenRead(path);
    if (!reply) {
      ADD_FAILURE() << "ofrd " << i << " not answered: " << reply.error();
      break;
    }
    ++answered;
    if (reply->has_value()) {
      ++opened;
      EXPECT_EQ((*reply)->frameCount, 5) << "open " << i;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GE(answered, kOpens) << opened << " opened";
  // Both kinds of outcome happened, or the swapping did not test anything.
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, answered);
  EXPECT_TRUE(helper.Version()) << "the helper still serves";
}

// A movie whose samples are full of flipped bits makes the decoder report an
// error for block after block of every frame. Read through twice, it must not
// make the helper write more than a few lines a command to standard error (a
// host draining it slowly would find the helper blocked in write), and a later
// command's messages still get through.
TEST(HostileMovies, DecoderErrorsWriteAFewLinesACommand) {
  TempDir dir;
  const std::string made = dir.File("made.mov");
  auto args = TestPicture(320, 240, 25, 60);
  args.insert(args.end(), {"-c:v", "libx264", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p"});
  ASSERT_TRUE(MakeMovie(made, args));
  auto movie = media::test::MovieFile::Load(made);
  ASSERT_TRUE(movie);
  std::mt19937 rng(3);
  for (media::test::Box& b : movie->TopLevel()) {
    if (b.type != media::test::Type("mdat")) continue;
    for (int i = 0; i < 400; ++i)
      b.head[std::uniform_int_distribution<size_t>(0, b.head.size() - 1)(rng)] ^=
          uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(rng));
  }
  const std::string damaged = dir.File("damaged.mov");
  ASSERT_TRUE(movie->Save(damaged));
  const std::string playlist = dir.File("list.mov");
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nmade.mov\n";

  Client helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  int commands = 0;
  auto opened = helper.OpenRead(damaged);
  ++commands;
  ASSERT_TRUE(opened && opened->has_value());
  for (int round = 0; round < 2; ++round)
    for (int n = 0; n < 60; ++n) {
      ASSERT_TRUE(helper.ReadFrame(round ? 59 - n : n)) << n;
      ++commands;
    }
  ASSERT_TRUE(helper.OpenRead(playlist));
  ++commands;
  ASSERT_TRUE(helper.Stop().has_value());

  std::istringstream text(helper.process().StandardError());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The command's FFmpeg lines, the notice of those left out, and one line of
  // the helper's own.
  EXPECT_LE(lines.size(), size_t(commands) * (media::kLogLinesPerCommand + 2));
  EXPECT_NE(lines.size(), 0u) << "the damage was not noticed at all";
  EXPECT_NE(helper.process().StandardError().find("not on whitelist"), std::string::npos)
      << "the last command's message did not get through";
}

// An MPEG program stream whose few real packets are followed by gigabytes of
// nothing (a sparse file, so no disk is used): the demuxer looks through all
// of it for a start code, and the open's packet scan takes many seconds.
std::string MakeSlowToOpenMovie(const TempDir& dir) {
  const std::string path = dir.File("slow.mpg");
  auto args = TestPicture(64, 48, 25, 12);
  args.insert(args.end(), {"-c:v", "mpeg2video", "-f", "vob"});
  if (!MakeMovie(path, args)) return {};
  std::filesystem::resize_file(path, uint64_t{3} << 30);
  return path;
}

// Long enough for the helper to read the command and be well into the open.
constexpr auto kIntoTheOpen = 500ms;

TEST(SlowOpen, SigtermEndsTheHelperWithinASecond) {
  TempDir dir;
  const std::string path = MakeSlowToOpenMovie(dir);
  ASSERT_FALSE(path.empty());
  client::HelperProcess helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  ASSERT_TRUE(helper.Send("ofrd " + path));
  std::this_thread::sleep_for(kIntoTheOpen);
  ASSERT_TRUE(helper.Kill(SIGTERM));
  const auto signalled = std::chrono::steady_clock::now();
  // The stopped open fails, then the run ends as on any signal.
  EXPECT_EQ(helper.ReadLine(1s), std::optional<std::string>("ofrd fail"));
  EXPECT_EQ(helper.ReadLine(1s), std::optional<std::string>("done"));
  EXPECT_EQ(helper.Wait(1s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
}

// The helper's parent ends while the helper is opening; the host side keeps
// its input open, so only the parent watch can tell.
TEST(SlowOpen, ParentEndingEndsTheHelperWithinASecond) {
  TempDir dir;
  const std::string path = MakeSlowToOpenMovie(dir);
  ASSERT_FALSE(path.empty());
  int input[2], output[2], release[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    if (fork() == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execl(MOVIE_HELPER_BINARY, MOVIE_HELPER_BINARY, "ofrd", path.c_str(),
            static_cast<char*>(nullptr));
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
  std::this_thread::sleep_for(kIntoTheOpen);
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  const auto parentGone = std::chrono::steady_clock::now();

  // Everything the helper writes until its output ends.
  std::string text;
  for (;;) {
    pollfd p{output[0], POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char chunk[256];
    const ssize_t n = read(output[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  const auto ended = std::chrono::steady_clock::now();
  close(input[1]);
  close(output[0]);
  EXPECT_EQ(text, "ofrd fail\ndone\n");
  EXPECT_LT(ended - parentGone, 1s);
}

}  // namespace
}  // namespace mh::testing
