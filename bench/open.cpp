// Opening movies with very large sample tables through the helper (ofrd, from
// the start of the helper to the reply), against ffprobe opening the same
// file (libavformat reading the same tables into its index), in the same run.
//
//   build/bench_open [samples]      default 1000000
//
// The movies are made from a one-frame movie by writing its tables anew
// (tests/media/LargeTables.h): every sample is that frame, the tables have
// `samples` entries. Shapes: every sample a key frame; key frames only in the
// first half and display order reversed (the frame to key search); 60,000
// edits (the edit list over the table). Prints medians of alternating rounds
// and the ratio helper / ffprobe (below 1.0 means the helper is faster).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "media/LargeTables.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double HelperOpen(const std::string& movie, int* frames) {
  const auto start = Clock::now();
  mh::client::Client client;
  client.setReplyTimeout(std::chrono::minutes(10));
  if (!client.Start(MOVIE_HELPER_BINARY)) return -1;
  auto info = client.OpenRead(movie);
  const double seconds = Seconds(start);
  if (!info || !info->has_value()) return -1;
  *frames = (*info)->frameCount;
  client.Stop();
  return seconds;
}

double PeerOpen(const std::string& movie) {
  const auto start = Clock::now();
  if (!mh::testing::RunQuietly({"ffprobe", "-v", "error", "-show_entries", "stream=nb_frames", movie}))
    return -1;
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t samples = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  mh::testing::TempDir dir;
  const std::string one = dir.File("one.mov");
  if (!mh::testing::MakeMovie(one, {"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=25",
                                    "-frames:v", "1", "-c:v", "mjpeg"})) {
    std::fprintf(stderr, "ffmpeg could not make the one-frame movie\n");
    return 1;
  }
  struct Shape {
    const char* name;
    mh::media::test::TableShape shape;
  } shapes[] = {
      {"every sample a key", {samples, 0, 0, false}},
      {"keys in first half, reversed", {samples, samples / 2, 0, true}},
      {"60000 edits", {samples, 0, 60000, false}},
  };
  std::printf("%u samples; medians of 5 alternating rounds\n", samples);
  std::printf("%-30s %12s %12s %8s\n", "table", "helper ms", "ffprobe ms", "ratio");
  for (const Shape& s : shapes) {
    const std::string movie = dir.File("large.mov");
    if (!mh::media::test::MakeLargeTableMovie(one, movie, s.shape)) {
      std::fprintf(stderr, "could not make the %s movie\n", s.name);
      return 1;
    }
    std::vector<double> helper, peer;
    int frames = 0;
    for (int round = 0; round < 5; ++round) {
      helper.push_back(HelperOpen(movie, &frames));
      peer.push_back(PeerOpen(movie));
    }
    const double h = Median(helper), p = Median(peer);
    if (h < 0 || p < 0 || frames != static_cast<int>(samples)) {
      std::fprintf(stderr, "%s: an open failed (%d frames)\n", s.name, frames);
      return 1;
    }
    std::printf("%-30s %12.1f %12.1f %8.2f\n", s.name, h * 1e3, p * 1e3, h / p);
  }
  return 0;
}
