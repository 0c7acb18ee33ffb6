// Input made to hurt the helper, through the real process: paths that change
// under it, files that name other files. Every command must be answered, and
// the helper must go on serving.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/Client.h"
#include "e2e/Movies.h"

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
  constexpr int kOpens = 400;
  int answered = 0, opened = 0;
  for (int i = 0; i < kOpens; ++i) {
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
  EXPECT_EQ(answered, kOpens) << opened << " opened";
  // Both kinds of outcome happened, or the swapping did not test anything.
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, answered);
  EXPECT_TRUE(helper.Version()) << "the helper still serves";
}

}  // namespace
}  // namespace mh::testing
